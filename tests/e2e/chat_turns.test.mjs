// Chat turns against the web shell and the real core: sending, steering,
// stopping and compacting Codex chats, follow-ups of harness runs, live
// answers, errors and approvals of all three agents. Codex is the scripted
// fake app server (a test "pokes" it by reading a chat of a special id, on
// which it plays the next events); the harness runs the fake bridge from a
// resource folder beside a copy of the program and plays the scripts the
// test writes; Claude is our bridge with the fake Claude Code.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, presetStorage, until as untilIn } from './support/browser.mjs';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { startVelka } from './support/velka.mjs';
import { growthProbe, longAnswer } from './support/long-answer.mjs';
import { agentMessageText } from '../../ui/message-display.mjs';

const XSS = '<img src=x onerror=alert(1)>';
// Some 3,500 deltas sent as fast as the app server writes them.
const LONG = longAnswer(600);
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
const QUESTION_ID = '3f2c8a52-51a5-4a4b-9a53-0a1b2c3d4e5f';
const APPROVAL_ID = '7a1c8a52-51a5-4a4b-9a53-0a1b2c3d4e60';

// The outside processes (bridges, app server) may take their time to start.
const until = (check) => untilIn(check, 30000);

let velka;
let browser;
let home;
let project;
let scripts;
const logs = {};

const note = (method, params) => ({ send: { method, params } });
const poked = (name, actions) => ({ method: 'thread/read', when: { threadId: name }, actions: [...actions, { reply: null }] });

function codexScript(cwd) {
  const thread = (id) => ({ id, cwd, name: null, preview: 'Hallo Codex', createdAt: 1, updatedAt: 1 });
  const started = (turn) => note('turn/started', { threadId: 't1', turn: { id: turn, status: 'inProgress', items: [] } });
  const completed = (turn, status, threadId = 't1') => note('turn/completed', { threadId, turn: { id: turn, status, items: [] } });
  const delta = (text, threadId = 't1') => note('item/agentMessage/delta', { threadId, turnId: 'x', itemId: 'a', delta: text });
  const approval = (id, threadId, command) => ({
    send: { id, method: 'item/commandExecution/requestApproval', params: { threadId, turnId: 'turn-1', itemId: `c${id}`, command } },
  });
  const history = [{
    id: 'h1',
    items: [
      { type: 'userMessage', id: 'u', content: [{ type: 'text', text: 'Hallo Codex' }] },
      { type: 'agentMessage', id: 'a', text: 'Gespeicherte Antwort' },
    ],
  }];
  return {
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'thread/start', times: 1, actions: [{ reply: { thread: thread('t1') } }] },
      { method: 'thread/start', actions: [{ reply: { thread: thread('t2') } }] },
      { method: 'turn/start', times: 1, actions: [{ reply: { turn: { id: 'turn-1' } } }, started('turn-1'), delta('Hallo '), delta('Welt')] },
      { method: 'turn/steer', actions: [
        { reply: { turnId: 'turn-1' } },
        note('item/started', { threadId: 't1', item: { type: 'commandExecution', command: 'ls' } }),
        approval(900, 't1', 'ls'),
      ] },
      { response: 900, actions: [note('item/started', { threadId: 't1', item: { type: 'fileChange' } })] },
      { method: 'turn/interrupt', actions: [{ reply: {} }] },
      { method: 'turn/start', times: 1, actions: [{ reply: { turn: { id: 'turn-2' } } }, delta('Zweite '), delta('Antwort'), completed('turn-2', 'completed')] },
      { method: 'turn/start', times: 1, actions: [{ reply: { turn: { id: 'turn-3' } } }, completed('turn-3', 'failed')] },
      { method: 'turn/start', times: 1, actions: [{ replyError: { code: -32000, message: 'Abgelehnt' } }] },
      { method: 'turn/start', times: 1, actions: [] },
      { method: 'turn/start', times: 1, actions: [{ reply: { turn: { id: 'turn-6' } } }, started('turn-6')] },
      { method: 'thread/compact/start', actions: [{ reply: {} }] },
      poked('poke-interrupted', [completed('turn-1', 'interrupted')]),
      poked('poke-compacted', [completed('compact', 'completed')]),
      poked('poke-other-approval', [approval(901, 't1', `pwd ${XSS}`)]),
      poked('poke-hidden', [delta('Unsichtbar'), completed('turn-5', 'completed')]),
      poked('poke-long', LONG.deltas.map((text) => delta(text))),
      { method: 'thread/read', when: { threadId: 'poke-exit' }, actions: [{ exit: 0 }] },
      { method: 'thread/read', actions: [{ reply: { thread: { ...thread('t1'), turns: history } } }] },
      { method: 'thread/resume', actions: [{ reply: { thread: thread('t1') } }] },
    ],
    unmatched: 'null',
  };
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(home, 'Projekt');
  mkdirSync(project);
  mkdirSync(join(home, 'Anderes'));
  writeFileSync(join(home, 'bild.png'), PIXEL);
  scripts = join(home, 'harness-scripts');
  mkdirSync(scripts);
  for (const name of ['codex', 'harness', 'claude']) logs[name] = join(home, `${name}.log`);
  const script = join(home, 'codex-script.json');
  writeFileSync(script, JSON.stringify(codexScript(project)));
  // The harness bridge's stand-in lies in the resource folder of a copy of
  // the program; no Secret Service: the key comes from the variable at once.
  velka = await startVelka({
    home,
    fakes: {
      codex: { script, log: logs.codex },
      harness: { log: logs.harness, scripts },
      claude: { log: logs.claude },
    },
    // The page plays the desktop face (its file dialog, drops and windows).
    env: { VELKA_TEST_CODEX_REPLY_MS: '1500', VELKA_TEST_PAGE_FACE: 'desktop' },
  });
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.goto(velka.url);
  await page.evaluate(async (paths) => {
    for (const path of paths) await window.__VELKA_SHELL__.invoke('project_add', { path });
  }, [project, join(home, 'Anderes')]);
  await page.close();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

