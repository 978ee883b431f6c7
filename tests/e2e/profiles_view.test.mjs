// The profiles view of the main page against the real core on the web shell:
// the badge and picker, the profile editor, the merge area and its result
// line, the profiles of the sync server to add here. One program runs in one
// HOME on one port throughout; a switch or a
// merge restarts it in place, so that the browser's storage for the page's
// origin survives like the desktop's does. The cases follow each other.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, until } from './support/browser.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { startKeyring } from './support/keyring.mjs';
import { dataDir, startVelka } from './support/velka.mjs';
import { storeFolder, writeArtifact } from '../fakes/write-artifact.mjs';
import { DEVICE_CODE } from '../fakes/sync-server.mjs';

const ADDRESS = /Velka: Hauptfenster unter (\S+)/g;
const WINDOW_STORE = 'velka-artifact-windows';
const SETTINGS_DEFAULT = 'velka-profile-settings-default';
const RESTORED = 'velka-artifact-windows-restored';
const TOOLTIP = 'data-velka-tooltip';

let home;
let project;
let port;
let velka;
let browser;
let keyring;
let syncServer;
let syncBase;
let mainUrl;
// The main page the cases share; each restart replaces it.
let main;

async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port: free } = server.address();
  await new Promise((r) => server.close(r));
  return free;
}

const addresses = () => [...velka.output().matchAll(ADDRESS)].map((m) => m[1]);

async function hook(entry) {
  const res = await fetch(new URL(mainUrl).origin + '/__velka/test', {
    method: 'POST',
    headers: { 'X-Velka-Token': new URL(mainUrl).searchParams.get('velka') },
    body: JSON.stringify(entry),
  });
  return res.json();
}

// The sky draws into few pixels at a few frames a second: this file is about
// the profiles, and the sky in software would take the machine's cores.
function quietSky() {
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 120);
}

// The main page once its badge shows; agent commands whose answer depends on
// the machine are answered on the page. `calls` records every command with
// its arguments, in order.
async function mainPage() {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (!(await answerFrom(pending, r))) await r.continue();
  });
  await page.addInitScript(quietSky);
  const calls = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/__velka/ipc')) calls.push({ cmd: commandOf(req), args: argsOf(req) });
  });
  await page.goto(mainUrl);
  await page.waitForFunction(() => !profileSwitch.hidden && !!window.VelkaChat, null, { timeout: 60000 });
  const sent = (cmd) => calls.filter((c) => c.cmd === cmd);
  return { page, calls, sent };
}

// Presses the element and waits for the program to print a new address; the
// page of the restarted program comes next.
async function restartBy(page, selector) {
  const seen = addresses().length;
  await page.click(selector);
  await until(() => addresses().length > seen, 60000);
  mainUrl = addresses().at(-1);
}

async function openProfilePage(page) {
  if (await page.evaluate(() => speechPanel.inert)) await page.evaluate(() => settingsBtn.click());
  await page.click('#settingsNav button[data-page="allgemein"]');
  await page.click('#settingsNav button[data-page="profile"]');
}

// Unfolds "Synchronisierung & Datenübernahme".
async function unfoldSync(page) {
  if (!(await page.evaluate(() => profileSync.open))) await page.click('#profileSync > summary');
  await page.waitForFunction(() => profileSync.open);
}

async function closeSettings(page) {
  if (!(await page.evaluate(() => speechPanel.inert))) await page.click('#speechCloseBtn');
  await page.waitForFunction(() => speechPanel.inert);
}
const waitStatus = (page, text) => page.waitForFunction((t) => profileStatus.textContent === t, text);
const pickerLine = (page, text) => page.waitForFunction((t) => profilePickerError.textContent === t, text);

// Name, status, pressed state and badge (its text, or its symbol's name) of
// each row in the list.
const rows = (page, list) => page.evaluate((id) => Array.from(document.getElementById(id).children, (row) => ({
  name: row.querySelector('.profile-row__name').textContent,
  status: row.querySelector('.profile-row__status').textContent,
  pressed: row.getAttribute('aria-pressed'),
  badge: row.querySelector('.profile-badge svg')?.dataset.icon ?? row.querySelector('.profile-badge').textContent,
})), list);

const badgeOf = (page) => page.evaluate(([attr]) => ({
  text: profileSwitch.textContent,
  icon: profileSwitch.querySelector('svg')?.dataset.icon ?? null,
  tooltip: profileSwitch.getAttribute(attr) ?? profileSwitch.getAttribute('title'),
  label: profileSwitch.getAttribute('aria-label'),
  mini: miniProfileSwitch.getAttribute('aria-label'),
}), [TOOLTIP]);

