// The composer's attachments (VelkaAttach): files picked with the paperclip,
// images pasted into the message field and files dropped on the window are
// copied into the project's attachment folder at once and shown as chips
// until the message goes out or the chip is removed. In ghost mode the tray
// and these gestures belong to ghost mode, which keeps its images itself.
// In a browser tab the paperclip opens the browser's own file chooser, and
// chosen or dropped files reach the project as bytes with their names.
import {
  ATTACH_EXTENSIONS, MAX_ATTACH_BYTES, MAX_ATTACHMENTS, canAttach, dropHitsRect, extFromMime, fileNote,
  hasAttachmentNote, isImagePath, withAttachmentNote,
} from './chat-attach-core.mjs';
import { fileNameOf, mimeFor } from './viewer-core.mjs';
import { errorText, inApp, invoke, shellApi, toast, webFace } from './velka-shell.mjs';

const CANNOT_ATTACH = 'Die Datei kann nicht angehängt werden.';
const TOO_LARGE = 'Das Bild ist größer als 5 MB.';
const FILE_TOO_LARGE = 'Die Datei ist größer als 20 MB.';
// The core's limit for a file that is no image.
const MAX_FILE_BYTES = 20 * 1024 * 1024;
const TOO_MANY = 'Höchstens 4 Dateien pro Nachricht.';
const NO_PROJECT = 'Wähle zuerst ein Projekt.';

const SVG = 'http://www.w3.org/2000/svg';

const $ = (id) => document.getElementById(id);
const tray = $('chatAttachments');
const input = $('chatInput');
const projectSelect = $('projectSelect');

// {path, url, name, image}, in the order added.
let items = [];
// Counts every emptying of the list, so that an import that finishes after
// the project changed does not land in the other project's message.
let generation = 0;

const project = () => (projectSelect ? projectSelect.value : '');

function ghost() {
  const mode = window.VelkaGhost;
  return mode && mode.active ? mode : null;
}

function showError(text) {
  const chat = window.VelkaChat;
  if (chat && typeof chat.showError === 'function') {
    chat.showError(text);
    return;
  }
  const notify = window.VelkaNotify;
  if (notify && typeof notify.show === 'function') {
    notify.show({ kind: 'error', title: 'Anhang', text });
    return;
  }
  toast(text);
}

const free = (item) => {
  if (item.url) URL.revokeObjectURL(item.url);
};

function discard(cwd, path) {
  invoke('attachment_discard', { cwd, path }).catch(() => {});
}

// How many files may still be added; says why when none.
function room() {
  if (!project() || !input || input.disabled) {
    showError(NO_PROJECT);
    return 0;
  }
  const left = MAX_ATTACHMENTS - items.length;
  if (left <= 0) showError(TOO_MANY);
  return left;
}

// Chips.

function openInViewer(path) {
  const viewer = window.VelkaViewer;
  if (viewer && typeof viewer.openPath === 'function') viewer.openPath(path, 'Anhang');
}

// A sheet with a folded corner, drawn, since not every desktop has an emoji
// font.
function documentSign() {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'chat-attachment__doc');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', 'M6 3h8l4 4v14H6zM14 3v4h4M9 12h6M9 16h6');
  svg.append(path);
  return svg;
}

function chip(item) {
  const name = item.name || fileNameOf(item.path);
  const element = document.createElement('div');
  element.className = 'chat-attachment';
  if (item.image) {
    const view = document.createElement('button');
    view.type = 'button';
    view.className = 'chat-attachment__thumb';
    view.title = item.path;
    view.setAttribute('aria-label', `${name} ansehen`);
    if (item.url) {
      const picture = document.createElement('img');
      picture.src = item.url;
      picture.alt = '';
      view.append(picture);
    }
    view.addEventListener('click', () => openInViewer(item.path));
    element.append(view);
  } else {
    element.append(documentSign());
  }
  const label = document.createElement('span');
  label.className = 'chat-attachment__name';
  label.textContent = name;
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'chat-attachment__remove';
  remove.textContent = '✕';
  remove.setAttribute('aria-label', `${name} entfernen`);
  remove.addEventListener('click', () => removeItem(item));
  element.append(label, remove);
  return element;
}

function redraw() {
  if (!tray || ghost()) return;
  tray.replaceChildren(...items.map(chip));
  tray.hidden = items.length === 0;
}