const lines = (name) => (existsSync(logs[name]) ? readFileSync(logs[name], 'utf8').split('\n').filter(Boolean) : []);
const codexSent = (method) => lines('codex').map((l) => JSON.parse(l)).filter((m) => m.method === method);
const harnessTurns = () => lines('harness').map((l) => JSON.parse(l)).filter((e) => e.what === 'input')
  .map((e) => JSON.parse(e.line)).filter((m) => m.kind === 'start' || m.kind === 'turn');
const harnessAnswers = () => lines('harness').map((l) => JSON.parse(l)).filter((e) => e.what === 'input')
  .map((e) => JSON.parse(e.line)).filter((m) => m.answer !== undefined);
// The fake bridge plays a script as soon as its file is there: the file is
// written aside and renamed into place, so it is never read half written.
const writeScript = (name, steps) => {
  const file = join(scripts, `${name}.json`);
  writeFileSync(`${file}.part`, JSON.stringify(steps));
  renameSync(`${file}.part`, file);
};

// Before the page's scripts: every status line the page shows, the answers
// completed and the page's errors.
function recorders() {
  window.__statuses = [];
  window.__answers = 0;
  window.__loaded = 0;
  window.__activity = [];
  document.addEventListener('velka:provider-activity', (e) => window.__activity.push(e.detail));
  document.addEventListener('velka-projects-loaded', () => { window.__loaded += 1; });
  window.addEventListener('velka:answer-completed', () => { window.__answers += 1; });
  document.addEventListener('DOMContentLoaded', () => {
    const status = document.getElementById('chatStatus');
    if (!status) return;
    new MutationObserver(() => window.__statuses.push(status.textContent))
      .observe(status, { childList: true, characterData: true, subtree: true });
  });
}

// The main page with an agent and the project; `hooks.harnessStart` may
// answer a harness start itself.
async function openPage(agent, hooks = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const { harness_api_key_status: _k, harness_thread_list: _l, harness_thread_read: _r, ...answers } = pendingAgentAnswers();
  await page.addInitScript(recorders);
  const look = { codex: 'velka', claude: 'opus', harness: 'orx' }[agent];
  await presetStorage(page, velka.url, { 'velka-theme': look, 'velka-agent': agent, 'velka-project': project });
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    if (cmd === 'harness_turn_start' && hooks.harnessStart && (await hooks.harnessStart(route))) return;
    if (!(await answerFrom(answers, route, {}))) await route.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__loaded > 0 && !chatInput.disabled && !chatSendBtn.disabled);
  return { page, problems };
}

