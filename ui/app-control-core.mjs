// The rules of app control without page access: the actions that agents ask
// the main window for through request files, how each one is performed with
// the commands and page functions it is handed, and the polling run that
// lists the requests and answers each one once. app-control.mjs hands in the
// page's side.

export const POLL_MS = 750;
export const HANDLED_LIMIT = 500;

export const AGENTS = Object.freeze(['codex', 'claude', 'harness']);
export const ACTIONS = Object.freeze([
  'status', 'chats_list', 'chats_search', 'chat_read', 'chat_create', 'chat_rename', 'settings_get',
  'settings_set', 'settings_open', 'settings_controls', 'settings_input', 'settings_click', 'mcp_list',
]);
export const SCOPE = 'Aktives Profil; Chataktionen im gebundenen Projekt';
export const SETTINGS = Object.freeze(['theme', 'notifications']);
export const LIMITATIONS = Object.freeze([
  'Claude-Chaterstellung benötigt eine erste Nachricht und wird hier noch nicht unterstützt.',
  'Umbenennung gilt als lokaler Velka-Anzeigename.',
  'Keine Zugangsdaten, Rechtefreigaben, Profilwechsel oder beliebige internen Befehle.',
]);
export const THEMES = Object.freeze(['velka', 'opus', 'orx']);

export const MESSAGES = Object.freeze({
  ghost: 'Im Ghost-Modus ist die Programmsteuerung gesperrt.',
  agent: 'Unbekannter Anbieter.',
  action: 'Aktion wird nicht unterstützt.',
  query: 'Suchbegriff fehlt.',
  threadId: 'threadId fehlt.',
  title: 'Chatname muss 1 bis 120 Zeichen lang sein.',
  claude: 'Leere Claude-Chats werden noch nicht unterstützt.',
  noId: 'Keine Chat-ID zurückgegeben.',
  setting: 'Einstellung oder Wert wird nicht unterstützt. settings_get/status verwenden.',
  unavailable: 'Einstellung nicht verfügbar oder gesperrt.',
  notInput: 'Kein Eingabefeld.',
  boolean: 'Boolescher Wert erforderlich.',
  text: 'Textwert bis 4000 Zeichen erforderlich.',
  choice: 'Ungültige Auswahl.',
  invalid: 'Wert verletzt die Feldvorgaben.',
  notButton: 'Keine Schaltfläche.',
  changed: 'Feld geändert. Falls vorhanden, zugehörige Speichern-Schaltfläche betätigen.',
  clicked: 'Oberflächenaktion ausgelöst. Ergebnis bzw. Status prüfen; kein pauschaler Speichernachweis.',
});

const COMMANDS = Object.freeze({
  codex: { list: 'codex_thread_list', read: 'codex_thread_read' },
  claude: { list: 'claude_thread_list', read: 'claude_thread_read' },
  harness: { list: 'harness_thread_list', read: 'harness_thread_read' },
});

const SEARCH_NOTE = 'Titel in dieser Ergebnisseite; weitere Seiten über cursor';
const RENAME_SCOPE = 'Lokaler Velka-Anzeigename';
const DEFAULT_TITLE = 'Neuer Chat';
const READ_LIMIT = 60000;
const SEARCH_PAGE = 10;
const EXCERPT_BEFORE = 100;
const EXCERPT_AFTER = 500;
const TITLE_LIMIT = 120;
const TEXT_VALUE_LIMIT = 4000;
const LABEL_LIMIT = 160;
// Controls whose id holds one of these words stay out of the agents' reach;
// so do addresses, which decide where recordings and keys are sent.
const LOCKED_WORDS = Object.freeze([
  'key', 'token', 'secret', 'password', 'auth', 'autorun', 'computer', 'permission', 'delete', 'remove',
  'merge', 'profile', 'sync', 'install', 'update', 'url', 'server', 'host', 'endpoint',
]);
const LOCKED_TYPES = Object.freeze(['password', 'file', 'hidden', 'url']);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const nonEmptyText = (v) => (typeof v === 'string' && v !== '' ? v : null);

// An own refusal reads "Error: <message>" in the answer; a command's failure
// keeps its own text.
export function answerError(error) {
  return typeof error === 'string' ? error : String(error);
}

export function controlAllowed(id, type) {
  if (typeof id !== 'string' || id === '') return false;
  const lower = id.toLowerCase();
  if (LOCKED_WORDS.some((word) => lower.includes(word))) return false;
  return !LOCKED_TYPES.includes(String(type || '').toLowerCase());
}

