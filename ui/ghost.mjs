// Ghost mode (VelkaGhost): a temporary chat with the maker's model service in
// the main window's dock. The conversation and its images live only here;
// every question sends the whole conversation through `ghost_ask`, and
// leaving the mode forgets it. The dock, its tray and its gestures are
// borrowed from the chat workspace and given back unchanged.
import { errorText, invoke } from './velka-shell.mjs';
import { fileNameOf } from './viewer-core.mjs';
import {
  GHOST_MAX_IMAGES, TOO_MANY_TEXT, UNREADABLE_TEXT, WRONG_TYPE_TEXT, blobRefusal, isClearCommand,
  questionContent, scaledSize, typeOfName, withoutOldImages,
} from './ghost-images-core.mjs';

const $ = (id) => document.getElementById(id);
const input = $('chatInput');
const messages = $('chatMessages');
const tray = $('chatAttachments');

const BLOCKED_TEXT = 'Bitte Aufnahme, Aufgabe oder Nachrichtentwurf zuerst abschließen.';
const NOT_READY_TEXT = 'Chat ist noch nicht bereit.';
const PLACEHOLDER = 'Vorübergehende Frage an ORX …';
const NORMAL_PLACEHOLDER = 'Auftrag an Velka …';
const NOTE = 'Ghost-Modus · Verlauf wird beim Verlassen verworfen. Kein Gedächtnis, Sync oder Werkzeugzugriff. ORX kann serverseitig protokollieren.';
const THINKING_TEXT = 'Velka denkt nach …';
const FAILED_TEXT = 'Keine Antwort erhalten. ORX-Verbindung und API-Schlüssel prüfen; eventuell ist der Verlauf zu lang.';
const VIEWER_LABEL = 'Ghost · nicht gespeichert';
const JPEG_QUALITY = 0.85;
// The dock's controls ghost mode does not use: attach, voice recording and
// auto-send, the harness provider and model, agent selection, the
// computer-use badge and its stop, the auto-run status and the preview.
const LOCKED = ['chatAttachBtn', 'voiceRecordBtn', 'voiceAutoSend', 'harnessProvider', 'harnessModel', 'agentSelect',
  'computerUseBadge', 'computerUseMiniStop', 'autoRunChatStatus', 'chatPreviewBtn'];

let active = false;
// Counts every clearing, so that answers and images that arrive later are
// dropped.
let generation = 0;
let history = [];
// The images of the next question: {url, name}.
let waiting = [];
let asking = false;
let restoreView = null;
let parked = [];
let locked = [];
let stopHidden = true;
let statusBefore = '';

const chat = () => window.VelkaChat;

function showError(text) {
  const workspace = chat();
  if (workspace && typeof workspace.showError === 'function') workspace.showError(text);
  else addMessage('error', text);
}

function openImage(image) {
  const viewer = window.VelkaViewer;
  if (viewer && typeof viewer.openData === 'function') viewer.openData(image.url, image.name, VIEWER_LABEL);
}

function imageButton(image, className) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.setAttribute('aria-label', `${image.name} ansehen`);
  const picture = document.createElement('img');
  picture.src = image.url;
  picture.alt = '';
  button.append(picture);
  button.addEventListener('click', () => openImage(image));
  return button;
}

// A message of the list, its text always as text.
function addMessage(role, text, images = []) {
  const message = document.createElement('div');
  message.className = `chat-message chat-message--${role}`;
  if (role === 'error') message.setAttribute('role', 'alert');
  const body = document.createElement('div');
  body.className = 'chat-message__body';
  body.textContent = text;
  message.append(body);
  if (images.length) {
    const list = document.createElement('div');
    list.className = 'chat-message__images';
    list.append(...images.map((image) => imageButton(image, 'chat-message__image')));
    message.append(list);
  }
  // The approvals area stays the list's last child.
  messages.insertBefore(message, $('chatApprovals'));
  message.scrollIntoView({ block: 'end' });
  return message;
}

function drawTray() {
  if (!tray || !active) return;
  tray.replaceChildren(...waiting.map((image) => {
    const chip = document.createElement('div');
    chip.className = 'chat-attachment';
    const name = document.createElement('span');
    name.className = 'chat-attachment__name';
    name.textContent = image.name;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'chat-attachment__remove';
    remove.textContent = '✕';
    remove.setAttribute('aria-label', `${image.name} entfernen`);
    remove.addEventListener('click', () => {
      waiting = waiting.filter((w) => w !== image);
      drawTray();
    });
    chip.append(imageButton(image, 'chat-attachment__thumb'), name, remove);
    return chip;
  }));
  tray.hidden = waiting.length === 0;
}

// Ghost mode's own control update: the locked controls stay disabled; attach
// and send work while no answer is awaited; no stop button.
function controls() {
  if (!active) return;
  for (const { element } of locked) element.disabled = true;
  $('chatAttachBtn').disabled = asking;
  $('chatSendBtn').disabled = asking;
  $('chatStopBtn').hidden = true;
  input.disabled = false;
}

function changed() {
  document.dispatchEvent(new Event('velka:ghost-change'));
}

