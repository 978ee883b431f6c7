// The project page and the project dialog against the web shell and the real
// core: the page's head and its two actions, the auto-run card with the
// scripted Codex app server (`login status`, `configRequirements/read`) and
// the Claude stand-in, and the wizard and the existing-folder form opened
// from the left bar. The calls are read from the page's requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync, rmdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { argsOf, commandOf } from './support/pending-agents.mjs';
import { recordToasts } from './support/toasts.mjs';
import { dataDir, startVelka } from './support/velka.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const XSS = '<img src=x onerror=alert(1)>';
const CHECKING = 'Wird geprüft …';
const FORBIDDEN = 'Auto-Run nicht verfügbar · Codex-Verwaltungsvorgaben erlauben Auto-Run nicht.';

let velka;
let browser;
let home;
let alpha;
let beta;
let marked;
let gone;
let parents;
let opened;
let loginFile;

before(async () => {
  home = realpathSync(mkdtempSync(join(tmpdir(), 'velka-home-')));
  alpha = join(home, 'Alpha');
  beta = join(home, 'Beta');
  marked = join(home, XSS);
  gone = join(home, 'Weg');
  parents = join(home, 'Eltern');
  for (const folder of [alpha, beta, marked, gone, parents]) mkdirSync(folder);
  // The desktop's opener writes down what it was asked to open.
  const bin = join(home, 'bin');
  mkdirSync(bin);
  symlinkSync(join(here, '..', 'fakes', 'xdg-open'), join(bin, 'xdg-open'));
  opened = join(home, 'xdg-open.log');
  loginFile = join(home, 'codex-login');
  const script = join(home, 'codex-script.json');
  writeFileSync(script, JSON.stringify({
    rules: [
      { method: 'configRequirements/read', actions: [{ reply: { requirements: { allowedApprovalPolicies: ['on-request'] } } }] },
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
    ],
    unmatched: 'null',
  }));
  velka = await startVelka({
    home,
    fakes: { codex: { script }, claude: true },
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      FAKE_XDG_OPEN_LOG: opened,
      FAKE_CODEX_LOGIN_STATUS_FILE: loginFile,
    },
  });
  for (const path of [alpha, beta, marked, gone]) await velka.call('project_add', { path });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

function recorders() {
  window.__seen = { changed: [], alerts: 0, loaded: 0, setup: 0 };
  document.addEventListener('velka:agent-setup-status', () => { window.__seen.setup += 1; });
  document.addEventListener('velka:auto-run-changed', (e) => window.__seen.changed.push(e.detail));
  document.addEventListener('velka-projects-loaded', () => { window.__seen.loaded += 1; });
  window.alert = () => { window.__seen.alerts += 1; };
  // The sky draws into a tenth of the pixels at about eight frames a second.
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 120);
}

// Opens the main page with the left bar open in its projects mode and Claude
// chosen. `hold(cmd, args)` may give a promise that the request waits for
// before it goes on to the core.
async function openMain({ hold = null, storage = {}, url = velka.url, loaded = true } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const calls = [];
  await page.addInitScript(recorders);
  await page.addInitScript(recordToasts);
  await presetStorage(page, velka.url, {
    'velka-theme': 'opus',
    'velka-agent': 'claude',
    'velka-sidebar': JSON.stringify({ open: true, mode: 'projects', starred: [], groups: [], expanded: [] }),
    ...storage,
  });
  await page.route('**/__velka/ipc', async (route) => {
    const request = route.request();
    const cmd = commandOf(request);
    const args = argsOf(request);
    if (cmd !== 'app_control_pending') calls.push({ cmd, args });
    const wait = hold ? hold(cmd, args) : null;
    if (wait) await wait;
    await route.continue();
  });
  await page.goto(url);
  if (loaded) await page.waitForFunction(() => window.__seen.loaded > 0 && !!window.VelkaSidebar, null, { timeout: 60000 });
  return { page, calls, problems };
}

// Selects a folder through the project selector and shows the project page.
async function showProject(page, path) {
  await page.evaluate((folder) => window.VelkaSidebar.showProject(folder), path);
  await page.waitForFunction((folder) => document.getElementById('projectSelect').value === folder &&
    document.body.dataset.view === 'project', path);
}

const rows = (page) => page.evaluate(() => Object.fromEntries(['codex', 'claude', 'harness'].map((agent) => {
  const toggle = document.querySelector(`[data-auto-run-toggle="${agent}"]`);
  return [agent, {
    status: document.querySelector(`[data-auto-run-status="${agent}"]`).textContent,
    checked: toggle.checked,
    disabled: toggle.disabled,
  }];
})));

