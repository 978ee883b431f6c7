// The general chat, scheduled runs and the run-mode badge against the web
// shell and the real core. Codex is the scripted fake app server (a test
// "pokes" it by reading a chat of a special id, on which it plays the next
// events); Claude and harness starts are answered on the page's channel, so
// their runs go on until the page closes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { dataDir, startVelka } from './support/velka.mjs';

const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
const FRAME_OPEN = '[Velka Allgemein – persönliche Anlaufstelle]';
const FRAME_CLOSE = '[/Velka Allgemein]';
const MINUTE = 60 * 1000;

let velka;
let browser;
let home;
let project;
let other;
let codexLog;

const note = (method, params) => ({ send: { method, params } });
const poked = (name, actions) => ({ method: 'thread/read', when: { threadId: name }, actions: [...actions, { reply: null }] });
const completed = (threadId) => note('turn/completed', { threadId, turn: { id: 'turn', status: 'completed', items: [] } });

// The general chat's history holds the frame as Codex got it.
function codexScript(generalPath) {
  const thread = (id, cwd) => ({ id, cwd, name: null, preview: 'x', createdAt: 1, updatedAt: 1 });
  const framed = `Was koche ich heute?\n\n${FRAME_OPEN}\n\nDies ist ein allgemeines Gespräch.\n${FRAME_CLOSE}`;
  return {
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'configRequirements/read', actions: [{ reply: { requirements: null } }] },
      { method: 'thread/start', times: 1, actions: [{ reply: { thread: thread('g1', '$params.cwd') } }] },
      { method: 'thread/start', times: 1, actions: [{ reply: { thread: thread('s1', '$params.cwd') } }] },
      { method: 'thread/start', actions: [{ reply: { thread: thread('s2', '$params.cwd') } }] },
      { method: 'turn/start', actions: [{ reply: { turn: { id: 'turn' } } }] },
      poked('poke-g1', [completed('g1')]),
      poked('poke-s1', [completed('s1')]),
      { method: 'thread/read', when: { threadId: 'poke-exit' }, actions: [{ exit: 0 }] },
      { method: 'thread/read', actions: [{ reply: { thread: { ...thread('g1', generalPath), turns: [{ id: 'h', items: [
        { type: 'userMessage', id: 'u', content: [{ type: 'text', text: framed }] },
        { type: 'agentMessage', id: 'a', text: 'Nudeln.' },
      ] }] } } }] },
    ],
    unmatched: 'null',
  };
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(home, 'Projekt');
  other = join(home, 'Anderes');
  mkdirSync(project);
  mkdirSync(other);
  writeFileSync(join(home, 'bild.png'), PIXEL);
  codexLog = join(home, 'codex.log');
  const script = join(home, 'codex-script.json');
  writeFileSync(script, JSON.stringify(codexScript(join(dataDir(home), 'Allgemein'))));
  velka = await startVelka({
    home,
    fakes: { codex: { script, log: codexLog } },
    // The page plays the desktop face (its file dialog, drops and windows).
    env: { VELKA_TEST_CODEX_REPLY_MS: '1500', VELKA_TEST_PAGE_FACE: 'desktop' },
  });
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.goto(velka.url);
  await page.evaluate(async (paths) => {
    for (const path of paths) await window.__VELKA_SHELL__.invoke('project_add', { path });
  }, [project, other]);
  await page.close();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

const codexSent = (method) => (existsSync(codexLog) ? readFileSync(codexLog, 'utf8').split('\n').filter(Boolean) : [])
  .map((l) => JSON.parse(l)).filter((m) => m.method === method);

