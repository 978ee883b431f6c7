// The agents' artifacts in the main window: cards in the chat (from the
// history, and live while an agent job runs), the automatic opening of the
// newest version, and the list "KI-Artifacts" on the project page. Other
// modules reach it through window.VelkaArtifacts.
import { artifactFromCodexItem, kindIcon, kindLabel, normalizeArtifact, versionText } from './artifacts-core.mjs';
import { inApp, invoke, shellApi } from './velka-shell.mjs';

const POLL_MS = 1500;
const REMEMBER_MAX = 30;
const NOT_FOUND = 'Artifact nicht gefunden.';
const MISSING_NOTE = ' · derzeit nicht verfügbar – erneut versuchen';
const OPEN_TIP = 'Artifact öffnen';
const REOPEN_TIP = 'Artifact erneut öffnen';
const POPOUT_TIP = 'Im eigenen Fenster öffnen';
const EMPTY_LIST = 'Noch keine KI-Artifacts.';

const $ = (id) => document.getElementById(id);
const selectedProject = () => $('projectSelect')?.value || '';
const selectedAgent = () => $('agentSelect')?.value || '';
const chatList = () => $('chatMessages');
const keyOf = (artifact) => `${artifact.id}:${artifact.version}`;

function currentChat() {
  const chat = window.VelkaChat;
  const now = chat && typeof chat.current === 'function' ? chat.current() : null;
  return now && typeof now.threadId === 'string' && now.threadId !== '' ? now.threadId : null;
}

function hasCard(container, key) {
  return Array.from(container.querySelectorAll('.chat-artifact')).some((card) => card.dataset.artifactKey === key);
}

// Opening an artifact. The viewer and the windows view report their failures
// themselves; a missing facade does nothing.
function openInViewer(project, id, version, options) {
  const viewer = window.VelkaViewer;
  if (!viewer || typeof viewer.openAiArtifact !== 'function') return Promise.resolve(undefined);
  const args = version === undefined ? [project, id] : [project, id, version, ...(options ? [options] : [])];
  return Promise.resolve(viewer.openAiArtifact(...args)).catch(() => undefined);
}

function openInWindow(project, id, version) {
  const windows = window.VelkaArtifactWindows;
  if (!windows || typeof windows.open !== 'function') return;
  const args = version === undefined ? [project, id] : [project, id, version];
  Promise.resolve(windows.open(...args)).catch(() => {});
}

// --- Cards -----------------------------------------------------------------

function markMissing(card, artifact, missing) {
  card.classList.toggle('is-missing', missing);
  card.title = missing ? REOPEN_TIP : OPEN_TIP;
  card.querySelector('.chat-artifact__meta').textContent =
    `${kindLabel(artifact.kind)} · ${versionText(artifact.version)}${missing ? MISSING_NOTE : ''}`;
}

// Only "not found" marks the card; another failure, or an opening that a
// newer one overtook, leaves it as it is.
async function openCard(card, artifact) {
  const outcome = await openInViewer(selectedProject(), artifact.id, artifact.version);
  if (!outcome || typeof outcome !== 'object') return;
  if (outcome.ok === true) markMissing(card, artifact, false);
  else if (String(outcome.error ?? '').includes(NOT_FOUND)) markMissing(card, artifact, true);
}