async function fillEditor(page, { name, abbreviation, icon }) {
  await page.fill('#profileName', name);
  await page.fill('#profileAbbreviation', abbreviation);
  await page.click(`#profileSymbols button[data-icon="${icon}"]`);
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(realpathSync(home), 'App');
  mkdirSync(project);
  await writeArtifact({ root: storeFolder(dataDir(home)), id: 'plan-abc123', title: 'Plan', kind: 'markdown', version: 1, created: 1 });
  port = await freePort();
  // The sync server's device code lives in a keyring of the test's own.
  keyring = await startKeyring();
  syncServer = spawn(process.execPath, [new URL('../fakes/sync-server.mjs', import.meta.url).pathname],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const ready = await new Promise((resolve, reject) => {
    syncServer.stdout.once('data', (d) => resolve(JSON.parse(String(d).split('\n')[0])));
    syncServer.once('exit', (code) => reject(new Error(`the sync server ended (${code})`)));
  });
  syncBase = `http://127.0.0.1:${ready.port}`;
  // The page plays the desktop face, whose artifact windows come back after a switch.
  velka = await startVelka({ home, args: ['--port', String(port)],
    env: { VELKA_TEST_PAGE_FACE: 'desktop', DBUS_SESSION_BUS_ADDRESS: keyring.address } });
  mainUrl = velka.url;
  browser = await launchBrowser();
});

after(async () => {
  await main?.page.close();
  await browser?.close();
  await velka?.stop();
  syncServer?.kill('SIGTERM');
  await keyring?.stop();
  rmSync(home, { recursive: true, force: true });
});

test('the editor checks its input, creates and saves profiles and sets the start profile; badges and rows follow', async () => {
  main = await mainPage();
  const { page, sent } = main;
  assert.deepEqual(await badgeOf(page), {
    text: 'S', icon: null, tooltip: 'Standard – Profil wechseln', label: 'Standard: Profil wechseln', mini: 'Standard: Profil wechseln',
  });
  await openProfilePage(page);
  // One profile: no merge area.
  assert.equal(await page.evaluate(() => profileMerge.children.length), 0);
  assert.equal(await page.inputValue('#profileName'), 'Standard');

  // A refused abbreviation and an empty name send nothing.
  await fillEditor(page, { name: 'web lab studio', abbreviation: 'a-b', icon: '' });
  await page.click('#profileCreate');
  await waitStatus(page, 'Kürzel: maximal drei Buchstaben oder Zahlen.');
  await page.fill('#profileAbbreviation', '');
  await page.fill('#profileName', '   ');
  await page.click('#profileCreate');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'profileName');
  assert.deepEqual(sent('velka_profile_save'), []);

  await fillEditor(page, { name: ' web lab studio ', abbreviation: '', icon: '' });
  await page.click('#profileCreate');
  await waitStatus(page, 'Profil angelegt. Zum Wechseln die Profilauswahl in der Leiste öffnen.');
  await page.waitForFunction(() => profileList.children.length === 2);
  await page.evaluate(() => { profileStatus.textContent = ''; });
  await fillEditor(page, { name: 'Privat', abbreviation: 'pr', icon: 'home' });
  await page.click('#profileCreate');
  await waitStatus(page, 'Profil angelegt. Zum Wechseln die Profilauswahl in der Leiste öffnen.');
  assert.deepEqual(sent('velka_profile_save').map((c) => c.args), [
    { id: null, name: 'web lab studio', abbreviation: '', icon: '' },
    { id: null, name: 'Privat', abbreviation: 'PR', icon: 'home' },
  ]);
  assert.deepEqual(await rows(page, 'profileList'), [
    { name: 'Standard', status: 'Aktiv', pressed: 'true', badge: 'S' },
    { name: 'web lab studio', status: '', pressed: 'false', badge: 'WL' },
    { name: 'Privat', status: '', pressed: 'false', badge: 'home' },
  ]);

  // The editor kept the active profile; it becomes the start profile.
  assert.equal(await page.inputValue('#profileName'), 'Standard');
  assert.equal(await page.textContent('#profileMakeStart'), 'Als Startprofil festlegen');
  await page.click('#profileMakeStart');
  await waitStatus(page, 'Dieses Profil wird beim Start geöffnet.');
  assert.deepEqual(await page.evaluate(() => [profileMakeStart.disabled, profileMakeStart.textContent]),
    [true, 'Wird beim Start geöffnet']);
  assert.equal((await rows(page, 'profileList'))[0].status, 'Startprofil · Aktiv');

  // A row puts its profile into the editor; "Speichern" changes that one.
  await page.click('#profileList button[data-profile]:nth-child(3)');
  assert.deepEqual(await page.evaluate(() => [profileName.value, profileAbbreviation.value,
    profileSymbols.querySelector('[aria-pressed="true"]').dataset.icon, profileMakeStart.disabled]), ['Privat', 'PR', 'home', false]);
  await page.click('#profileSymbols button[data-icon="briefcase"]');
  await page.click('#profileSave');
  await waitStatus(page, 'Profil gespeichert.');
  const privat = sent('velka_profile_save').at(-1).args;
  assert.equal(privat.name, 'Privat');
  assert.equal(privat.icon, 'briefcase');
  assert.match(privat.id, /^[0-9a-f-]{36}$/);
  assert.equal((await rows(page, 'profileList'))[2].badge, 'briefcase');
  assert.equal(await page.inputValue('#profileName'), 'Privat');

  // The default profile active beside others: one merge button each.
  assert.deepEqual(await page.evaluate(() => Array.from(profileMerge.querySelectorAll('button'), (b) => b.textContent)),
    ['Daten in web lab studio übernehmen', 'Daten in Privat übernehmen']);
});

