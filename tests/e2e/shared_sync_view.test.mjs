// The shared-sync list of the sync settings against the web shell and the
// real core: plugin messages from the plugin script's status file, conflict
// rows written into the profile's shared-sync.sqlite behind the program's
// back, settling them, the refresh on a background sync pass and the
// window global's refresh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { argsOf, commandOf } from './support/pending-agents.mjs';
import { dataDir, SQLITE_WAIT, startVelka } from './support/velka.mjs';

const XSS = '<img src=x onerror=alert(1)>';
const NO_ROW = 'Query returned no rows';
let velka;
let browser;
let database;

before(async () => {
  velka = await startVelka();
  database = join(dataDir(velka.home), 'shared-sync.sqlite');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;

// Runs SQL on the profile's shared-sync store with the sqlite3 program, the
// tables created as the program creates them.
function sql(statements) {
  execFileSync('sqlite3', [...SQLITE_WAIT, database], {
    input: 'CREATE TABLE IF NOT EXISTS baseline(kind TEXT,id TEXT,version INTEGER,payload TEXT,PRIMARY KEY(kind,id));\n' +
      'CREATE TABLE IF NOT EXISTS conflicts(kind TEXT,id TEXT,version INTEGER,payload TEXT,PRIMARY KEY(kind,id));\n' +
      'CREATE TABLE IF NOT EXISTS mcp_templates(id TEXT PRIMARY KEY,payload TEXT);\n' + statements,
  });
}

function query(statement) {
  return execFileSync('sqlite3', [...SQLITE_WAIT, '-separator', '|', database, statement]).toString().trim();
}

const conflictRows = (rows) => rows.map(([kind, id, version, payload]) =>
  `INSERT INTO conflicts VALUES(${quote(kind)},${quote(id)},${version},${quote(payload)});`).join('\n');

// The main page on the settings page "sync" with its panel open; every
// command call the page makes is recorded with its arguments.
async function openSync(url = velka.url) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  const calls = [];
  const replies = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/__velka/ipc')) calls.push({ cmd: commandOf(request), args: argsOf(request) });
  });
  page.on('response', (response) => {
    const request = response.request();
    if (request.url().endsWith('/__velka/ipc')) replies.push(commandOf(request));
  });
  await presetStorage(page, url, { 'velka-settings-section': 'sync', 'velka-sidebar': '{"open":false}' });
  await page.goto(url);
  const sent = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const answered = (cmd) => replies.filter((c) => c === cmd).length;
  return { page, problems, sent, answered };
}

// The list as the user reads it: each plugin line as its text, each
// conflict as [title line, summary, body read back as JSON, open, buttons].
const listed = (page) => page.$$eval('#sharedSyncConflicts > *', (nodes) => nodes.map((n) => (n.tagName === 'P'
  ? n.textContent
  : [n.querySelector('p').textContent, n.querySelector('details > summary').textContent,
    JSON.parse(n.querySelector('details > pre').textContent), n.querySelector('details').open,
    Array.from(n.querySelectorAll(':scope > button'), (b) => b.textContent)])));

const press = (page, title, label) => page.evaluate(([t, l]) => {
  const item = Array.from(document.querySelectorAll('#sharedSyncConflicts .chat-dock__memory-item'))
    .find((i) => i.querySelector('p').textContent === t);
  Array.from(item.querySelectorAll('button')).find((b) => b.textContent === l).click();
}, [title, label]);

const BUTTONS = ['Lokale Fassung behalten', 'Serverfassung übernehmen'];