function buildCard(artifact) {
  const card = document.createElement('div');
  card.className = 'chat-artifact';
  card.setAttribute('role', 'button');
  card.tabIndex = 0;
  card.dataset.artifactKey = keyOf(artifact);
  const icon = document.createElement('span');
  icon.className = 'chat-artifact__icon';
  icon.setAttribute('aria-hidden', 'true');
  icon.textContent = kindIcon(artifact.kind);
  const body = document.createElement('div');
  body.className = 'chat-artifact__body';
  const title = document.createElement('div');
  title.className = 'chat-artifact__title';
  title.textContent = artifact.title;
  const meta = document.createElement('div');
  meta.className = 'chat-artifact__meta';
  body.append(title, meta);
  const popout = document.createElement('button');
  popout.type = 'button';
  popout.className = 'chat-artifact__popout';
  popout.setAttribute('aria-label', POPOUT_TIP);
  popout.title = POPOUT_TIP;
  popout.textContent = '↗';
  popout.addEventListener('click', (event) => {
    event.stopPropagation();
    openInWindow(selectedProject(), artifact.id, artifact.version);
  });
  popout.addEventListener('keydown', (event) => event.stopPropagation());
  card.append(icon, body, popout);
  markMissing(card, artifact, false);
  card.addEventListener('click', () => openCard(card, artifact));
  card.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    openCard(card, artifact);
  });
  return card;
}

function addCard(container, artifact, before = null) {
  const data = normalizeArtifact(artifact);
  if (!data || !container) return null;
  const card = buildCard(data);
  if (before) {
    container.insertBefore(card, before);
  } else {
    container.append(card);
    container.scrollTop = container.scrollHeight;
  }
  return card;
}

function addFromCodexItem(container, item) {
  const data = artifactFromCodexItem(item);
  return data ? addCard(container, data) : null;
}

// --- Harness cards -----------------------------------------------------------
// The harness history keeps no tool calls: cards that arrived live come back
// behind the user message of their turn when the chat is shown again.

const remembered = new Map();
const userMessages = (container) => Array.from(container.querySelectorAll('.chat-message--user'));

function rememberCard(chatId, artifact, turn) {
  const list = remembered.get(chatId) || [];
  list.push({ artifact, turn });
  if (list.length > REMEMBER_MAX) list.shift();
  remembered.set(chatId, list);
}

function restore(container, chatId) {
  const entries = remembered.get(chatId);
  if (!container || !entries) return;
  const users = userMessages(container);
  if (!users.length) return;
  const anchors = new Map();
  for (const { artifact, turn } of entries) {
    if (hasCard(container, keyOf(artifact))) continue;
    const at = Math.min(Math.max(turn, 1), users.length) - 1;
    if (!anchors.has(at)) anchors.set(at, users[at].nextElementSibling);
    const anchor = anchors.get(at);
    if (anchor) addCard(container, artifact, anchor);
    else addCard(container, artifact);
  }
}

// --- Live cards while an agent job runs ---------------------------------------

const job = { timer: 0, since: 0, handled: new Set(), agent: '', chatId: null };

// The approvals area stays the chat list's last child.
function appendLive(container, artifact) {
  const card = addCard(container, artifact);
  const approvals = $('chatApprovals');
  if (card && approvals && approvals.parentNode === container) container.append(approvals);
}

async function showNewest(project, artifact) {
  const windows = window.VelkaArtifactWindows;
  let shown = false;
  if (windows && typeof windows.update === 'function') {
    shown = await Promise.resolve(windows.update(project, artifact.id)).catch(() => false);
  }
  if (shown !== true) await openInViewer(project, artifact.id, artifact.version, { focus: false });
}

async function poll() {
  const project = selectedProject();
  if (!project) return;
  let changes;
  try {
    changes = await invoke('ai_artifact_changes', { project, since: job.since });
  } catch (_) {
    return;
  }
  if (!Array.isArray(changes) || changes.length === 0) return;
  const agent = selectedAgent();
  const current = currentChat();
  // A new chat gets its id only after the job has started.
  if (job.chatId === null && agent === job.agent && current) job.chatId = current;
  const sameChat = agent === job.agent && (job.chatId === null || job.chatId === current);
  const container = chatList();
  let newest = null;
  let newestCreated = 0;
  for (const change of changes) {
    const data = normalizeArtifact(change);
    if (!data || job.handled.has(keyOf(data))) continue;
    job.handled.add(keyOf(data));
    if (sameChat && container && !hasCard(container, keyOf(data))) {
      appendLive(container, data);
      if (agent === 'harness' && current) rememberCard(current, data, userMessages(container).length);
    }
    const created = Number.isFinite(change.created) ? change.created : 0;
    if (newest === null || created >= newestCreated) {
      newest = data;
      newestCreated = created;
    }
  }
  if (newest) await showNewest(project, newest);
}