// Waits until no row reads "Wird geprüft …" and answers the rows.
async function settledRows(page) {
  await page.waitForFunction((checking) => Array.from(document.querySelectorAll('[data-auto-run-status]'))
    .every((s) => s.textContent !== checking), CHECKING, { timeout: 30000 });
  return rows(page);
}

const head = (page) => page.evaluate(() => ({
  name: projectPageName.textContent,
  path: projectPagePath.textContent,
  newChat: projectPageNewChat.disabled,
  reveal: projectPageReveal.disabled,
  images: projectPage.querySelectorAll('img').length,
}));

test('the head: shown only in the project view, named by folder, with its two actions', async () => {
  // The chats folder arrives only when the test lets it.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const { page, problems } = await openMain({ hold: (cmd) => (cmd === 'chat_workspace' ? held : null), loaded: false });
  await page.waitForFunction(() => !!window.VelkaSidebar);
  await page.evaluate(() => window.VelkaSidebar.setView('project'));
  assert.deepEqual(await head(page), {
    name: 'Kein Projekt gewählt', path: 'Wähle links ein Projekt oder füge mit + eines hinzu.',
    newChat: true, reveal: true, images: 0,
  });
  assert.equal(await page.evaluate(() => autoRunProjectError.textContent), '');
  // The settings' agent check has answered before the workspace knows its folders.
  await page.waitForFunction(() => window.__seen.setup > 0, null, { timeout: 30000 });
  release();
  await page.waitForFunction(() => window.__seen.loaded > 0);
  const chats = await page.evaluate(() => window.VelkaChat.chatPath());
  await page.waitForFunction((folder) => projectPageName.textContent === 'Chats' && projectPagePath.textContent === folder, chats);
  // The workspace set the selector without a change event; the card follows it.
  assert.equal((await settledRows(page)).claude.status, 'Standard');

  // Only the view "project" shows the page and lets it be used.
  await page.evaluate(() => window.VelkaSidebar.setView('chat'));
  assert.deepEqual(await page.evaluate(() => ({ hidden: projectPage.hidden, inert: projectPage.inert })), { hidden: true, inert: true });
  await page.evaluate(() => window.VelkaSidebar.setView('project'));
  assert.deepEqual(await page.evaluate(() => ({ hidden: projectPage.hidden, inert: projectPage.inert })), { hidden: false, inert: false });

  const general = (await velka.call('general_workspace')).path;
  for (const [folder, name] of [[general, 'Allgemein'], [alpha, 'Alpha'], [marked, XSS]]) {
    await showProject(page, folder);
    await page.waitForFunction((want) => projectPageName.textContent === want, name);
    assert.deepEqual(await head(page), { name, path: folder, newChat: false, reveal: false, images: 0 });
  }

  // "Ordner öffnen" shows the folder in its parent; a folder gone since is refused.
  await showProject(page, alpha);
  await page.click('#projectPageReveal');
  await until(() => existsSync(opened) && readFileSync(opened, 'utf8').includes(home), 30000);
  assert.match(readFileSync(opened, 'utf8'), new RegExp(`^${home.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} sockets=`));
  await showProject(page, gone);
  rmdirSync(gone);
  await page.click('#projectPageReveal');
  await page.waitForFunction((want) => window.__toasts.includes(want),
    `Der Ordner lässt sich nicht öffnen: Pfad nicht gefunden: ${gone}`);
  assert.equal(readFileSync(opened, 'utf8').split('\n').filter(Boolean).length, 1);

  // "Neuer Chat in diesem Projekt" goes through the left bar's new chat.
  await showProject(page, beta);
  await page.waitForFunction(() => !newChatBtn.disabled);
  await page.click('#projectPageNewChat');
  await page.waitForFunction(() => document.body.dataset.view === 'chat' && chatTitle.textContent === 'Neuer Claude-Chat');
  assert.equal(await page.evaluate(() => window.VelkaChat.current().cwd), beta);
  assert.equal(await page.evaluate(() => window.__seen.alerts), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the auto-run card: readiness, Codex\'s requirements, switching, a refusal and a late answer', async () => {
  writeFileSync(loginFile, 'out');
  let holdGet = null;
  const { page, calls, problems } = await openMain({
    hold: (cmd, args) => (cmd === 'auto_run_get' && holdGet && args.cwd === holdGet.cwd ? holdGet.wait : null),
  });

  // Codex logged out: its row is unavailable and its availability is not asked.
  let release;
  holdGet = { cwd: alpha, wait: new Promise((resolve) => { release = resolve; }) };
  await showProject(page, alpha);
  await page.waitForFunction(() => document.querySelector('[data-auto-run-status="claude"]').textContent === 'Wird geprüft …');
  assert.deepEqual(await rows(page), Object.fromEntries(['codex', 'claude', 'harness']
    .map((agent) => [agent, { status: CHECKING, checked: false, disabled: true }])));
  holdGet = null;
  release();
  let card = await settledRows(page);
  assert.deepEqual(card.codex, { status: 'Auto-Run nicht verfügbar', checked: false, disabled: true });
  assert.deepEqual(card.claude, { status: 'Standard', checked: false, disabled: false });
  assert.ok(!calls.some((c) => c.cmd === 'codex_auto_run_availability'), JSON.stringify(calls.map((c) => c.cmd)));

  // Logged in, but the administrator requirements forbid `never`; the
  // settings' agent check announces the new state.
  rmSync(loginFile);
  const setup = await velka.call('agent_setup_status');
  await page.evaluate((detail) => document.dispatchEvent(new CustomEvent('velka:agent-setup-status', { detail })), setup);
  await page.waitForFunction((want) => document.querySelector('[data-auto-run-status="codex"]').textContent === want, FORBIDDEN,
    { timeout: 30000 });
  card = await rows(page);
  assert.deepEqual(card.codex, { status: FORBIDDEN, checked: false, disabled: true });
  assert.ok(calls.some((c) => c.cmd === 'codex_auto_run_availability' && c.args.cwd === alpha));

  // Claude on: the switch is stored, announced, and the chat's badge follows.
  await page.waitForFunction(() => !autoRunChatStatus.hidden && autoRunChatStatus.textContent === 'Standard');
  await page.click('[data-auto-run-toggle="claude"]');
  await page.waitForFunction(() => document.querySelector('[data-auto-run-status="claude"]').textContent === 'Auto-Run');
  assert.deepEqual(calls.filter((c) => c.cmd === 'auto_run_set').map((c) => c.args), [{ cwd: alpha, provider: 'claude', enabled: true }]);
  assert.deepEqual(await page.evaluate(() => window.__seen.changed), [{ cwd: alpha, provider: 'claude' }]);
  await page.waitForFunction(() => autoRunChatStatus.textContent === 'Auto-Run');
  assert.deepEqual((await rows(page)).claude, { status: 'Auto-Run', checked: true, disabled: false });
  assert.equal((await velka.call('auto_run_get', { cwd: alpha })).claude, true);

  // A folder where the file goes: the switch is refused, goes back, and the
  // refusal stays after the card's refresh.
  const file = join(dataDir(home), 'auto-run.json');
  rmSync(file, { force: true });
  mkdirSync(file);
  const refreshes = calls.filter((c) => c.cmd === 'auto_run_get').length;
  await page.click('[data-auto-run-toggle="claude"]');
  await until(() => calls.filter((c) => c.cmd === 'auto_run_get').length > refreshes, 10000);
  await settledRows(page);
  card = await rows(page);
  assert.deepEqual(card.claude, { status: 'Auto-Run', checked: true, disabled: false });
  const refusal = await page.evaluate(() => autoRunProjectError.textContent);
  assert.notEqual(refusal, '');
  assert.equal(await page.evaluate(() => window.__seen.changed.length), 1);
  rmdirSync(file);

  // An answer held back until another project is shown leaves its card alone.
  let late;
  holdGet = { cwd: alpha, wait: new Promise((resolve) => { late = resolve; }) };
  const asked = calls.length;
  await page.evaluate((detail) => document.dispatchEvent(new CustomEvent('velka:agent-setup-status', { detail })), setup);
  await until(() => calls.slice(asked).some((c) => c.cmd === 'auto_run_get' && c.args.cwd === alpha), 10000);
  await showProject(page, beta);
  const betaCard = await settledRows(page);
  assert.deepEqual(betaCard.claude, { status: 'Standard', checked: false, disabled: false });
  holdGet = null;
  late();
  // One more round trip through the core after the late answer went out.
  await page.evaluate(() => window.__VELKA_SHELL__.invoke('project_list'));
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.deepEqual(await rows(page), betaCard);
  assert.equal(await page.evaluate(() => autoRunProjectError.textContent), '');

  // Claude off again for the tests after this one.
  await showProject(page, alpha);
  await settledRows(page);
  await page.click('[data-auto-run-toggle="claude"]');
  await page.waitForFunction(() => document.querySelector('[data-auto-run-status="claude"]').textContent === 'Standard');
  assert.deepEqual(problems, []);
  await page.close();

  // Without the command channel the card says where auto-run lives.
  const outside = await openMain({ url: `${velka.origin}/index.html`, loaded: false });
  await outside.page.waitForFunction(() => !!window.VelkaSidebar);
  await outside.page.evaluate(() => {
    const select = document.getElementById('projectSelect');
    select.add(new Option('Alpha', '/srv/Alpha'));
    select.value = '/srv/Alpha';
    window.VelkaSidebar.setView('project');
  });
  await outside.page.waitForFunction(() => autoRunProjectError.textContent === 'Auto-Run ist in der lokalen Velka-App verfügbar.');
  assert.ok(!outside.calls.some((c) => c.cmd.startsWith('auto_run')));
  await outside.page.close();
});

test('the wizard from the left bar: steps, checks, the folder dialog, a failed and a good creation', async () => {
  let holdDialog = null;
  const { page, calls, problems } = await openMain({
    hold: (cmd) => (cmd === 'plugin:dialog|open' && holdDialog ? holdDialog : null),
  });
  await showProject(page, alpha);
  // The dialog covers the page: the left bar's buttons are reached after "Schließen".
  const fromBar = async (button) => {
    if (await page.evaluate(() => !projectDialog.hidden)) await page.click('#projectDialogClose');
    await page.click(`#sidebar ${button}`);
  };
  const dialogState = () => page.evaluate(() => ({
    open: !projectDialog.hidden,
    title: projectDialogTitle.textContent,
    step: projectStep.textContent,
    focus: document.activeElement && document.activeElement.id,
    error: projectCreateError.hidden ? '' : projectCreateError.textContent,
    preview: projectPreview.hidden ? null : projectPreview.textContent,
    buttons: [projectCreateBack, projectCreateNext, projectCreateConfirm].filter((b) => !b.hidden).map((b) => b.textContent),
    name: projectName.value,
    parent: projectParent.value,
    existing: !projectAddRow.hidden,
  }));

  await fromBar('.sidebar__add');
  let shown = await dialogState();
  assert.deepEqual({ ...shown, parent: undefined }, {
    open: true, title: 'Neues Projekt', step: 'Schritt 1 von 3', focus: 'projectName', error: '', preview: null,
    buttons: ['Weiter'], name: '', parent: undefined, existing: false,
  });
  // The parent of the shown project is offered.
  assert.equal(shown.parent, home);
  await page.click('#projectCreateNext');
  shown = await dialogState();
  assert.equal(shown.error, 'Bitte gib einen Projektnamen ein.');
  assert.equal(shown.step, 'Schritt 1 von 3');

  await page.fill('#projectName', 'Portal');
  await page.keyboard.press('Enter');
  await page.fill('#projectParent', `${parents}//`);
  await page.keyboard.press('Enter');
  shown = await dialogState();
  assert.equal(shown.step, 'Schritt 3 von 3');
  assert.equal(shown.error, '');
  assert.equal(shown.preview, `Ziel: ${parents}/Portal`);
  assert.deepEqual(shown.buttons, ['Zurück', 'Projekt erstellen']);
  assert.equal(shown.focus, 'projectKind');
  // Enter in the template list creates nothing.
  await page.keyboard.press('Enter');
  await page.click('#projectCreateBack');
  shown = await dialogState();
  assert.deepEqual([shown.step, shown.name, shown.focus, shown.buttons], ['Schritt 2 von 3', 'Portal', 'projectParent', ['Zurück', 'Weiter']]);
  assert.ok(!calls.some((c) => c.cmd === 'project_create'));

  // The folder dialog: a cancel keeps the parent, a choice replaces it.
  await velka.test({ test: 'file_dialog', answer: null });
  await page.click('#projectParentBrowse');
  await page.waitForFunction(() => !projectParentBrowse.disabled);
  const asked = (await velka.test({ test: 'file_dialog' })).opened;
  assert.equal(asked.length, 1);
  assert.deepEqual({ directory: asked[0].directory, multiple: asked[0].multiple, title: asked[0].title, defaultPath: asked[0].defaultPath },
    { directory: true, multiple: false, title: 'Übergeordneten Projektordner auswählen', defaultPath: `${parents}//` });
  assert.equal((await dialogState()).parent, `${parents}//`);
  await velka.test({ test: 'file_dialog', answer: beta });
  await page.click('#projectParentBrowse');
  await page.waitForFunction((want) => projectParent.value === want && !projectParentBrowse.disabled, beta);
  assert.equal((await dialogState()).preview, `Ziel: ${beta}/Portal`);
  await page.fill('#projectParent', parents);

  // A dialog answered after the existing-folder form was opened changes nothing.
  let answer;
  holdDialog = new Promise((resolve) => { answer = resolve; });
  await velka.test({ test: 'file_dialog', answer: gone });
  await page.click('#projectParentBrowse');
  await until(() => calls.filter((c) => c.cmd === 'plugin:dialog|open').length === 3, 10000);
  await fromBar('.sidebar__open');
  shown = await dialogState();
  assert.deepEqual([shown.open, shown.title, shown.existing, shown.focus], [true, 'Bestehenden Ordner öffnen', true, 'projectPath']);
  holdDialog = null;
  answer();
  await page.waitForFunction(() => !projectParentBrowse.disabled);
  assert.equal((await dialogState()).parent, parents);

  // A creation that fails keeps every input and shows why; outside text stays text.
  await fromBar('.sidebar__add');
  assert.deepEqual([(await dialogState()).step, (await dialogState()).name], ['Schritt 1 von 3', 'Portal']);
  await page.click('#projectCreateNext');
  await page.fill('#projectParent', join('/nirgends', XSS));
  await page.click('#projectCreateNext');
  await page.selectOption('#projectKind', 'web');
  await page.click('#projectCreateConfirm');
  await page.waitForFunction(() => !projectCreateError.hidden && !projectCreateConfirm.disabled);
  shown = await dialogState();
  assert.match(shown.error, /^Zielordner nicht gefunden: /);
  assert.equal(shown.preview, `Ziel: /nirgends/${XSS}/Portal`);
  assert.equal(await page.evaluate(() => projectDialog.querySelectorAll('img').length), 0);
  assert.deepEqual([shown.name, shown.step], ['Portal', 'Schritt 3 von 3']);
  mkdirSync(join(parents, 'Portal'));
  await page.click('#projectCreateBack');
  await page.fill('#projectParent', parents);
  await page.click('#projectCreateNext');
  await page.click('#projectCreateConfirm');
  await page.waitForFunction(() => projectCreateError.textContent === 'Ein Projekt mit diesem Namen ist bereits vorhanden.' &&
    !projectCreateConfirm.disabled && projectCreateConfirm.textContent === 'Projekt erstellen');
  shown = await dialogState();
  assert.deepEqual([shown.name, shown.parent, shown.step, await page.evaluate(() => projectKind.value)],
    ['Portal', parents, 'Schritt 3 von 3', 'web']);

  // A second try after the obstacle is gone creates the project and lists it.
  rmdirSync(join(parents, 'Portal'));
  await page.click('#projectCreateConfirm');
  const created = join(parents, 'Portal');
  await page.waitForFunction((path) => projectDialog.hidden && document.getElementById('projectSelect').value === path, created,
    { timeout: 30000 });
  assert.ok(existsSync(join(created, 'index.html')));
  assert.equal(await page.evaluate(() => projectName.value), '');
  assert.deepEqual(calls.filter((c) => c.cmd === 'project_create').map((c) => c.args), [
    { parent: join('/nirgends', XSS), name: 'Portal', kind: 'web' },
    { parent: parents, name: 'Portal', kind: 'web' },
    { parent: parents, name: 'Portal', kind: 'web' },
  ]);
  await page.waitForFunction((path) => window.VelkaSidebar.projects().some((p) => p.path === path), created);
  await page.waitForFunction(() => projectPageName.textContent === 'Portal' && document.body.dataset.view === 'project');

  // "Schließen" closes the dialog.
  await fromBar('.sidebar__add');
  assert.equal((await dialogState()).parent, parents);
  await page.click('#projectDialogClose');
  assert.equal(await page.evaluate(() => projectDialog.hidden), true);

  // The existing-folder form: a refusal stays in the dialog with the path
  // kept; a folder is taken into the list and shown.
  await fromBar('.sidebar__open');
  await page.fill('#projectPath', '/gibt/es/nicht');
  await page.click('#projectSaveBtn');
  await page.waitForFunction(() => !projectAddError.hidden && projectAddError.textContent !== '');
  assert.equal(await page.evaluate(() => projectPath.value), '/gibt/es/nicht');
  const existing = join(home, 'Vorhanden');
  mkdirSync(existing);
  await page.fill('#projectPath', `  ${existing} `);
  await page.click('#projectSaveBtn');
  await page.waitForFunction((path) => projectDialog.hidden && document.getElementById('projectSelect').value === path &&
    projectPageName.textContent === 'Vorhanden', existing, { timeout: 30000 });
  assert.deepEqual(calls.filter((c) => c.cmd === 'project_add').map((c) => c.args), [{ path: '/gibt/es/nicht' }, { path: existing }]);
  assert.equal(await page.evaluate(() => window.__seen.alerts), 0);
  assert.deepEqual(problems, []);
  await page.close();
});