function recorders() {
  window.__loaded = 0;
  window.__opened = [];
  window.__views = [];
  window.__completedTasks = 0;
  window.__codexRuns = true;
  window.__badges = [];
  document.addEventListener('velka:provider-activity', (e) => { window.__codexRuns = e.detail.codex; });
  document.addEventListener('DOMContentLoaded', () => {
    const status = document.getElementById('autoRunChatStatus');
    if (!status) return;
    new MutationObserver(() => window.__badges.push(status.textContent))
      .observe(status, { childList: true, characterData: true, subtree: true });
  });
  document.addEventListener('velka-projects-loaded', () => { window.__loaded += 1; });
  window.addEventListener('velka:chat-opened', (e) => window.__opened.push(e.detail));
  window.addEventListener('velka:view', (e) => window.__views.push(e.detail));
  document.addEventListener('velka:task-completed', () => { window.__completedTasks += 1; });
}

// The main page with an agent and the project. Every command call is
// recorded with its arguments; `answers` may answer one (a value, or
// { error }), or return undefined to let the core answer.
async function openPage(agent, answers = {}) {
  const page = await browser.context.newPage();
  const calls = [];
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript(recorders);
  const look = { codex: 'velka', claude: 'opus', harness: 'orx' }[agent];
  await presetStorage(page, velka.url, { 'velka-theme': look, 'velka-agent': agent, 'velka-project': project });
  const fixed = { ...pendingAgentAnswers(), ...answers };
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    const args = argsOf(route.request(), {});
    calls.push({ cmd, args });
    const own = fixed[cmd];
    if (own) {
      const value = await own(args, route);
      if (value === 'handled') return;
      if (value !== undefined && (await answerFrom({ [cmd]: () => value }, route, args))) return;
    }
    await route.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__loaded > 0 && !chatInput.disabled);
  return { page, calls, problems };
}

const texts = (page, selector) => page.evaluate((s) => Array.from(document.querySelectorAll(s), (e) => e.textContent), selector);
const userTexts = (page) => texts(page, '#chatMessages .chat-message--user .chat-message__body');
const waitError = (page, wanted) => page.waitForFunction((w) => Array.from(
  document.querySelectorAll('#chatMessages .chat-message--error .chat-message__body'), (e) => e.textContent).includes(w), wanted);
const openGeneral = (page) => page.evaluate(() => window.dispatchEvent(new Event('velka:open-general-chat')));
// The general workspace is the selector's second option, after the chats folder.
const generalShown = (page) => page.waitForFunction(() => chatTitle.textContent === 'Velka Chat' &&
  projectSelect.selectedIndex === 1 && chatStatus.textContent === '');
const selectProject = (page, path) => page.evaluate((p) => {
  projectSelect.value = p;
  projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
}, path);
const selectAgent = (page, agent) => page.evaluate((a) => {
  agentSelect.value = a;
  agentSelect.dispatchEvent(new Event('change', { bubbles: true }));
}, agent);
const poke = (page, name) => page.evaluate(([cwd, threadId]) => window.__VELKA_SHELL__
  .invoke('codex_thread_read', { cwd, threadId }).catch(() => null), [project, name]);
const chips = (page) => page.evaluate(() => chatAttachments.querySelectorAll('.chat-attachment').length);
// Waits for a label with its title (the page's tooltip) and spoken label,
// "Ausführungsmodus: <label>. <reason or the click hint>", and, when given,
// its state.
const waitBadge = (page, label, { reason = 'Zum Ändern anklicken.', state = null } = {}) => page.waitForFunction(
  ([l, r, st]) => !autoRunChatStatus.hidden && autoRunChatStatus.textContent === l &&
    autoRunChatStatus.getAttribute('aria-label') === `Ausführungsmodus: ${l}. ${r}` &&
    autoRunChatStatus.getAttribute('data-velka-tooltip') === `Ausführungsmodus: ${l}. ${r}` &&
    (st === null || autoRunChatStatus.dataset.state === st), [label, reason, state]);
const runTask = (page, task) => page.evaluate((t) => window.VelkaTaskRunner.run(t).then(() => 'ok', (e) => String(e)), task);
const taskResults = (calls) => calls.filter((c) => c.cmd === 'scheduled_task_result').map((c) => c.args);

