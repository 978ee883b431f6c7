// The title bar of an artifact window (web view `artifact-bar-<n>`): which
// artifact and version the window shows, the artifact actions and the window
// buttons. It reaches the core only through the toolbar commands, which find
// the window from the calling web view, and the event
// `velka://artifact-window`, which the core sends to this web view alone.
import { kindIcon } from './artifacts-core.mjs';
import { errorText, invoke, shellApi } from './velka-shell.mjs';

const EVENT = 'velka://artifact-window';
const EXTERNAL_NOTE = 'Link außerhalb des Artifacts – „Im Browser“ öffnet ihn.';
const MAXIMIZE_PATH = 'M5 5h14v14H5z';
const RESTORE_PATH = 'M8 5V3h13v13h-2M3 8h13v13H3z';

const $ = (id) => document.getElementById(id);
const drag = $('drag');
const icon = $('icon');
const title = $('title');
const vtext = $('vtext');
const note = $('note');
const comment = $('comment');
const pin = $('pin');
const maximize = $('maximize');
const maximizePath = $('maximize-path');

// The last `artifact_window_info` reply, and the outside link announced
// since it.
let info = null;
let externalUrl = null;

function name(element, text) {
  element.title = text;
  element.setAttribute('aria-label', text);
}

// Outside texts (titles, links, messages) go into the page as text only.
function showNote(text) {
  note.textContent = text;
  note.title = text;
  note.hidden = text === '';
  drag.classList.toggle('has-note', text !== '');
}

function render() {
  if (!info) return;
  icon.textContent = kindIcon(info.kind);
  title.textContent = info.title;
  title.title = info.title;
  vtext.textContent = `v${info.version}`;
  pin.setAttribute('aria-pressed', info.pinned === true ? 'true' : 'false');
  document.title = `${info.title} · Velka`;
}

// Sends a command; a failure goes to the note.
async function send(cmd, args = {}) {
  try {
    return { ok: true, value: await invoke(cmd, args) };
  } catch (error) {
    showNote(errorText(error));
    return { ok: false };
  }
}

async function refresh() {
  const reply = await send('artifact_window_info');
  if (!reply.ok) return;
  info = reply.value;
  externalUrl = null;
  showNote('');
  render();
}

// The reply is the window's maximised state.
async function control(action) {
  const reply = await send('artifact_window_control', { action });
  if (!reply.ok) return;
  const maximized = reply.value === true;
  name(maximize, maximized ? 'Wiederherstellen' : 'Maximieren');
  maximizePath.setAttribute('d', maximized ? RESTORE_PATH : MAXIMIZE_PATH);
}

async function togglePin() {
  const pinned = pin.getAttribute('aria-pressed') !== 'true';
  const reply = await send('artifact_window_pin', { pinned });
  if (!reply.ok || !info) return;
  info.pinned = pinned;
  render();
}

function onEvent(payload) {
  if (!payload || typeof payload !== 'object') return;
  switch (payload.kind) {
    case 'comment-state': {
      const active = payload.active === true;
      comment.setAttribute('aria-pressed', active ? 'true' : 'false');
      name(comment, active ? 'Kommentieren beenden' : 'Artifact kommentieren');
      break;
    }
    case 'info':
      refresh();
      break;
    case 'external':
      externalUrl = typeof payload.url === 'string' ? payload.url : null;
      showNote(EXTERNAL_NOTE);
      break;
    case 'error':
      showNote(errorText(payload.message ?? ''));
      break;
    default:
      break;
  }
}

const on = (id, handler) => $(id).addEventListener('click', handler);
on('comment', () => send('artifact_window_comment'));
on('reload', () => send('artifact_window_reload'));
on('pin', togglePin);
on('toVelka', () => send('artifact_window_to_velka'));
on('browser', () => send('artifact_window_browser', { url: externalUrl }));
on('folder', () => send('artifact_window_reveal'));
on('minimize', () => control('minimize'));
on('maximize', () => control('toggle_maximize'));
on('close', () => control('close'));

// The title area moves the window; its double click maximises. The first
// press of a double click has already started a move.
drag.addEventListener('mousedown', (event) => {
  if (event.button !== 0) return;
  event.preventDefault();
  control(event.detail === 2 ? 'toggle_maximize' : 'drag');
});

// The toolbar is resized with its window: the maximise button follows
// maximising, restoring and snapping done outside the page.
window.addEventListener('resize', () => control('status'));

const shell = shellApi();
if (shell && typeof shell.listen === 'function') {
  const listening = Promise.resolve(shell.listen(EVENT, (event) => onEvent(event && event.payload)));
  window.addEventListener('pagehide', () => {
    listening.then((unlisten) => { if (typeof unlisten === 'function') unlisten(); }).catch(() => {});
  });
  listening.catch(() => {});
}

refresh().then(() => control('status'));