test('the merge result line, and a merge while a draft is typed', async () => {
  const { page, sent } = main;
  const result = join(dataDir(home), 'profile-merge-result.json');
  writeFileSync(result, JSON.stringify({ error: 'Zielprofil fehlt.', ok: false }));
  await openProfilePage(page);
  await waitStatus(page, 'Zusammenführung nicht durchgeführt: Zielprofil fehlt.');
  writeFileSync(result, JSON.stringify({ backup: '/tmp/sicherung <b>', ok: true }));
  await openProfilePage(page);
  await waitStatus(page, 'Zusammenführung abgeschlossen. Sicherung: /tmp/sicherung <b>');
  rmSync(result);

  await closeSettings(page);
  await page.fill('#chatInput', 'Ein Entwurf');
  await openProfilePage(page);
  await unfoldSync(page);
  await page.click('#profileMerge button:nth-of-type(1)');
  await waitStatus(page, 'Bitte laufende Aufgaben oder Nachrichtentwürfe zuerst abschließen.');
  assert.deepEqual(sent('velka_profile_merge'), []);
  await closeSettings(page);
  await page.fill('#chatInput', '');
});

test('the picker: rows, the active row, a draft, a refused switch, the agent selector', async () => {
  const { page, sent } = main;
  await page.click('#profileSwitch');
  await page.waitForFunction(() => profilePicker.open);
  const studio = await page.evaluate(() => profilePickerRows.children[1].dataset.profile);
  assert.deepEqual(await rows(page, 'profilePickerRows'), [
    { name: 'Standard', status: 'Startprofil · Aktiv', pressed: 'true', badge: 'S' },
    { name: 'web lab studio', status: '', pressed: 'false', badge: 'WL' },
    { name: 'Privat', status: '', pressed: 'false', badge: 'briefcase' },
    { name: 'Ghost-Modus', status: 'Temporär', pressed: 'false', badge: 'ghost' },
  ]);
  assert.equal(await page.getAttribute('#profilePicker', 'aria-label'), 'Profil wechseln');
  // The active row only closes the picker.
  await page.click('#profilePickerRows button:nth-child(1)');
  await page.waitForFunction(() => !profilePicker.open);

  // A draft blocks the switch.
  await page.fill('#chatInput', 'Noch nicht fertig');
  await page.click('#profileSwitch');
  await page.waitForFunction(() => profilePicker.open);
  await page.click('#profilePickerRows button:nth-child(2)');
  await pickerLine(page, 'Bitte Aufnahme, laufende Aufgabe oder Nachrichtentwurf zuerst abschließen.');
  await page.keyboard.press('Escape');
  await page.fill('#chatInput', '');

  // The core refuses while the MCP window is open: its text in the picker.
  await hook({ test: 'open_webview', window: 'mcp-setup', label: 'mcp-setup' });
  await page.click('#profileSwitch');
  await page.waitForFunction(() => profilePicker.open && profilePickerError.textContent === '');
  await page.click('#profilePickerRows button:nth-child(2)');
  await pickerLine(page, 'Bitte zuerst das MCP-Fenster schließen.');
  await hook({ test: 'destroyed', window: 'mcp-setup' });
  await page.keyboard.press('Escape');
  // Only the refused switch was sent.
  assert.deepEqual(sent('velka_profile_switch').map((c) => c.args), [{ id: studio }]);

  // The agent selector writes the active profile's agent at once.
  // (The selector shows once a project is chosen; its change event is what a choice sends.)
  await page.evaluate(() => {
    agentSelect.value = 'claude';
    agentSelect.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.waitForFunction((key) => JSON.parse(localStorage.getItem(key) || '{}').agent === 'claude', SETTINGS_DEFAULT);
});

test('a switch stores the agent settings and the windows\' session first and restarts into the other profile', async () => {
  const { page, calls } = main;
  await page.evaluate((p) => window.__VELKA_SHELL__.invoke('project_add', { path: p }), project);
  assert.deepEqual(await page.evaluate((p) => window.VelkaArtifactWindows.open(p, 'plan-abc123', 1), project), { ok: true });
  await hook({ test: 'move', window: 'artifact-1', x: 111, y: 222 });
  await page.waitForFunction(([k, name]) => JSON.parse(localStorage.getItem(name) || '{}')[k]?.x === 111,
    [`${project}\nplan-abc123`, WINDOW_STORE]);
  // The stored agent and harness settings differ from the selector's and the
  // harness fields' until the switch stores them.
  const agent = await page.evaluate(() => agentSelect.value);
  await page.evaluate((key) => localStorage.setItem(key, JSON.stringify({ agent: 'vorher', provider: 'alt', model: 'alt' })), SETTINGS_DEFAULT);
  await page.click('#profileSwitch');
  await page.waitForFunction(() => profilePicker.open);
  const target = await page.evaluate(() => profilePickerRows.children[1].dataset.profile);
  const before = calls.length;
  await restartBy(page, '#profilePickerRows button:nth-child(2)');
  const order = calls.slice(before).map((c) => c.cmd);
  assert.ok(order.includes('artifact_window_list'), JSON.stringify(order));
  assert.ok(order.indexOf('artifact_window_list') < order.indexOf('velka_profile_switch'), JSON.stringify(order));
  assert.deepEqual(calls.slice(before).find((c) => c.cmd === 'velka_profile_switch').args, { id: target });
  const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), SETTINGS_DEFAULT);
  assert.ok(agent !== '');
  assert.deepEqual(stored, { agent, provider: 'orx', model: 'chat-noreasoning' });
  await page.waitForFunction(() => profilePickerError.textContent === 'Profil wird gewechselt …');
  await page.close();

  main = await mainPage();
  assert.deepEqual(await badgeOf(main.page), {
    text: 'WL', icon: null, tooltip: 'web lab studio – Profil wechseln', label: 'web lab studio: Profil wechseln',
    mini: 'web lab studio: Profil wechseln',
  });
  // Each profile keeps its own windows: the default profile's wait for its return.
  await main.page.waitForFunction((mark) => performance.getEntriesByName(mark).length > 0, RESTORED);
  assert.deepEqual(main.sent('artifact_window_open'), []);
  // Another profile active: no merge area.
  await main.page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close()));
  await openProfilePage(main.page);
  await main.page.waitForFunction(() => profileList.children.length === 3);
  assert.equal(await main.page.evaluate(() => profileMerge.children.length), 0);
});

