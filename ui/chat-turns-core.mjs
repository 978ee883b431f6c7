// The rules of chat turns without the page: which run the dock shows, the
// follow-ups waiting for a run, the lines of approval requests, the status
// of a Codex item and the answers of a harness question panel.
import { answerForQuestions } from './harness-questions.mjs';

export const WORKING_TEXT = 'Velka arbeitet …';
export const UNCLEAR_SEND = 'Versandstatus ist unklar';
export const WAITING_TEXT = 'Wartet auf den laufenden Auftrag';
export const NOT_SENT_YET = 'Noch nicht gesendet';
export const ANSWER_EVERY_QUESTION = 'Bitte beantworte jede Frage.';
export const ASKING_TEXT = 'Velka fragt dich …';

const text = (value) => (typeof value === 'string' ? value : '');

// A failure whose turn may have reached the app server nonetheless.
export function sendStateUnclear(message) {
  return String(message ?? '').includes(UNCLEAR_SEND);
}

// "/compact" as the composer may still hold it, blanks and case aside.
export function isCompactText(value) {
  return String(value ?? '').replace(/\s+/gu, '').toLowerCase() === '/compact';
}

// The first `count` characters (code points) of a text.
export function firstChars(value, count) {
  return Array.from(String(value ?? '')).slice(0, count).join('');
}

// A run is shown when the dock shows its agent, folder and chat; a scheduled
// run without a chat never is. sel: {agent, cwd, threadId}.
export function runVisible(run, sel) {
  if (!run || !sel) return false;
  if (run.scheduled && !run.threadId) return false;
  return run.agent === sel.agent && run.cwd === sel.cwd && (run.threadId ?? null) === (sel.threadId ?? null);
}

// Follow-ups.

// The entries the list shows for the selection: its agent and folder, and a
// chat that is not known yet or is the one shown.
export function shownFollowUps(entries, sel) {
  return entries.filter((e) => e.agent === sel.agent && e.cwd === sel.cwd &&
    (e.threadId == null || e.threadId === sel.threadId));
}

export function followUpLine(entry) {
  return `${entry.error || WAITING_TEXT}: ${entry.display}`;
}

// The entries of a run that are not being sent already.
export function followUpsOf(entries, runId) {
  return entries.filter((e) => e.runId === runId && !e.sending);
}

// One turn for all waiting entries: their texts joined by a blank line, in
// the folder and with the model of the first.
export function followUpRequest(batch, threadId, runId) {
  const first = batch[0];
  return {
    cwd: first.cwd,
    threadId,
    runId,
    text: batch.map((e) => e.text).join('\n\n'),
    images: batch.flatMap((e) => (Array.isArray(e.images) ? e.images : [])),
    provider: first.provider,
    model: first.model,
  };
}

// The status line while an agent's tool runs. The local agent's question
// to the user (`ask_user`) is shown by its panel, not by the tool's name.
export function toolStatus(name) {
  const tool = text(name);
  return tool === 'ask_user' ? ASKING_TEXT : `Velka nutzt ${tool} …`;
}

// Approval lines.

const jsonText = (value) => {
  try {
    return JSON.stringify(value === undefined ? null : value) ?? 'null';
  } catch (_) {
    return String(value);
  }
};

export function codexApprovalLine(approval) {
  const method = text(approval && approval.method);
  const params = (approval && approval.params && typeof approval.params === 'object') ? approval.params : {};
  if (method === 'mcpServer/elicitation/request') {
    const meta = (params._meta && typeof params._meta === 'object') ? params._meta : {};
    const tool = text(meta.tool_title) || text(params.serverName) || 'Werkzeug';
    const args = meta.tool_params === undefined ? {} : meta.tool_params;
    return `Codex möchte ein MCP-Werkzeug verwenden: ${tool} · ${firstChars(jsonText(args), 500)}`;
  }
  if (method.includes('commandExecution')) {
    return `Codex möchte einen Befehl ausführen: ${text(params.command) || 'Befehl ohne Vorschau'}`;
  }
  return `Codex möchte Dateien ändern: ${text(params.reason) || 'Änderung ohne Beschreibung'}`;
}

export function claudeApprovalLine(event) {
  return `${text(event && event.title)}: ${firstChars(jsonText(event && event.input), 800)}`;
}

export function harnessApprovalTool(event) {
  const reason = text(event && event.reason);
  return reason ? `${text(event && event.toolName)} · ${reason}` : text(event && event.toolName);
}

// The status line for an item the Codex turn begins, and the image it looks
// at, if any.
export function codexItemStatus(item) {
  const type = item && item.type;
  if (type === 'commandExecution') return { status: `Befehl: ${firstChars(text(item.command), 100)}` };
  if (type === 'fileChange') return { status: 'Velka ändert Dateien …' };
  if (type === 'mcpToolCall') return { status: `Werkzeug: ${text(item.tool) || text(item.server) || 'MCP'}` };
  if (type === 'imageView') {
    return { status: 'Velka sieht sich ein Bild an …', viewed: text(item.path) || null };
  }
  return { status: WORKING_TEXT };
}

// Whether a completed Codex turn counts as done well.
export function codexTurnStatus(params) {
  const turn = params && params.turn;
  return turn && typeof turn.status === 'string' ? turn.status : '';
}

// The harness question panel: per question the checked labels and the own
// text; own text on a single-choice question drops the checked labels. Gives
// {answer} or {error}.
export function questionPanelAnswer(questions, picks) {
  const values = [];
  for (let i = 0; i < questions.length; i += 1) {
    const question = questions[i] || {};
    const pick = picks[i] || {};
    const custom = String(pick.custom ?? '').trim();
    let selected = Array.isArray(pick.selected) ? pick.selected : [];
    if (custom && !question.multiSelect) selected = [];
    if (!selected.length && !custom) return { error: ANSWER_EVERY_QUESTION };
    values.push({ selected, custom });
  }
  return { answer: answerForQuestions(questions, values) };
}

// Calls `paint` at most once per frame however often `request` comes.
export function frameThrottle(requestFrame, paint) {
  let queued = false;
  return () => {
    if (queued) return;
    queued = true;
    requestFrame(() => {
      queued = false;
      paint();
    });
  };
}