function removeItem(item) {
  const at = items.indexOf(item);
  if (at < 0) return;
  items.splice(at, 1);
  free(item);
  redraw();
  discard(project(), item.path);
}

// Adds a stored copy; the list's own limit is checked again here, beside the
// callers' room check, since several gestures may run at once.
async function addItem(cwd, started, path, name) {
  const full = () => {
    showError(TOO_MANY);
    discard(cwd, path);
    return false;
  };
  if (items.length >= MAX_ATTACHMENTS) return full();
  const image = isImagePath(name || path);
  let url = '';
  if (image) {
    try {
      const bytes = await invoke('image_read', { path });
      url = URL.createObjectURL(new Blob([bytes], { type: mimeFor(path) }));
    } catch (_) {
      url = '';
    }
  }
  if (started !== generation) {
    if (url) URL.revokeObjectURL(url);
    return false;
  }
  if (items.length >= MAX_ATTACHMENTS) {
    if (url) URL.revokeObjectURL(url);
    return full();
  }
  items.push({ path, url, name, image });
  redraw();
  return true;
}

// Picked or dropped entries, in order, as long as there is room: `nameOf`
// gives an entry's file name (empty when it has none), `store` copies it into
// the project and answers the stored path.
async function attachEach(entries, nameOf, store) {
  const start = room();
  const cwd = project();
  const started = generation;
  let left = start;
  let leftOver = false;
  for (const entry of entries) {
    if (left <= 0) {
      leftOver = true;
      break;
    }
    const name = nameOf(entry);
    if (!name || !canAttach(name)) {
      showError(CANNOT_ATTACH);
      continue;
    }
    try {
      const stored = await store(cwd, entry, name);
      if (await addItem(cwd, started, stored, fileNameOf(name))) left -= 1;
    } catch (error) {
      showError(errorText(error));
    }
  }
  if (leftOver && start > 0) showError(TOO_MANY);
}

// Paths on this computer, copied by the core.
function importPaths(paths) {
  return attachEach(paths, (path) => (typeof path === 'string' ? path : ''),
    (cwd, path) => invoke('attachment_import', { cwd, path }));
}

// Files a browser handed over: their bytes go to the core with their names
// and are kept as an import of the same file would be.
function uploadFiles(files) {
  return attachEach(files, (file) => (file && typeof file.name === 'string' ? file.name : ''),
    async (cwd, file, name) => {
      const image = isImagePath(name);
      if (file.size > (image ? MAX_ATTACH_BYTES : MAX_FILE_BYTES)) throw image ? TOO_LARGE : FILE_TOO_LARGE;
      return invoke('attachment_save', file, {
        headers: { 'x-velka-cwd': encodeURIComponent(cwd), 'x-velka-name': encodeURIComponent(name) },
      });
    });
}

async function storeImage(cwd, started, blob) {
  const ext = extFromMime(blob.type);
  if (!ext) {
    showError(CANNOT_ATTACH);
    return false;
  }
  if (blob.size > MAX_ATTACH_BYTES) {
    showError(TOO_LARGE);
    return false;
  }
  try {
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const path = await invoke('attachment_save', bytes, {
      headers: { 'x-velka-cwd': encodeURIComponent(cwd), 'x-velka-ext': ext },
    });
    return await addItem(cwd, started, path, '');
  } catch (error) {
    showError(errorText(error));
    return false;
  }
}

async function pasteImages(blobs) {
  let left = room();
  if (left <= 0) return;
  const cwd = project();
  const started = generation;
  for (const blob of blobs) {
    if (left <= 0) {
      showError(TOO_MANY);
      return;
    }
    if (await storeImage(cwd, started, blob)) left -= 1;
  }
}

// Gestures.

function onPaste(event) {
  const data = event.clipboardData;
  if (!data) return;
  const images = Array.from(data.items || [])
    .filter((entry) => entry.kind === 'file' && String(entry.type).toLowerCase().startsWith('image/'))
    .map((entry) => entry.getAsFile())
    .filter(Boolean);
  if (!images.length) return;
  // Office programs put a picture beside copied text; the text wins.
  if (data.getData('text/plain').trim() !== '') return;
  event.preventDefault();
  const mode = ghost();
  if (mode) {
    mode.attachBlobs(images);
    return;
  }
  pasteImages(images);
}

