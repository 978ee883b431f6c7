// The web mode of the viewer panel: a toolbar with history, reload, address
// bar and "Im Browser", a header for agents' artifact pages, and the native
// browser view `velka-web` kept lying exactly over the panel's stage. The
// native view is opaque and above the whole page, so it is shown only after
// the panel's opening animation and hidden while another panel would lie
// under it. In a browser tab there is no native view: artifact pages and a
// project's local preview show in a sandboxed frame on the stage, any other
// page as one line that says where it can be seen.
import { errorText, inApp, invoke, shellApi, toast, webFace } from './velka-shell.mjs';
import { kindIcon } from './artifacts-core.mjs';
import { ERR_BLOCKED, isPreviewAddress, normalizeAddress } from './web-core.mjs';

export const BLOOM_MS = 650;
export const OVERLAYS =
  '#projectDialog:not([hidden]), .sidebar-menu, #speechPanel.is-open, .star-notify-list.is-open, .star-drop:not([hidden])';
const NARROW = '(max-width: 900px)';
const NOTIFY_REPEAT_MS = 3000;
const NO_DESKTOP = 'Webseiten gibt es nur in der Desktop-App.';
const DESKTOP_ONLY = 'Nur in der Desktop-App verfügbar.';
// The hosts whose pages a browser tab may show in its frame (the page's own
// content policy allows these loopback origins, and the artifact server's).
const FRAME_HOSTS = new Set(['localhost', '127.0.0.1']);

function call(cmd, args) {
  if (!inApp()) return Promise.reject(NO_DESKTOP);
  return invoke(cmd, args);
}

const isWebAddress = (url) => typeof url === 'string' && /^https?:/i.test(url);

export function button(text, label, className = '') {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = ('star-viewer__btn ' + className).trim();
  b.textContent = text;
  if (label) {
    b.setAttribute('aria-label', label);
    b.title = label;
  }
  return b;
}

