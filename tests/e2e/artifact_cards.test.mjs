// The agents' artifacts in the main page, against the real core on the web
// shell: the list "KI-Artifacts", the artifact context of requests, the cards
// of a held Codex turn and of a harness run, and the comments panel fed by a
// real artifact page. Codex is the scripted fake app server, which holds its
// turns open; the harness runs the fake bridge from a resource folder beside
// a copy of the program; tests/fakes/write-artifact.mjs writes the versions
// as the agents' tools do. The viewer is a stand-in that records its openings
// and answers scripted outcomes. Timers run on Playwright's clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, presetStorage, until as untilIn } from './support/browser.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { png } from './support/png.mjs';
import { VELKA_EXE, dataDir, startVelka } from './support/velka.mjs';
import { storeFolder, writeArtifact } from '../fakes/write-artifact.mjs';

const shots = join(VELKA_EXE, '..', 'screenshots');
const NOT_FOUND = 'Artifact nicht gefunden.';
const MISSING = ' · derzeit nicht verfügbar – erneut versuchen';
const SENT = 'In Velka unter „Artifact-Kommentare“ bereit. Dort in den Chat übernehmen und senden.';
// 299 letters, an emoji across units 300 and 301, and more text.
const LONG = `${'a'.repeat(299)}😀${'b'.repeat(40)}`;

const until = (check) => untilIn(check, 30000);

let velka;
let browser;
let home;
let project;
let other;
let store;
let page;
let calls;
let changeReplies;
let holdList = null;
let holdChanges = null;
const problems = [];
const logs = {};

const card = (id, version, title, kind = 'svg') => JSON.stringify({ id, version, title, kind });
const toolCall = (extra) => ({
  type: 'mcpToolCall', id: 'm', server: 'velka', tool: 'velka_artifact_patch', status: 'completed',
  result: { content: [{ type: 'text', text: card('hist-abc123', 4, 'Historie') }] }, ...extra,
});

function codexScript(cwd) {
  const thread = { id: 't1', cwd, name: null, preview: 'Hallo', createdAt: 1, updatedAt: 1 };
  const note = (method, params) => ({ send: { method, params } });
  const history = [{
    id: 'h1',
    items: [
      { type: 'userMessage', id: 'u', content: [{ type: 'text', text: 'Zeichne' }] },
      toolCall({}),
      toolCall({ error: { message: 'kaputt' }, result: { content: [{ type: 'text', text: card('err-abc123', 1, 'E') }] } }),
      toolCall({ result: { isError: true, content: [{ type: 'text', text: card('bad-abc123', 1, 'B') }] } }),
      toolCall({ server: 'andere', result: { content: [{ type: 'text', text: card('oth-abc123', 1, 'O') }] } }),
    ],
  }];
  return {
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'thread/start', actions: [{ reply: { thread } }] },
      { method: 'turn/start', actions: [
        { reply: { turn: { id: 'turn-1' } } },
        note('turn/started', { threadId: 't1', turn: { id: 'turn-1', status: 'inProgress', items: [] } }),
      ] },
      { method: 'turn/steer', actions: [{ reply: { turnId: 'turn-1' } }] },
      { method: 'thread/read', when: { threadId: 'poke-done' }, actions: [
        note('turn/completed', { threadId: 't1', turn: { id: 'turn-1', status: 'completed', items: [] } }), { reply: null },
      ] },
      { method: 'thread/read', actions: [{ reply: { thread: { ...thread, turns: history } } }] },
      { method: 'thread/resume', actions: [{ reply: { thread } }] },
    ],
    unmatched: 'null',
  };
}

// Before the page's scripts: the viewer's stand-in (the page's own viewer
// cannot replace it), the project page's list element, and the page's errors.
function standIns() {
  const viewer = {
    calls: [],
    outcomes: [],
    openAiArtifact(...args) {
      viewer.calls.push(JSON.parse(JSON.stringify(args)));
      return Promise.resolve(viewer.outcomes.length ? viewer.outcomes.shift() : { ok: true });
    },
    currentArtifact: () => null,
    openPath() {}, openArtifact() {}, openUrl() {}, openData() {}, openWeb() {},
  };
  window.__viewer = viewer;
  // The sky draws into few pixels at a few frames a second: each run of the
  // clock would draw it in software frame by frame.
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 120);
  Object.defineProperty(window, 'VelkaViewer', { get: () => viewer, set: () => {}, configurable: true });
  window.__loaded = 0;
  document.addEventListener('velka-projects-loaded', () => { window.__loaded += 1; });
}