async function send(page, text) {
  await page.fill('#chatInput', text);
  await page.press('#chatInput', 'Enter');
}

async function attachPicture(page) {
  await velka.test({ test: 'file_dialog', window: 'main', answer: [join(home, 'bild.png')] });
  await page.click('#chatAttachBtn');
  await page.waitForSelector('#chatAttachments .chat-attachment');
}

test('General chat with Codex: opening, topics, the frame, the idle limit, parked attachments, scheduled runs', async () => {
  const { page, calls, problems } = await openPage('codex');
  await attachPicture(page);

  // Opening parks the project's attachment and shows the general workspace
  // (the left bar announced its own start view before).
  await page.evaluate(() => { window.__views = []; });
  await openGeneral(page);
  await generalShown(page);
  assert.deepEqual(await page.evaluate(() => [document.body.dataset.view, window.__views]), ['chat', ['chat']]);
  assert.equal(await chips(page), 0);
  assert.equal(await page.evaluate(() => window.__opened.at(-1).threadId), null);

  // A topic request sends only its rest, framed; the list shows the words.
  await send(page, 'Neues Thema: Was koche ich heute?');
  await until(() => codexSent('turn/start').length === 1, 30000);
  const sent = codexSent('turn/start')[0].params;
  const text = sent.input.filter((i) => i.type === 'text').map((i) => i.text).join('');
  assert.ok(text.includes(`Was koche ich heute?\n\n${FRAME_OPEN}\n\nDies ist ein allgemeines Gespräch`), text);
  assert.ok(text.endsWith(FRAME_CLOSE), text);
  assert.equal(sent.threadId, 'g1');
  assert.deepEqual(await userTexts(page), ['Was koche ich heute?']);
  assert.equal(await page.textContent('#chatTitle'), 'Velka Chat');

  // Back in the project the attachment is in the tray again; the general
  // chat still runs, so it does not reopen.
  await selectProject(page, project);
  await page.waitForFunction(() => chatAttachments.querySelectorAll('.chat-attachment').length === 1);
  await openGeneral(page);
  await waitError(page, 'Velka Chat bearbeitet noch einen Auftrag.');
  await poke(page, 'poke-g1');
  await page.waitForFunction(() => window.__codexRuns === false);

  // Read back, the history shows only what the user wrote.
  await openGeneral(page);
  await page.waitForFunction(() => window.VelkaChat.current().threadId === 'g1');
  assert.deepEqual(await userTexts(page), ['Was koche ich heute?']);

  // After a reload the chat is used within the idle limit, not after it.
  for (const [minutes, want] of [[29, 'g1'], [31, null]]) {
    await page.evaluate((touched) => localStorage.setItem('velka-general-chat-v1',
      JSON.stringify({ codex: { thread: 'g1', touched } })), Date.now() - minutes * MINUTE);
    await page.reload();
    await page.waitForFunction(() => window.__loaded > 0 && !chatInput.disabled);
    await openGeneral(page);
    await generalShown(page);
    await page.waitForFunction(() => window.__opened.length > 0);
    assert.equal(await page.evaluate(() => window.__opened.at(-1).threadId), want, `${minutes} minutes`);
  }

  // The badge of a Codex project: ready, allowed, switched off; then Codex
  // not ready.
  await selectProject(page, project);
  await waitBadge(page, 'Standard');
  assert.ok(calls.some((c) => c.cmd === 'codex_auto_run_availability' && c.args.cwd === project));
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('velka:agent-setup-status', {
    detail: { codex: { installed: true, logged_in: false }, claude: { installed: true, logged_in: true } },
  })));
  await waitBadge(page, 'Auto-Run nicht verfügbar', { state: 'unavailable' });
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('velka:agent-setup-status', {
    detail: { codex: { installed: true, logged_in: true }, claude: { installed: true, logged_in: true } },
  })));
  await waitBadge(page, 'Standard');

  // A scheduled Codex task runs in a chat of its own; draft and tray stay.
  await page.fill('#chatInput', 'Mein Entwurf');
  await attachPicture(page);
  const task = { id: 'aufgabe-1', agent: 'codex', cwd: project, prompt: 'Bericht schreiben', provider: '', model: '' };
  assert.equal(await page.evaluate((t) => window.VelkaTaskRunner.ready(t), task), true);
  assert.equal(await runTask(page, task), 'ok');
  await until(() => codexSent('turn/start').length === 2, 30000);
  assert.deepEqual(codexSent('thread/start').map((m) => m.params.cwd).slice(-1), [project]);
  const start = codexSent('turn/start').at(-1).params;
  assert.equal(start.threadId, 's1');
  assert.deepEqual(start.input.filter((i) => i.type !== 'text'), []);
  assert.ok(start.input.some((i) => i.text.includes('Bericht schreiben')));
  assert.deepEqual(taskResults(calls), [{ id: 'aufgabe-1', status: 'Läuft in eigenem Chat' }]);
  assert.equal(await page.inputValue('#chatInput'), 'Mein Entwurf');
  assert.equal(await chips(page), 1);
  assert.equal(await page.evaluate((t) => window.VelkaTaskRunner.ready(t), task), false);
  assert.equal(await runTask(page, task), 'Agent ist inzwischen beschäftigt.');
  await poke(page, 'poke-s1');
  await page.waitForFunction(() => window.__completedTasks === 1);
  assert.match(taskResults(calls).at(-1).status, /^Abgeschlossen · \S.*\d/);

  // The app server ending during a scheduled run ends the run as failed.
  assert.equal(await runTask(page, { ...task, id: 'aufgabe-2' }), 'ok');
  await poke(page, 'poke-exit');
  await page.waitForFunction(() => window.__completedTasks === 2);
  const last = taskResults(calls).at(-1);
  assert.equal(last.id, 'aufgabe-2');
  assert.match(last.status, /^Fehlgeschlagen oder abgebrochen · \S/);
  await page.waitForFunction((t) => window.VelkaTaskRunner.ready(t), task);
  assert.deepEqual(problems, []);
  await page.close();
});

