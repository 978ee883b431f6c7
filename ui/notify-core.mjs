// The rules of the notification centre, without page access: which events
// become notifications, the list of entries, the card stack, the badge, the
// time texts and the activity marks of the look buttons. notify.mjs builds
// and drives the page elements from them.

export const LIMITS = Object.freeze({ list: 50, cards: 4, text: 160 });

// Display times in milliseconds; an approval card stays until it is settled.
export const DURATION = Object.freeze({
  done: 8000,
  failed: 12000,
  error: 12000,
  toast: 2000,
  duplicateError: 10000,
  // The bloom transition of the stylesheet plus a reserve.
  removal: 650,
  announce: 50,
});

export const AGENT_NAMES = Object.freeze({ codex: 'Codex', claude: 'Claude', harness: 'DeepSeek Harness' });
export const AGENTS = Object.freeze(['codex', 'claude', 'harness']);

const APPROVAL_TITLE = 'Freigabe nötig';
const UNKNOWN_ERROR = 'Unbekannter Fehler';
const ELLIPSIS = '\u2026';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const textOf = (v) => (typeof v === 'string' ? v : '');
const idOf = (v) => (typeof v === 'string' && v !== '' ? v : null);

// Runs of white space become one space and the ends are trimmed; a longer
// text keeps its first `max` - 1 UTF-16 units and an ellipsis. A cut that
// would end on the first half of a surrogate pair drops that half too, so
// that no lone surrogate is ever shown or sent.
export function trim(text, max = LIMITS.text) {
  const flat = String(text ?? '').replace(/\s+/gu, ' ').trim();
  if (flat.length <= max) return flat;
  let cut = Math.max(0, max - 1);
  const last = flat.charCodeAt(cut - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut -= 1;
  return flat.slice(0, cut) + ELLIPSIS;
}

export function codexKey(threadId, requestId) {
  return `codex:${threadId ?? ''}:${JSON.stringify(requestId ?? null)}`;
}

export function claudeKey(runId, approvalId) {
  return `claude:${runId ?? ''}:${approvalId ?? ''}`;
}

function item(kind, title, text, agent, threadId = null, key = null) {
  return { kind, title, text, agent, threadId, key };
}

const add = (entry) => ({ type: 'add', item: entry });
const resolvePrefix = (prefix) => ({ type: 'resolvePrefix', prefix });

// The approval texts are those of the approval display in the chat; an MCP
// tool's parameters never reach a notification.
function codexApprovalText(method, params) {
  if (method === 'mcpServer/elicitation/request') {
    const meta = isObject(params._meta) ? params._meta : {};
    const tool = textOf(meta.tool_title) || textOf(params.serverName) || 'Werkzeug';
    return trim(`Codex möchte ein MCP-Werkzeug verwenden: ${tool}`);
  }
  if (method.includes('commandExecution')) {
    return trim(`Codex möchte einen Befehl ausführen: ${textOf(params.command) || 'Befehl ohne Vorschau'}`);
  }
  return trim(`Codex möchte Dateien ändern: ${textOf(params.reason) || 'Änderung ohne Beschreibung'}`);
}

// Success only marks the look button; a failure becomes a card.
function finish(agent, success, chat, message) {
  if (success) return [{ type: 'finish', agent, kind: 'done' }];
  const detail = textOf(message).trim();
  const text = trim(`${AGENT_NAMES[agent]} · Chat${detail ? ` · ${detail}` : ''}`);
  return [add(item('failed', 'Aufgabe fehlgeschlagen', text, agent, idOf(chat)))];
}

function errorItem(title, agent, message) {
  return add(item('error', title, trim(message) || UNKNOWN_ERROR, agent));
}

function fromCodex(p) {
  const threadId = idOf(p.threadId);
  switch (p.kind) {
    case 'approval': {
      const params = isObject(p.params) ? p.params : {};
      const text = codexApprovalText(textOf(p.method), params);
      return [add(item('approval', APPROVAL_TITLE, text, 'codex', threadId, codexKey(threadId, p.requestId)))];
    }
    case 'approvalResolved':
      return [{ type: 'resolve', key: codexKey(threadId, p.requestId) }];
    case 'disconnected':
      return [resolvePrefix('codex:'),
        add(item('error', 'Codex-Verbindung beendet', 'Codex antwortet nicht mehr.', 'codex'))];
    case 'error':
      return [errorItem('Fehler bei Codex', 'codex', p.message)];
    case 'notification': {
      if (p.method !== 'turn/completed') return [];
      const params = isObject(p.params) ? p.params : {};
      const chat = idOf(params.threadId);
      const status = isObject(params.turn) ? params.turn.status : undefined;
      const actions = [resolvePrefix(`codex:${chat ?? ''}:`)];
      if (status === 'interrupted') return actions;
      return actions.concat(finish('codex', status !== 'failed', chat, ''));
    }
    default:
      return [];
  }
}

function fromClaude(p) {
  const event = isObject(p.event) ? p.event : {};
  switch (event.kind) {
    case 'approval':
      return [add(item('approval', APPROVAL_TITLE, trim(event.title) || 'Claude möchte ein Werkzeug verwenden',
        'claude', null, claudeKey(p.runId, event.id)))];
    case 'error':
      return [errorItem('Fehler bei Claude', 'claude', event.message)];
    case 'completed': {
      const actions = [resolvePrefix(`claude:${p.runId ?? ''}:`)];
      if (event.stopped === true) return actions;
      return actions.concat(finish('claude', event.success === true, event.sessionId, event.message));
    }
    default:
      return [];
  }
}

function fromHarness(p) {
  const event = isObject(p.event) ? p.event : {};
  if (event.kind !== 'completed' || event.stopped === true) return [];
  return finish('harness', event.success === true, p.chatId, event.message);
}

// The actions an event of the core asks for (`add`, `resolve`,
// `resolvePrefix`, `finish`), in the order they are to be applied.
export function fromEvent(channel, payload) {
  if (!isObject(payload)) return [];
  if (channel === 'codex') return fromCodex(payload);
  if (channel === 'claude') return fromClaude(payload);
  if (channel === 'harness') return fromHarness(payload);
  return [];
}

// The list of notifications, newest first, at most 50 entries.
export function createStore(clock = () => Date.now()) {
  let list = [];
  let nextId = 1;
  const open = (entry) => entry.key !== null && !entry.resolved;
  return {
    add(given, { read = false } = {}) {
      const entry = {
        ...given,
        threadId: given.threadId ?? null,
        key: given.key ?? null,
        id: nextId++,
        time: clock(),
        read: !!read,
        resolved: false,
      };
      list.unshift(entry);
      if (list.length > LIMITS.list) list = list.slice(0, LIMITS.list);
      return entry;
    },
    resolve(key) {
      const entry = list.find((e) => open(e) && e.key === key);
      if (!entry) return null;
      entry.resolved = true;
      return entry;
    },
    resolvePrefix(prefix) {
      const found = list.filter((e) => open(e) && typeof prefix === 'string' && e.key.startsWith(prefix));
      for (const entry of found) entry.resolved = true;
      return found;
    },
    entries: () => list.slice(),
    unread: () => list.filter((e) => !e.read).length,
    markAllRead() {
      for (const entry of list) entry.read = true;
    },
  };
}

// The cards after `entry` joins the visible ones (oldest first): while more
// than `max` would show, the oldest card that is no approval leaves, or the
// oldest approval when all are approvals; the new card always stays.
export function stackAfterAdd(visible, entry, max = LIMITS.cards) {
  const cards = [...visible, entry];
  const removed = [];
  while (cards.length > max) {
    const older = cards.slice(0, -1);
    const index = older.findIndex((c) => c.kind !== 'approval');
    removed.push(cards.splice(index >= 0 ? index : 0, 1)[0]);
  }
  return { visible: cards, removed };
}

export function badgeText(count) {
  if (!(count > 0)) return '';
  return count > 9 ? '9+' : String(count);
}

const pad = (n) => String(n).padStart(2, '0');

export function timeText(time, now) {
  const age = now - time;
  if (age < 60000) return 'jetzt';
  if (age < 3600000) return `${Math.floor(age / 60000)} Min.`;
  const at = new Date(time);
  return `${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

export const bellLabel = (unread) => (unread > 0 ? `Benachrichtigungen (${unread} ungelesen)` : 'Benachrichtigungen');

export const announcement = (entry) => `${entry.title}: ${entry.text}`;

// Whether an error repeats one added less than 10 s ago (entries newest first).
export function isRepeatedError(entries, given, now) {
  if (given.kind !== 'error') return false;
  return entries.some((e) => e.kind === 'error' && e.title === given.title && e.text === given.text &&
    now - e.time < DURATION.duplicateError);
}

// A finished or failed task of exactly the chat the user looks at gives no card.
export function isSuppressed(given, shown, pageSeen) {
  if (!pageSeen || (given.kind !== 'done' && given.kind !== 'failed')) return false;
  if (!shown || !given.threadId) return false;
  return shown.agent === given.agent && shown.threadId === given.threadId;
}

// The activity mark of one agent: unread open notifications first, then a
// running task, then how the last one ended.
export function activityMark(entries, agent, running, finished) {
  const count = entries.filter((e) => e.agent === agent && !e.read && !e.resolved).length;
  if (count > 0) return { mark: 'notification', count };
  if (running) return { mark: 'working', count: 0 };
  if (finished === 'done' || finished === 'failed') return { mark: finished, count: 0 };
  return { mark: null, count: 0 };
}

export const MARK_SYMBOLS = Object.freeze({ notification: '•', working: '↻', done: '✓', failed: '!' });

export function markLabel(base, { mark, count }) {
  const suffix = {
    notification: `${count} neue Benachrichtigungen`,
    working: 'arbeitet',
    done: 'fertig',
    failed: 'fehlgeschlagen',
  }[mark];
  return suffix ? `${base}, ${suffix}` : base;
}

// A system notification goes out only for a page in the app that the user
// does not see, outside fullscreen, with the switch not "off".
export function wantsSystemNotification({ inApp, pageSeen, fullscreen, switchValue }) {
  return !!inApp && !pageSeen && !fullscreen && switchValue !== 'off';
}
