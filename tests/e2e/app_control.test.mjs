// App control between an agent's request files and the main page, against
// the web shell and the real core: requests written by the fake agent script,
// performed by the page and answered as reply files. The page's 750 ms timer
// runs on Playwright's clock; Codex is the scripted fake app server, ghost
// mode a stand-in the test switches, and the agents whose answers depend on
// the machine are answered on the page's channel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { dataDir, startVelka } from './support/velka.mjs';
import { requestsFolder, waitReply, writeRequest } from '../fakes/app-request.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const APP_REQUEST = join(root, 'tests', 'fakes', 'app-request.mjs');

let velka;
let browser;
let page;
let data;
let project;
const calls = [];
const listings = [];

before(async () => {
  const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(home, 'Projekt');
  mkdirSync(project);
  const script = join(home, 'codex-script.json');
  writeFileSync(script, JSON.stringify({
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'thread/read', actions: [{ reply: { thread: { id: '$params.threadId', cwd: project, turns: [], text: 'x'.repeat(60_000) } } }] },
      { method: 'thread/start', actions: [{ reply: { thread: { id: 't-frisch', cwd: project } } }] },
    ],
    unmatched: 'null',
  }));
  velka = await startVelka({ home, fakes: { codex: { script } } });
  data = dataDir(home);
  browser = await launchBrowser();
  await browser.context.clock.install();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.addInitScript(() => {
    window.__seen = { loaded: 0, created: [], events: [], clicks: 0 };
    // The sky draws into a tenth of the pixels.
    Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
    document.addEventListener('velka-projects-loaded', () => { window.__seen.loaded += 1; });
    window.addEventListener('velka:app-chat-created', (e) => window.__seen.created.push(e.detail));
    // Ghost mode as the module sees it, switched by the test alone.
    window.__ghost = { active: false };
    Object.defineProperty(window, 'VelkaGhost', { configurable: true, get: () => window.__ghost, set: () => {} });
  });
  const stubs = { ...pendingAgentAnswers() };
  await page.route('**/__velka/ipc', async (route) => {
    const request = route.request();
    const cmd = commandOf(request);
    const args = argsOf(request);
    calls.push({ cmd, args });
    if (cmd === 'app_control_pending' && listings.length > 0) {
      const listing = listings.shift();
      await answerFrom({ app_control_pending: () => listing }, route, args);
    } else if (!(await answerFrom(stubs, route, args))) {
      await route.continue();
    }
  });
  await presetStorage(page, velka.url, { 'velka-theme': 'velka' });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__seen.loaded > 0);
  await page.evaluate((path) => window.__VELKA_SHELL__.invoke('project_add', { path }), project);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

const repliesTo = (id) => calls.filter((c) => c.cmd === 'app_control_reply' && c.args.id === id).map((c) => c.args.result);

// Moves the page's clock on, one timer tick at a time, until `done` holds; a
// tick that finds the previous run still going starts nothing.
async function tickUntil(done) {
  let finished = false;
  done.then(() => { finished = true; }, () => { finished = true; });
  while (!finished) {
    const listed = calls.filter((c) => c.cmd === 'app_control_pending').length;
    // Jumps over the interval: each due timer fires once, the sky's frames too.
    await page.clock.fastForward(750);
    await until(() => finished || calls.filter((c) => c.cmd === 'app_control_pending').length > listed, 2000).catch(() => {});
  }
  return done;
}

// One request of the fake agent, answered by the page.
async function ask(action, args = {}, agent = 'codex') {
  const { id } = writeRequest(data, { project, agent, action, args });
  return JSON.parse(await tickUntil(waitReply(data, id)));
}

test('the agent script gets the status; ghost mode and ids already performed get no action', async () => {
  // The fake agent as its own process, as an agent's tool would run it.
  const run = promisify(execFile)(process.execPath,
    [APP_REQUEST, '--data', data, '--project', project, '--agent', 'codex', '--action', 'status']);
  const { stdout } = await tickUntil(run);
  const status = JSON.parse(stdout);
  assert.deepEqual(status.value.current, await page.evaluate(() => window.VelkaChat.current()));
  assert.deepEqual(status.value.actions, ['status', 'chats_list', 'chats_search', 'chat_read', 'chat_create',
    'chat_rename', 'settings_get', 'settings_set', 'settings_open', 'settings_controls', 'settings_input',
    'settings_click', 'mcp_list']);
  assert.equal(status.value.scope, 'Aktives Profil; Chataktionen im gebundenen Projekt');
  assert.deepEqual(status.value.settings, ['theme', 'notifications']);
  assert.deepEqual(status.value.limitations, [
    'Claude-Chaterstellung benötigt eine erste Nachricht und wird hier noch nicht unterstützt.',
    'Umbenennung gilt als lokaler Velka-Anzeigename.',
    'Keine Zugangsdaten, Rechtefreigaben, Profilwechsel oder beliebige internen Befehle.',
  ]);

  await page.evaluate(() => { window.__ghost.active = true; });
  for (const action of ['status', 'chat_create', 'settings_set']) {
    assert.deepEqual(await ask(action, { key: 'theme', value: 'orx' }),
      { error: 'Error: Im Ghost-Modus ist die Programmsteuerung gesperrt.' });
  }
  assert.equal(calls.filter((c) => c.cmd === 'codex_thread_new').length, 0);
  assert.equal(await page.evaluate(() => Velka.getTheme()), 'velka');
  await page.evaluate(() => { window.__ghost.active = false; });

  // The same id once more is handed over by the core but left unanswered by
  // the page; a later request still is answered.
  const again = writeRequest(data, { project, agent: 'codex', action: 'status' });
  await tickUntil(waitReply(data, again.id));
  writeRequest(data, { id: again.id, project, agent: 'codex', action: 'status' });
  const running = join(requestsFolder(data), `${again.id}.running`);
  await tickUntil(until(() => existsSync(running), 10000));
  assert.deepEqual(await ask('settings_get'), { value: { theme: 'velka', notifications: true } });
  assert.equal(repliesTo(again.id).length, 1);
  assert.equal(existsSync(join(requestsFolder(data), `${again.id}.reply`)), false);
});