test('back in the default profile its window returns; a merge carries its page state over and restarts into the target', async () => {
  // Back to the default profile first.
  let { page } = main;
  await closeSettings(page);
  await page.click('#profileSwitch');
  await page.waitForFunction(() => profilePicker.open);
  await restartBy(page, '#profilePickerRows button:nth-child(1)');
  await page.close();
  main = await mainPage();
  ({ page } = main);
  const { calls } = main;
  // Back in the default profile, its window comes back where it was moved.
  await page.waitForFunction((mark) => performance.getEntriesByName(mark).length > 0, RESTORED);
  assert.deepEqual(main.sent('artifact_window_open').map((c) => [c.args.id, c.args.geometry?.x, c.args.geometry?.y]),
    [['plan-abc123', 111, 222]]);
  await page.evaluate(() => {
    localStorage.setItem('velka-merge-marker', 'mitnehmen');
    localStorage.setItem('fremd-key', 'nein');
  });
  await openProfilePage(page);
  await unfoldSync(page);
  await page.waitForFunction(() => profileMerge.querySelectorAll('button').length === 2);
  const target = await page.evaluate(() => profileMerge.querySelectorAll('button')[1].dataset.profile);
  const before = calls.length;
  await restartBy(page, '#profileMerge button:nth-of-type(2)');
  await page.waitForFunction(() => profileStatus.textContent === 'Daten werden gesichert und zusammengeführt. Velka startet neu …');
  const order = calls.slice(before).map((c) => c.cmd);
  assert.ok(order.indexOf('artifact_window_list') >= 0 && order.indexOf('artifact_window_list') < order.indexOf('velka_profile_merge'),
    JSON.stringify(order));
  const { args } = calls.slice(before).find((c) => c.cmd === 'velka_profile_merge');
  assert.equal(args.target, target);
  const keys = Object.keys(args.uiState);
  assert.equal(args.uiState['velka-merge-marker'], 'mitnehmen');
  assert.ok(keys.includes(SETTINGS_DEFAULT), JSON.stringify(keys));
  assert.ok(keys.every((k) => k.startsWith('velka-')), JSON.stringify(keys));
  assert.ok(await page.evaluate(() => Object.keys(localStorage).some((k) => k.startsWith('profile:'))), 'the other profile has entries');
  await page.close();

  main = await mainPage();
  const store = await main.page.evaluate(() => window.__VELKA_SHELL__.invoke('velka_profiles'));
  assert.equal(store.active, target);
  assert.equal(store.startupProfile, target);
  assert.deepEqual(await badgeOf(main.page).then((b) => b.icon), 'briefcase');
  await openProfilePage(main.page);
  await main.page.waitForFunction(() => profileStatus.textContent.startsWith('Zusammenführung abgeschlossen. Sicherung: '));
  // The carried-over entry is the target's own now.
  assert.equal(await main.page.evaluate((id) => localStorage.getItem(`profile:${id}:velka-merge-marker`), target), 'mitnehmen');
});

