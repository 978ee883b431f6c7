// Rules of the general chat ("Velka Chat"): the conversation each agent keeps
// in the general workspace and when it is left for a fresh one, topic
// requests, the frame around every text sent there and how the history hides
// it, the model of a new chat, and binding a voice capture to the chat.
// Pure functions and a small store over the given storage and clock.

export const GENERAL_CHAT_KEY = 'velka-general-chat-v1';
export const IDLE_LIMIT_MS = 30 * 60 * 1000;
export const GENERAL_TITLE = 'Velka Chat';
export const FAST_MODEL = 'chat-noreasoning';
export const CAPTURE_MOVED = 'Der Chat wurde während der Aufnahme gewechselt.';

const AGENTS = ['codex', 'claude', 'harness'];

export const FRAME_OPEN = '[Velka Allgemein – persönliche Anlaufstelle]';
export const FRAME_CLOSE = '[/Velka Allgemein]';
export const DIALOG_LINE = 'Dialogmodus: Antworte wie in einem natürlichen Telefonat: meist ein bis drei kurze Sätze, ' +
  'klare Alltagssprache, keine Markdown-Listen oder Überschriften, keine Floskeln und kein unnötiges Wiederholen. ' +
  'Stelle höchstens eine passende Rückfrage. Bei komplizierten Themen erst die Kernaussage und Details nur nach ' +
  'Bedarf. Sprich Zahlen und Abkürzungen verständlich aus. Bleibe ehrlich über Unsicherheit und darüber, dass du ' +
  'eine KI bist; erfinde keine Gefühle oder Erlebnisse. Sicherheitsrelevante oder sachlich nötige Angaben nicht ' +
  'weglassen.';
const FRAME_RULES = [
  'Dies ist ein allgemeines Gespräch in einem eigenen Arbeitsbereich. Ein zuvor geöffnetes Projekt ist NICHT das ' +
    'Ziel dieses Auftrags.',
  'Beantworte zusammenhängende Rückfragen im aktuellen Zusammenhang. Bei einem anderen Thema ignoriere frühere ' +
    'themenspezifische Annahmen und Aufgaben; vermische die Themen nicht. Wenn eine Bezugnahme mehrdeutig ist, ' +
    'frage kurz nach.',
  'Persönliche Vorlieben gelten übergreifend; Projektwissen nur für das ausdrücklich genannte Projekt. Nutze ' +
    'gezielt das Gedächtnis und den Artifact-Katalog. Speichere beiläufige Aussagen nicht als dauerhafte Regeln. ' +
    'Bestätigte persönliche Zuordnungen darfst du dauerhaft merken.',
  'Ändere keine Projektdateien aufgrund eines früheren Gesprächs oder eines geöffneten Fensters. Bei einem ' +
    'Projektauftrag muss der Nutzer Projekt und Änderung ausdrücklich benennen; sonst frage nach. Behaupte keine ' +
    'Projektanbindung, wenn dir das passende Werkzeug fehlt.',
  'Antworte ohne Emojis. Artifacts über ihre Werkzeuge öffnen, nicht inline duplizieren.',
];

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The stored value as far as it is sound: members of other names, or whose
// chat is not a text or null, or whose time is not a finite number, are dropped.
export function parseGeneralChats(raw) {
  let value;
  try {
    value = JSON.parse(raw);
  } catch (_) {
    return {};
  }
  if (!isRecord(value)) return {};
  const chats = {};
  for (const agent of AGENTS) {
    const entry = value[agent];
    if (!isRecord(entry)) continue;
    const { thread, touched } = entry;
    if (!(thread === null || typeof thread === 'string')) continue;
    if (typeof touched !== 'number' || !Number.isFinite(touched)) continue;
    chats[agent] = { thread, touched };
  }
  return chats;
}

// One remembered conversation per agent, saved at once on every change.
// storage: getItem/setItem; now: the clock in epoch milliseconds.
export function createGeneralChat(storage, now = () => Date.now()) {
  let chats;
  try {
    chats = parseGeneralChats(storage.getItem(GENERAL_CHAT_KEY));
  } catch (_) {
    chats = {};
  }
  const save = () => {
    try {
      storage.setItem(GENERAL_CHAT_KEY, JSON.stringify(chats));
    } catch (_) {
      // A storage that refuses keeps the conversation for this page's life.
    }
  };
  const get = (agent) => (chats[agent] ? { ...chats[agent] } : { thread: null, touched: 0 });
  return {
    get,
    expired(agent) {
      const chat = get(agent);
      return typeof chat.thread === 'string' && chat.thread !== '' && now() - chat.touched > IDLE_LIMIT_MS;
    },
    remember(agent, id) {
      if (typeof id !== 'string' || id === '') return;
      chats[agent] = { thread: id, touched: now() };
      save();
    },
    reset(agent) {
      chats[agent] = { thread: null, touched: now() };
      save();
    },
  };
}

// A new chat of the provider "orx" always starts on the fast model.
export function newChatModel(provider, previousModel) {
  return String(provider ?? '').trim() === 'orx' ? FAST_MODEL : previousModel;
}

export function needsFastGeneralChat(agent, provider, model) {
  return agent === 'harness' && String(provider ?? '').trim() === 'orx' && String(model ?? '').trim() !== FAST_MODEL;
}

// "Neues Thema", "Anderes Thema" or "Themenwechsel" as whole words at the
// start, then any run of blanks and , . : ! - –; the rest is the new topic.
const TOPIC = /^\s*(?:neues\s+thema|anderes\s+thema|themenwechsel)(?![\p{L}\p{N}_])[\s:,.!\-–]*/iu;

export function topicRequest(text) {
  const value = String(text ?? '');
  const match = TOPIC.exec(value);
  if (!match) return { fresh: false, text: value };
  return { fresh: true, text: value.slice(match[0].length).trim() };
}

export function generalPrompt(text, dialog) {
  const lines = [FRAME_OPEN, dialog ? DIALOG_LINE : '', ...FRAME_RULES, FRAME_CLOSE];
  return `${text}\n\n${lines.join('\n')}`;
}

const CLOSED_AT_END = new RegExp(`${FRAME_CLOSE.replace(/[[\]/]/g, '\\$&')}\\s*$`, 'u');

// The history shows what the user wrote: a text that ends with the frame
// loses everything from the first framed start on.
export function visibleGeneralText(text) {
  const value = String(text ?? '');
  if (!CLOSED_AT_END.test(value)) return value;
  const start = value.indexOf(`\n\n${FRAME_OPEN}`);
  return start < 0 ? value : value.slice(0, start);
}

// A voice capture goes to the general chat: once it is open, the selected
// view must still be the capture's; its chat and draft then join the capture.
// capture: {project, agent, …}; selected(): {project, agent, thread, draft}.
export async function bindGeneralCapture(capture, prepare, selected) {
  try {
    await prepare();
    const view = selected();
    if (!view || view.project !== capture.project || view.agent !== capture.agent) throw CAPTURE_MOVED;
    capture.thread = view.thread ?? null;
    capture.draft = view.draft ?? '';
    return true;
  } catch (error) {
    capture.error = typeof error === 'string' ? error : (error && error.message) || String(error);
    return false;
  }
}