function startJob() {
  job.since = Date.now() - 1000;
  job.handled = new Set();
  job.agent = selectedAgent();
  job.chatId = currentChat();
  clearInterval(job.timer);
  job.timer = setInterval(poll, POLL_MS);
}

async function stopJob() {
  if (!job.timer) return;
  clearInterval(job.timer);
  job.timer = 0;
  await poll();
  refreshList();
}

function watchJobs() {
  const stop = $('chatStopBtn');
  if (!stop) return;
  let running = false;
  const check = () => {
    if (!stop.hidden === running) return;
    running = !stop.hidden;
    if (running) startJob();
    else stopJob();
  };
  new MutationObserver(check).observe(stop, { attributes: true, attributeFilter: ['hidden'] });
  check();
}

// --- The list "KI-Artifacts" ---------------------------------------------------

let listGeneration = 0;

function listRow(project, summary) {
  const title = String(summary.title ?? summary.id);
  const row = document.createElement('div');
  row.className = 'chat-dock__memory-item ai-artifact-row';
  const icon = document.createElement('span');
  icon.className = 'ai-artifact-row__icon';
  icon.setAttribute('aria-hidden', 'true');
  icon.textContent = kindIcon(summary.kind);
  const body = document.createElement('div');
  body.className = 'ai-artifact-row__body';
  const name = document.createElement('p');
  name.textContent = title;
  const line = document.createElement('small');
  const count = Number(summary.versions);
  const updated = new Date(summary.updated);
  line.textContent = `${summary.scope === 'global' ? 'Global' : 'Einmalig'} · ${count} ${count === 1 ? 'Version' : 'Versionen'}`
    + (typeof summary.updated === 'number' && !Number.isNaN(updated.getTime()) ? ` · ${updated.toLocaleString('de-DE')}` : '');
  body.append(name, line);
  const button = (text, label, action) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.setAttribute('aria-label', label);
    b.addEventListener('click', action);
    return b;
  };
  row.append(icon, body,
    button('Öffnen', `„${title}“ öffnen`, () => openInViewer(project, summary.id)),
    button('Fenster', `„${title}“ im eigenen Fenster öffnen`, () => openInWindow(project, summary.id)));
  return row;
}

async function refreshList() {
  const list = $('aiArtifactList');
  if (!list) return;
  listGeneration += 1;
  const mine = listGeneration;
  const project = selectedProject();
  list.replaceChildren();
  if (!project) return;
  let reply;
  try {
    reply = await invoke('ai_artifact_list', { project });
  } catch (_) {
    return;
  }
  if (mine !== listGeneration || selectedProject() !== project || !Array.isArray(reply)) return;
  const rows = reply.filter((s) => s && typeof s === 'object' && typeof s.id === 'string' && s.id !== '');
  if (!rows.length) {
    const empty = document.createElement('p');
    empty.textContent = EMPTY_LIST;
    list.replaceChildren(empty);
    return;
  }
  list.replaceChildren(...rows.map((summary) => listRow(project, summary)));
}

function watchList() {
  $('projectSelect')?.addEventListener('change', () => refreshList());
  $('settingsBtn')?.addEventListener('click', () => refreshList());
  window.addEventListener('velka:view', (event) => { if (event.detail === 'project') refreshList(); });
  window.addEventListener('velka:sync-completed', () => refreshList());
  const shell = shellApi();
  if (shell && typeof shell.listen === 'function') {
    Promise.resolve(shell.listen('velka://harness-sync', () => refreshList())).catch(() => {});
  }
}

window.VelkaArtifacts = Object.freeze({ addCard, addFromCodexItem, restore, refreshList });
if (inApp()) {
  watchJobs();
  watchList();
}
