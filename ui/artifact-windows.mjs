// The main window's side of the artifact windows (VelkaArtifactWindows):
// opens and updates them through the core, listens to their notices, and
// remembers per profile which windows are open at which version (the
// session) and each artifact's last good geometry, so that the windows come
// back at the next start. In a browser tab an artifact's own window is a
// window of that browser with the artifact's page; nothing is remembered.
import {
  SESSION_KEY, STORE_KEY, readGeometry, readSession, sessionVersion, windowKey, writeGeometry,
} from './artifact-windows-core.mjs';
import { profileStorage } from './profile-storage.mjs';
import { errorText, inApp, invoke, shellApi, toast, webFace } from './velka-shell.mjs';

// Starts once the profile's storage is open (page-start.mjs).
export function start() {
  const EVENT = 'velka://artifact-windows';
  const NOT_IN_APP = 'Nur in der Velka-App verfügbar.';
  const WINDOW_BLOCKED = 'Der Browser hat das Fenster blockiert. Bitte Pop-ups für Velka erlauben.';
  // Performance marks around the restore at page start, for measurements.
  const MARK_LISTENING = 'velka-artifact-windows-listening';
  const MARK_RESTORED = 'velka-artifact-windows-restored';

  // Window keys of the windows this page opened or found open at its start.
  const openSet = new Set();
  // Window key to { project, id, version }, in the stored order.
  const session = new Map();

  // Storage failures are skipped: the view goes on without storage.
  function load(name) {
    try {
      return profileStorage.getItem(name);
    } catch (_) {
      return null;
    }
  }

  function save(name, text) {
    try {
      profileStorage.setItem(name, text);
    } catch (_) {
      // Nothing to keep it in; the windows still work.
    }
  }

  for (const entry of readSession(load(SESSION_KEY))) session.set(windowKey(entry.project, entry.id), entry);

  const writeSession = () => save(SESSION_KEY, JSON.stringify([...session.values()]));

  function storeGeometry(key, geometry) {
    const before = load(STORE_KEY);
    const after = writeGeometry(before, key, geometry);
    if (after !== before) save(STORE_KEY, after);
  }

  function remember({ project, id, version, geometry }) {
    const key = windowKey(project, id);
    session.set(key, { project, id, version: sessionVersion(version) });
    if (geometry) storeGeometry(key, geometry);
    writeSession();
  }

  const isName = (v) => typeof v === 'string' && v !== '';

  async function listWindows() {
    const reply = await invoke('artifact_window_list');
    return Array.isArray(reply) ? reply.filter((item) => item && isName(item.project) && isName(item.id)) : [];
  }

  // The versions the windows really show and the geometry of every window that
  // is neither minimised nor under the minimum size.
  async function saveSession() {
    for (const item of await listWindows()) remember(item);
  }

  // The browser's window opens at once, inside the click that asked for it
  // (later the browser would block it), and gets the page when its address
  // has come; the page cannot reach back to this one.
  async function openInBrowser(project, id, version) {
    const shown = window.open('about:blank', '_blank', 'popup,width=960,height=720');
    if (!shown) {
      toast(WINDOW_BLOCKED);
      return { ok: false, error: WINDOW_BLOCKED };
    }
    shown.opener = null;
    try {
      const page = await invoke('ai_artifact_url', { project, id, version: version ?? null });
      shown.location.href = page.url;
      return { ok: true };
    } catch (error) {
      shown.close();
      const message = errorText(error);
      toast(message);
      return { ok: false, error: message };
    }
  }

  async function open(project, id, version = null) {
    if (!inApp() || !isName(project) || !isName(id)) return { ok: false, error: NOT_IN_APP };
    if (webFace()) return openInBrowser(project, id, version);
    const key = windowKey(project, id);
    try {
      await invoke('artifact_window_open', {
        project, id, version: version ?? null, geometry: readGeometry(load(STORE_KEY), key),
      });
    } catch (error) {
      const message = errorText(error);
      toast(message);
      return { ok: false, error: message };
    }
    openSet.add(key);
    remember({ project, id, version });
    return { ok: true };
  }

  // Whether an artifact window took the change. A failed load counts as taken:
  // the window's toolbar shows the error, and the caller must not open the
  // artifact a second time in the viewer.
  async function update(project, id) {
    if (!openSet.has(windowKey(project, id))) return false;
    let took;
    try {
      took = await invoke('artifact_window_update', { project, id });
    } catch (_) {
      return true;
    }
    if (took !== true) return false;
    await saveSession().catch(() => {});
    return true;
  }

  const isOpen = (project, id) => openSet.has(windowKey(project, id));

  function singleOpen(project) {
    const prefix = windowKey(project, '');
    const ids = [...openSet].filter((key) => key.startsWith(prefix)).map((key) => key.slice(prefix.length));
    return ids.length === 1 ? { project, id: ids[0] } : null;
  }

  function onNotice(payload) {
    if (!payload || typeof payload !== 'object') return;
    const key = windowKey(payload.project, payload.id);
    if (payload.kind === 'geometry') {
      storeGeometry(key, payload);
    } else if (payload.kind === 'closed') {
      openSet.delete(key);
      session.delete(key);
      writeSession();
    } else if (payload.kind === 'to-velka') {
      const viewer = window.VelkaViewer;
      if (viewer && typeof viewer.openAiArtifact === 'function') {
        Promise.resolve(viewer.openAiArtifact(payload.project, payload.id, payload.version)).catch(() => {});
      }
    }
  }

  // Finds the windows still open in the core, then opens the remembered ones
  // that are not, one after the other. A failed open keeps its session entry
  // for the next start.
  async function restore() {
    const shell = shellApi();
    if (!inApp() || webFace() || typeof shell.listen !== 'function') return;
    try {
      await shell.listen(EVENT, (event) => onNotice(event && event.payload));
      performance.mark(MARK_LISTENING);
      for (const item of await listWindows()) {
        openSet.add(windowKey(item.project, item.id));
        remember(item);
      }
    } catch (_) {
      return;
    }
    for (const entry of [...session.values()]) {
      if (!openSet.has(windowKey(entry.project, entry.id))) await open(entry.project, entry.id, entry.version);
    }
    performance.mark(MARK_RESTORED);
  }

  window.VelkaArtifactWindows = Object.freeze({ open, update, isOpen, singleOpen, saveSession });
  restore();
}