test('Badge, refusals during Claude and harness runs, and scheduled harness tasks', async () => {
  let failRead = false;
  let harnessError = null;
  const gates = { [other]: null, [project]: null };
  const gate = () => {
    const g = {};
    g.seen = new Promise((resolve) => { g.arrived = resolve; });
    g.release = new Promise((resolve) => { g.open = resolve; });
    return g;
  };
  const { page, calls, problems } = await openPage('claude', {
    auto_run_get: async (args, route) => {
      if (failRead) {
        failRead = false;
        return { error: 'Lesefehler' };
      }
      const held = gates[args.cwd];
      if (!held) return undefined;
      held.arrived();
      await held.release;
      if (args.cwd !== other) return undefined;
      // The left project's answer would read "Auto-Run".
      await route.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'json' },
        body: JSON.stringify({ codex: false, claude: true, harness: false }) });
      return 'handled';
    },
    claude_turn_start: () => ({ autoRun: true }),
    harness_turn_start: () => {
      if (!harnessError) return { threadId: 'h-chat', autoRun: false };
      const error = harnessError;
      harnessError = null;
      return { error };
    },
  });
  const setClaude = (enabled) => page.evaluate(async ([cwd, on]) => {
    await window.__VELKA_SHELL__.invoke('auto_run_set', { cwd, provider: 'claude', enabled: on });
    document.dispatchEvent(new CustomEvent('velka:auto-run-changed', { detail: { cwd } }));
  }, [project, enabled]);

  // Claude with its switch off, then on.
  await waitBadge(page, 'Standard', { state: 'standard' });
  await setClaude(true);
  await waitBadge(page, 'Auto-Run', { state: 'active' });

  // A failing read names its reason.
  failRead = true;
  await page.evaluate((cwd) => document.dispatchEvent(new CustomEvent('velka:auto-run-reset', { detail: { cwd } })), project);
  await waitBadge(page, 'Auto-Run nicht verfügbar', { reason: 'Lesefehler', state: 'unavailable' });

  // The answer for a project left behind arrives before the shown one's
  // and is dropped.
  await setClaude(false);
  await waitBadge(page, 'Standard');
  gates[other] = gate();
  await selectProject(page, other);
  await gates[other].seen;
  const late = gates[other];
  gates[other] = null;
  gates[project] = gate();
  await selectProject(page, project);
  await gates[project].seen;
  await page.evaluate(() => { window.__badges = []; });
  const dropped = page.waitForEvent('requestfinished', (r) => r.url().endsWith('/__velka/ipc') &&
    commandOf(r) === 'auto_run_get' && JSON.parse(r.postData()).cwd === other);
  late.open();
  await dropped;
  const shown = gates[project];
  gates[project] = null;
  shown.open();
  await waitBadge(page, 'Standard');
  assert.ok(!(await page.evaluate(() => window.__badges)).includes('Auto-Run'));

  // No project hides the badge.
  await page.evaluate(() => {
    projectSelect.value = '';
    projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.waitForFunction(() => autoRunChatStatus.hidden);

  // A scheduled harness task: a failed start is forgotten, a good one goes
  // out with the task's provider and model and no chat.
  await selectProject(page, project);
  await waitBadge(page, 'Standard');
  const task = { id: 'aufgabe-h', agent: 'harness', cwd: project, prompt: 'Zusammenfassen', provider: 'orx', model: 'schnell' };
  harnessError = 'Kein Schlüssel';
  assert.equal(await runTask(page, task), 'Kein Schlüssel');
  assert.equal(await page.evaluate((t) => window.VelkaTaskRunner.ready(t), task), true);
  assert.equal(await page.evaluate(() => window.VelkaChat.profileSwitchBlocked()), false);
  assert.deepEqual(taskResults(calls), []);
  assert.equal(await runTask(page, task), 'ok');
  const request = calls.filter((c) => c.cmd === 'harness_turn_start').at(-1).args.request;
  assert.equal(request.threadId, null);
  assert.equal(request.provider, 'orx');
  assert.equal(request.model, 'schnell');
  assert.equal(request.text, 'Zusammenfassen');
  assert.deepEqual(taskResults(calls), [{ id: 'aufgabe-h', status: 'Läuft in eigenem Chat' }]);

  // During the harness run no new topic begins: not on opening, not by a
  // topic request, not by the new-chat button (free for Claude, selected).
  const refusals = async (count) => page.waitForFunction((n) => Array.from(
    document.querySelectorAll('#chatMessages .chat-message--error'),
  ).filter((e) => e.textContent.includes('Bitte den laufenden Auftrag zuerst abschließen.')).length === n, count);
  await openGeneral(page);
  await generalShown(page);
  await refusals(1);
  await send(page, 'Neues Thema: Etwas anderes');
  await refusals(2);
  assert.equal(calls.filter((c) => c.cmd === 'claude_turn_start').length, 0);
  assert.equal(await page.evaluate(() => chatFollowUps.hidden), true);
  assert.equal(await page.evaluate(() => newChatBtn.disabled), false);
  await page.evaluate(() => newChatBtn.click());
  await refusals(3);

  // A Claude run started in auto-run shows so; opening the general chat
  // meanwhile is refused.
  await selectProject(page, project);
  await waitBadge(page, 'Standard');
  await send(page, 'Hallo Claude');
  await waitBadge(page, 'Auto-Run läuft', { state: 'active' });
  await openGeneral(page);
  await waitError(page, 'Dieser Agent arbeitet noch. Der Sprachauftrag wird nicht in das Projekt eingefügt.');
  assert.equal(await page.evaluate(() => projectSelect.value), project);
  assert.deepEqual(problems, []);
  await page.close();
});