export function controlLabel({ ariaLabel, labelText, ownText, id }) {
  const label = [ariaLabel, labelText && labelText.trim(), ownText && ownText.trim()].find((t) => nonEmptyText(t)) || id;
  return String(label).slice(0, LABEL_LIMIT);
}

// Why a new value does not fit a control, or null; the validity of the
// element itself is checked by the page after the change.
export function inputRefusal(kind, value, options = []) {
  if (kind === 'button') return MESSAGES.notInput;
  if (kind === 'checkbox') return typeof value === 'boolean' ? null : MESSAGES.boolean;
  if (typeof value !== 'string' || value.length > TEXT_VALUE_LIMIT) return MESSAGES.text;
  if (kind === 'select' && !options.some((o) => !o.disabled && o.value === value)) return MESSAGES.choice;
  return null;
}

export function chatRows(result) {
  if (isObject(result) && Array.isArray(result.sessions)) return result.sessions;
  if (isObject(result) && Array.isArray(result.data)) return result.data;
  return [];
}

export function rowFallback(row) {
  const r = isObject(row) ? row : {};
  return nonEmptyText(r.name) || nonEmptyText(r.title) || nonEmptyText(r.preview) || 'Chat';
}

// The text from 100 characters before the first hit of the lower-cased
// query to 500 characters after the hit's start, or null without a hit.
export function searchExcerpt(text, query) {
  const at = text.toLowerCase().indexOf(query);
  if (at < 0) return null;
  return text.slice(Math.max(0, at - EXCERPT_BEFORE), at + EXCERPT_AFTER);
}

export function readContent(result) {
  const text = JSON.stringify(result) ?? 'null';
  return { content: text.slice(0, READ_LIMIT), truncated: text.length > READ_LIMIT };
}

export function serversFor(servers, agent, cwd) {
  const folder = String(cwd ?? '').toLowerCase();
  return (Array.isArray(servers) ? servers : [])
    .filter((s) => isObject(s) && Array.isArray(s.agents) && s.agents.includes(agent) &&
      Array.isArray(s.projects) && s.projects.some((p) => typeof p === 'string' && p.toLowerCase() === folder))
    .map((s) => ({ name: s.name, description: s.description, enabled: s.enabled }));
}

function newChatId(result) {
  if (!isObject(result)) return null;
  return nonEmptyText(result.id) || (isObject(result.thread) ? nonEmptyText(result.thread.id) : null);
}

function wholeOffset(value) {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? Math.floor(value) : 0;
}

function threadIdOf(args) {
  if (typeof args.threadId !== 'string') throw new Error(MESSAGES.threadId);
  return args.threadId;
}

async function listChats({ agent, cwd, args, env }) {
  const result = await env.invoke(COMMANDS[agent].list, { cwd, cursor: args.cursor ?? null });
  const rows = chatRows(result).map((row) => ({
    id: isObject(row) ? row.id : undefined,
    name: env.chatName(agent, cwd, isObject(row) ? row.id : undefined, rowFallback(row)),
  }));
  return { rows, nextCursor: (isObject(result) && result.nextCursor) || null };
}