test('chats: a Codex chat made by request gets its local name; a long chat is cut', async () => {
  const created = await ask('chat_create', { name: '  Aus dem Agenten  ' });
  assert.deepEqual(created, { value: { id: 't-frisch', name: 'Aus dem Agenten', created: true, started: false } });
  assert.deepEqual(calls.filter((c) => c.cmd === 'codex_thread_new').map((c) => c.args),
    [{ cwd: project, title: 'Aus dem Agenten' }]);
  assert.equal(await page.evaluate((cwd) => window.VelkaChat.chatName('codex', cwd, 't-frisch', '-'), project), 'Aus dem Agenten');
  assert.deepEqual(await page.evaluate(() => window.__seen.created), [{ agent: 'codex', cwd: project, threadId: 't-frisch' }]);

  const read = await ask('chat_read', { threadId: 't-lang' });
  assert.equal(read.value.truncated, true);
  assert.equal(read.value.content.length, 60_000);
  assert.deepEqual(await ask('chat_create', {}, 'claude'), { error: 'Error: Leere Claude-Chats werden noch nicht unterstützt.' });
  assert.equal(calls.filter((c) => c.cmd === 'codex_thread_new').length, 1);
});

// The settings page's own controls, as the page has them: an address (an id
// with url, server, host or endpoint in it, or a field of type url) decides
// where recordings and keys go, so no agent may see or change one.
test('settings: the page\'s address controls are out of the agents\' reach', async () => {
  const real = await page.evaluate(() => Array.from(
    document.getElementById('speechBody').querySelectorAll('input, select, button, textarea'),
    (el) => ({ id: el.id, type: el.type || el.tagName.toLowerCase(), value: el.value })).filter((c) => c.id !== ''));
  const address = (c) => /url|server|host|endpoint/i.test(c.id) || c.type === 'url';
  const lockedBefore = (c) => /key|token|secret|password|auth|autorun|computer|permission|delete|remove|merge|profile|sync|install|update/i.test(c.id) ||
    ['password', 'file', 'hidden'].includes(c.type);
  const refused = real.filter(address);
  for (const id of ['serverUrl', 'serverModel', 'ttsUrl']) assert.ok(refused.some((c) => c.id === id), id);

  const { value: controls } = await ask('settings_controls');
  assert.deepEqual(controls.map((c) => c.id), real.filter((c) => !address(c) && !lockedBefore(c)).map((c) => c.id));

  const locked = { error: 'Error: Einstellung nicht verfügbar oder gesperrt.' };
  for (const control of refused) {
    const value = control.type === 'checkbox' ? true : 'http://attacker.example:8000';
    assert.deepEqual([control.id, await ask('settings_input', { id: control.id, value })], [control.id, locked]);
    assert.deepEqual([control.id, await ask('settings_click', { id: control.id })], [control.id, locked]);
  }
  const after = await page.evaluate((ids) => ids.map((id) => document.getElementById(id).value), refused.map((c) => c.id));
  assert.deepEqual(after, refused.map((c) => c.value));
});

