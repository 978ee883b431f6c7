// The viewer panel "Anzeigefenster" (VelkaViewer): a floating dialog that
// shows one image at a time (local files read through the core, web images,
// in-memory images) with zoom and pan, and hosts the web mode (web pages and
// agents' artifact pages in the native browser view). Files dropped on the
// window outside the chat and Ctrl+O open here too.
import { button, createWebMode } from './viewer-web.mjs';
import {
  EXTENSIONS, clampPan, fileNameOf, fitScale, isImagePath, isPublicWebUrl, mimeFor, percentText, sizeText,
  svgHasSize, zoomAt, zoomIn, zoomOut,
} from './viewer-core.mjs';
import { errorText, inApp, invoke, shellApi, toast, webFace } from './velka-shell.mjs';

// After the panel's closing transition (up to 600 ms in the shared stylesheet).
const CLEANUP_MS = 650;
// The layout size of an image without an intrinsic size (an SVG without
// width and height).
const NO_SIZE = 512;

const ERR_TYPE = 'Keine unterstützte Bilddatei.';
const ERR_DESKTOP = 'Bilder gibt es nur in der Desktop-App.';
const ERR_DECODE = 'Bild konnte nicht angezeigt werden.';
const ERR_ADDRESS = 'Keine unterstützte Bildadresse.';
const ERR_LOAD = 'Bild konnte nicht geladen werden.';
const ERR_FOLDER = 'Ordner konnte nicht geöffnet werden: ';
const ERR_DROP = 'Wähle zuerst einen Chat oder ein Projekt, um die Datei anzuhängen.';
const DROP_ATTACH = 'Datei loslassen, um sie anzuhängen';
const DROP_SHOW = 'Datei loslassen, um sie anzuzeigen';
const DATA_IMAGE = /^data:image\/(?:jpeg|png|webp);base64,[A-Za-z0-9+/]+=*$/;

function element(tag, className, id) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (id) el.id = id;
  return el;
}

function toolButton(id, text, label) {
  const b = button(text, label);
  b.id = id;
  return b;
}

// --- Elements ----------------------------------------------------------------

const panel = element('section', 'star-panel star-viewer', 'viewerPanel');
panel.setAttribute('role', 'dialog');
panel.setAttribute('aria-label', 'Anzeigefenster');
panel.setAttribute('data-ui', '');
panel.inert = true;

const bar = element('div', 'star-viewer__bar');
const heading = element('div', 'star-viewer__title');
const name = element('b', '', 'viewerName');
const meta = element('small', '', 'viewerMeta');
heading.append(name, meta);
const tools = element('div', 'star-viewer__tools');
const zoomOutButton = toolButton('viewerZoomOut', '−', 'Verkleinern');
const zoomResetButton = toolButton('viewerZoomReset', '100 %', 'Auf 100 % setzen');
const zoomInButton = toolButton('viewerZoomIn', '+', 'Vergrößern');
const fitButton = toolButton('viewerFit', 'Einpassen');
const revealButton = toolButton('viewerReveal', 'Im Ordner');
const closeButton = toolButton('viewerClose', '✕', 'Anzeigefenster schließen');
tools.append(zoomOutButton, zoomResetButton, zoomInButton, fitButton, revealButton, closeButton);
bar.append(heading, tools);
const stage = element('div', 'star-viewer__stage', 'viewerStage');
const image = element('img', 'star-viewer__image', 'viewerImage');
image.alt = '';
image.draggable = false;
image.referrerPolicy = 'no-referrer';
stage.append(image);
panel.append(bar, stage);
document.body.append(panel);

const dropOverlay = element('div', 'star-drop');
dropOverlay.hidden = true;
document.body.append(dropOverlay);

// --- State -------------------------------------------------------------------

// The scale and the offset of the image centre from the stage centre.
let view = { zoom: 1, x: 0, y: 0 };
// {path, url, ownsUrl, w, h}; path is empty for web and in-memory images.
let current = null;
// The latest open request wins.
let sequence = 0;
let dialogOpen = false;
let returnFocus = null;
let cleanupTimer = 0;
let drag = null;

const isOpen = () => panel.classList.contains('is-open');

function notify(text) {
  const service = window.VelkaNotify;
  if (service && typeof service.show === 'function') service.show({ kind: 'error', title: 'Bild', text });
  else if (service && typeof service.toast === 'function') service.toast(text);
  else toast(text);
}