async function enter() {
  if (active) return;
  const workspace = chat();
  if (workspace && typeof workspace.profileSwitchBlocked === 'function' && workspace.profileSwitchBlocked()) {
    throw BLOCKED_TEXT;
  }
  if (!workspace || typeof workspace.ghostView !== 'function') throw NOT_READY_TEXT;
  try {
    await workspace.pauseGhostWake(true);
  } catch (error) {
    await Promise.resolve(workspace.pauseGhostWake(false)).catch(() => {});
    throw errorText(error);
  }
  restoreView = workspace.ghostView();
  const attach = window.VelkaAttach;
  parked = attach && typeof attach.take === 'function' ? attach.take() : [];
  locked = LOCKED.map($).filter(Boolean).map((element) => ({ element, disabled: element.disabled }));
  stopHidden = $('chatStopBtn').hidden;
  statusBefore = $('chatStatus').textContent;
  active = true;
  document.body.classList.add('is-ghost');
  clear();
  input.placeholder = PLACEHOLDER;
  $('chatStatus').textContent = NOTE;
  changed();
  input.focus();
}

function clear() {
  generation += 1;
  history = [];
  waiting = [];
  asking = false;
  if (!active) return;
  for (const child of Array.from(messages.children)) if (child.id !== 'chatApprovals') child.remove();
  input.value = '';
  input.dispatchEvent(new Event('input'));
  drawTray();
  controls();
}

function leave() {
  if (!active) return;
  clear();
  active = false;
  document.body.classList.remove('is-ghost');
  for (const { element, disabled } of locked) element.disabled = disabled;
  locked = [];
  $('chatStopBtn').hidden = stopHidden;
  $('chatStatus').textContent = statusBefore;
  input.placeholder = NORMAL_PLACEHOLDER;
  if (restoreView) restoreView();
  restoreView = null;
  const attach = window.VelkaAttach;
  if (attach && typeof attach.restore === 'function') attach.restore(parked);
  parked = [];
  const workspace = chat();
  if (workspace && typeof workspace.pauseGhostWake === 'function') {
    Promise.resolve(workspace.pauseGhostWake(false)).catch(() => {});
  }
  changed();
}

async function send() {
  if (!active || asking) return;
  const text = input.value.trim();
  if (text === '' && !waiting.length) return;
  if (isClearCommand(text)) {
    clear();
    return;
  }
  const images = waiting;
  const request = [...history, { role: 'user', content: questionContent(text, images) }];
  const epoch = generation;
  waiting = [];
  input.value = '';
  input.dispatchEvent(new Event('input'));
  drawTray();
  addMessage('user', text, images);
  const note = addMessage('note', THINKING_TEXT);
  asking = true;
  controls();
  try {
    const answer = await invoke('ghost_ask', { messages: withoutOldImages(request) });
    if (epoch !== generation) return;
    history = [...request, { role: 'assistant', content: answer }];
    addMessage('agent', String(answer));
  } catch (_) {
    if (epoch === generation) addMessage('error', FAILED_TEXT);
  } finally {
    note.remove();
    if (epoch === generation) {
      asking = false;
      controls();
    }
  }
}

// The image drawn on white at its sent size, as a JPEG data URL.
async function shrink(blob) {
  const bitmap = await createImageBitmap(blob);
  const size = scaledSize(bitmap.width, bitmap.height);
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext('2d');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, size.width, size.height);
  context.drawImage(bitmap, 0, 0, size.width, size.height);
  bitmap.close();
  return canvas.toDataURL('image/jpeg', JPEG_QUALITY);
}

async function attachBlobs(blobs) {
  const epoch = generation;
  for (const blob of Array.from(blobs || [])) {
    if (!active || epoch !== generation) return;
    const refusal = blobRefusal(blob, waiting.length);
    if (refusal) {
      showError(refusal.text);
      if (refusal.stop) return;
      continue;
    }
    let url;
    try {
      url = await shrink(blob);
    } catch (_) {
      showError(UNREADABLE_TEXT);
      continue;
    }
    if (!active || epoch !== generation) return;
    if (waiting.length >= GHOST_MAX_IMAGES) {
      showError(TOO_MANY_TEXT);
      return;
    }
    waiting.push({ url, name: blob.name || 'Bild' });
    drawTray();
  }
}

async function attachPaths(paths) {
  const blobs = [];
  for (const path of Array.isArray(paths) ? paths : []) {
    const type = typeOfName(path);
    if (!type) {
      showError(WRONG_TYPE_TEXT);
      continue;
    }
    try {
      const bytes = await invoke('image_read', { path });
      blobs.push(new File([bytes], fileNameOf(path), { type }));
    } catch (_) {
      showError(UNREADABLE_TEXT);
    }
  }
  await attachBlobs(blobs);
}

// The send button and Enter (which presses it) ask ghost mode while it is
// active; the chat workspace's own sending never sees the press.
document.addEventListener('click', (event) => {
  if (!active || !(event.target instanceof Element) || !event.target.closest('#chatSendBtn')) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  send();
}, true);

// A page hidden for good forgets the conversation.
window.addEventListener('pagehide', (event) => {
  if (!event.persisted) clear();
});

window.VelkaGhost = Object.freeze({
  get active() {
    return active;
  },
  enter,
  leave,
  clear,
  send,
  controls,
  attachBlobs,
  attachPaths,
});
