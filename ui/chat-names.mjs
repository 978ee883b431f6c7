// Names and small rules of the chat workspace: agent names, chat titles and
// user-given chat names, the chat lists of the three agents, the remembered
// chat folders and the status lines. Pure functions, no page access.

export const AGENTS = Object.freeze(['codex', 'claude', 'harness']);
export const NAME_ERROR = 'Chatname muss 1–120 Zeichen enthalten.';
const MAX_NAME_UNITS = 120;
const REMEMBERED_CHATS = 100;
// Claude lists at most this many sessions; a full page may have more.
const CLAUDE_PAGE = 50;

export const STATUS_EMPTY_CHATS_FOLDER =
  'Dieser Chatordner ist leer. Für bestehende Codex- oder Claude-Chats den Projektordner wählen oder hinzufügen.';
export const STATUS_NO_CHATS = 'Keine Chats in diesem Projekt gefunden.';

export function agentName(agent) {
  if (agent === 'claude') return 'Claude';
  if (agent === 'harness') return 'DeepSeek Harness';
  return 'Codex';
}

export function chatNameKey(agent, cwd, id) {
  return `velka-chat-name:${agent}:${cwd}:${id}`;
}

export function chatName(storage, agent, cwd, id, fallback) {
  let stored = null;
  try {
    stored = storage.getItem(chatNameKey(agent, cwd, id));
  } catch (_) {
    stored = null;
  }
  return typeof stored === 'string' && stored !== '' ? stored : fallback;
}

// A chat name is 1 to 120 UTF-16 units, counted before trimming, and not blank.
export function checkedChatName(name) {
  if (typeof name !== 'string' || name.length > MAX_NAME_UNITS) throw new Error(NAME_ERROR);
  const trimmed = name.trim();
  if (trimmed === '') throw new Error(NAME_ERROR);
  return trimmed;
}

export function storeChatName(storage, agent, cwd, id, name) {
  const trimmed = checkedChatName(name);
  storage.setItem(chatNameKey(agent, cwd, id), trimmed);
  return trimmed;
}

// Drafts and parked attachments are kept per agent and project.
export function viewKey(agent, cwd) {
  return `${agent}\u0000${cwd}`;
}

// The folder of each chat opened lately, at most 100, in the order they
// were first remembered; remembering a known chat again keeps its place.
export function createChatFolders(limit = REMEMBERED_CHATS) {
  const folders = new Map();
  return {
    remember(agent, id, folder) {
      if (!id || !folder) return false;
      const key = `${agent}:${id}`;
      folders.set(key, folder);
      while (folders.size > limit) folders.delete(folders.keys().next().value);
      return true;
    },
    folderFor(agent, id) {
      const folder = folders.get(`${agent}:${id}`);
      return folder === undefined ? null : folder;
    },
    get size() {
      return folders.size;
    },
  };
}

const text = (value) => (typeof value === 'string' && value !== '' ? value : null);

// The chat list of one agent's list reply, and the cursor of its next page.
export function chatListFrom(agent, reply) {
  const body = reply && typeof reply === 'object' ? reply : {};
  if (agent === 'claude') {
    const sessions = Array.isArray(body.sessions) ? body.sessions : [];
    const threads = sessions.map((s) => ({ ...s, name: s && s.title }));
    return { threads, nextCursor: sessions.length === CLAUDE_PAGE ? String(CLAUDE_PAGE) : null };
  }
  const threads = Array.isArray(body.data) ? body.data.slice() : [];
  if (agent === 'harness') return { threads, nextCursor: null };
  return { threads, nextCursor: text(body.nextCursor) };
}

// The title of an opened chat: in the general workspace always "Velka Chat";
// elsewhere a name the user gave wins over the agent's own title.
export function chatTitle({ agent, general, entry, thread, storedName }) {
  if (general) return 'Velka Chat';
  if (text(storedName)) return storedName;
  if (agent === 'claude') return text(entry && entry.name) || 'Claude-Chat';
  return text(thread && thread.name) || text(thread && thread.preview) || `${agentName(agent)}-Chat`;
}

export function listStatus(count, inChatsFolder) {
  if (count > 0) return `${count} Chats geladen`;
  return inChatsFolder ? STATUS_EMPTY_CHATS_FOLDER : STATUS_NO_CHATS;
}

// The agent shown at start: the profile's choice, else (default profile
// only) the last one chosen, else the harness; only an enabled one counts.
export function startAgent({ settings, storedAgent, isDefault, enabled }) {
  const wanted = text(settings && settings.agent) || (isDefault ? text(storedAgent) : null) || 'harness';
  return enabled.includes(wanted) ? wanted : 'harness';
}

export function parseSettings(raw) {
  if (typeof raw !== 'string') return null;
  try {
    const value = JSON.parse(raw);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch (_) {
    return null;
  }
}

// Codex and Claude are ready when installed and logged in.
export function readyFromSetup(setup) {
  const ok = (entry) => !!(entry && entry.installed === true && entry.logged_in === true);
  return { codex: ok(setup && setup.codex), claude: ok(setup && setup.claude) };
}

// The folder a new project will get; folders here are joined with a slash.
export function projectPathPreview(parent, name) {
  const base = String(parent ?? '').replace(/[\\/]+$/, '');
  return base ? `Ziel: ${base}/${String(name ?? '').trim()}` : 'Zielpfad wählen';
}