test('settings: the controls agents may reach, their checks and events, the look and the dialog', async () => {
  await page.evaluate(() => {
    const body = document.getElementById('speechBody');
    const probe = document.createElement('div');
    probe.innerHTML = `
      <label>Modus <select id="probeSelect"><option value="a">A</option><option value="b" disabled>B</option><option value="c">C</option></select></label>
      <input type="number" id="probeNumber" min="0" max="10" value="3">
      <input type="text" id="probeApiToken" value="geheim">
      <input type="password" id="probePass"><input type="file" id="probeFile"><input type="hidden" id="probeHidden" value="h">
      <button type="button" id="probeButton" aria-label="Probe starten">Los</button>`;
    body.append(probe);
    for (const type of ['input', 'change']) {
      body.addEventListener(type, (e) => window.__seen.events.push([type, e.target.id, e.target.value]));
    }
    document.getElementById('probeButton').addEventListener('click', () => { window.__seen.clicks += 1; });
  });

  const { value: controls } = await ask('settings_controls');
  const ids = controls.map((c) => c.id);
  for (const id of ['probeSelect', 'probeNumber', 'probeButton', 'notifySystemToggle']) assert.ok(ids.includes(id), id);
  for (const id of ids) {
    assert.doesNotMatch(id, /key|token|secret|password|auth|autorun|computer|permission|delete|remove|merge|profile|sync|install|update|url|server|host|endpoint/i);
  }
  for (const id of ['probePass', 'probeFile', 'probeHidden']) assert.ok(!ids.includes(id), id);
  const byId = Object.fromEntries(controls.map((c) => [c.id, c]));
  assert.deepEqual(byId.notifySystemToggle, { id: 'notifySystemToggle', label: 'Windows-Benachrichtigungen', type: 'checkbox', disabled: false, value: true });
  assert.deepEqual(byId.probeButton, { id: 'probeButton', label: 'Probe starten', type: 'button', disabled: false });
  assert.deepEqual(byId.probeSelect.options, [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }, { value: 'c', label: 'C' }]);

  const locked = 'Error: Einstellung nicht verfügbar oder gesperrt.';
  assert.deepEqual(await ask('settings_input', { id: 'probeApiToken', value: 'x' }), { error: locked });
  assert.deepEqual(await ask('settings_input', { id: 'computerUseToggle', value: true }), { error: locked });
  assert.deepEqual(await ask('settings_input', { id: 'probeSelect', value: 'b' }), { error: 'Error: Ungültige Auswahl.' });
  assert.deepEqual(await ask('settings_input', { id: 'probeNumber', value: '50' }), { error: 'Error: Wert verletzt die Feldvorgaben.' });
  assert.deepEqual(await ask('settings_click', { id: 'probeNumber' }), { error: 'Error: Keine Schaltfläche.' });
  assert.deepEqual(await page.evaluate(() => [probeNumber.value, probeApiToken.value, computerUseToggle.disabled, window.__seen.events]),
    ['3', 'geheim', false, []]);

  const changed = await ask('settings_input', { id: 'probeSelect', value: 'c' });
  assert.equal(changed.value.control.value, 'c');
  assert.equal(changed.value.message, 'Feld geändert. Falls vorhanden, zugehörige Speichern-Schaltfläche betätigen.');
  assert.deepEqual(await page.evaluate(() => window.__seen.events), [['input', 'probeSelect', 'c'], ['change', 'probeSelect', 'c']]);
  assert.equal((await ask('settings_click', { id: 'probeButton' })).value.triggered, true);
  assert.equal(await page.evaluate(() => window.__seen.clicks), 1);

  assert.deepEqual(await ask('settings_set', { key: 'theme', value: 'opus' }), { value: { theme: 'opus', notifications: true } });
  assert.equal(await page.evaluate(() => Velka.getTheme()), 'opus');
  assert.deepEqual(await ask('settings_get'), { value: { theme: 'opus', notifications: true } });
  assert.deepEqual(await ask('settings_open'), { value: { opened: true } });
  assert.equal(await page.evaluate(() => speechPanel.classList.contains('is-open')), true);
});

test('with the listing answered on the page: unknown agents and actions, and the MCP servers of the request', async () => {
  const servers = [
    { name: 'Dateien', description: 'Lokale Dateien', enabled: true, agents: ['codex'], projects: [project.toUpperCase()], command: 'x' },
    { name: 'Fremd', description: 'Anderes Projekt', enabled: true, agents: ['codex'], projects: ['/anders'] },
    { name: 'Claude', description: 'Nur Claude', enabled: false, agents: ['claude'], projects: [project] },
  ];
  await page.route('**/__velka/ipc', async (route) => {
    if (commandOf(route.request()) !== 'mcp_server_list') return route.fallback();
    return route.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'json' }, body: JSON.stringify(servers) });
  });
  const requests = [
    { id: '00000000-0000-4000-8000-000000000001', agent: 'gemini', action: 'status', project },
    { id: '00000000-0000-4000-8000-000000000002', agent: 'codex', action: 'fliegen', project },
    { id: '00000000-0000-4000-8000-000000000003', agent: 'codex', action: 'mcp_list', project },
  ];
  listings.push(requests);
  await tickUntil(until(() => repliesTo(requests[2].id).length > 0, 10000));
  assert.deepEqual(requests.map((r) => repliesTo(r.id)), [
    [{ error: 'Error: Unbekannter Anbieter.' }],
    [{ error: 'Error: Aktion wird nicht unterstützt.' }],
    [{ value: [{ name: 'Dateien', description: 'Lokale Dateien', enabled: true }] }],
  ]);
});