export function createWebMode({ panel, stage, show, hide, isOpen }) {
  // --- Elements ---------------------------------------------------------------
  const bar = document.createElement('div');
  bar.className = 'star-viewer__bar star-viewer__bar--web';
  bar.hidden = true;
  const back = button('‹', 'Zurück');
  const forward = button('›', 'Vor');
  const reload = button('⟳', 'Neu laden');

  const header = document.createElement('div');
  header.className = 'star-viewer__artifact';
  header.hidden = true;
  const icon = document.createElement('span');
  icon.className = 'star-viewer__artifact-icon';
  icon.setAttribute('aria-hidden', 'true');
  const title = document.createElement('span');
  title.className = 'star-viewer__artifact-title';
  const versions = document.createElement('span');
  versions.className = 'star-viewer__versions';
  const previous = button('‹', 'Vorherige Fassung');
  const versionText = document.createElement('span');
  versionText.className = 'star-viewer__version';
  const next = button('›', 'Nächste Fassung');
  versions.append(previous, versionText, next);
  header.append(icon, title, versions);

  const form = document.createElement('form');
  form.className = 'star-viewer__address';
  const address = document.createElement('input');
  address.type = 'text';
  address.className = 'star-field';
  address.setAttribute('aria-label', 'Adresse');
  address.spellcheck = false;
  address.autocomplete = 'off';
  address.setAttribute('autocapitalize', 'off');
  form.append(address);

  const linkOut = button('↗ Im Browser', '', 'star-viewer__link-out');
  const downloadOut = button('⬇ Im Browser', '', 'star-viewer__download-out');
  const popOut = button('Im eigenen Fenster', '', 'star-viewer__pop-out');
  const folder = button('Im Ordner', '', 'star-viewer__folder');
  const external = button('Im Browser', '', 'star-viewer__external');
  const closeButton = button('✕', 'Anzeigefenster schließen', 'star-viewer__close');
  const loadingBar = document.createElement('div');
  loadingBar.className = 'star-viewer__loading';
  loadingBar.hidden = true;
  bar.append(back, forward, reload, header, form, linkOut, downloadOut, popOut, folder, external,
    closeButton, loadingBar);
  stage.before(bar);

  // The browser tab's stand-ins for the native view: a frame and a line.
  const framed = webFace();
  let pageFrame = null;
  let desktopOnly = null;
  let frameUrl = '';
  if (framed) {
    pageFrame = document.createElement('iframe');
    pageFrame.className = 'star-viewer__frame';
    pageFrame.title = 'Webseite';
    pageFrame.hidden = true;
    // Scripts and the page's own storage, nothing that reaches this page,
    // opens windows, moves the tab or downloads.
    pageFrame.setAttribute('sandbox', 'allow-scripts allow-same-origin allow-forms');
    pageFrame.referrerPolicy = 'no-referrer';
    pageFrame.addEventListener('load', () => {
      if (frameUrl) loadingBar.hidden = true;
    });
    desktopOnly = document.createElement('p');
    desktopOnly.className = 'star-viewer__desktop-only';
    desktopOnly.textContent = DESKTOP_ONLY;
    desktopOnly.hidden = true;
    stage.append(pageFrame, desktopOnly);
  }
  const imageBar = () => panel.querySelector('.star-viewer__bar:not(.star-viewer__bar--web)');

  // --- State --------------------------------------------------------------------
  let active = false;
  let created = false;
  let visible = false;
  let bloomDone = false;
  let bloomTimer = 0;
  let preview = false;
  let currentUrl = '';
  let downloadUrl = '';
  let blockedUrl = '';
  let opening = null;
  let lastBounds = '';
  let lastNotify = { text: '', at: -Infinity };
  let gen = 0;
  let artifact = null;

  function notify(text, heading = 'Webseite') {
    const now = Date.now();
    if (text === lastNotify.text && now - lastNotify.at < NOTIFY_REPEAT_MS) return;
    lastNotify = { text, at: now };
    const service = window.VelkaNotify;
    if (service && typeof service.show === 'function') service.show({ kind: 'error', title: heading, text });
    else if (service && typeof service.toast === 'function') service.toast(text);
    else toast(text);
  }

  function openInBrowser(url) {
    const opener = shellApi()?.opener;
    if (!opener || typeof opener.openUrl !== 'function') {
      notify(NO_DESKTOP);
      return;
    }
    Promise.resolve()
      .then(() => opener.openUrl(url))
      .catch((e) => notify(errorText(e)));
  }

  // --- Placing and showing the native view --------------------------------------
  const narrow = window.matchMedia(NARROW);
  function cardsShowing() {
    const stack = document.querySelector('.star-notify');
    return !!stack && stack.children.length > 0;
  }
  function sync() {
    const open = isOpen();
    const wanted = active && created && bloomDone && open && !document.querySelector(OVERLAYS) &&
      !(narrow.matches && cardsShowing());
    if (wanted) {
      const r = stage.getBoundingClientRect();
      const bounds = { x: r.left, y: r.top, width: Math.max(1, r.width), height: Math.max(1, r.height) };
      const text = JSON.stringify(bounds);
      if (text !== lastBounds) {
        lastBounds = text;
        call('web_bounds', { bounds }).catch(() => {});
      }
    }
    document.body.classList.toggle('has-web-view', active && open);
    if (wanted !== visible) {
      visible = wanted;
      call('web_visible', { visible: wanted }).catch(() => {});
    }
  }
  let frame = 0;
  function syncSoon() {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      sync();
    });
  }
  new ResizeObserver(syncSoon).observe(stage);
  window.addEventListener('resize', syncSoon);
  narrow.addEventListener('change', syncSoon);
  new MutationObserver(syncSoon).observe(document.body, {
    subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'hidden'],
  });
  panel.addEventListener('transitionend', (e) => { if (e.target === panel) syncSoon(); });

  function startBloom(wasOpen) {
    clearTimeout(bloomTimer);
    if (wasOpen) {
      bloomDone = true;
      return;
    }
    bloomDone = false;
    bloomTimer = setTimeout(() => {
      bloomDone = true;
      sync();
    }, BLOOM_MS);
  }

  // --- The frame of a browser tab ------------------------------------------------
  function frameable(url) {
    try {
      const parsed = new URL(url);
      return /^https?:$/.test(parsed.protocol) && FRAME_HOSTS.has(parsed.hostname) &&
        parsed.origin !== location.origin;
    } catch {
      return false;
    }
  }

  function showInFrame(url) {
    desktopOnly.hidden = true;
    pageFrame.hidden = false;
    frameUrl = url;
    loadingBar.hidden = false;
    pageFrame.src = url;
  }

  function clearFrame() {
    if (!framed) return;
    frameUrl = '';
    pageFrame.hidden = true;
    pageFrame.removeAttribute('src');
    desktopOnly.hidden = true;
  }

  function showDesktopOnly() {
    clearFrame();
    loadingBar.hidden = true;
    desktopOnly.hidden = false;
  }

  // --- Modes --------------------------------------------------------------------
  function enterWeb(withArtifact) {
    active = true;
    bar.hidden = false;
    const images = imageBar();
    if (images) images.hidden = true;
    stage.classList.add('is-web');
    // A frame's history is not the page's to step through.
    back.hidden = withArtifact || framed;
    forward.hidden = withArtifact || framed;
    form.hidden = withArtifact;
    header.hidden = !withArtifact;
    folder.hidden = !withArtifact;
    popOut.hidden = !withArtifact;
    linkOut.hidden = true;
    downloadOut.hidden = true;
  }

  function drawHeader() {
    icon.textContent = kindIcon(artifact.kind);
    title.textContent = artifact.title;
    title.title = artifact.title;
    const list = [...(Array.isArray(artifact.versions) ? artifact.versions : [])].sort((a, b) => a.n - b.n);
    versions.hidden = list.length <= 1;
    const at = list.findIndex((v) => v.n === artifact.version);
    versionText.textContent = 'v' + artifact.version + ' von ' + list.length;
    versionText.title = at >= 0 ? String(list[at].note ?? '') : '';
    previous.disabled = at <= 0;
    next.disabled = at < 0 || at >= list.length - 1;
    previous.onclick = () => { if (at > 0) openArtifact(artifact.project, artifact.id, list[at - 1].n); };
    next.onclick = () => {
      if (at >= 0 && at < list.length - 1) openArtifact(artifact.project, artifact.id, list[at + 1].n);
    };
  }

  // Loads go to the core one after another: its commands run in parallel,
  // so a second navigation sent while the first is still under way could be
  // carried out before it and the older address would win. A load still
  // waiting its turn when the panel has moved on (another open, a close) is
  // dropped.
  let loads = Promise.resolve();
  function load(url, lockOrigin = false) {
    const mine = gen;
    const run = loads.then(() => (mine === gen ? send(url, lockOrigin, mine) : undefined));
    loads = run.catch(() => {});
    return run;
  }

  async function send(url, lockOrigin, mine) {
    if (framed) {
      // An artifact page comes from the artifact server, which lets this
      // page alone frame it.
      if (lockOrigin || frameable(url)) showInFrame(url);
      else showDesktopOnly();
      currentUrl = url;
      address.value = url;
      const saved = window.VelkaPreview;
      if (preview && saved && (isPreviewAddress(url) || !saved.saved())) saved.remember(url);
      return;
    }
    try {
      if (created) {
        await call('web_navigate', { url, lockOrigin });
        if (mine !== gen) return;
      } else {
        const pending = call('web_open', { url, lockOrigin });
        opening = pending;
        try {
          await pending;
        } finally {
          if (opening === pending) opening = null;
        }
        if (mine !== gen) {
          call('web_close').catch(() => {});
          return;
        }
        created = true;
      }
    } catch (e) {
      if (mine === gen) notify(errorText(e));
      return;
    }
    currentUrl = url;
    address.value = url;
    loadingBar.hidden = false;
    const saved = window.VelkaPreview;
    if (preview && saved && (isPreviewAddress(url) || !saved.saved())) saved.remember(url);
    syncSoon();
  }

  function open(input, options = {}) {
    let url = '';
    if (input) {
      const checked = normalizeAddress(input);
      if (checked.error) {
        notify(checked.error);
        return;
      }
      url = checked.url;
    }
    gen += 1;
    artifact = null;
    preview = !!options.preview;
    const wasOpen = isOpen();
    enterWeb(false);
    address.value = url;
    address.placeholder = preview ? 'Adresse der Projekt-Vorschau, z. B. http://localhost:5173' : 'Adresse eingeben';
    show();
    if (url) closeButton.focus();
    startBloom(wasOpen);
    syncSoon();
    if (!url) {
      address.focus();
      return;
    }
    load(url, false);
  }

  async function openArtifact(project, id, version, { focus = true } = {}) {
    gen += 1;
    const mine = gen;
    preview = false;
    const wasOpen = isOpen();
    const shownBefore = active && wasOpen ? artifact : null;
    const before = document.activeElement;
    enterWeb(true);
    currentUrl = '';
    address.value = '';
    show();
    if (focus) closeButton.focus();
    else if (before && before.isConnected && before !== document.body) before.focus();
    startBloom(wasOpen);
    syncSoon();
    let page;
    try {
      page = await call('ai_artifact_url', { project, id, version: version ?? null });
    } catch (e) {
      if (mine !== gen) return undefined;
      const message = errorText(e);
      notify('Artifact konnte nicht geöffnet werden: ' + message, 'Artifact');
      if (!shownBefore) hide();
      return { ok: false, error: message };
    }
    if (mine !== gen) return undefined;
    artifact = {
      project, id,
      version: page.version, versions: page.versions, origin: page.origin,
      title: page.title, kind: page.kind, url: page.url,
    };
    drawHeader();
    await load(page.url, true);
    return { ok: true };
  }

  function close({ keepLook = false } = {}) {
    gen += 1;
    clearTimeout(bloomTimer);
    if (created || opening) call('web_close').catch(() => {});
    created = false;
    opening = null;
    visible = false;
    currentUrl = '';
    lastBounds = '';
    artifact = null;
    linkOut.hidden = true;
    loadingBar.hidden = true;
    clearFrame();
    active = false;
    if (!keepLook) {
      bar.hidden = true;
      const images = imageBar();
      if (images) images.hidden = false;
      stage.classList.remove('is-web');
    }
    syncSoon();
  }

  // --- Toolbar --------------------------------------------------------------------
  back.addEventListener('click', () => call('web_nav', { action: 'back' }).catch(() => {}));
  forward.addEventListener('click', () => call('web_nav', { action: 'forward' }).catch(() => {}));
  reload.addEventListener('click', () => {
    if (!framed) {
      call('web_nav', { action: 'reload' }).catch(() => {});
    } else if (frameUrl) {
      loadingBar.hidden = false;
      pageFrame.src = frameUrl;
    }
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const checked = normalizeAddress(address.value);
    if (checked.error) notify(checked.error);
    else load(checked.url, false);
  });
  popOut.addEventListener('click', () => {
    const shown = artifact;
    hide();
    if (shown) window.VelkaArtifactWindows?.open?.(shown.project, shown.id, shown.version);
  });
  folder.addEventListener('click', () => {
    if (!artifact) return;
    call('ai_artifact_reveal', { project: artifact.project, id: artifact.id })
      .catch((e) => notify('Ordner konnte nicht geöffnet werden: ' + errorText(e), 'Artifact'));
  });
  downloadOut.addEventListener('click', () => { if (downloadUrl) openInBrowser(downloadUrl); });
  linkOut.addEventListener('click', () => { if (blockedUrl) openInBrowser(blockedUrl); });
  external.addEventListener('click', () => {
    const target = artifact ? artifact.url : currentUrl || normalizeAddress(address.value).url;
    if (target) openInBrowser(target);
  });
  closeButton.addEventListener('click', () => hide());

  // --- Events of the native view -----------------------------------------------------
  function onEvent(payload) {
    if (!active || !payload || typeof payload !== 'object') return;
    switch (payload.kind) {
      case 'navigated':
        currentUrl = String(payload.url ?? '');
        if (document.activeElement !== address) address.value = currentUrl;
        loadingBar.hidden = true;
        break;
      case 'loading':
        loadingBar.hidden = !payload.loading;
        break;
      case 'title':
        address.title = String(payload.title ?? '');
        break;
      case 'blocked':
        notify(ERR_BLOCKED);
        break;
      case 'external':
        if (isWebAddress(payload.url)) {
          blockedUrl = payload.url;
          linkOut.hidden = false;
        }
        notify('Links aus Artifacts öffnen sich im Browser.', 'Artifact');
        break;
      case 'download':
        if (isWebAddress(payload.url)) {
          downloadUrl = payload.url;
          downloadOut.hidden = false;
        }
        notify('Downloads bitte im Browser öffnen.');
        break;
      default:
        break;
    }
  }
  const shell = shellApi();
  if (shell && typeof shell.listen === 'function') {
    Promise.resolve(shell.listen('velka://web', (e) => onEvent(e?.payload))).catch(() => {});
  }

  return {
    open,
    openArtifact,
    close,
    isActive: () => active,
    currentArtifact: () => (active && isOpen() && artifact
      ? { project: artifact.project, id: artifact.id, title: artifact.title }
      : null),
  };
}
