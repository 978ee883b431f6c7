// The computer-use switch and the run-mode dialog of the main page, and the
// MCP setup window's page, in Chromium against the web shell and the real
// core: the switch against the stand-in desktop-control driver, the run modes
// against the scripted Codex app server, whose every requirements answer comes
// late and forbids auto-run. Calls are read from each page's requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { dataDir, startVelka } from './support/velka.mjs';

const DRIVER = join(dirname(fileURLToPath(import.meta.url)), '..', 'fakes', 'cua-driver');
const FORBIDDEN = 'Codex-Verwaltungsvorgaben erlauben Auto-Run nicht.';
const INSTALLED = 'Cua Driver ist installiert. Die PC-Steuerung ist ausgeschaltet.';
const CONNECTED = 'Verbunden auf diesem PC. Für Velka, Claude und ORX verfügbar. Nach dem ersten Verbinden einen neuen Chat starten.';

let velka;
let browser;
let home;
let project;
let other;

const settingsFile = () => join(dataDir(home), 'computer-use.json');
const useDriver = (command) => writeFileSync(settingsFile(), JSON.stringify({ enabled: false, command }));

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(realpathSync(home), 'Projekt');
  other = join(realpathSync(home), 'Anderes');
  mkdirSync(project);
  mkdirSync(other);
  mkdirSync(dataDir(home), { recursive: true });
  useDriver(DRIVER);
  const script = join(home, 'codex-script.json');
  writeFileSync(script, JSON.stringify({
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'configRequirements/read', actions: [{ delayMs: 1500 }, { reply: { requirements: {
        allowedApprovalPolicies: ['on-request'], allowedSandboxModes: ['danger-full-access'] } } }] },
    ],
    unmatched: 'null',
  }));
  velka = await startVelka({ home, fakes: { codex: { script } } });
  for (const path of [project, other]) await velka.call('project_add', { path });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

// The main page with every agent ready. `held` names commands whose requests
// wait until the test releases them.
async function openMain(agent, held = {}) {
  const page = await browser.context.newPage();
  const calls = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/__velka/ipc')) calls.push({ cmd: commandOf(req), args: argsOf(req, {}) });
  });
  const look = { codex: 'velka', claude: 'opus', harness: 'orx' }[agent];
  await presetStorage(page, velka.url, { 'velka-theme': look, 'velka-agent': agent, 'velka-project': project });
  const fixed = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    if (held[cmd]) await held[cmd];
    if (fixed[cmd] && (await answerFrom(fixed, route, argsOf(route.request(), {})))) return;
    await route.continue();
  });
  await page.goto(velka.url);
  return { page, calls };
}