const texts = (page, selector) => page.evaluate((s) => Array.from(document.querySelectorAll(s), (e) => e.textContent), selector);
const agentTexts = (page) => texts(page, '#chatMessages .chat-message--agent .chat-message__body');
const userTexts = (page) => texts(page, '#chatMessages .chat-message--user .chat-message__body');
const errorTexts = (page) => texts(page, '#chatMessages .chat-message--error .chat-message__body');
const followUps = (page) => texts(page, '#chatFollowUps .chat-followup__text');
const waitText = (page, selector, wanted) => page.waitForFunction(([s, w]) =>
  Array.from(document.querySelectorAll(s), (e) => e.textContent).some((t) => t.includes(w)), [selector, wanted]);
const waitError = (page, wanted) => waitText(page, '#chatMessages .chat-message--error .chat-message__body', wanted);
const waitStatus = (page, wanted) => page.waitForFunction((w) => window.__statuses.includes(w), wanted);
// The run has ended and its chat has been read again.
const settled = (page) => page.waitForFunction(() => chatStopBtn.hidden && chatStatus.textContent === '');
const stopShown = (page) => page.evaluate(() => !chatStopBtn.hidden);
const poke = (page, name) => page.evaluate(([cwd, threadId]) => window.__VELKA_SHELL__
  .invoke('codex_thread_read', { cwd, threadId }).catch(() => null), [project, name]);
const openChat = (page, agent, threadId) => page.evaluate(([a, cwd, id]) => window.dispatchEvent(
  new CustomEvent('velka:open-chat', { detail: { agent: a, cwd, threadId: id } })), [agent, project, threadId]);

// The selectors sit in the hidden menu; the page takes a change as from them.
const selectProject = (page, path) => page.evaluate((p) => {
  projectSelect.value = p;
  projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
}, path);

async function send(page, text) {
  await page.fill('#chatInput', text);
  await page.press('#chatInput', 'Enter');
}