// --- Showing and closing -----------------------------------------------------------

function show() {
  clearTimeout(cleanupTimer);
  if (!isOpen()) returnFocus = document.activeElement;
  // A style computation before the open state, so that the opening
  // animation also starts in a minimised window.
  void panel.getBoundingClientRect();
  panel.inert = false;
  panel.classList.add('is-open');
  (web?.isActive() ? panel.querySelector('.star-viewer__bar--web .star-viewer__close') : closeButton)?.focus();
}

function forget() {
  if (current && current.ownsUrl) URL.revokeObjectURL(current.url);
  current = null;
  image.removeAttribute('src');
}

function hide() {
  web.close({ keepLook: true });
  panel.classList.remove('is-open');
  panel.inert = true;
  if (returnFocus && returnFocus.isConnected && !panel.contains(returnFocus)) returnFocus.focus();
  returnFocus = null;
  clearTimeout(cleanupTimer);
  cleanupTimer = setTimeout(() => {
    forget();
    name.textContent = '';
    meta.textContent = '';
  }, CLEANUP_MS);
}

const web = createWebMode({ panel, stage, show, hide, isOpen });

// --- Layout ------------------------------------------------------------------------

function render() {
  if (!current) return;
  view = clampPan(view, current.w, current.h, stage.clientWidth, stage.clientHeight);
  image.style.transform =
    `translate(calc(-50% + ${view.x}px), calc(-50% + ${view.y}px)) scale(${view.zoom})`;
  zoomResetButton.textContent = percentText(view.zoom);
}

const fitZoom = () => fitScale(current.w, current.h, stage.clientWidth, stage.clientHeight);

function fit() {
  if (!current) return;
  view = { zoom: fitZoom(), x: 0, y: 0 };
  render();
}

// Offsets of a pointer position from the stage centre.
function fromCentre(clientX, clientY) {
  const r = stage.getBoundingClientRect();
  return [clientX - (r.left + r.width / 2), clientY - (r.top + r.height / 2)];
}

function zoomTo(next, px = 0, py = 0) {
  if (!current) return;
  view = zoomAt(view, next, px, py);
  render();
}

// --- Opening -----------------------------------------------------------------------

// Loads a URL in an image that is never shown, for its size; rejects when it
// does not decode.
function probe(url) {
  const img = new Image();
  img.referrerPolicy = 'no-referrer';
  img.src = url;
  return img.decode().then(() => ({ w: img.naturalWidth, h: img.naturalHeight }));
}

function present(next, title, source) {
  web.close();
  clearTimeout(cleanupTimer);
  if (current && current.ownsUrl && current.url !== next.url) URL.revokeObjectURL(current.url);
  const sized = next.w > 0 && next.h > 0;
  current = { ...next, w: sized ? next.w : NO_SIZE, h: sized ? next.h : NO_SIZE };
  image.src = current.url;
  image.style.width = `${current.w}px`;
  image.style.height = `${current.h}px`;
  name.textContent = title;
  meta.textContent = `${sized ? sizeText(next.w, next.h) : 'SVG'} · ${source}`;
  revealButton.hidden = !current.path;
  show();
  fit();
  requestAnimationFrame(fit);
}

async function openPath(path, source = 'Datei') {
  const file = String(path ?? '');
  if (!isImagePath(file)) return notify(ERR_TYPE);
  if (!inApp()) return notify(ERR_DESKTOP);
  const mine = ++sequence;
  let bytes;
  try {
    bytes = await invoke('image_read', { path: file });
  } catch (error) {
    return notify(errorText(error));
  }
  if (mine !== sequence) return undefined;
  const url = URL.createObjectURL(new Blob([bytes], { type: mimeFor(file) }));
  let size;
  try {
    size = await probe(url);
  } catch {
    URL.revokeObjectURL(url);
    return notify(ERR_DECODE);
  }
  if (mimeFor(file) === 'image/svg+xml' && !svgHasSize(new TextDecoder().decode(bytes))) size = { w: 0, h: 0 };
  if (mine !== sequence) {
    URL.revokeObjectURL(url);
    return undefined;
  }
  return present({ path: file, url, ownsUrl: true, ...size }, fileNameOf(file), source);
}