const ACTION_TABLE = Object.freeze({
  status: ({ env }) => ({
    current: env.current(),
    actions: [...ACTIONS],
    scope: SCOPE,
    settings: [...SETTINGS],
    limitations: [...LIMITATIONS],
  }),

  async chats_list(request) {
    const query = String(request.args.query ?? '').toLowerCase();
    const { rows, nextCursor } = await listChats(request);
    const chats = rows.filter((c) => String(c.name).toLowerCase().includes(query));
    return { chats, nextCursor, search: SEARCH_NOTE };
  },

  async chats_search(request) {
    const { agent, cwd, args, env } = request;
    const raw = typeof args.query === 'string' ? args.query : '';
    if (raw.trim() === '') throw new Error(MESSAGES.query);
    const query = raw.toLowerCase();
    const offset = wholeOffset(args.offset);
    const { rows, nextCursor } = await listChats(request);
    const matches = [];
    for (const row of rows.slice(offset, offset + SEARCH_PAGE)) {
      let text;
      try {
        text = JSON.stringify(await env.invoke(COMMANDS[agent].read, { cwd, threadId: row.id })) ?? 'null';
      } catch (_) {
        matches.push({ id: row.id, error: 'Chat nicht lesbar' });
        continue;
      }
      const excerpt = searchExcerpt(text, query);
      if (excerpt !== null) matches.push({ id: row.id, name: row.name, excerpt });
    }
    return {
      matches,
      nextOffset: offset + SEARCH_PAGE < rows.length ? offset + SEARCH_PAGE : null,
      cursor: args.cursor ?? null,
      nextCursor,
    };
  },

  async chat_read({ agent, cwd, args, env }) {
    const threadId = threadIdOf(args);
    return readContent(await env.invoke(COMMANDS[agent].read, { cwd, threadId }));
  },

  async chat_rename({ agent, cwd, args, env }) {
    const threadId = threadIdOf(args);
    await env.invoke(COMMANDS[agent].read, { cwd, threadId });
    const name = env.renameChat(agent, cwd, threadId, args.name);
    return { renamed: true, name, scope: RENAME_SCOPE };
  },

  async chat_create({ agent, cwd, args, env }) {
    const wanted = args.name ?? DEFAULT_TITLE;
    const title = typeof wanted === 'string' ? wanted.trim() : '';
    if (title === '' || title.length > TITLE_LIMIT) throw new Error(MESSAGES.title);
    if (agent === 'claude') throw new Error(MESSAGES.claude);
    const cmd = agent === 'harness' ? 'harness_thread_create' : 'codex_thread_new';
    const id = newChatId(await env.invoke(cmd, { cwd, title }));
    if (id === null) throw new Error(MESSAGES.noId);
    const name = env.renameChat(agent, cwd, id, title);
    env.emit('velka:app-chat-created', { agent, cwd, threadId: id });
    return { id, name, created: true, started: false };
  },

  settings_get: ({ env }) => env.settings.get(),

  settings_set({ args, env }) {
    if (args.key === 'theme' && THEMES.includes(args.value)) env.settings.setTheme(args.value);
    else if (args.key === 'notifications' && typeof args.value === 'boolean') env.settings.setNotifications(args.value);
    else throw new Error(MESSAGES.setting);
    return env.settings.get();
  },

  settings_open: ({ env }) => ({ opened: env.settings.open() }),
  settings_controls: ({ env }) => env.settings.controls(),
  settings_input: ({ args, env }) => ({ control: env.settings.input(args.id, args.value), message: MESSAGES.changed }),
  settings_click({ args, env }) {
    env.settings.click(args.id);
    return { triggered: true, message: MESSAGES.clicked };
  },

  async mcp_list({ agent, cwd, env }) {
    return serversFor(await env.invoke('mcp_server_list'), agent, cwd);
  },
});

// Performs one request with the page's side `env`: `invoke`, `ghostActive`,
// `current`, `chatName`, `renameChat`, `emit` and `settings`.
export async function perform(request, env) {
  if (env.ghostActive()) throw new Error(MESSAGES.ghost);
  const agent = isObject(request) ? request.agent : undefined;
  if (!AGENTS.includes(agent)) throw new Error(MESSAGES.agent);
  if (!Object.hasOwn(ACTION_TABLE, request.action)) throw new Error(MESSAGES.action);
  const args = isObject(request.args) ? request.args : {};
  return ACTION_TABLE[request.action]({ agent, cwd: request.project, args, env });
}

// One run at a time: lists the waiting requests and answers each one that
// was not performed before, strictly one after another. A failed listing or
// answer ends the run; the next tick starts a new one.
export function createPoller({ invoke, performRequest, limit = HANDLED_LIMIT }) {
  const handled = new Set();
  let polling = false;
  async function poll() {
    if (polling) return;
    polling = true;
    try {
      const requests = await invoke('app_control_pending');
      for (const request of Array.isArray(requests) ? requests : []) {
        const id = isObject(request) ? request.id : undefined;
        if (handled.has(id)) continue;
        handled.add(id);
        let result;
        try {
          result = { value: await performRequest(request) };
        } catch (error) {
          result = { error: answerError(error) };
        }
        await invoke('app_control_reply', { id, result });
        while (handled.size > limit) handled.delete(handled.values().next().value);
      }
    } catch (_) {
      // The next tick tries again.
    } finally {
      polling = false;
    }
  }
  return {
    poll,
    get polling() {
      return polling;
    },
    handled: () => [...handled],
  };
}
