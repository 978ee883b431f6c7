// The idle dream loop's rules without the page: when a pass may start, how a
// chat becomes a transcript, what is kept out of it, and the texts the loop
// stores. Lengths count UTF-16 code units, as the page's strings do.
import { isDeleted, isEnabled } from './learning-core.mjs';

export const DREAM_IDLE_MS = 300000;
export const TICK_MS = 30000;
export const RUN_WINDOW_MS = 3600000;
export const MAX_RUNS = 3;
export const RETRY_MS = 300000;
export const KNOWLEDGE_UNITS = 4000;
export const ERROR_UNITS = 2000;
export const SOURCE_UNITS = 24000;
export const MIN_SOURCE_UNITS = 40;
export const MAX_PAGES = 5;
export const MAX_LOGS = 100;
export const MAX_DONE = 3000;
// The core refuses a larger transcript ("Dream-Quelle zu groß.").
export const SOURCE_BYTES = 40000;
export const STATE_KEY = 'velka-dream-v1';
export const LOG_ID = 'velka-errors';

export function dreamReady({ enabled, idleFor, busy, runs }) {
  return enabled === true && busy === false && idleFor >= DREAM_IDLE_MS && runs < MAX_RUNS;
}

// Lines that may carry a secret.
const SECRET_LINE = new RegExp([
  'authorization',
  'cookie',
  '\\btoken\\b',
  'bearer\\s',
  'api[_ -]?key',
  'access[_ -]?token',
  'refresh[_ -]?token',
  'password',
  'passwort',
  'secret',
  'private key',
  'credential',
  'sk-[a-z0-9]{16}',
  'https?://[^/\\s]+:[^\\s@]*@',
].join('|'), 'i');
const LONG_RUN = /[A-Za-z0-9_+/=-]{48}/;

export function redactDream(text) {
  const lines = String(text ?? '').split(/\r?\n/);
  return lines.filter((line) => !SECRET_LINE.test(line) && !LONG_RUN.test(line)).join('\n');
}

const asList = (value) => (Array.isArray(value) ? value : []);

// A chat read reply as a transcript of "role: text" lines, redacted, its
// last 24,000 units.
export function dreamSource(reply) {
  const body = reply && typeof reply === 'object' ? reply : {};
  const lines = [];
  const add = (role, text) => {
    if (typeof text === 'string' && /\S/.test(text)) lines.push(`${role}: ${text}`);
  };
  const present = (value) => value !== undefined && value !== null;
  for (const message of asList(body.messages)) {
    if (message && typeof message === 'object') add(message.role, message.text);
  }
  const thread = body.thread && typeof body.thread === 'object' ? body.thread : {};
  for (const turn of asList(thread.turns)) {
    if (!turn || typeof turn !== 'object') continue;
    for (const item of asList(turn.items)) {
      if (!item || typeof item !== 'object') continue;
      if (item.type === 'userMessage') {
        for (const part of asList(item.content)) if (part && typeof part === 'object') add('user', part.text);
      } else if (item.type === 'agentMessage') {
        add('assistant', item.text);
      } else if (item.type === 'commandExecution' || item.type === 'mcpToolCall') {
        add('tool', item.aggregatedOutput);
        const result = present(item.result) ? item.result : present(item.error) ? item.error : '';
        add('tool', JSON.stringify(result));
      }
    }
    if (present(turn.error)) add('error', JSON.stringify(turn.error));
  }
  return redactDream(lines.join('\n')).slice(-SOURCE_UNITS);
}

const isHigh = (unit) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit) => unit >= 0xdc00 && unit <= 0xdfff;

// The source as the analysis gets it: its last 24,000 units, cut further
// from the front until its UTF-8 form fits the core's limit; a surrogate
// pair is never split.
export function cutSource(text) {
  const source = String(text ?? '').slice(-SOURCE_UNITS);
  let bytes = 0;
  let start = source.length;
  while (start > 0) {
    const unit = source.charCodeAt(start - 1);
    let width = 1;
    let size;
    if (isLow(unit) && start >= 2 && isHigh(source.charCodeAt(start - 2))) {
      width = 2;
      size = 4;
    } else {
      size = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    }
    if (bytes + size > SOURCE_BYTES) break;
    bytes += size;
    start -= width;
  }
  // The unit cut above may have left the second half of a pair in front.
  if (start < source.length && isLow(source.charCodeAt(start))) start += 1;
  return source.slice(start);
}

// The knowledge the analysis is given: the bodies of the enabled,
// undeleted entries, its first 4,000 units.
export function knownKnowledge(entries) {
  return asList(entries)
    .filter((entry) => entry && typeof entry === 'object' && !isDeleted(entry) && isEnabled(entry))
    .map((entry) => String(entry.body ?? ''))
    .join('\n')
    .slice(0, KNOWLEDGE_UNITS);
}

// The logged errors of one folder as one transcript.
export function logSource(logs, cwd) {
  return asList(logs)
    .filter((entry) => entry && entry.cwd === cwd)
    .map((entry) => `${new Date(entry.time).toISOString()}: ${entry.text}`)
    .join('\n');
}

const LABELS = Object.freeze({ success: 'Bestätigter Ablauf', failure: 'Beobachteter Fehler', correction: 'Nutzerkorrektur' });

// The knowledge entry one lesson becomes.
export function lessonBody(lesson, agent, id) {
  const label = Object.prototype.hasOwnProperty.call(LABELS, lesson.kind) ? LABELS[lesson.kind] : 'Beobachtung';
  return [
    `Dream – ${label}`,
    String(lesson.lesson ?? ''),
    `Beleg: „${String(lesson.evidence ?? '')}“`,
    `Quelle: ${agent} / ${id}`,
  ].join('\n');
}

export const fingerprintText = (folder, agent, id, source) => `${folder}\n${agent}\n${id}\n${source}`;

// The stored state; anything unreadable counts as empty.
export function parseDreamState(text) {
  let value = null;
  try {
    value = JSON.parse(text);
  } catch {
    value = null;
  }
  const state = value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  if (!state.done || typeof state.done !== 'object' || Array.isArray(state.done)) state.done = {};
  if (!Array.isArray(state.runs)) state.runs = [];
  if (!Array.isArray(state.logs)) state.logs = [];
  return state;
}

// The runs of the last hour.
export const recentRuns = (runs, now) =>
  asList(runs).filter((time) => typeof time === 'number' && now - time < RUN_WINDOW_MS);

// The newest reviews, at most 3,000.
export function keepNewest(done, limit = MAX_DONE) {
  const entries = Object.entries(done);
  if (entries.length <= limit) return done;
  entries.sort((a, b) => Number(b[1]) - Number(a[1]));
  return Object.fromEntries(entries.slice(0, limit));
}

// An error shown to the user, logged for the folder: redacted, its first
// 2,000 units; null when nothing is to be logged.
export function logEntry(logs, cwd, text, time) {
  const clean = redactDream(text).slice(0, ERROR_UNITS);
  if (!cwd || clean === '') return null;
  const list = asList(logs);
  if (list.length && list[list.length - 1] && list[list.length - 1].text === clean) return null;
  return { cwd, text: clean, time };
}