test('profiles of the sync server that are neither the default nor here can be added; names stay text', async () => {
  const { page, sent } = main;
  const alerts = [];
  page.on('dialog', (dialog) => { alerts.push(dialog.message()); dialog.dismiss(); });
  await openProfilePage(page);
  await unfoldSync(page);
  // Not connected yet: nothing to add.
  await page.evaluate(() => { profileStatus.textContent = ''; });
  await page.click('#profileRemoteLoad');
  await waitStatus(page, 'Keine weiteren Profile auf dem Sync-Server.');

  const local = await page.evaluate(() => window.__VELKA_SHELL__.invoke('velka_profiles'));
  const studio = local.items.find((p) => p.name === 'web lab studio').id;
  const marked = '3f2b1c4d-3333-4aaa-8bbb-000000000003';
  const travel = '3f2b1c4d-4444-4aaa-8bbb-000000000004';
  const markup = '<img src=x onerror=alert(1)>';
  await fetch(`${syncBase}/__script`, { method: 'POST', body: JSON.stringify({ profiles: [
    { id: 'default', name: 'Standard' }, { id: studio, name: 'web lab studio' },
    { id: marked, name: markup, abbreviation: 'IM', icon: 'code' }, { id: travel, name: 'Reise' },
  ] }) });
  assert.equal(await page.evaluate(([url, code]) => window.__VELKA_SHELL__.invoke('harness_sync_configure',
    { serverUrl: url, deviceToken: code }), [syncBase, DEVICE_CODE]), null);

  await page.click('#profileRemoteLoad');
  const offered = () => page.evaluate(() => Array.from(profileRemoteList.querySelectorAll('button'), (b) => b.textContent));
  await page.waitForFunction(() => profileRemoteList.querySelectorAll('button').length === 2);
  assert.deepEqual(await offered(), [`${markup} auf diesem PC hinzufügen`, 'Reise auf diesem PC hinzufügen']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#profileSettings img').length), 0);

  await page.click(`#profileRemoteList button[data-profile="${travel}"]`);
  await waitStatus(page, 'Profil hinzugefügt. Beim Öffnen wird es synchronisiert.');
  assert.deepEqual(sent('velka_profile_save').at(-1).args, { id: travel, name: 'Reise', abbreviation: '', icon: '' });
  assert.deepEqual(await offered(), [`${markup} auf diesem PC hinzufügen`]);
  await page.click(`#profileRemoteList button[data-profile="${marked}"]`);
  await page.waitForFunction(() => profileRemoteList.children.length === 0);
  assert.deepEqual(sent('velka_profile_save').at(-1).args, { id: marked, name: markup, abbreviation: 'IM', icon: 'code' });
  const names = (await rows(page, 'profileList')).map((r) => r.name);
  assert.deepEqual(names.slice(-2), ['Reise', markup]);

  await page.evaluate(() => { profileStatus.textContent = ''; });
  await page.click('#profileRemoteLoad');
  await waitStatus(page, 'Keine weiteren Profile auf dem Sync-Server.');
  assert.deepEqual(alerts, []);
});