before(async () => {
  home = realpathSync(mkdtempSync(join(tmpdir(), 'velka-home-')));
  project = join(home, 'Projekt');
  other = join(home, 'Anderes');
  mkdirSync(project);
  mkdirSync(other);
  writeFileSync(join(home, 'bild.png'), png(2, 2));
  store = storeFolder(dataDir(home));
  for (const name of ['codex', 'harness']) logs[name] = join(home, `${name}.log`);
  const script = join(home, 'codex-script.json');
  writeFileSync(script, JSON.stringify(codexScript(project)));
  velka = await startVelka({
    home,
    fakes: { codex: { script, log: logs.codex }, harness: { log: logs.harness } },
    // The page plays the desktop face (its file dialog, drops and windows).
    env: { VELKA_TEST_PAGE_FACE: 'desktop' },
  });
  for (const path of [project, other]) await velka.call('project_add', { path });
  browser = await launchBrowser();
  await browser.context.clock.install();

  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  page.on('pageerror', (e) => problems.push(e.message));
  calls = [];
  changeReplies = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/__velka/ipc')) calls.push({ cmd: commandOf(req), args: argsOf(req) });
  });
  page.on('response', async (res) => {
    if (res.url().endsWith('/__velka/ipc') && commandOf(res.request()) === 'ai_artifact_changes') {
      // A poll's reply that comes as the page closes has no body to read any more.
      const text = await res.text().catch(() => null);
      if (text !== null) changeReplies.push(JSON.parse(text || 'null'));
    }
  });
  const { harness_api_key_status: _k, harness_thread_list: _l, harness_thread_read: _r, ...answers } = pendingAgentAnswers();
  await page.addInitScript(standIns);
  await presetStorage(page, velka.url, { 'velka-theme': 'velka', 'velka-agent': 'codex', 'velka-project': project });
  await page.route('**/__velka/ipc', async (route) => {
    const request = route.request();
    if (commandOf(request) === 'ai_artifact_changes' && holdChanges) await holdChanges;
    if (commandOf(request) === 'ai_artifact_list' && holdList && argsOf(request).project === holdList.project) {
      await holdList.gate;
    }
    if (!(await answerFrom(answers, route, {}))) await route.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__loaded > 0 && !chatInput.disabled && !chatSendBtn.disabled);
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

const lines = (name) => (existsSync(logs[name]) ? readFileSync(logs[name], 'utf8').split('\n').filter(Boolean) : []);
const codexTexts = () => lines('codex').map((l) => JSON.parse(l))
  .filter((m) => m.method === 'turn/start' || m.method === 'turn/steer').map((m) => m.params.input[0].text);
const harnessTexts = () => lines('harness').map((l) => JSON.parse(l)).filter((e) => e.what === 'input')
  .map((e) => JSON.parse(e.line)).filter((m) => m.kind === 'start' || m.kind === 'turn').map((m) => m.text);
const count = (cmd) => calls.filter((c) => c.cmd === cmd).length;
const viewerCalls = () => page.evaluate(() => window.__viewer.calls);
const texts = (selector) => page.evaluate((s) => Array.from(document.querySelectorAll(s), (e) => e.textContent), selector);
const userTexts = () => texts('#chatMessages .chat-message--user .chat-message__body');
const cardKeys = () => page.evaluate(() => Array.from(chatMessages.querySelectorAll('.chat-artifact'), (c) => c.dataset.artifactKey));
// Versions are made at the page's time, which the clock moves ahead of the
// machine's: the poll asks from the job's start on the page's clock.
const pageNow = () => page.evaluate(() => Date.now());
const write = async (id, options = {}) => writeArtifact({
  root: store, id, originProject: project, created: await pageNow(), ...options,
});

const select = (id, value) => page.evaluate(([i, v]) => {
  const element = document.getElementById(i);
  element.value = v;
  element.dispatchEvent(new Event('change', { bubbles: true }));
}, [id, value]);
const chatReady = () => page.waitForFunction(() => !chatInput.disabled && !chatSendBtn.disabled);

async function send(text) {
  await page.fill('#chatInput', text);
  await page.press('#chatInput', 'Enter');
}

// Runs the poll timer once and waits for its answer.
async function pollOnce() {
  const asked = count('ai_artifact_changes');
  await page.clock.runFor(1500);
  await until(() => changeReplies.length > asked);
}

test('the list "KI-Artifacts": rows, buttons, an empty project and an outdated answer', async () => {
  await write('once-abc123', { title: 'Einmal', kind: 'html', scope: 'once', created: 1000 });
  // The answer for this project is held while the other project is chosen.
  let release;
  holdList = { project, gate: new Promise((r) => { release = r; }) };
  await page.evaluate(() => window.VelkaSidebar.setView('project'));
  await until(() => calls.some((c) => c.cmd === 'ai_artifact_list' && c.args.project === project));
  await select('projectSelect', other);
  await page.waitForFunction(() => aiArtifactList.textContent === 'Noch keine KI-Artifacts.');
  release();
  holdList = null;
  await chatReady();
  await page.waitForFunction(() => window.VelkaChat.current().cwd === document.getElementById('projectSelect').value);
  assert.equal(await page.textContent('#aiArtifactList'), 'Noch keine KI-Artifacts.');

  for (const created of [2000, 3000, 4000]) await write('glob-abc123', { title: 'Global', kind: 'markdown', scope: 'global', created });
  await select('projectSelect', project);
  await chatReady();
  await page.waitForFunction(() => aiArtifactList.querySelectorAll('.ai-artifact-row').length === 2);
  const rows = await texts('#aiArtifactList .ai-artifact-row small');
  assert.match(rows[0], /^Global · 3 Versionen · \d{1,2}\.\d{1,2}\.1970, /);
  assert.match(rows[1], /^Einmalig · 1 Version · /);
  const first = page.locator('#aiArtifactList .ai-artifact-row').first();
  assert.equal(await first.locator('p').textContent(), 'Global');
  await first.locator('button', { hasText: 'Öffnen' }).click();
  await page.waitForFunction(() => window.__viewer.calls.length === 1);
  assert.deepEqual(await viewerCalls(), [[project, 'glob-abc123']]);
  assert.equal(await first.locator('button', { hasText: 'Fenster' }).getAttribute('aria-label'), '„Global“ im eigenen Fenster öffnen');
  await first.locator('button', { hasText: 'Fenster' }).click();
  await until(() => count('artifact_window_open') === 1);
  const opened = calls.find((c) => c.cmd === 'artifact_window_open').args;
  assert.deepEqual([opened.project, opened.id, opened.version], [project, 'glob-abc123', null]);
  await page.waitForFunction((p) => window.VelkaArtifactWindows.singleOpen(p) !== null, project);
  // The chat view comes back (the project page would otherwise cover the chat).
  await page.evaluate(() => window.VelkaSidebar.setView('chat'));
  await page.waitForFunction(() => projectPage.hidden);
});

test('a request about artifacts carries the context block; the chat shows what was typed', async () => {
  const typed = 'Füge meiner Todo-Liste Milch hinzu';
  const sentFrom = calls.length;
  await send(typed);
  await page.waitForFunction(() => !chatStopBtn.hidden);
  await until(() => codexTexts().length === 1);
  // The context is built once for the request: one catalogue before the turn.
  const upToTurn = calls.slice(sentFrom, calls.findIndex((c, i) => i >= sentFrom && c.cmd === 'codex_turn_start'));
  assert.deepEqual(upToTurn.filter((c) => c.cmd === 'ai_artifact_list').map((c) => c.args), [{ project }]);
  const catalogue = (await velka.call('ai_artifact_list', { project }))
    .map(({ id, title, kind, scope }) => ({ id, title, kind, scope }));
  // Codex's turn text may carry the project memory before the request.
  const first = codexTexts()[0];
  const block = first.slice(first.indexOf(typed)).split('\n');
  assert.deepEqual(block.slice(0, 5), [
    typed, '', '[Velka-Artifact-Kontext für diesen Auftrag]',
    `Globale und im aktuellen Projekt einmalige Artifacts: ${JSON.stringify(catalogue)}.`,
    'Im Velka-Anzeigefenster oder einzigen Artifact-Fenster geöffnet: {"id":"glob-abc123","title":"Global"}.',
  ]);
  assert.equal(block.at(-1), '[/Velka-Artifact-Kontext]');

  // A change verb counts with the project's single artifact window open.
  await send('Füge Milch hinzu');
  await until(() => codexTexts().length === 2);
  assert.ok(codexTexts()[1].startsWith('Füge Milch hinzu\n\n[Velka-Artifact-Kontext für diesen Auftrag]\n'));
  assert.ok(codexTexts()[1].includes('geöffnet: {"id":"glob-abc123","title":"Global"}.'));
  await send('Erkläre mir Rust');
  await until(() => codexTexts().length === 3);
  assert.equal(codexTexts()[2], 'Erkläre mir Rust');
  await page.waitForFunction(() => chatMessages.querySelectorAll('.chat-message--user').length === 3);
  assert.deepEqual(await userTexts(), [typed, 'Füge Milch hinzu', 'Erkläre mir Rust']);
});

test('cards of a held Codex turn: one per version, automatic opening, marks, agent change and history', async () => {
  // The turn of the previous test still runs.
  assert.equal(await page.evaluate(() => chatStopBtn.hidden), false);
  await write('doc-abc123', { title: 'Dokument', kind: 'markdown', created: 1000 });
  await write('doc-abc123', { title: 'Dokument' });
  for (let i = 0; i < 2; i += 1) await pollOnce();
  await page.waitForFunction(() => chatMessages.querySelectorAll('.chat-artifact').length === 1);
  assert.deepEqual(await cardKeys(), ['doc-abc123:2']);
  assert.deepEqual(await texts('.chat-artifact .chat-artifact__meta'), ['Dokument · Version 2 · aktualisiert']);
  assert.deepEqual(await viewerCalls(), [[project, 'glob-abc123'], [project, 'doc-abc123', 2, { focus: false }]]);

  // The artifact with an open window is updated there, not in the viewer.
  await write('glob-abc123', { title: 'Global', kind: 'markdown', scope: 'global' });
  await pollOnce();
  await until(() => count('artifact_window_update') === 1);
  assert.deepEqual(calls.find((c) => c.cmd === 'artifact_window_update').args, { project, id: 'glob-abc123' });
  await page.waitForFunction(() => chatMessages.querySelectorAll('.chat-artifact').length === 2);
  assert.equal((await viewerCalls()).length, 2);

  // Of two new versions made at the same moment, the later one in the answer
  // opens; the polls wait until both are written.
  let release;
  holdChanges = new Promise((r) => { release = r; });
  const created = await pageNow();
  await write('alpha-abc123', { title: 'Alpha', created });
  await write('beta-abc123', { title: 'Beta', created });
  release();
  holdChanges = null;
  await pollOnce();
  await page.waitForFunction(() => window.__viewer.calls.length === 3);
  const answer = changeReplies.find((r) => Array.isArray(r) && r.some((c) => c.id === 'alpha-abc123'))
    .filter((c) => c.created === created).map((c) => c.id);
  assert.equal(answer.length, 2);
  assert.deepEqual((await viewerCalls())[2], [project, answer[1], 1, { focus: false }]);

  // "Not found" marks a card once; a success clears the mark.
  await page.screenshot({ path: join(shots, 'artifact-cards.png') });
  await page.evaluate((error) => {
    window.__viewer.outcomes = [{ ok: false, error }, { ok: false, error }, { ok: true }];
  }, `Artifact konnte nicht geöffnet werden: ${NOT_FOUND}`);
  const doc = page.locator('.chat-artifact[data-artifact-key="doc-abc123:2"]');
  for (const n of [4, 5]) {
    await doc.click();
    await page.waitForFunction((k) => window.__viewer.calls.length === k, n);
  }
  await page.waitForFunction(() => document.querySelector('.chat-artifact.is-missing'));
  const marked = await doc.evaluate((c) => ({
    meta: c.querySelector('.chat-artifact__meta').textContent,
    tip: c.getAttribute('data-velka-tooltip') ?? c.title,
    role: c.getAttribute('role'),
    tab: c.tabIndex,
  }));
  assert.deepEqual(marked, {
    meta: `Dokument · Version 2 · aktualisiert${MISSING}`, tip: 'Artifact erneut öffnen', role: 'button', tab: 0,
  });
  await doc.focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('.chat-artifact.is-missing'));
  assert.equal(await doc.locator('.chat-artifact__meta').textContent(), 'Dokument · Version 2 · aktualisiert');
  assert.deepEqual((await viewerCalls())[5], [project, 'doc-abc123', 2]);

  // The pop-out opens the card's version in its own window.
  await doc.locator('.chat-artifact__popout').click();
  await until(() => count('artifact_window_open') === 2);
  assert.deepEqual(calls.filter((c) => c.cmd === 'artifact_window_open')[1].args.version, 2);
  assert.equal((await viewerCalls()).length, 6);

  // Another agent chosen during the job: no card in the shown chat, but the
  // newest version still opens.
  await write('gamma-abc123', { title: 'Gamma' });
  await select('agentSelect', 'claude');
  await page.waitForFunction(() => chatStopBtn.hidden);
  await page.waitForFunction(() => window.__viewer.calls.some((c) => c[1] === 'gamma-abc123'));
  assert.equal(await page.evaluate(() => chatMessages.querySelectorAll('.chat-artifact').length), 0);

  // The history draws a card for the successful artifact tool call only.
  await select('agentSelect', 'codex');
  await chatReady();
  await page.evaluate((cwd) => window.dispatchEvent(new CustomEvent('velka:open-chat',
    { detail: { agent: 'codex', cwd, threadId: 't1' } })), project);
  await page.waitForFunction(() => window.VelkaChat.current().threadId === 't1' && !chatStopBtn.hidden);
  await page.waitForFunction(() => chatMessages.querySelectorAll('.chat-artifact').length > 0);
  assert.deepEqual(await cardKeys(), ['hist-abc123:4']);
  await page.evaluate((cwd) => window.__VELKA_SHELL__.invoke('codex_thread_read', { cwd, threadId: 'poke-done' })
    .catch(() => null), project);
  await page.waitForFunction(() => chatStopBtn.hidden);
});