test('Codex: send, steer, approve, stop, complete, fail, compact, time out and lose the app server', async () => {
  const { page, problems } = await openPage('codex');
  await send(page, 'Hallo Codex');
  await waitText(page, '#chatMessages .chat-message--agent .chat-message__body', 'Hallo Welt');
  assert.deepEqual(codexSent('thread/start').length, 1);
  assert.deepEqual(codexSent('turn/start').length, 1);
  assert.deepEqual(await userTexts(page), ['Hallo Codex']);
  assert.deepEqual(await agentTexts(page), ['Hallo Welt']);
  assert.equal(await page.inputValue('#chatInput'), '');
  await waitStatus(page, 'Velka arbeitet …');
  assert.equal(await page.getAttribute('#chatSendBtn', 'aria-label'), 'Hinweis nachreichen');
  assert.equal(await stopShown(page), true);
  assert.equal(await page.textContent('#chatTitle'), 'Neuer Codex-Chat');

  // A hint while it runs steers the turn; its approval is answered.
  await send(page, 'Noch etwas');
  await waitText(page, '#chatApprovals', 'Codex möchte einen Befehl ausführen: ls');
  await waitStatus(page, 'Befehl: ls');
  assert.deepEqual((await userTexts(page)).slice(-1), ['Noch etwas']);
  assert.deepEqual(await texts(page, '#chatMessages .chat-message__badge'), ['Nachgereicht']);
  assert.equal(codexSent('turn/start').length, 1);
  assert.equal(codexSent('turn/steer').length, 1);
  await page.click('#chatApprovals button:text-is("Erlauben")');
  await waitStatus(page, 'Velka ändert Dateien …');
  await page.waitForFunction(() => chatApprovals.children.length === 0);
  const answer = lines('codex').map((l) => JSON.parse(l)).find((m) => m.id === 900 && m.result);
  assert.equal(answer.result.decision, 'accept');

  // Stop, then the turn ends: the stored history replaces the streamed text.
  await page.click('#chatStopBtn');
  await waitStatus(page, 'Unterbrechung angefordert …');
  assert.equal(codexSent('turn/interrupt').length, 1);
  await poke(page, 'poke-interrupted');
  await page.waitForFunction(() => chatStopBtn.hidden);
  await waitText(page, '#chatMessages .chat-message--agent .chat-message__body', 'Gespeicherte Antwort');
  assert.deepEqual(await agentTexts(page), ['Gespeicherte Antwort']);
  assert.equal(await page.textContent('#chatStatus'), '');
  assert.equal(await page.evaluate(() => window.__answers), 0);

  // A turn that completes presents its answer; a failed one says so; an
  // error answer puts the text back.
  await send(page, 'Zweiter Auftrag');
  await page.waitForFunction(() => window.__answers === 1);
  await page.waitForFunction(() => chatStopBtn.hidden && chatStatus.textContent === '');
  // The finished answer is drawn as every other bubble is, not as a growing one.
  assert.equal(await page.locator('#chatMessages .is-growing').count(), 0);
  await send(page, 'Dritter Auftrag');
  await waitError(page, 'Auftrag fehlgeschlagen.');
  await send(page, 'Vierter Auftrag');
  await waitError(page, 'Abgelehnt');
  assert.equal(await page.inputValue('#chatInput'), 'Vierter Auftrag');
  assert.equal(await stopShown(page), false);

  // Compaction of the used chat, a refused command, a new chat by "/new"
  // and the compaction of a fresh one.
  await send(page, '/compact');
  await waitStatus(page, 'Kontext wird verdichtet …');
  await page.waitForFunction(() => chatInput.value === '');
  await poke(page, 'poke-compacted');
  await waitText(page, '#chatMessages .chat-message--agent .chat-message__body', 'Der Chat-Kontext wurde verdichtet.');
  assert.equal(codexSent('thread/compact/start').length, 1);
  await send(page, '/compact jetzt');
  await waitError(page, '/compact wird ohne zusätzliche Argumente ausgeführt.');
  await send(page, '/new');
  await page.waitForFunction(() => chatInput.value === '' && chatMessages.querySelectorAll('.chat-message').length === 0);
  assert.equal(codexSent('thread/start').length, 2);
  await send(page, '/compact');
  await waitError(page, 'Dieser Chat enthält noch keinen Kontext zum Verdichten.');
  assert.equal(await stopShown(page), false);
  assert.equal(codexSent('thread/compact/start').length, 1);

  // An approval of another chat shows when that chat is opened, as text.
  await poke(page, 'poke-other-approval');
  assert.equal(await page.evaluate(() => chatApprovals.children.length), 0);
  await openChat(page, 'codex', 't1');
  await waitText(page, '#chatApprovals', `Codex möchte einen Befehl ausführen: pwd ${XSS}`);
  assert.equal(await page.evaluate(() => chatApprovals.querySelectorAll('img').length), 0);

  // A start without an answer: the chat stays running, the tray empties.
  await velka.test({ test: 'file_dialog', window: 'main', answer: [join(home, 'bild.png')] });
  await page.click('#chatAttachBtn');
  await page.waitForSelector('#chatAttachments .chat-attachment');
  await send(page, 'Fünfter Auftrag');
  await waitError(page, 'Versandstatus ist unklar');
  assert.equal(await stopShown(page), true);
  assert.equal(await page.evaluate(() => chatAttachments.querySelectorAll('.chat-attachment').length), 0);

  // Deltas of a chat not shown change nothing; its completion still ends it.
  await openChat(page, 'codex', 't2');
  await page.waitForFunction(() => chatStopBtn.hidden && window.VelkaChat.current().threadId === 't2');
  assert.equal(await page.evaluate(() => window.__activity.at(-1).codex), true);
  const before = await page.evaluate(() => chatMessages.innerHTML);
  await poke(page, 'poke-hidden');
  await page.waitForFunction(() => window.__activity.at(-1).codex === false);
  assert.equal(await page.evaluate(() => chatMessages.innerHTML), before);
  await openChat(page, 'codex', 't1');
  await waitText(page, '#chatMessages .chat-message--agent .chat-message__body', 'Gespeicherte Antwort');
  assert.equal(await stopShown(page), false);

  // The app server goes: every running mark goes with it.
  await send(page, 'Sechster Auftrag');
  await page.waitForFunction(() => !chatStopBtn.hidden);
  await poke(page, 'poke-exit');
  await waitError(page, 'Codex-Verbindung wurde beendet.');
  await page.waitForFunction(() => chatStopBtn.hidden);
  assert.deepEqual(problems, []);
  await page.close();
});

