// Turns of the chat workspace: what the composer's text becomes (a new turn,
// a hint for the running Codex turn, or a follow-up that waits for a Claude
// or harness run), stopping and compacting, and the agents' event streams
// turned into the visible chat: the live answer, the status line, approvals
// and questions, and the end of a run. chat.js installs it with the view's
// own functions and reads the run state through the returned object.
import {
  ANSWER_EVERY_QUESTION, NOT_SENT_YET, WORKING_TEXT, claudeApprovalLine, codexApprovalLine, codexItemStatus, toolStatus,
  codexTurnStatus, firstChars, followUpLine, followUpRequest, followUpsOf, frameThrottle, harnessApprovalTool,
  isCompactText, questionPanelAnswer, runVisible, sendStateUnclear, shownFollowUps,
} from './chat-turns-core.mjs';
import { GENERAL_TITLE, generalPrompt, topicRequest } from './general-chat.mjs';
import { answerText } from './harness-questions.mjs';
import { spokenQuestionAnswer } from './chat-voice-core.mjs';
import { createLiveMarkdown, createLiveText } from './live-answer-core.mjs';
import { agentMessageText, withoutEmoji } from './message-display.mjs';
import { slashCommand, slashError } from './slash-commands.mjs';
import { errorText, invoke, shellApi } from './velka-shell.mjs';

const NO_TASK = 'Wähle ein Projekt und gib einen Auftrag ein.';
const CHAT_CHANGED = 'Der Chat hat gewechselt. Bitte den Hinweis im gewünschten Chat erneut senden.';
const OTHER_CHAT = 'Der Anbieter arbeitet in einem anderen Chat. Bitte dort nachreichen oder den Abschluss abwarten.';
const SCHEDULED_STARTING = 'Eine geplante Aufgabe startet gerade. Bitte kurz warten.';
const STOP_REQUESTED = 'Unterbrechung angefordert …';
const TASK_BUSY = 'Agent ist inzwischen beschäftigt.';
const TASK_NO_CHAT = 'Kein Codex-Chat erstellt.';
const TASK_RUNNING = 'Läuft in eigenem Chat';
const FOLLOW_UP_BADGE = 'Nachgereicht';
const START_COMMANDS = Object.freeze({ claude: 'claude_turn_start', harness: 'harness_turn_start' });
const FAILED_TITLES = Object.freeze({
  codex: 'Codex-Auftrag fehlgeschlagen',
  claude: 'Claude-Auftrag fehlgeschlagen',
  harness: 'ORX-Auftrag fehlgeschlagen',
});
const DEFAULT_PROVIDER = 'orx';
const DEFAULT_MODEL = 'chat-noreasoning';

const runId = () => crypto.randomUUID();