// The browser's file chooser (web face); one element for the page's life.
let chooser = null;

function chooseInBrowser(mode) {
  if (!chooser) {
    chooser = document.createElement('input');
    chooser.type = 'file';
    chooser.multiple = true;
    chooser.hidden = true;
    chooser.id = 'chatAttachChooser';
    chooser.addEventListener('change', () => {
      const files = Array.from(chooser.files || []);
      chooser.value = '';
      if (!files.length) return;
      const now = ghost();
      if (now) now.attachBlobs(files);
      else uploadFiles(files);
    });
    document.body.append(chooser);
  }
  chooser.accept = mode ? ATTACH_EXTENSIONS.map((ext) => '.' + ext).join(',') : '';
  chooser.click();
}

async function pickFiles() {
  const mode = ghost();
  if (!mode && room() <= 0) return;
  if (webFace()) {
    chooseInBrowser(mode);
    return;
  }
  const dialog = shellApi() && shellApi().dialog;
  if (!dialog || typeof dialog.open !== 'function') return;
  const options = mode
    ? { multiple: true, directory: false, filters: [{ name: 'Bilder', extensions: [...ATTACH_EXTENSIONS] }] }
    : { multiple: true, directory: false };
  try {
    const chosen = await dialog.open(options);
    const paths = chosen == null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (!paths.length) return;
    if (mode) await mode.attachPaths(paths);
    else await importPaths(paths);
  } catch (error) {
    showError(errorText(error));
  }
}

// A drop attaches when the dock can take it and it lands inside the window.
function wantsDrop(position) {
  if (!$('chatDock') || !input || input.disabled) return false;
  if (!ghost() && !project()) return false;
  return dropHitsRect(position, window.devicePixelRatio,
    { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight });
}

function onDragDrop(event) {
  const payload = (event && event.payload) || {};
  if (payload.type !== 'drop' || !wantsDrop(payload.position)) return;
  const mode = ghost();
  // A browser hands over the files themselves, the desktop their paths.
  if (Array.isArray(payload.files) && payload.files.length) {
    if (mode) mode.attachBlobs(payload.files);
    else uploadFiles(payload.files);
    return;
  }
  const paths = Array.isArray(payload.paths) ? payload.paths : [];
  if (mode) mode.attachPaths(paths);
  else importPaths(paths);
}

// The facade.

function clear(paths) {
  if (paths === undefined || paths === null) {
    generation += 1;
    items.forEach(free);
    items = [];
  } else {
    const sent = new Set(Array.isArray(paths) ? paths : [paths]);
    for (const item of items.filter((i) => sent.has(i.path))) free(item);
    items = items.filter((i) => !sent.has(i.path));
  }
  redraw();
}

function take() {
  generation += 1;
  const parked = items;
  items = [];
  redraw();
  return parked;
}

function restore(parked) {
  clear();
  items = Array.isArray(parked) ? parked.slice() : [];
  redraw();
}

const imagePaths = () => items.filter((i) => i.image).map((i) => i.path);
const otherPaths = () => items.filter((i) => !i.image).map((i) => i.path);

function withNote(text, images, files, projectFolder) {
  return [withAttachmentNote(text, images, projectFolder), fileNote(files, projectFolder)]
    .filter((part) => part !== '').join('\n\n');
}

window.VelkaAttach = Object.freeze({
  list: imagePaths,
  files: otherPaths,
  all: () => items.map((i) => i.path),
  withNote,
  hasNote: hasAttachmentNote,
  clear,
  take,
  restore,
  wantsDrop,
});

// A change of project or agent empties the tray at once, before the chat
// workspace takes the change up; the copies stay in the project.
projectSelect?.addEventListener('change', () => clear());
$('agentSelect')?.addEventListener('change', () => clear());
input?.addEventListener('paste', onPaste);
$('chatAttachBtn')?.addEventListener('click', pickFiles);
if (inApp()) {
  const view = shellApi().webview;
  const current = view && typeof view.getCurrentWebview === 'function' ? view.getCurrentWebview() : null;
  if (current && typeof current.onDragDropEvent === 'function') {
    Promise.resolve(current.onDragDropEvent(onDragDrop)).catch(() => {});
  }
}
