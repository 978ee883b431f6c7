// Rules of the chat's voice side that need no page: how a long answer is cut
// for speech, one streamed PCM block as samples, the spoken end of a dialog,
// the composer text a spoken request leaves, which memory scope a spoken
// memory gets, where a spoken new project goes, and which harness question
// a spoken text answers, and what a failed opening of the microphone says.

import { voiceAnswerForQuestion } from './harness-questions.mjs';
import { errorText } from './velka-shell.mjs';

export const READ_LIMIT = 4096;
export const PART_LIMIT = 3900;
const PART_FLOOR = 1800;
const PCM_BAD = 'Ungültiger PCM-Audioblock.';

// Parts of at most 3900 characters, cut after the last sentence end or blank
// within the limit unless that lies in the first 1800 characters.
export function speechParts(text) {
  let rest = String(text ?? '').trim();
  const parts = [];
  while (rest.length > PART_LIMIT) {
    let at = -1;
    for (const mark of ['. ', '! ', '? ', ' ']) at = Math.max(at, rest.lastIndexOf(mark, PART_LIMIT));
    const end = at > PART_FLOOR ? at + 1 : PART_LIMIT;
    parts.push(rest.slice(0, end).trim());
    rest = rest.slice(end).trim();
  }
  if (rest) parts.push(rest);
  return parts;
}

// One block of 16-bit little-endian mono PCM in base64, as samples in −1..1.
export function pcmSamples(base64) {
  let binary;
  try {
    binary = atob(String(base64 ?? ''));
  } catch (_) {
    throw new Error(PCM_BAD);
  }
  if (binary.length === 0 || binary.length % 2 !== 0) throw new Error(PCM_BAD);
  const samples = new Float32Array(binary.length / 2);
  for (let i = 0; i < samples.length; i += 1) {
    const value = binary.charCodeAt(2 * i) | (binary.charCodeAt(2 * i + 1) << 8);
    samples[i] = (value >= 0x8000 ? value - 0x10000 : value) / 32768;
  }
  return samples;
}

export function endsDialog(text) {
  return /^(?:dialog beenden|gespräch beenden|auflegen)[.!?]*$/i.test(String(text ?? '').trim());
}

// A spoken memory "für dieses Projekt".
export function namesThisProject(text) {
  return /^merke dir(?:\s+bitte)?\s+für\s+dieses\s+projekt/i.test(String(text ?? '').trim());
}

// The composer after a spoken request: the former text, then the request.
export function draftWithRequest(former, text) {
  return [String(former ?? '').trim(), String(text ?? '')].filter((part) => part !== '').join('\n');
}

// The scope a spoken memory is stored with. A wake-phrase memory lands in the
// general workspace as a personal one; a recorded one there is personal
// except for the harness agent, which keeps the request's scope.
export function memoryScope({ agent, general, scope, wake }) {
  if (!general) return scope;
  if (wake) return 'personal';
  return agent === 'harness' ? scope : 'personal';
}

export function memoryStatus(scope) {
  return `Erinnerung für ${scope === 'personal' ? 'alle Projekte' : 'dieses Projekt'} gespeichert.`;
}

// The parent folder of a spoken new project: the form's own field, else the
// folder above the current project (for the chats folder: the first other
// folder, else the chats folder itself); no project, no parent.
export function spokenProjectParent({ field, project, chatsPath, folders }) {
  const typed = String(field ?? '').trim();
  if (typed) return typed;
  if (!project) return '';
  let reference = project;
  if (project === chatsPath) reference = (folders || []).find((f) => f && f !== chatsPath) || chatsPath;
  const cut = Math.max(reference.lastIndexOf('/'), reference.lastIndexOf('\\'));
  return cut > 0 ? reference.slice(0, cut) : '';
}

export const wakeSwitchLabel = (on) => (on ? 'Hey Velka ausschalten' : 'Hey Velka einschalten');

// A spoken text answers the harness run's waiting question only when that
// run waits on exactly one question panel holding a single question.
export function spokenQuestionAnswer(interactions, runId, transcript) {
  if (!runId) return null;
  const waiting = Array.from(interactions).filter((i) => i.kind === 'question' && i.runId === runId);
  if (waiting.length !== 1) return null;
  const questions = Array.isArray(waiting[0].questions) ? waiting[0].questions : [];
  const answer = voiceAnswerForQuestion(questions, transcript);
  return answer ? { interaction: waiting[0], answer } : null;
}

const MICROPHONE_LEAD = 'Mikrofon nicht verfügbar: ';
// The browser's failures to open the microphone, by kind (older engines name
// some of them differently); the browser's own texts are English. The page
// asks for any microphone, so no device meeting the request (WebKit's way of
// saying there is none) is no microphone at all.
const MICROPHONE_FAILURES = new Map([
  ['NotFoundError', 'Kein Mikrofon gefunden.'],
  ['DevicesNotFoundError', 'Kein Mikrofon gefunden.'],
  ['OverconstrainedError', 'Kein Mikrofon gefunden.'],
  ['NotAllowedError', 'Der Zugriff auf das Mikrofon wurde verweigert.'],
  ['PermissionDeniedError', 'Der Zugriff auf das Mikrofon wurde verweigert.'],
  ['SecurityError', 'Der Zugriff auf das Mikrofon wurde verweigert.'],
  ['NotReadableError', 'Das Mikrofon wird gerade von einem anderen Programm benutzt.'],
  ['TrackStartError', 'Das Mikrofon wird gerade von einem anderen Programm benutzt.'],
]);

// The message for a microphone that could not be opened: a known kind in
// German, another kind by its name; a failure of the page's own (a plain
// error or a text) keeps its German text.
export function microphoneFailure(error) {
  const kind = error && typeof error === 'object' && typeof error.name === 'string' ? error.name : '';
  if (MICROPHONE_FAILURES.has(kind)) return MICROPHONE_LEAD + MICROPHONE_FAILURES.get(kind);
  if (kind && kind !== 'Error') return MICROPHONE_LEAD + kind;
  return MICROPHONE_LEAD + errorText(error);
}

// A failure of the browser while recording or reading a recording: its kind
// after a German lead, never the browser's English text.
export function recordingFailure(error) {
  const kind = error && typeof error === 'object' && typeof error.name === 'string' ? error.name : '';
  return kind && kind !== 'Error' ? `Die Aufnahme ist fehlgeschlagen: ${kind}` : 'Die Aufnahme ist fehlgeschlagen.';
}