// A file a browser handed over by a drop (web face): shown from its bytes.
async function openFile(file, source = 'Datei') {
  if (!isImagePath(file.name)) return notify(ERR_TYPE);
  const mine = ++sequence;
  const url = URL.createObjectURL(file);
  let size;
  try {
    size = await probe(url);
    if (mimeFor(file.name) === 'image/svg+xml' && !svgHasSize(await file.text())) size = { w: 0, h: 0 };
  } catch {
    URL.revokeObjectURL(url);
    return notify(ERR_DECODE);
  }
  if (mine !== sequence) {
    URL.revokeObjectURL(url);
    return undefined;
  }
  return present({ path: '', url, ownsUrl: true, ...size }, file.name, source);
}

function projectSource() {
  const select = document.getElementById('projectSelect');
  const value = select ? select.value : '';
  if (!value) return 'Projekt';
  const chats = window.VelkaChat && typeof window.VelkaChat.chatPath === 'function' ? window.VelkaChat.chatPath() : '';
  if (chats && value === chats) return 'Chats';
  const option = select.selectedOptions[0];
  return `Projekt ${option ? option.textContent.trim() : value}`;
}

async function openArtifact(id) {
  try {
    if (!inApp()) throw ERR_DESKTOP;
    const path = await invoke('artifact_image_path', { id });
    return await openPath(path, projectSource());
  } catch (error) {
    return notify(errorText(error));
  }
}

function webImageName(url) {
  const segment = url.pathname.split('/').pop();
  if (!segment) return url.hostname;
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

async function openUrl(address, source = 'Web') {
  let url;
  try {
    url = new URL(String(address ?? '').trim());
  } catch {
    return notify(ERR_ADDRESS);
  }
  if (!isPublicWebUrl(url.href)) return notify(ERR_ADDRESS);
  const mine = ++sequence;
  let size;
  try {
    size = await probe(url.href);
  } catch {
    return notify(ERR_LOAD);
  }
  if (mine !== sequence) return undefined;
  return present({ path: '', url: url.href, ownsUrl: false, ...size }, webImageName(url), `${source} · ${url.hostname}`);
}

async function openData(dataUrl, title = 'Bild', source = 'Ghost') {
  const url = String(dataUrl ?? '');
  if (!DATA_IMAGE.test(url)) return notify(ERR_ADDRESS);
  const mine = ++sequence;
  let size;
  try {
    size = await probe(url);
  } catch {
    return notify(ERR_DECODE);
  }
  if (mine !== sequence) return undefined;
  return present({ path: '', url, ownsUrl: false, ...size }, title, source);
}

// --- Controls ------------------------------------------------------------------------

closeButton.addEventListener('click', hide);
zoomOutButton.addEventListener('click', () => zoomTo(zoomOut(view.zoom)));
zoomResetButton.addEventListener('click', () => zoomTo(1));
zoomInButton.addEventListener('click', () => zoomTo(zoomIn(view.zoom)));
fitButton.addEventListener('click', fit);
revealButton.addEventListener('click', () => {
  if (!current || !current.path) return;
  const opener = shellApi()?.opener;
  Promise.resolve()
    .then(() => {
      if (!inApp() || !opener || typeof opener.revealItemInDir !== 'function') throw ERR_DESKTOP;
      return opener.revealItemInDir(current.path);
    })
    .catch((error) => notify(ERR_FOLDER + errorText(error)));
});

const imageShown = () => !!current && !web.isActive();

stage.addEventListener('wheel', (e) => {
  if (!imageShown()) return;
  e.preventDefault();
  zoomTo(e.deltaY < 0 ? zoomIn(view.zoom) : zoomOut(view.zoom), ...fromCentre(e.clientX, e.clientY));
}, { passive: false });

stage.addEventListener('pointerdown', (e) => {
  if (e.button !== 0 || !imageShown()) return;
  drag = { id: e.pointerId, x: view.x, y: view.y, px: e.clientX, py: e.clientY };
  stage.setPointerCapture(e.pointerId);
  stage.classList.add('is-dragging');
});
stage.addEventListener('pointermove', (e) => {
  if (!drag || e.pointerId !== drag.id || !current) return;
  view = { zoom: view.zoom, x: drag.x + e.clientX - drag.px, y: drag.y + e.clientY - drag.py };
  render();
});
function endDrag(e) {
  if (!drag || e.pointerId !== drag.id) return;
  drag = null;
  stage.classList.remove('is-dragging');
  if (stage.hasPointerCapture(e.pointerId)) stage.releasePointerCapture(e.pointerId);
}
stage.addEventListener('pointerup', endDrag);
stage.addEventListener('pointercancel', endDrag);

stage.addEventListener('dblclick', (e) => {
  if (!imageShown()) return;
  if (Math.abs(view.zoom - fitZoom()) < 0.001) zoomTo(1, ...fromCentre(e.clientX, e.clientY));
  else fit();
});

function inTextField(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

// Escape closes the panel first; a second Escape reaches the settings dialog
// and the notification list behind it.
window.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || !isOpen()) return;
  const focused = document.activeElement;
  if (inTextField(focused) && !panel.contains(focused)) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  hide();
}, true);