test('Codex: a long answer streamed at once arrives whole and in order, drawn as its full render', async () => {
  const { page, problems } = await openPage('codex');
  await openChat(page, 'codex', 't1');
  await waitText(page, '#chatMessages .chat-message--agent .chat-message__body', 'Gespeicherte Antwort');
  const shown = (await agentTexts(page)).length;
  // The new answer's first block, taken once a later block stands after it
  // and nothing may change it any more.
  await page.evaluate((index) => {
    new MutationObserver(() => {
      const body = document.querySelectorAll('#chatMessages .chat-message--agent .chat-message__body')[index];
      if (body && !window.__firstBlock && body.children.length >= 2) window.__firstBlock = body.firstElementChild;
    }).observe(chatMessages, { childList: true, subtree: true });
  }, shown);
  await page.evaluate(growthProbe);
  await poke(page, 'poke-long');
  const expected = agentMessageText(LONG.text);
  await page.waitForFunction(([index, length]) => {
    const body = document.querySelectorAll('#chatMessages .chat-message--agent .chat-message__body')[index];
    return !!body && (body.dataset.text || '').length >= length;
  }, [shown, expected.length], { timeout: 60000 });
  const drawn = await page.evaluate(async ([index, text]) => {
    const { markdownNodes } = await import('/chat-markdown.mjs');
    const body = document.querySelectorAll('#chatMessages .chat-message--agent .chat-message__body')[index];
    // Drawn whole beside it, in the list, where the page's observers see it
    // as they saw the streamed one (links lend their titles to tooltips).
    const message = document.createElement('div');
    message.className = 'chat-message chat-message--agent';
    const whole = document.createElement('div');
    message.append(whole);
    chatMessages.append(message);
    whole.append(...markdownNodes(text, window.VelkaChatImages.markdownOptions()));
    await new Promise((resolve) => requestAnimationFrame(resolve));
    message.remove();
    return {
      text: body.dataset.text,
      same: body.innerHTML === whole.innerHTML,
      blocks: [body.children.length, whole.children.length],
      kept: !!window.__firstBlock && body.firstElementChild === window.__firstBlock,
    };
  }, [shown, expected]);
  assert.equal(drawn.text, expected);
  assert.equal(drawn.blocks[0], drawn.blocks[1]);
  assert.ok(drawn.same, 'the streamed answer differs from its full render');
  assert.ok(drawn.kept, 'the first block was drawn anew');
  // While it grew, the bubble's gradient reached past its end in every frame.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const growth = await page.evaluate(() => window.__growth);
  assert.ok(growth.growing > 0);
  assert.deepEqual(growth.short, []);
  assert.equal((await agentTexts(page)).length, shown + 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test('Harness: follow-ups, streams, questions, approvals and failed starts', async () => {
  let holdStart = null;
  let failStart = null;
  const { page, problems } = await openPage('harness', {
    harnessStart: async (route) => {
      if (failStart) {
        const message = failStart;
        failStart = null;
        await route.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'error' }, body: message });
        return true;
      }
      if (holdStart) {
        const hold = holdStart;
        holdStart = null;
        await hold.until;
        await route.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'error' }, body: hold.error });
        return true;
      }
      return false;
    },
  });

  // Two follow-ups wait for the run and go out as one turn to its chat,
  // also while another project is shown.
  await send(page, '#script:h1 Erster');
  await until(() => harnessTurns().length === 1);
  await page.waitForFunction(() => !chatStopBtn.hidden);
  await send(page, 'Zweiter');
  await send(page, 'Dritter');
  assert.deepEqual(await followUps(page), ['Wartet auf den laufenden Auftrag: Zweiter', 'Wartet auf den laufenden Auftrag: Dritter']);
  assert.deepEqual(await texts(page, '#chatFollowUps button'), ['Entfernen', 'Entfernen']);
  const chat = await page.evaluate(() => window.VelkaChat.current().threadId);
  assert.ok(chat);
  await selectProject(page, join(home, 'Anderes'));
  await page.waitForFunction(() => chatFollowUps.hidden);
  writeScript('h1', [{ send: [{ kind: 'message', attemptId: 'a', text: 'Erste Antwort' }, { kind: 'completed', success: true }] }]);
  await until(() => harnessTurns().length === 2);
  assert.ok(harnessTurns()[1].text.includes('Zweiter\n\nDritter'));
  const stored = await page.evaluate(([cwd, threadId]) => window.__VELKA_SHELL__.invoke('harness_thread_read', { cwd, threadId }),
    [project, chat]);
  assert.ok(stored.messages.some((m) => m.role === 'user' && m.text.includes('Zweiter\n\nDritter')));
  await page.waitForFunction(() => chatStopBtn.hidden);

  // A text while the harness works in another chat is refused, not queued.
  await selectProject(page, project);
  await page.waitForFunction((c) => window.VelkaChat.current().threadId === c, chat);
  await send(page, '#script:h2 Anderswo');
  await until(() => harnessTurns().length === 3);
  await selectProject(page, join(home, 'Anderes'));
  await page.waitForFunction(() => !chatInput.disabled);
  await send(page, 'Hallo');
  await waitError(page, 'Der Anbieter arbeitet in einem anderen Chat. Bitte dort nachreichen oder den Abschluss abwarten.');
  assert.equal(await page.evaluate(() => chatFollowUps.hidden), true);
  await selectProject(page, project);
  await page.waitForFunction((c) => window.VelkaChat.current().threadId === c, chat);

  // A discarded attempt leaves nothing; the next attempt's answer shows
  // once; a stopped run shows no error.
  writeScript('h2', [
    { send: [
      { kind: 'streamDelta', attemptId: 'x1', text: 'Teil eins' },
      { kind: 'streamDelta', attemptId: 'x1', text: ' Teil zwei' },
      { kind: 'streamDiscard', attemptId: 'x1' },
      { kind: 'streamDelta', attemptId: 'x2', text: 'Endgültige' },
      { kind: 'message', attemptId: 'x2', text: 'Endgültige Antwort' },
      { kind: 'progress', message: 'Fast fertig' },
    ] },
    { then: 'h2b' },
  ]);
  await waitStatus(page, 'Fast fertig');
  const shown = await agentTexts(page);
  assert.equal(shown.filter((t) => t === 'Endgültige Antwort').length, 1);
  assert.ok(!shown.some((t) => t.includes('Teil')));
  writeScript('h2b', [{ send: [{ kind: 'completed', success: false, stopped: true }] }]);
  await settled(page);
  // Errors already shown may go when the chat is read again after the next
  // run; what counts is that its failure shows once and nothing else comes.
  const errorsBefore = await errorTexts(page);

  // A failed run keeps its follow-ups unsent; sending them fails once more.
  await send(page, '#script:h3 Dritter Lauf');
  await until(() => harnessTurns().length === 4);
  await send(page, 'Später');
  writeScript('h3', [{ send: [{ kind: 'completed', success: false, message: 'Kaputt' }] }]);
  await waitError(page, 'Harness-Auftrag fehlgeschlagen: Kaputt');
  const errorsAfter = await errorTexts(page);
  assert.equal(errorsAfter.filter((t) => t.includes('Harness-Auftrag fehlgeschlagen: Kaputt')).length, 1, JSON.stringify(errorsAfter));
  assert.deepEqual(errorsAfter.filter((t) => !t.includes('Kaputt') && !errorsBefore.includes(t)), [], JSON.stringify({ errorsBefore, errorsAfter }));
  await page.waitForFunction(() => chatFollowUps.textContent.includes('Noch nicht gesendet: Später'));
  assert.deepEqual(await texts(page, '#chatFollowUps button'), ['Entfernen', 'Jetzt senden']);
  assert.equal(harnessTurns().length, 4);
  failStart = 'Kein Platz';
  await page.click('#chatFollowUps button:text-is("Jetzt senden")');
  await page.waitForFunction(() => chatFollowUps.textContent.includes('Nicht gesendet: Kein Platz: Später'));
  assert.equal(await stopShown(page), false);
  await page.click('#chatFollowUps button:text-is("Entfernen")');
  await page.waitForFunction(() => chatFollowUps.hidden);

  // A question: refused empty, own text on a single choice sends no label,
  // a rejected answer leaves it answerable.
  await send(page, '#script:h4 Frage');
  writeScript('h4', [
    { send: [{ kind: 'question', id: QUESTION_ID, questions: [
      { id: 'q1', header: XSS, question: `Welche? ${XSS}`, options: [{ label: 'MCP', description: XSS }, { label: 'SSH' }] },
    ] }] },
    { answer: 'reject' },
    { answer: 'resolve' },
    { send: [{ kind: 'completed', success: true }] },
  ]);
  await waitText(page, '#chatApprovals h3', 'Velka fragt dich');
  await page.click('#chatApprovals button:text-is("Antwort senden")');
  await waitError(page, 'Bitte beantworte jede Frage.');
  await page.check('#chatApprovals input[value="MCP"]');
  await page.fill('#chatApprovals textarea', 'Eigenes');
  await page.click('#chatApprovals button:text-is("Antwort senden")');
  await waitError(page, 'Die Antwort auf die Rückfrage wurde nicht angenommen.');
  await page.waitForFunction(() => !chatApprovals.querySelector('button').disabled);
  assert.deepEqual(harnessAnswers()[0].answer, { answers: [{ id: 'q1', selected: [], custom: 'Eigenes' }] });
  assert.equal(await page.evaluate(() => chatApprovals.querySelectorAll('img').length), 0);
  await page.fill('#chatApprovals textarea', 'Eigenes');
  await page.click('#chatApprovals button:text-is("Antwort senden")');
  await settled(page);
  await waitText(page, '#chatMessages .chat-message--user .chat-message__body', 'Eigenes');

  // A tool approval, its markup shown as text.
  await send(page, '#script:h5 Werkzeug');
  writeScript('h5', [
    { send: [{ kind: 'approval', id: APPROVAL_ID, toolName: `<b>shell</b>`, reason: 'weil', preview: XSS, callId: 'c1' }] },
    { answer: 'resolve' },
    { send: [{ kind: 'completed', success: true }] },
  ]);
  await waitText(page, '#chatApprovals h3', 'Werkzeugfreigabe');
  assert.deepEqual(await texts(page, '#chatApprovals pre'), [XSS]);
  await waitText(page, '#chatApprovals p', '<b>shell</b> · weil');
  await page.click('#chatApprovals button:text-is("Einmal erlauben")');
  await settled(page);
  assert.deepEqual(harnessAnswers().at(-1).answer, { outcome: 'allowed-once' });

  // A double Enter starts one turn.
  const turnsBefore = harnessTurns().length;
  await page.fill('#chatInput', 'Doppelt');
  await page.press('#chatInput', 'Enter');
  await page.press('#chatInput', 'Enter');
  await until(() => harnessTurns().length === turnsBefore + 1);
  await settled(page);
  assert.equal(harnessTurns().filter((t) => t.text.includes('Doppelt')).length, 1);

  // A start that fails after new text was typed keeps the new text.
  let release;
  holdStart = { until: new Promise((resolve) => { release = resolve; }), error: 'Start verweigert' };
  await send(page, 'Alter Text');
  await page.waitForFunction(() => chatInput.value === '');
  await page.fill('#chatInput', 'Neuer Text');
  release();
  await waitError(page, 'Start verweigert');
  assert.equal(await page.inputValue('#chatInput'), 'Neuer Text');
  assert.equal(await stopShown(page), false);
  assert.deepEqual(problems, []);
  await page.close();
});