test('harness cards come back behind the user message of their turn', async () => {
  // A job looks one second back: the versions of the last test lie behind that.
  await page.clock.runFor(2000);
  await select('agentSelect', 'harness');
  await chatReady();
  await send('#wait Bitte warten');
  await page.waitForFunction(() => !chatStopBtn.hidden && !!window.VelkaChat.current().threadId);
  await write('note-abc123', { title: 'Notiz', kind: 'svg' });
  await pollOnce();
  await page.waitForFunction(() => chatMessages.querySelectorAll('.chat-artifact').length === 1);
  await page.click('#chatStopBtn');
  await page.waitForFunction(() => chatStopBtn.hidden && chatStatus.textContent === '');
  // The chat is read again from the store, which keeps no tool calls.
  await page.waitForFunction(() => {
    const user = chatMessages.querySelector('.chat-message--user');
    return user && user.nextElementSibling && user.nextElementSibling.dataset.artifactKey === 'note-abc123:1';
  });
  assert.deepEqual(await cardKeys(), ['note-abc123:1']);
});

test('the comments panel takes a comment from a real artifact page into the chat', async () => {
  await writeArtifact({
    root: store, id: 'seite-abc123', title: 'Seite', kind: 'html', scope: 'global', created: 1000,
    content: `<!doctype html><html><body><p id="kurz">Absatz</p><p id="lang">${LONG}</p></body></html>`,
  });
  async function comment(folder, selector, wish) {
    const served = await velka.call('ai_artifact_url', { project: folder, id: 'seite-abc123' });
    const tab = await browser.context.newPage();
    const replies = [];
    tab.on('response', (r) => { if (r.url().endsWith('/comment')) replies.push(r.status()); });
    await tab.goto(served.url);
    await tab.locator('#toggle').click();
    await tab.click(selector);
    await tab.locator('#comment').fill(wish);
    await tab.locator('#send').click();
    await until(() => replies.length > 0);
    assert.deepEqual(replies, [200]);
    assert.equal(await tab.locator('#status').textContent(), SENT);
    await tab.close();
  }
  const fetched = async () => {
    const asked = count('ai_artifact_comments');
    await page.clock.runFor(2000);
    await until(() => count('ai_artifact_comments') > asked);
  };
  const host = page.locator('#artifactComments');
  const status = host.locator('.status');
  const toggle = host.locator('button', { hasText: 'Artifact-Kommentare' });
  const accept = host.locator('button', { hasText: 'In Chat übernehmen' });

  await comment(other, '#kurz', 'Kürzer');
  await fetched();
  await toggle.filter({ hasText: 'Artifact-Kommentare (1)' }).waitFor();
  await comment(project, '#lang', 'Heller machen');
  await fetched();
  await toggle.filter({ hasText: '(2)' }).waitFor();

  await toggle.click();
  assert.equal(await host.locator('.title').textContent(), 'Seite · Version 1');
  await accept.click();
  assert.equal(await status.textContent(), `Bitte zuerst dieses Projekt in Velka öffnen: ${other}`);
  await host.locator('button', { hasText: 'Verwerfen' }).click();
  await toggle.filter({ hasText: '(1)' }).waitFor();
  assert.equal(await host.locator('textarea').inputValue(), 'Heller machen');
  assert.equal(await status.textContent(), '');

  // A draft or an attachment in the chat blocks taking.
  const blocked = 'Im Chat liegt bereits ein Entwurf. Bitte zuerst senden oder leeren.';
  await page.fill('#chatInput', 'Entwurf');
  await accept.click();
  assert.equal(await status.textContent(), blocked);
  await page.fill('#chatInput', '');
  await velka.test({ test: 'file_dialog', window: 'main', answer: [join(home, 'bild.png')] });
  await status.evaluate((s) => { s.textContent = ''; });
  await page.click('#chatAttachBtn');
  await page.waitForSelector('#chatAttachments .chat-attachment');
  await accept.click();
  assert.equal(await status.textContent(), blocked);
  // The panel floats over the chat's tray while it is open.
  await host.locator('button', { hasText: 'Schließen' }).click();
  await page.click('#chatAttachments .chat-attachment__remove');
  await page.waitForFunction(() => window.VelkaAttach.all().length === 0);
  await toggle.click();

  // A poll that finds the same first comment keeps the edited wish.
  await host.locator('textarea').fill('Heller machen bitte');
  await fetched();
  assert.equal(await host.locator('textarea').inputValue(), 'Heller machen bitte');
  await page.screenshot({ path: join(shots, 'artifact-comments.png') });
  await accept.click();
  const prefix = `Zum Artifact „Seite“:\nMarkierte Stelle: ${'a'.repeat(299)}\n\n`;
  assert.equal(await page.inputValue('#chatInput'), `${prefix}Heller machen bitte`);
  await host.locator('.panel').waitFor({ state: 'hidden' });
  assert.deepEqual(await velka.call('ai_artifact_comments'), []);

  // The wish edited in the chat input reaches the agent, the passage whole.
  const draft = `${prefix}Dunkler machen`;
  await page.fill('#chatInput', draft);
  await page.press('#chatInput', 'Enter');
  await until(() => harnessTexts().length === 2);
  const sent = harnessTexts()[1];
  // The draft names an artifact, so the context block comes first.
  assert.ok(sent.includes(`${draft}\n\n[Velka-Artifact-Kontext für diesen Auftrag]\n`));
  assert.ok(sent.includes('[/Velka-Artifact-Kontext]\n\n[Velka-Artifact-Kommentar]\nBitte ändere das bestehende Artifact'));
  assert.ok(sent.includes('\nMein Änderungswunsch: Dunkler machen\n'));
  assert.ok(sent.includes(JSON.stringify({ selector: '#lang', text: LONG })));
  assert.ok(sent.includes(`Artifact: {"id":"seite-abc123","title":"Seite","version":1,"project":${JSON.stringify(project)}}`));
  await page.waitForFunction(() => chatStopBtn.hidden && chatStatus.textContent === '');
  assert.equal((await userTexts()).at(-1), draft);
  assert.deepEqual(problems, []);
});