export function installTurns(view) {
  const { input, approvals } = view;
  const followUpList = document.getElementById('chatFollowUps');

  const run = {
    codexRunning: new Set(),
    compacting: new Set(),
    codexMode: new Map(),
    codexApprovals: new Map(),
    producedText: new Set(),
    agents: { claude: { id: null, ctx: null }, harness: { id: null, ctx: null } },
    claudeApprovals: new Map(),
    interactions: new Map(),
    previews: new Map(),
    manualSend: false,
    // Set while a scheduled task starts its run, so that the scheduler and
    // the user never start together.
    scheduledStart: false,
    // Scheduled runs: the Codex chat, or the Claude or harness run id, to its task.
    scheduled: new Map(),
    followUps: [],
    live: null,
  };

  const sel = () => view.selection();
  const ghostActive = () => !!(window.VelkaGhost && window.VelkaGhost.active);
  const agentRunGoing = (agent) => (agent === 'codex' ? run.codexRunning.size > 0 : !!run.agents[agent]?.id);
  const visible = (agent) => {
    const slot = run.agents[agent];
    return !!(slot && slot.id && slot.ctx && runVisible({ agent, ...slot.ctx }, sel()));
  };
  const codexShown = (threadId) => sel().agent === 'codex' && sel().threadId === threadId;

  function notifyFailure(agent, text, threadId = null) {
    const notify = window.VelkaNotify;
    if (notify && typeof notify.show === 'function') {
      notify.show({ kind: 'error', title: FAILED_TITLES[agent], text, agent, threadId });
    }
  }

  function answerCompleted(agent) {
    window.dispatchEvent(new CustomEvent('velka:answer-completed', { detail: { agent, cwd: sel().cwd } }));
    view.later.presentAnswer();
  }

  function usageChanged() {
    document.dispatchEvent(new Event('velka:usage-changed'));
  }

  function addFollowedUp(text) {
    const body = view.addMessage('user', text);
    const badge = document.createElement('span');
    badge.className = 'chat-message__badge';
    badge.textContent = FOLLOW_UP_BADGE;
    body.parentElement.append(badge);
  }

  const clearTaken = (paths) => {
    const attach = window.VelkaAttach;
    if (attach && typeof attach.clear === 'function' && paths.length) attach.clear(paths);
  };

  function harnessFields() {
    const field = (id, fallback) => {
      const element = document.getElementById(id);
      const value = element && typeof element.value === 'string' ? element.value.trim() : '';
      return value || fallback;
    };
    return { provider: field('harnessProvider', DEFAULT_PROVIDER), model: field('harnessModel', DEFAULT_MODEL) };
  }

  // Follow-ups.

  function renderFollowUps() {
    if (!followUpList) return;
    const shown = ghostActive() ? [] : shownFollowUps(run.followUps, sel());
    followUpList.replaceChildren(...shown.map((entry) => {
      const row = document.createElement('div');
      row.className = 'chat-followup';
      const line = document.createElement('span');
      line.className = 'chat-followup__text';
      line.textContent = followUpLine(entry);
      row.append(line);
      if (!entry.sending) {
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.textContent = 'Entfernen';
        remove.addEventListener('click', () => {
          run.followUps = run.followUps.filter((e) => e !== entry);
          view.updateControls();
        });
        row.append(remove);
      }
      if (entry.ready && !entry.sending) {
        const now = document.createElement('button');
        now.type = 'button';
        now.textContent = 'Jetzt senden';
        now.addEventListener('click', () => dispatchFollowUps(entry.agent, entry.runId, entry.threadId, true));
        row.append(now);
      }
      return row;
    }));
    followUpList.hidden = shown.length === 0;
  }

  async function dispatchFollowUps(agent, doneRunId, threadId, success) {
    const batch = followUpsOf(run.followUps, doneRunId).filter((e) => e.agent === agent);
    if (!batch.length) return;
    for (const entry of batch) {
      entry.threadId = threadId ?? entry.threadId ?? null;
      entry.ready = true;
    }
    const chat = batch[0].threadId;
    if (!success || !chat || ghostActive() || run.agents[agent].id) {
      for (const entry of batch) entry.error = NOT_SENT_YET;
      view.updateControls();
      return;
    }
    for (const entry of batch) entry.sending = true;
    const id = runId();
    const ctx = { cwd: batch[0].cwd, threadId: chat, hadMessage: false };
    run.agents[agent] = { id, ctx };
    view.updateControls();
    try {
      const reply = await invoke(START_COMMANDS[agent], { request: followUpRequest(batch, chat, id) });
      if (run.agents[agent].id === id && reply && typeof reply.autoRun === 'boolean') ctx.autoRun = reply.autoRun;
      run.followUps = run.followUps.filter((e) => !batch.includes(e));
      if (visible(agent)) {
        for (const entry of batch) addFollowedUp(entry.display);
        view.setStatus(WORKING_TEXT);
      }
    } catch (error) {
      if (run.agents[agent].id === id) run.agents[agent] = { id: null, ctx: null };
      for (const entry of batch) {
        entry.sending = false;
        entry.error = `Nicht gesendet: ${errorText(error)}`;
      }
    }
    view.updateControls();
  }

  // Sending.

  async function send() {
    const ghost = window.VelkaGhost;
    if (ghost && ghost.active && typeof ghost.send === 'function') {
      ghost.send();
      return;
    }
    if (run.scheduledStart) {
      view.showError(SCHEDULED_STARTING);
      return;
    }
    if (run.manualSend) return;
    run.manualSend = true;
    try {
      await sendNow();
    } finally {
      run.manualSend = false;
      view.updateControls();
    }
  }

  async function sendNow() {
    let typed = input.value;
    if (typed.trim() === '/') {
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return;
    }
    let compactTurn = false;
    const command = slashCommand(typed);
    if (command) {
      view.slashMenu.close();
      const attach = window.VelkaAttach;
      const busy = run.codexRunning.size > 0 || agentRunGoing('claude') || agentRunGoing('harness') ||
        view.later.voiceBusy();
      const refusal = slashError(command, {
        busy,
        attachments: attach && typeof attach.all === 'function' ? attach.all().length : 0,
        agent: sel().agent,
        thread: sel().threadId,
      });
      if (refusal) {
        view.showError(refusal);
        return;
      }
      if (command.name === 'mcp') {
        input.value = '';
        window.dispatchEvent(new CustomEvent('velka:mcp-open'));
        return;
      }
      if (command.name === 'new' || command.name === 'clear') {
        input.value = '';
        if (!(await view.newChat()) && input.value === '') input.value = typed;
        return;
      }
      if (command.name === 'compact' && sel().agent === 'codex') {
        await compactCodex(typed);
        return;
      }
      compactTurn = command.name === 'compact';
    }

    view.later.cancelAutoSpeech();
    view.later.forgetReply();
    view.later.stopSpeech();

    // In the general workspace "Neues Thema: …" begins a new topic and sends
    // only the rest.
    if (view.isGeneral(sel().cwd)) {
      const topic = topicRequest(typed);
      if (topic.fresh) {
        if (!(await view.newGeneralTopic())) return;
        input.value = topic.text;
        typed = topic.text;
        if (topic.text === '') return;
      }
    }

    const text = typed.trim();
    const { agent, cwd, threadId } = sel();
    const attach = window.VelkaAttach;
    const images = attach && typeof attach.list === 'function' ? attach.list() : [];
    const files = attach && typeof attach.files === 'function' ? attach.files() : [];
    const taken = [...images, ...files];
    const noted = (value, withImages) => (taken.length && attach && typeof attach.withNote === 'function'
      ? attach.withNote(value, withImages ? images : [], files, cwd) : value);
    const display = noted(text, true);
    if (!cwd || display.trim() === '') {
      view.showError(NO_TASK);
      return;
    }
    // Codex gets its images as files, not noted in the text; the context is
    // built once, for the text that goes out.
    const agentText = await withContext(agent === 'codex' ? noted(text, false) : display, cwd, compactTurn);
    const codexText = agentText;
    const now = sel();
    if (now.agent !== agent || now.cwd !== cwd || now.threadId !== threadId) {
      view.showError(CHAT_CHANGED);
      return;
    }

    if (agent !== 'codex' && run.agents[agent].id) {
      if (!visible(agent)) {
        view.showError(OTHER_CHAT);
        return;
      }
      const fields = harnessFields();
      run.followUps.push({
        agent, runId: run.agents[agent].id, cwd, threadId, text: agentText, display, images,
        provider: fields.provider, model: fields.model, ready: false, sending: false, error: '',
      });
      input.value = '';
      clearTaken(taken);
      view.updateControls();
      return;
    }
    if (agent === 'codex' && threadId && run.codexRunning.has(threadId)) {
      await steerCodex({ cwd, threadId, codexText, display, images, typed, taken });
      return;
    }
    if (agent === 'codex') await startCodex({ cwd, threadId, codexText, display, images, typed, taken });
    else await startAgent({ agent, cwd, threadId, agentText, display, images, typed, taken });
  }

  // The artifact shown in the viewer, else the project's single artifact
  // window, when it belongs to the project.
  function visibleArtifact(cwd) {
    const viewer = window.VelkaViewer;
    const shown = viewer && typeof viewer.currentArtifact === 'function' ? viewer.currentArtifact() : null;
    if (shown && shown.project === cwd) return shown;
    const windows = window.VelkaArtifactWindows;
    const single = windows && typeof windows.singleOpen === 'function' ? windows.singleOpen(cwd) : null;
    return single && single.project === cwd ? single : null;
  }

  // Artifact context and comments join the text only when their modules
  // are there to give them; the artifact rules are looked for once.
  let artifactRules = null;
  async function withContext(value, cwd, compactTurn) {
    let result = value;
    artifactRules ??= import('./artifact-voice.mjs').catch(() => null);
    const rules = compactTurn || slashCommand(value) ? null : await artifactRules;
    const current = visibleArtifact(cwd);
    if (rules && typeof rules.wantsArtifactContext === 'function' && typeof rules.artifactTaskText === 'function' &&
        rules.wantsArtifactContext(value, current)) {
      let catalog = null;
      try {
        catalog = await invoke('ai_artifact_list', { project: cwd });
      } catch (_) {
        catalog = null;
      }
      result = rules.artifactTaskText(result, catalog, current);
    }
    const comments = window.VelkaArtifactComments;
    const context = comments && typeof comments.contextFor === 'function' ? comments.contextFor(value, cwd) : '';
    if (context) result = `${result}\n\n[Velka-Artifact-Kommentar]\n${context}\n[/Velka-Artifact-Kommentar]`;
    if (view.isGeneral(cwd)) result = generalPrompt(result, view.later.dialogActive());
    return result;
  }

  async function steerCodex({ cwd, threadId, codexText, display, images, typed, taken }) {
    try {
      await invoke('codex_turn_steer', { cwd, threadId, text: codexText, images });
      if (codexShown(threadId) && sel().cwd === cwd) {
        addFollowedUp(display);
        if (input.value === typed) input.value = '';
        clearTaken(taken);
      }
    } catch (error) {
      view.showError(error);
    }
  }

  async function startCodex({ cwd, threadId, codexText, display, images, typed, taken }) {
    let chat = threadId;
    try {
      if (!chat) {
        const reply = await invoke('codex_thread_new', { cwd });
        chat = reply && reply.thread && reply.thread.id;
        if (typeof chat !== 'string' || chat === '') throw 'Codex hat keinen Chat erstellt.';
        const now = sel();
        if (now.agent === 'codex' && now.cwd === cwd && !now.threadId) {
          // The general chat keeps its own title.
          view.adoptChat('codex', chat, cwd, view.isGeneral(cwd) ? GENERAL_TITLE : 'Neuer Codex-Chat');
        }
      }
    } catch (error) {
      view.showError(error);
      return;
    }
    view.rememberFolder('codex', chat, cwd);
    run.codexRunning.add(chat);
    view.updateControls();
    if (codexShown(chat)) {
      view.addMessage('user', display);
      input.value = '';
      view.setStatus(WORKING_TEXT);
    }
    try {
      const reply = await invoke('codex_turn_start', { cwd, threadId: chat, text: codexText, images });
      if (run.codexRunning.has(chat) && reply && typeof reply.autoRun === 'boolean') run.codexMode.set(chat, reply.autoRun);
      view.updateControls();
      clearTaken(taken);
      if (sel().agent === 'codex' && sel().cwd === cwd) view.loadThreads(false).catch(() => {});
    } catch (error) {
      const message = errorText(error);
      if (sendStateUnclear(message)) {
        clearTaken(taken);
      } else {
        run.codexRunning.delete(chat);
        run.codexMode.delete(chat);
        if (sel().agent === 'codex' && sel().cwd === cwd && input.value === '') input.value = typed;
      }
      view.updateControls();
      if (codexShown(chat)) view.showError(message);
      else notifyFailure('codex', message, chat);
    }
  }

  async function startAgent({ agent, cwd, threadId, agentText, display, images, typed, taken }) {
    if (agent === 'harness') {
      run.interactions.clear();
      renderApprovals();
    }
    const id = runId();
    const ctx = { cwd, threadId, hadMessage: false };
    run.agents[agent] = { id, ctx };
    view.addMessage('user', display);
    input.value = '';
    view.setStatus(WORKING_TEXT);
    view.updateControls();
    const fields = harnessFields();
    const request = agent === 'harness'
      ? { cwd, threadId, provider: fields.provider, model: fields.model, text: agentText, runId: id }
      : { cwd, threadId, text: agentText, runId: id, images };
    if (agent === 'claude' && threadId) view.rememberFolder(agent, threadId, cwd);
    const wasShown = () => { const now = sel(); return now.agent === agent && now.cwd === cwd && now.threadId === threadId; };
    try {
      const chat = await startRun(agent, id, ctx, request);
      if (chat && wasShown()) {
        view.adoptChat(agent, chat, cwd, view.isGeneral(cwd) ? GENERAL_TITLE : firstChars(display, 80));
      }
      clearTaken(taken);
    } catch (error) {
      const shown = run.agents[agent].id === id && visible(agent);
      if (run.agents[agent].id === id) run.agents[agent] = { id: null, ctx: null };
      if (shown) {
        // Text typed meanwhile stays; the sent text stands in the list.
        if (input.value === '') input.value = typed;
        view.showError(error);
      } else {
        notifyFailure(agent, errorText(error));
      }
      view.updateControls();
    }
  }

  // Starts the Claude or harness run installed under `id`. While it is still
  // the agent's run, the reply's mode (and harness chat) join its context;
  // the harness chat's folder is remembered in any case. Answers that chat.
  async function startRun(agent, id, ctx, request) {
    const reply = await invoke(START_COMMANDS[agent], { request });
    if (run.agents[agent].id === id && reply) {
      if (typeof reply.autoRun === 'boolean') ctx.autoRun = reply.autoRun;
      if (agent === 'harness' && typeof reply.threadId === 'string') ctx.threadId = reply.threadId;
      view.updateControls();
    }
    const chat = agent === 'harness' && reply && typeof reply.threadId === 'string' && reply.threadId ? reply.threadId : null;
    if (chat) view.rememberFolder(agent, chat, ctx.cwd);
    return chat;
  }

  async function compactCodex(typed) {
    const { cwd, threadId } = sel();
    run.compacting.add(threadId);
    run.codexRunning.add(threadId);
    view.updateControls();
    view.setStatus('Kontext wird verdichtet …');
    try {
      await invoke('codex_thread_compact', { cwd, threadId });
      if (isCompactText(input.value)) input.value = '';
    } catch (error) {
      if (!sendStateUnclear(errorText(error))) {
        run.compacting.delete(threadId);
        run.codexRunning.delete(threadId);
      }
      view.updateControls();
      view.showError(error);
    }
    view.updateControls();
  }

  async function stop() {
    view.later.endDialog();
    const agent = sel().agent;
    try {
      if (agent === 'codex') await invoke('codex_turn_interrupt', { threadId: sel().threadId });
      else await invoke(`${agent}_turn_interrupt`, { runId: run.agents[agent].id });
      view.setStatus(STOP_REQUESTED);
    } catch (error) {
      view.showError(error);
    }
  }

  // Live answers.

  // A bubble's gradient spans the whole bubble, so each drawing of a growing
  // answer would paint it anew from top to bottom, text and all: on a
  // software renderer that holds a long answer's page for tens of
  // milliseconds a frame, and the deltas behind it wait. While an answer
  // grows, its gradient spans a height a quarter ahead of the bubble instead
  // (set again, after the layout and before the paint, once the bubble
  // reaches it), so a drawing paints only what is new. The finished answer
  // is drawn anew as every other bubble is.
  const GROWTH_AHEAD = 1.25;
  const growth = new ResizeObserver((entries) => {
    for (const { target, borderBoxSize } of entries) {
      const height = borderBoxSize?.[0]?.blockSize ?? target.offsetHeight;
      if (height > (Number(target.dataset.growthSpan) || 0)) {
        target.dataset.growthSpan = String(Math.ceil(height * GROWTH_AHEAD));
        target.style.setProperty('--growth-span', `${target.dataset.growthSpan}px`);
      }
    }
  });

  function growing(message) {
    message.classList.add('is-growing');
    growth.observe(message);
    return message;
  }

  function grown(message) {
    growth.unobserve(message);
    message.classList.remove('is-growing');
    message.style.removeProperty('--growth-span');
    delete message.dataset.growthSpan;
  }

  function listCleared() {
    if (run.live) grown(run.live.message);
    run.live = null;
    for (const preview of run.previews.values()) {
      preview.done = true;
      grown(preview.message);
    }
    run.previews.clear();
  }

  function liveOptions() {
    const images = window.VelkaChatImages;
    const given = images && typeof images.markdownOptions === 'function' ? images.markdownOptions(sel().cwd) : null;
    if (given) return given;
    const marked = window.marked;
    const lexer = marked && typeof marked.lexer === 'function'
      ? (text, options) => marked.lexer(text, options)
      : (text) => [{ type: 'text', raw: text, text }];
    return { document, lexer };
  }

  // Deltas come faster than frames: each is taken into the answer's text at
  // once, and the answer is drawn, laid out and scrolled once per frame with
  // all the text that came until then. A drawing that took long (a long
  // answer on a busy machine) rests for twice its time before the next, so
  // that the events in between still reach the page as they come.
  function paintLive(live) {
    live.queued = false;
    if (run.live !== live || live.drawn === live.latest) return;
    const started = performance.now();
    live.drawn = live.latest;
    live.body.dataset.text = live.latest;
    live.markdown.render(live.latest);
    view.scrollToEnd();
    const now = performance.now();
    live.restUntil = now + 2 * (now - started);
  }

  function paintSoon(live) {
    if (live.queued) return;
    live.queued = true;
    const frame = () => requestAnimationFrame(() => paintLive(live));
    const rest = live.restUntil - performance.now();
    if (rest > 4) setTimeout(frame, rest);
    else frame();
  }

  function codexDelta(params) {
    if (!run.live) {
      const body = view.addMessage('agent', '');
      run.live = {
        body, message: growing(body.parentElement),
        text: createLiveText(body.dataset.text ?? body.textContent), markdown: createLiveMarkdown(body, liveOptions()),
        latest: '', drawn: '', queued: false, restUntil: 0,
      };
    }
    run.live.latest = run.live.text.push(typeof params.delta === 'string' ? params.delta : '');
    paintSoon(run.live);
  }

  // Codex events.

  function onCodex(payload) {
    if (!payload || typeof payload !== 'object') return;
    const kind = payload.kind;
    if (kind === 'approval') {
      run.codexApprovals.set(JSON.stringify(payload.requestId), payload);
      renderApprovals();
      return;
    }
    if (kind === 'approvalResolved') {
      run.codexApprovals.delete(JSON.stringify(payload.requestId));
      renderApprovals();
      return;
    }
    if (kind === 'disconnected') {
      // No turn/completed follows for the lost chats: their scheduled runs
      // end here, as failed.
      for (const [key, task] of Array.from(run.scheduled)) if (task.agent === 'codex') finishScheduled(key, false);
      run.compacting.clear();
      run.codexRunning.clear();
      run.codexMode.clear();
      view.updateControls();
      view.setScene('listening');
      if (sel().agent === 'codex') view.showError('Codex-Verbindung wurde beendet.');
      return;
    }
    if (kind === 'unsupportedRequest') {
      const thread = payload.params && payload.params.threadId;
      if (sel().agent === 'codex' && thread === sel().threadId) {
        view.showError(`Diese Codex-Rückfrage wird in Velka noch nicht unterstützt: ${payload.method}`);
      }
      return;
    }
    if (kind === 'error') {
      if (sel().agent === 'codex') view.showError(payload.message);
      return;
    }
    if (kind !== 'notification') return;
    const method = payload.method;
    const params = (payload.params && typeof payload.params === 'object') ? payload.params : {};
    if (method === 'thread/tokenUsage/updated') usageChanged();
    const chat = params.threadId;
    if (method === 'turn/completed') {
      codexCompleted(chat, params);
      return;
    }
    if (!codexShown(chat)) return;
    if (method === 'item/agentMessage/delta') {
      run.producedText.add(chat);
      codexDelta(params);
    } else if (method === 'item/started') {
      const { status, viewed } = codexItemStatus(params.item);
      view.setStatus(status);
      if (viewed) view.addViewed(viewed);
    }
  }

  async function codexCompleted(chat, params) {
    const compacted = run.compacting.delete(chat);
    const status = codexTurnStatus(params);
    const produced = run.producedText.delete(chat);
    finishScheduled(chat, status !== 'failed' && status !== 'interrupted');
    run.codexRunning.delete(chat);
    run.codexMode.delete(chat);
    if (sel().agent === 'codex') view.later.refreshLearning();
    if (codexShown(chat)) {
      if (run.live) grown(run.live.message);
      view.setScene('listening');
      await view.openThread(chat, true);
      if (codexShown(chat)) {
        if (status === 'failed') view.showError('Auftrag fehlgeschlagen.');
        else view.setStatus('');
        if (compacted && status !== 'failed') view.addMessage('agent', 'Der Chat-Kontext wurde verdichtet.');
        if (status !== 'failed' && status !== 'interrupted' && produced) answerCompleted('codex');
      }
    }
    view.updateControls();
  }

  // Claude events.

  async function onClaude(payload) {
    const slot = run.agents.claude;
    if (!payload || !slot.id || payload.runId !== slot.id) return;
    const event = payload.event || {};
    const ctx = slot.ctx;
    const shown = visible('claude');
    switch (event.kind) {
      case 'started':
        if (typeof event.sessionId === 'string' && event.sessionId) {
          ctx.threadId = event.sessionId;
          view.rememberFolder('claude', event.sessionId, ctx.cwd);
          if (shown) view.adoptChat('claude', event.sessionId, ctx.cwd, null);
        }
        return;
      case 'message':
        ctx.hadMessage = true;
        if (shown && typeof event.text === 'string') view.addMessage('agent', event.text);
        return;
      case 'usage':
        usageChanged();
        return;
      case 'tool':
        if (shown) {
          view.setStatus(`Velka nutzt ${String(event.name ?? '')} …`);
          if (typeof event.imagePath === 'string' && event.imagePath) view.addViewed(event.imagePath);
        }
        return;
      case 'error':
        if (shown) view.showError(event.message);
        return;
      case 'approval':
        run.claudeApprovals.set(event.id, payload);
        if (shown) renderApprovals();
        return;
      case 'completed':
        break;
      default:
        return;
    }
    const followChat = (typeof event.sessionId === 'string' && event.sessionId) || ctx.threadId;
    const doneId = slot.id;
    finishScheduled(doneId, event.success === true);
    run.agents.claude = { id: null, ctx: null };
    run.claudeApprovals.clear();
    if (shown) {
      view.later.refreshLearning();
      renderApprovals();
    }
    view.updateControls();
    if (shown) {
      if (typeof event.sessionId === 'string' && event.sessionId) view.adoptChat('claude', event.sessionId, ctx.cwd, null);
      await view.loadThreads(false).catch(() => {});
      if (sel().threadId) await view.openThread(sel().threadId, true);
      if (event.success) view.setStatus('');
      else view.showError(`Claude-Auftrag fehlgeschlagen: ${event.message || 'Unbekannter Fehler'}`);
      if (event.success && ctx.hadMessage) answerCompleted('claude');
    }
    await dispatchFollowUps('claude', doneId, followChat, event.success === true);
  }

  // Harness events.

  function previewFor(attemptId) {
    let preview = run.previews.get(attemptId);
    if (!preview) {
      const body = view.addMessage('agent', '');
      preview = { body, message: growing(body.parentElement), text: '', done: false };
      preview.repaint = frameThrottle(requestAnimationFrame, () => {
        if (preview.done || !preview.message.isConnected) return;
        preview.body.textContent = agentMessageText(preview.text);
        view.scrollToEnd();
      });
      run.previews.set(attemptId, preview);
    }
    return preview;
  }

  function dropPreview(attemptId) {
    const preview = run.previews.get(attemptId);
    if (!preview) return;
    preview.done = true;
    grown(preview.message);
    preview.message.remove();
    run.previews.delete(attemptId);
  }

  async function onHarness(payload) {
    const slot = run.agents.harness;
    if (!payload || !slot.id || payload.runId !== slot.id) return;
    const event = payload.event || {};
    const ctx = slot.ctx;
    const shown = visible('harness');
    if (typeof payload.chatId === 'string' && payload.chatId && ctx.threadId !== payload.chatId) {
      ctx.threadId = payload.chatId;
      view.rememberFolder('harness', payload.chatId, ctx.cwd);
      if (shown) view.adoptChat('harness', payload.chatId, ctx.cwd, undefined);
    }
    switch (event.kind) {
      case 'progress':
        if (shown) view.setStatus(withoutEmoji(String(event.message ?? '')) || WORKING_TEXT);
        return;
      case 'question':
      case 'approval':
        run.interactions.set(event.id, { ...event, runId: slot.id });
        if (shown) {
          renderApprovals();
          view.updateControls();
        }
        return;
      case 'interactionResolved': {
        const open = run.interactions.get(event.id);
        if (shown && open && open.kind === 'question') {
          const line = answerText(event.answer);
          if (line) view.addMessage('user', line);
        }
        run.interactions.delete(event.id);
        if (shown) {
          renderApprovals();
          view.updateControls();
        }
        return;
      }
      case 'interactionRejected':
        if (shown) {
          renderApprovals();
          view.showError('Die Antwort auf die Rückfrage wurde nicht angenommen.');
        }
        return;
      case 'streamDelta':
        if (shown && event.attemptId != null && typeof event.text === 'string') {
          const preview = previewFor(event.attemptId);
          preview.text += event.text;
          preview.repaint();
        }
        return;
      case 'streamDiscard':
        dropPreview(event.attemptId);
        return;
      case 'message': {
        ctx.hadMessage = true;
        if (!shown) return;
        const preview = run.previews.get(event.attemptId);
        const text = agentMessageText(String(event.text ?? ''));
        if (preview) {
          preview.done = true;
          grown(preview.message);
          preview.body.textContent = text;
          const images = window.VelkaChatImages;
          if (text && images && typeof images.renderMessage === 'function') images.renderMessage(preview.body, text, ctx.cwd);
          run.previews.delete(event.attemptId);
        } else {
          view.addMessage('agent', String(event.text ?? ''));
        }
        return;
      }
      case 'usage':
        usageChanged();
        return;
      case 'tool':
        if (!shown) return;
        if (event.callId != null && typeof event.preview === 'string') {
          for (const open of run.interactions.values()) {
            if (open.kind === 'approval' && String(open.callId) === String(event.callId)) open.preview = event.preview;
          }
          renderApprovals();
        }
        view.setStatus(toolStatus(event.name));
        if (typeof event.imagePath === 'string' && event.imagePath) view.addViewed(event.imagePath, ctx.threadId);
        return;
      case 'completed':
        break;
      default:
        return;
    }
    const followChat = ctx.threadId || payload.chatId || null;
    for (const attemptId of Array.from(run.previews.keys())) dropPreview(attemptId);
    const doneId = slot.id;
    finishScheduled(doneId, event.success === true);
    run.agents.harness = { id: null, ctx: null };
    run.interactions.clear();
    renderApprovals();
    if (shown) view.later.refreshLearning();
    view.updateControls();
    if (shown) {
      await view.loadThreads(false).catch(() => {});
      if (sel().threadId) await view.openThread(sel().threadId, true);
      if (event.success || event.stopped) view.setStatus('');
      else view.showError(`Harness-Auftrag fehlgeschlagen: ${event.message || 'Unbekannter Fehler'}`);
      if (event.success && ctx.hadMessage) answerCompleted('harness');
    }
    await dispatchFollowUps('harness', doneId, followChat, event.success === true);
  }

  // Approvals and questions.

  function panel(className) {
    const box = document.createElement('div');
    box.className = `chat-approval ${className}`;
    return box;
  }

  // The first choice (the one that lets the agent go on) is the panel's
  // main button, the others are drawn plainer.
  function decisionButtons(box, choices, answer) {
    const buttons = choices.map(([label, value], index) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = index === 0 ? 'star-button' : 'chat-approval__other';
      button.textContent = label;
      button.addEventListener('click', async () => {
        for (const b of buttons) b.disabled = true;
        try {
          await answer(value);
        } catch (error) {
          for (const b of buttons) b.disabled = false;
          view.showError(error);
        }
      });
      return button;
    });
    const row = document.createElement('div');
    row.className = 'chat-approval__actions';
    row.append(...buttons);
    box.append(row);
  }

  function lineOf(text) {
    const line = document.createElement('p');
    line.className = 'chat-approval__text';
    line.textContent = text;
    return line;
  }

  function codexPanels() {
    const chat = sel().threadId;
    const boxes = [];
    for (const [key, approval] of run.codexApprovals) {
      if (approval.threadId !== chat) continue;
      const box = panel('chat-approval--codex');
      box.append(lineOf(codexApprovalLine(approval)));
      decisionButtons(box, [['Erlauben', 'accept'], ['Ablehnen', 'decline']], async (decision) => {
        await invoke('codex_approval_reply', { threadId: approval.threadId, requestId: approval.requestId, decision });
        run.codexApprovals.delete(key);
        renderApprovals();
      });
      boxes.push(box);
    }
    return boxes;
  }

  function claudePanels() {
    if (!visible('claude')) return [];
    const current = run.agents.claude.id;
    const boxes = [];
    for (const [id, payload] of run.claudeApprovals) {
      if (payload.runId !== current) continue;
      const box = panel('chat-approval--claude');
      box.append(lineOf(claudeApprovalLine(payload.event)));
      decisionButtons(box, [['Erlauben', 'allow'], ['Ablehnen', 'deny']], async (decision) => {
        await invoke('claude_approval_reply', { runId: payload.runId, id, decision });
        run.claudeApprovals.delete(id);
        renderApprovals();
      });
      boxes.push(box);
    }
    return boxes;
  }

  function replyToHarness(interaction, answer) {
    return invoke('harness_interaction_reply', { runId: interaction.runId, interactionId: interaction.id, answer });
  }

  // A spoken text sent as the answer to the shown harness question; false
  // when no single question waits there.
  async function answerQuestionByVoice(transcript) {
    if (sel().agent !== 'harness' || !visible('harness')) return false;
    const found = spokenQuestionAnswer(run.interactions.values(), run.agents.harness.id, transcript);
    if (!found) return false;
    await replyToHarness(found.interaction, found.answer);
    return true;
  }

  function harnessApprovalPanel(interaction) {
    const box = panel('chat-approval--harness');
    const heading = document.createElement('h3');
    heading.textContent = 'Werkzeugfreigabe';
    const preview = document.createElement('pre');
    preview.textContent = typeof interaction.preview === 'string' && interaction.preview
      ? interaction.preview : 'Der genaue Werkzeugaufruf ist nicht verfügbar.';
    box.append(heading, lineOf(harnessApprovalTool(interaction)), preview);
    decisionButtons(box, [['Einmal erlauben', 'allowed-once'], ['Ablehnen', 'rejected']],
      (outcome) => replyToHarness(interaction, { outcome }));
    return box;
  }

  function harnessQuestionPanel(interaction) {
    const box = panel('chat-approval--question');
    const heading = document.createElement('h3');
    heading.textContent = 'Velka fragt dich';
    box.append(heading);
    const questions = Array.isArray(interaction.questions) ? interaction.questions : [];
    const name = `frage-${interaction.id}`;
    const controls = [];
    const fields = questions.map((question, index) => {
      const group = document.createElement('fieldset');
      const small = (value) => {
        const note = document.createElement('small');
        note.textContent = String(value);
        return note;
      };
      if (question.header) group.append(small(question.header));
      group.append(lineOf(String(question.question ?? '')));
      if (question.detail) group.append(small(question.detail));
      const options = Array.isArray(question.options) ? question.options : [];
      const boxes = options.map((option) => {
        const label = document.createElement('label');
        label.className = 'chat-approval__choice';
        const choice = document.createElement('input');
        choice.type = question.multiSelect ? 'checkbox' : 'radio';
        choice.name = `${name}-${index}`;
        choice.value = String(option.label ?? '');
        label.append(choice, ` ${String(option.label ?? '')}`);
        if (option.description) label.append(small(` ${option.description}`));
        group.append(label);
        controls.push(choice);
        return choice;
      });
      const own = document.createElement('textarea');
      own.className = 'star-field';
      own.rows = 2;
      own.maxLength = 4096;
      own.placeholder = options.length ? 'Oder eigene Antwort …' : 'Deine Antwort …';
      own.setAttribute('aria-label', `Antwort auf: ${String(question.question ?? '')}`);
      group.append(own);
      controls.push(own);
      box.append(group);
      return { boxes, own };
    });
    const sendAnswer = document.createElement('button');
    sendAnswer.type = 'button';
    sendAnswer.className = 'star-button';
    sendAnswer.textContent = 'Antwort senden';
    controls.push(sendAnswer);
    sendAnswer.addEventListener('click', async () => {
      const picks = fields.map(({ boxes, own }) => ({
        selected: boxes.filter((b) => b.checked).map((b) => b.value),
        custom: own.value,
      }));
      const result = questionPanelAnswer(questions, picks);
      if (result.error) {
        view.showError(ANSWER_EVERY_QUESTION);
        return;
      }
      for (const control of controls) control.disabled = true;
      try {
        await replyToHarness(interaction, result.answer);
      } catch (error) {
        for (const control of controls) control.disabled = false;
        view.showError(error);
      }
    });
    const row = document.createElement('div');
    row.className = 'chat-approval__actions';
    row.append(sendAnswer);
    box.append(row);
    return box;
  }

  function harnessPanels() {
    if (!visible('harness')) return [];
    const current = run.agents.harness.id;
    return Array.from(run.interactions.values()).filter((i) => i.runId === current)
      .map((i) => (i.kind === 'question' ? harnessQuestionPanel(i) : harnessApprovalPanel(i)));
  }

  function renderApprovals() {
    const agent = sel().agent;
    const boxes = agent === 'codex' ? codexPanels() : agent === 'claude' ? claudePanels() : harnessPanels();
    approvals.replaceChildren(...boxes);
    view.keepApprovalsLast();
    if (boxes.length) view.scrollToEnd();
  }

  // Scheduled runs: a task starts in a chat of its own and never touches the
  // composer's text or attachments.

  function taskReady(task) {
    return !!task && !run.manualSend && !run.scheduledStart && !view.later.voiceBusy() && !view.later.speaking() &&
      run.codexRunning.size === 0 && !run.agents.claude.id && !run.agents.harness.id && view.agentReady(task.agent);
  }

  async function runTask(task) {
    if (!taskReady(task)) throw TASK_BUSY;
    run.scheduledStart = true;
    const { agent, cwd } = task;
    let key = null;
    try {
      if (agent === 'codex') {
        const created = await invoke('codex_thread_new', { cwd });
        const chat = created && created.thread && created.thread.id;
        if (typeof chat !== 'string' || chat === '') throw TASK_NO_CHAT;
        key = chat;
        run.scheduled.set(key, task);
        run.codexRunning.add(chat);
        view.rememberFolder('codex', chat, cwd);
        view.updateControls();
        const reply = await invoke('codex_turn_start', { cwd, threadId: chat, text: task.prompt, images: [] });
        if (run.codexRunning.has(chat) && reply && typeof reply.autoRun === 'boolean') run.codexMode.set(chat, reply.autoRun);
      } else {
        key = runId();
        const ctx = { cwd, threadId: null, hadMessage: false, scheduled: true };
        run.scheduled.set(key, task);
        run.agents[agent] = { id: key, ctx };
        view.updateControls();
        const request = agent === 'harness'
          ? { cwd, threadId: null, text: task.prompt, runId: key, provider: task.provider, model: task.model }
          : { cwd, threadId: null, text: task.prompt, runId: key, images: [] };
        await startRun(agent, key, ctx, request);
      }
      // A very fast completion may have finished the run already.
      if (run.scheduled.has(key)) await invoke('scheduled_task_result', { id: task.id, status: TASK_RUNNING });
    } catch (error) {
      if (key !== null) {
        run.scheduled.delete(key);
        run.codexRunning.delete(key);
        run.codexMode.delete(key);
        if (run.agents[agent] && run.agents[agent].id === key) run.agents[agent] = { id: null, ctx: null };
      }
      throw error;
    } finally {
      run.scheduledStart = false;
      view.updateControls();
    }
  }

  // The end of a scheduled run (key: its Codex chat or run id) is recorded
  // with the task, and the scheduler hears of it.
  async function finishScheduled(key, success) {
    const task = run.scheduled.get(key);
    if (!task) return;
    run.scheduled.delete(key);
    const status = `${success ? 'Abgeschlossen' : 'Fehlgeschlagen oder abgebrochen'} · ${new Date().toLocaleString()}`;
    await invoke('scheduled_task_result', { id: task.id, status }).catch(() => {});
    document.dispatchEvent(new CustomEvent('velka:task-completed', { detail: { id: task.id } }));
    if (sel().agent === task.agent && sel().cwd === task.cwd) view.loadThreads(false).catch(() => {});
  }

  // The mode the selection's run goes in: undefined when none runs, null
  // while its start has not answered.
  function runningMode({ agent, cwd, threadId }) {
    if (agent === 'codex') {
      if (!threadId || !run.codexRunning.has(threadId) || run.compacting.has(threadId)) return undefined;
      return run.codexMode.has(threadId) ? run.codexMode.get(threadId) : null;
    }
    const slot = run.agents[agent];
    if (!slot || !slot.id || !slot.ctx || slot.ctx.cwd !== cwd) return undefined;
    return typeof slot.ctx.autoRun === 'boolean' ? slot.ctx.autoRun : null;
  }

  // Core events.
  const shell = shellApi();
  if (shell && typeof shell.listen === 'function') {
    const listen = (name, handler) => Promise.resolve(shell.listen(name, (event) => handler(event && event.payload)))
      .catch(() => {});
    listen('velka://codex', onCodex);
    listen('velka://claude', onClaude);
    listen('velka://harness', onHarness);
  }

  return Object.freeze({
    send,
    stop,
    renderApprovals,
    answerQuestionByVoice,
    renderFollowUps,
    listCleared,
    agentRunGoing,
    // busy for the selection: the chat's Codex turn, else any run of the agent
    chatRunning: (agent, threadId) => (agent === 'codex' ? run.codexRunning.has(threadId) : agentRunGoing(agent)),
    sendInProgress: () => run.manualSend || run.scheduledStart,
    scheduledGoing: () => run.scheduledStart || run.scheduled.size > 0,
    runningMode,
    dispatchFollowUps,
    taskRunner: Object.freeze({ ready: taskReady, run: runTask }),
  });
}