test('Claude: approval, failure and /compact as turn text', async () => {
  const { page, problems } = await openPage('claude');
  await send(page, 'Hallo Claude');
  await waitText(page, '#chatApprovals', 'Bash: {"command":"ls"}');
  await page.click('#chatApprovals button:text-is("Erlauben")');
  await page.waitForFunction(() => chatStopBtn.hidden);
  const allowed = lines('claude').map((l) => JSON.parse(l)).filter((e) => e.input)
    .map((e) => JSON.parse(e.input)).find((m) => m.type === 'control_response');
  assert.equal(allowed.response.response.behavior, 'allow');
  await page.waitForFunction(() => window.__answers === 1);
  const session = await page.evaluate(() => window.VelkaChat.current().threadId);
  assert.ok(session);

  await send(page, '#crash bitte');
  await waitError(page, 'Claude-Auftrag fehlgeschlagen: ');
  await page.waitForFunction(() => chatStopBtn.hidden);

  await send(page, '/compact');
  await until(() => lines('claude').some((l) => l.includes('"input"') && l.includes('/compact')));
  await waitText(page, '#chatApprovals', 'Bash: {"command":"ls"}');
  await page.click('#chatApprovals button:text-is("Erlauben")');
  await page.waitForFunction(() => chatStopBtn.hidden);
  assert.deepEqual(problems, []);
  await page.close();
});