const KEYS = Object.freeze({
  '+': () => zoomTo(zoomIn(view.zoom)),
  '=': () => zoomTo(zoomIn(view.zoom)),
  '-': () => zoomTo(zoomOut(view.zoom)),
  '0': fit,
  '1': () => zoomTo(1),
});

window.addEventListener('keydown', (e) => {
  if (!isOpen() || !imageShown() || e.ctrlKey || e.metaKey || e.altKey) return;
  if (!Object.hasOwn(KEYS, e.key) || inTextField(document.activeElement)) return;
  e.preventDefault();
  KEYS[e.key]();
});

// A browser tab picks an image with the browser's own file chooser.
let chooser = null;
function chooseInBrowser() {
  if (!chooser) {
    chooser = element('input', '', 'viewerChooser');
    chooser.type = 'file';
    chooser.hidden = true;
    chooser.accept = EXTENSIONS.map((ext) => '.' + ext).join(',');
    chooser.addEventListener('change', () => {
      const file = chooser.files && chooser.files[0];
      chooser.value = '';
      if (file) openFile(file);
    });
    document.body.append(chooser);
  }
  chooser.click();
}

async function chooseFile() {
  if (webFace()) {
    chooseInBrowser();
    return;
  }
  const dialog = shellApi()?.dialog;
  if (!inApp() || !dialog || typeof dialog.open !== 'function') {
    notify(ERR_DESKTOP);
    return;
  }
  if (dialogOpen) return;
  dialogOpen = true;
  try {
    const chosen = await dialog.open({
      multiple: false, directory: false, filters: [{ name: 'Bilder', extensions: [...EXTENSIONS] }],
    });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path === 'string' && path !== '') await openPath(path, 'Datei');
  } catch (error) {
    notify(errorText(error));
  } finally {
    dialogOpen = false;
  }
}

window.addEventListener('keydown', (e) => {
  if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'o') return;
  e.preventDefault();
  if (e.repeat) return;
  chooseFile();
});

window.addEventListener('resize', render);

// --- Dropped files -------------------------------------------------------------------

function chatWants(position) {
  const attach = window.VelkaAttach;
  return !!(attach && typeof attach.wantsDrop === 'function' && attach.wantsDrop(position));
}

function onDragDrop(event) {
  const payload = (event && event.payload) || {};
  if (payload.type === 'enter' || payload.type === 'over') {
    dropOverlay.textContent = chatWants(payload.position) ? DROP_ATTACH : DROP_SHOW;
    dropOverlay.hidden = false;
    return;
  }
  dropOverlay.hidden = true;
  if (payload.type !== 'drop' || chatWants(payload.position)) return;
  const paths = Array.isArray(payload.paths) ? payload.paths : [];
  const path = paths.find((p) => typeof p === 'string' && isImagePath(p));
  // A browser hands over the dropped files themselves.
  const files = Array.isArray(payload.files) ? payload.files : [];
  const file = files.find((f) => f && typeof f.name === 'string' && isImagePath(f.name));
  if (path) openPath(path, 'Datei');
  else if (file) openFile(file);
  else notify(ERR_DROP);
}

if (inApp()) {
  const webview = shellApi().webview?.getCurrentWebview?.();
  if (webview && typeof webview.onDragDropEvent === 'function') {
    Promise.resolve(webview.onDragDropEvent(onDragDrop)).catch(() => {});
  }
}

window.VelkaViewer = Object.freeze({
  openPath,
  openArtifact,
  openUrl,
  openData,
  openWeb: (input, options) => web.open(input, options),
  openAiArtifact: (project, id, version, options) => web.openArtifact(project, id, version, options),
  currentArtifact: () => web.currentArtifact(),
});