const sent = (calls, cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const switchState = (page) => page.evaluate(() => ({
  status: computerUseStatus.textContent,
  toggle: [computerUseToggle.textContent, computerUseToggle.getAttribute('aria-pressed')],
  // The page's tooltips take over each title.
  bars: [computerUseBadge, computerUseMiniStop].map((b) => [b.hidden, b.getAttribute('aria-checked'),
    b.title || b.getAttribute('data-velka-tooltip'), b.getAttribute('aria-label')]),
  disabled: [computerUseToggle, computerUseBadge, computerUseMiniStop].map((b) => b.disabled),
}));

test('the computer-use switch: checking, off, a failing and a working switch-on, and a damaged settings file', async () => {
  let release;
  const status = new Promise((resolve) => { release = resolve; });
  const { page, calls } = await openMain('harness', { computer_use_status: status });
  await page.waitForFunction(() => document.readyState === 'complete');
  let state = await switchState(page);
  assert.equal(state.status, 'Wird geprüft …');
  assert.deepEqual(state.bars.map((b) => b[0]), [true, true]);
  release();
  await page.waitForFunction((t) => computerUseStatus.textContent === t, INSTALLED);
  state = await switchState(page);
  assert.deepEqual(state.toggle, ['PC-Steuerung verbinden', 'false']);
  assert.deepEqual(state.bars, [[false, 'false', 'PC-Steuerung einschalten', 'PC-Steuerung'],
    [false, 'false', 'PC-Steuerung einschalten', 'PC-Steuerung']]);

  // A driver that is gone and cannot be fetched: the switch stays off.
  useDriver(join(home, 'nirgends', 'cua-driver'));
  await page.click('#computerUseBadge');
  await page.waitForFunction(() => !computerUseBadge.disabled && computerUseStatus.textContent.startsWith('Cua Driver:'));
  state = await switchState(page);
  assert.equal(state.status, 'Cua Driver: Für diese Version ist keine Prüfsumme hinterlegt.');
  assert.deepEqual(state.bars.map((b) => b[1]), ['false', 'false']);

  // The stand-in driver: one click switches, a second one meanwhile sends nothing.
  useDriver(DRIVER);
  const during = await page.evaluate(() => {
    computerUseBadge.click();
    const seen = { status: computerUseStatus.textContent,
      disabled: [computerUseToggle, computerUseBadge, computerUseMiniStop].map((b) => b.disabled) };
    computerUseMiniStop.disabled = false;
    computerUseMiniStop.click();
    return seen;
  });
  assert.deepEqual(during, { status: 'Cua Driver wird bei Bedarf sicher geladen und anschließend geprüft …', disabled: [true, true, true] });
  await page.waitForFunction((t) => computerUseStatus.textContent === t, CONNECTED, { timeout: 30000 });
  state = await switchState(page);
  assert.deepEqual(state.bars, [[false, 'true', 'PC-Steuerung ausschalten', 'PC-Steuerung'],
    [false, 'true', 'PC-Steuerung ausschalten', 'PC-Steuerung']]);
  assert.deepEqual([state.toggle, state.disabled], [['PC-Steuerung ausschalten', 'true'], [false, false, false]]);
  assert.deepEqual(sent(calls, 'computer_use_set'), [{ enabled: true }, { enabled: true }]);

  // Off from the settings button.
  await page.evaluate(() => computerUseToggle.click());
  await page.waitForFunction((t) => computerUseStatus.textContent === t, INSTALLED);
  assert.deepEqual(sent(calls, 'computer_use_set').at(-1), { enabled: false });

  // A damaged file: the status names it and the bar switches stay hidden.
  writeFileSync(settingsFile(), '{');
  await page.reload();
  await page.waitForFunction(() => computerUseStatus.textContent === 'PC-Steuerung: Einstellungen sind beschädigt.');
  assert.deepEqual((await switchState(page)).bars.map((b) => b[0]), [true, true]);
  useDriver(DRIVER);
  await page.close();
});

const pick = (page, id, value) => page.evaluate(([i, v]) => {
  const select = document.getElementById(i);
  select.value = v;
  select.dispatchEvent(new Event('change', { bubbles: true }));
}, [id, value]);
const dialogState = (page) => page.evaluate(() => ({
  open: runModeDialog.open,
  error: runModeError.textContent,
  standard: [runModeStandard.disabled, runModeStandard.getAttribute('aria-pressed')],
  auto: [runModeAuto.disabled, runModeAuto.getAttribute('aria-pressed')],
}));

test('the run-mode dialog: nothing without a project, harness saved by choice, Codex forbidden, late answers, a failing save', async () => {
  const { page, calls } = await openMain('harness');
  await page.waitForFunction(() => !autoRunChatStatus.hidden && autoRunChatStatus.textContent === 'Standard');
  assert.equal(await page.evaluate(() => autoRunChatStatus.tagName), 'BUTTON');

  // No project: the button opens nothing.
  const before = calls.length;
  await page.evaluate(() => { projectSelect.value = ''; autoRunChatStatus.click(); });
  assert.equal(await page.evaluate(() => runModeDialog.open), false);
  assert.deepEqual(calls.slice(before).filter((c) => c.cmd === 'auto_run_get'), []);
  await pick(page, 'projectSelect', project);
  await page.waitForFunction(() => !autoRunChatStatus.hidden && autoRunChatStatus.textContent === 'Standard');

  // Opening reads the flags and saves nothing; "Auto-Run" saves and closes.
  const opened = calls.length;
  await page.click('#autoRunChatStatus');
  await page.waitForFunction(() => runModeDialog.open && !runModeStandard.disabled);
  assert.deepEqual(await dialogState(page), { open: true, error: '', standard: [false, 'true'], auto: [false, 'false'] });
  assert.ok(sent(calls.slice(opened), 'auto_run_get').some((a) => a.cwd === project));
  assert.deepEqual(sent(calls, 'auto_run_set'), []);
  await page.click('#runModeAuto');
  await page.waitForFunction(() => !runModeDialog.open);
  assert.deepEqual(sent(calls, 'auto_run_set'), [{ cwd: project, provider: 'harness', enabled: true }]);
  await page.waitForFunction(() => autoRunChatStatus.textContent === 'Auto-Run');

  // Codex, whose requirements forbid running without approvals.
  await pick(page, 'agentSelect', 'codex');
  await page.waitForFunction(() => autoRunChatStatus.textContent === 'Auto-Run nicht verfügbar');
  await page.click('#autoRunChatStatus');
  await page.waitForFunction((t) => runModeError.textContent === t, FORBIDDEN);
  assert.deepEqual(await dialogState(page), { open: true, error: FORBIDDEN, standard: [false, 'true'], auto: [true, 'false'] });
  await page.click('#runModeClose');
  assert.equal(await page.evaluate(() => runModeDialog.open), false);

  // A project change while Codex's answer is on its way closes the dialog;
  // the late answer shows nothing.
  const late = page.waitForEvent('requestfinished', (req) => req.url().endsWith('/__velka/ipc') &&
    commandOf(req) === 'codex_auto_run_availability' && argsOf(req, {}).cwd === project);
  await page.click('#autoRunChatStatus');
  assert.equal(await page.evaluate(() => runModeDialog.open), true);
  await pick(page, 'projectSelect', other);
  assert.equal(await page.evaluate(() => runModeDialog.open), false);
  await late;
  // One turn of the page's task queue after the answer's body arrived.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await dialogState(page), { open: false, error: '', standard: [true, 'true'], auto: [true, 'false'] });

  // A folder where the switches are written: the choice shows the system's
  // text and both choices come back.
  await pick(page, 'agentSelect', 'harness');
  await pick(page, 'projectSelect', project);
  rmSync(join(dataDir(home), 'auto-run.json'), { force: true });
  mkdirSync(join(dataDir(home), 'auto-run.json'));
  await page.click('#autoRunChatStatus');
  await page.waitForFunction(() => runModeDialog.open && !runModeStandard.disabled);
  await page.click('#runModeStandard');
  await page.waitForFunction(() => runModeError.textContent !== '' && !runModeStandard.disabled);
  const failed = await dialogState(page);
  assert.match(failed.error, /\(os error \d+\)$/);
  assert.deepEqual([failed.open, failed.standard[0], failed.auto[0]], [true, false, false]);
  assert.deepEqual(sent(calls, 'auto_run_set').at(-1), { cwd: project, provider: 'harness', enabled: false });
  rmSync(join(dataDir(home), 'auto-run.json'), { recursive: true, force: true });
  await page.close();
});

test('the MCP setup window: its page context, its size, one window, its bar and what it may call', async () => {
  const id = randomUUID();
  const description = '</script><script>alert(1)</script>';
  const draft = { id, chat: 't-9', server: { id: '', name: 'dns', transport: 'http', url: 'https://dns.example/mcp',
    projects: [`${project}/`], agents: ['claude'], description, profileId: 'default' } };
  const drafts = join(dataDir(home), 'mcp-drafts');
  mkdirSync(drafts, { recursive: true });
  writeFileSync(join(drafts, `${id}.json`), JSON.stringify(draft));
  assert.deepEqual(await velka.call('mcp_chat_drafts'), [draft]);
  await assert.rejects(velka.call('mcp_setup_open', { draft: { id } }), /Ungültiger MCP-Entwurf\.$/);
  await assert.rejects(velka.call('mcp_setup_open', { draft: { ...draft, server: { ...draft.server, agents: ['Codex'] } } }),
    /Ungültiger MCP-Bereich\.$/);
  assert.equal(await velka.call('mcp_setup_open', { draft }), null);

  const state = await velka.test({ test: 'window_state', window: 'mcp-setup' });
  assert.deepEqual([state.title, state.width, state.height, state.minSize, state.decorated],
    ['MCP verbinden · Velka', 560, 680, { width: 400, height: 480 }, false]);
  const page = await browser.context.newPage();
  const calls = [];
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.on('request', (req) => {
    if (req.url().endsWith('/__velka/ipc')) calls.push({ cmd: commandOf(req), args: argsOf(req, {}) });
  });
  await page.goto(state.webviews[0].url);
  const seen = await page.evaluate(() => ({ context: window.__VELKA_MCP_CONTEXT__, title: document.title,
    scope: [projectSelect.value, agentSelect.value] }));
  const full = { id: '', profileId: 'default', name: 'dns', description, icon: '', usageRule: '', transport: 'http', command: '',
    args: [], url: 'https://dns.example/mcp', projects: [project], agents: ['claude'], enabled: true, skillIds: [] };
  assert.deepEqual(seen, { context: { ...draft, server: full }, title: 'MCP verbinden · Velka', scope: [project, 'claude'] });
  assert.deepEqual(dialogs, []);

  // A second opening keeps the one window and its page's draft.
  const second = { id: randomUUID(), server: { ...draft.server, name: 'zwei' } };
  assert.equal(await velka.call('mcp_setup_open', { draft: second }), null);
  const again = await velka.test({ test: 'window_state', window: 'mcp-setup' });
  assert.equal(again.webviews.length, 1);
  assert.equal(again.webviews[0].startScript, state.webviews[0].startScript);
  assert.equal(again.visible, true);

  // The bar: "−" minimises, a main-button press on the title drags.
  const minimized = page.waitForEvent('requestfinished', (req) => req.url().endsWith('/__velka/ipc') &&
    commandOf(req) === 'mcp_setup_control' && argsOf(req, {}).action === 'minimize');
  await page.click('#mcpWindowMinimize');
  await minimized;
  assert.equal((await velka.test({ test: 'window_state', window: 'mcp-setup' })).minimized, true);
  await page.hover('#mcpWindowDrag');
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  await page.mouse.down();
  await page.mouse.up();
  await until(() => calls.some((c) => c.cmd === 'mcp_setup_control' && c.args.action === 'drag'), 10000);
  assert.deepEqual(sent(calls, 'mcp_setup_control'), [{ action: 'minimize' }, { action: 'drag' }]);

  // What the window may call, and what main may not.
  const refused = (cmd, args) => page.evaluate(([c, a]) => window.__VELKA_SHELL__.invoke(c, a)
    .then(() => 'ok', (e) => (typeof e === 'string' ? e : e.message)), [cmd, args]);
  assert.equal(await refused('mcp_server_delete', { id: 'x' }), 'Nicht erlaubt.');
  assert.equal(await refused('mcp_setup_control', { action: 'maximize' }), 'Unbekannte Fensteraktion.');
  await assert.rejects(velka.call('mcp_setup_control', { action: 'close' }), /Unzulässiges Fenster\.$/);

  // "×" removes the draft, then closes the window.
  await page.click('#mcpWindowClose');
  await until(() => calls.some((c) => c.cmd === 'mcp_setup_control' && c.args.action === 'close'), 10000);
  assert.deepEqual(calls.filter((c) => c.cmd === 'mcp_chat_dismiss' || c.args.action === 'close'),
    [{ cmd: 'mcp_chat_dismiss', args: { id } }, { cmd: 'mcp_setup_control', args: { action: 'close' } }]);
  for (let i = 0; i < 100 && !(await velka.test({ test: 'window_state', window: 'mcp-setup' })).missing; i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal((await velka.test({ test: 'window_state', window: 'mcp-setup' })).missing, true);
  assert.equal(existsSync(join(drafts, `${id}.json`)), false);
  assert.equal(await velka.call('mcp_setup_is_open'), false);
  await page.close();
});