test('plugin messages and conflicts, refreshed on a background sync pass, settled with the two buttons', async () => {
  const { page, problems, sent, answered } = await openSync();
  // No status file and no conflicts: nothing to show.
  await until(() => answered('shared_sync_status') >= 1);
  assert.equal(await page.evaluate(() => sharedSyncConflicts.childElementCount), 0);
  assert.equal(await page.evaluate(() => sharedSyncConflicts.className), 'chat-dock__memory-list');

  // The global's refresh answers the reply; errors come before warnings.
  writeFileSync(join(dataDir(velka.home), 'plugin-sync-status.json'),
    JSON.stringify({ warnings: ['Plugin „notiz“ übersprungen.'], errors: ['Plugin „web“ fehlt.', XSS] }));
  const reply = await page.evaluate(() => window.VelkaSharedSync.refresh());
  assert.deepEqual(reply, {
    conflicts: [], templates: [],
    plugins: { warnings: ['Plugin „notiz“ übersprungen.'], errors: ['Plugin „web“ fehlt.', XSS] },
  });
  assert.deepEqual(await listed(page), ['DeepSeek-Plugins: Plugin „web“ fehlt.', `DeepSeek-Plugins: ${XSS}`,
    'DeepSeek-Plugins: Plugin „notiz“ übersprungen.']);
  rmSync(join(dataDir(velka.home), 'plugin-sync-status.json'));

  sql(conflictRows([
    ['artifact', 'a-plan', 4, '{"title":"Plan","body":"# Plan"}'],
    ['mcp', 'm-files', 2, '{"title":"","name":"Dateien","command":"npx"}'],
    ['artifact-state', 's-7', 1, '{"state":{"done":true}}'],
    ['artifact', 'a-broken', 3, '{'],
    ['artifact', 'a-xss', 5, JSON.stringify({ title: XSS })],
  ]));
  const before = answered('shared_sync_status');
  await velka.test({ test: 'emit', event: 'velka://harness-sync', payload: null });
  await until(() => answered('shared_sync_status') > before);
  await page.waitForFunction(() => sharedSyncConflicts.childElementCount === 5);
  assert.deepEqual(await listed(page), [
    ['Konflikt: Plan (artifact)', 'Serverfassung ansehen', { title: 'Plan', body: '# Plan' }, false, BUTTONS],
    ['Konflikt: Dateien (mcp)', 'Serverfassung ansehen', { title: '', name: 'Dateien', command: 'npx' }, false, BUTTONS],
    ['Konflikt: s-7 (artifact-state)', 'Serverfassung ansehen', { state: { done: true } }, false, BUTTONS],
    ['Konflikt: a-broken (artifact)', 'Serverfassung ansehen', null, false, BUTTONS],
    [`Konflikt: ${XSS} (artifact)`, 'Serverfassung ansehen', { title: XSS }, false, BUTTONS],
  ]);
  // The server's version is indented by two spaces; outside text stays text.
  assert.deepEqual(await page.$$eval('#sharedSyncConflicts .chat-dock__memory-item pre', (pres) => [pres[2].textContent, pres[3].textContent]),
    ['{\n  "state": {\n    "done": true\n  }\n}', 'null']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#sharedSyncConflicts img').length), 0);

  // Keeping the local version settles the row: its baseline takes the server's version.
  await press(page, 'Konflikt: Plan (artifact)', 'Lokale Fassung behalten');
  await page.waitForFunction(() => sharedSyncConflicts.childElementCount === 4);
  assert.deepEqual(sent('shared_sync_resolve'), [{ kind: 'artifact', id: 'a-plan', choice: 'local' }]);
  assert.equal(query("SELECT count(*) FROM conflicts WHERE id='a-plan'"), '0');
  assert.equal(query("SELECT version FROM baseline WHERE kind='artifact' AND id='a-plan'"), '4');

  // A row gone since the list was drawn: the store's message, the list kept.
  sql("DELETE FROM conflicts WHERE id='m-files';");
  const shown = await listed(page);
  await press(page, 'Konflikt: Dateien (mcp)', 'Serverfassung übernehmen');
  await page.waitForFunction((text) => harnessSyncStatus.textContent === text, NO_ROW);
  assert.deepEqual(sent('shared_sync_resolve').at(-1), { kind: 'mcp', id: 'm-files', choice: 'remote' });
  assert.deepEqual(await listed(page), shown);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a failing status: refresh rejects, an automatic refresh keeps the list, and a page without token sends nothing', async () => {
  sql(conflictRows([['mcp', 'm-keep', 1, '{"name":"Behalten"}']]));
  const { page, problems, answered } = await openSync();
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#sharedSyncConflicts p'))
    .some((p) => p.textContent === 'Konflikt: Behalten (mcp)'));
  const shown = await page.evaluate(() => sharedSyncConflicts.innerHTML);
  await page.waitForFunction(() => harnessSyncStatus.textContent === 'Noch kein Sync-Server eingerichtet.');

  // A store that is no database any more fails every status.
  writeFileSync(database, 'kein SQLite '.repeat(200));
  const failure = await page.evaluate(() => window.VelkaSharedSync.refresh().then(() => 'resolved', (e) => `rejected: ${e}`));
  assert.match(failure, /^rejected: .+/);
  const before = answered('shared_sync_status');
  await velka.test({ test: 'emit', event: 'velka://harness-sync', payload: null });
  await until(() => answered('shared_sync_status') > before);
  assert.equal(await page.evaluate(() => sharedSyncConflicts.innerHTML), shown);
  // The status line keeps the sync section's own text, no error.
  assert.equal(await page.evaluate(() => harnessSyncStatus.textContent), 'Noch kein Sync-Server eingerichtet.');
  assert.deepEqual(problems, []);
  await page.close();

  // Opened without its token the page has no command channel and stays quiet.
  const outside = await openSync(velka.origin + '/');
  await outside.page.waitForFunction(() => document.readyState === 'complete');
  assert.deepEqual([await outside.page.evaluate(() => typeof window.VelkaSharedSync), outside.sent('shared_sync_status')],
    ['undefined', []]);
  await outside.page.close();
});
