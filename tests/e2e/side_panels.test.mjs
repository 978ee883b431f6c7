// The chat workspace's side panels against the web shell and the real core:
// the sync section of the settings (unconfigured, saved, its unmapped
// projects and memory conflicts, a failing and a good run against the fake
// sync server), the memory cards of the project page (adding, the context
// preview, an edit refused after a project change, answers held back until
// the project changed) and the ORX key and model section (the key in a
// gnome-keyring of its own, the fields a harness turn sends, locked while a
// chat is open, the general chat's new topic and ghost mode). Calls are read
// from the page's requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { inBackground } from './support/clocked.mjs';
import { argsOf, commandOf } from './support/pending-agents.mjs';
import { startKeyring } from './support/keyring.mjs';
import { DEVICE_CODE, startSyncServer } from './support/sync-server.mjs';
import { dataDir, freshHome, SQLITE_WAIT, startVelka } from './support/velka.mjs';

const XSS = '<img src=x onerror=alert(1)>';
const PERSONAL = '00000000-0000-4000-8000-000000000000';
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const bridge = join(root, 'tests', 'fakes', 'harness-bridge.mjs');

let keyring;
let server;
let velka;
let browser;
let app;
let second;

before(async () => {
  [keyring, server] = await Promise.all([startKeyring(), startSyncServer()]);
  await server.script({ features: ['velka-profiles-v1', 'velka-knowledge-v1', 'velka-shared-v1', 'velka-settings-v1'] });
  const home = freshHome();
  app = join(realpathSync(home), 'App');
  second = join(realpathSync(home), 'Zweites');
  mkdirSync(app);
  mkdirSync(second);
  const script = join(home, 'codex.json');
  writeFileSync(script, JSON.stringify({
    rules: [{ method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] }],
    unmatched: 'null',
  }));
  velka = await startVelka({
    home,
    fakes: { codex: { script } },
    // Our harness bridge, without a key in the environment: the key lives
    // in the keyring. The plugin sync's script lies beside it. The
    // background sync makes its first pass only.
    resources: {
      'bridge/harness.mjs': bridge,
      'bridge/plugin-sync-cli.mjs': join(root, 'bridge', 'plugin-sync-cli.mjs'),
      'bridge/read-input.mjs': join(root, 'bridge', 'read-input.mjs'),
    },
    env: { VELKA_DSH_BIN: bridge, DBUS_SESSION_BUS_ADDRESS: keyring.address, VELKA_TEST_SYNC_PAUSE_MS: '3600000' },
  });
  await velka.call('project_add', { path: app });
  await velka.call('project_add', { path: second });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
  server?.stop();
  await keyring?.stop();
});

// The main page with the given storage; the command calls are recorded with
// their arguments and replies, and a call may be held back until released.
async function openPage(storage) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  const calls = [];
  const replies = [];
  const holds = [];
  await page.route('**/__velka/ipc', async (route) => {
    const args = argsOf(route.request());
    const hold = holds.find((h) => !h.arrived && h.cmd === commandOf(route.request()) && h.cwd === args?.cwd);
    if (hold) {
      hold.arrived = true;
      await hold.gate;
    }
    await route.continue();
  });
  page.on('request', (request) => {
    if (request.url().endsWith('/__velka/ipc')) calls.push({ cmd: commandOf(request), args: argsOf(request) });
  });
  page.on('response', async (response) => {
    const request = response.request();
    if (!request.url().endsWith('/__velka/ipc')) return;
    const body = await response.text().catch(() => null);
    replies.push({ cmd: commandOf(request), args: argsOf(request), kind: response.headers()['x-velka-reply'], body });
  });
  await inBackground(page);
  await page.addInitScript(() => {
    window.__events = [];
    window.__syncTexts = [];
    for (const name of ['velka:sync-configured', 'velka:sync-completed']) {
      document.addEventListener(name, () => window.__events.push(name));
    }
    document.addEventListener('DOMContentLoaded', () => {
      const line = document.getElementById('harnessSyncStatus');
      if (!line) return;
      new MutationObserver(() => window.__syncTexts.push(line.textContent))
        .observe(line, { childList: true, characterData: true, subtree: true });
    });
  });
  // The look belongs to the harness agent: once the sync server holds this
  // device's settings, every page load compares them with its own.
  await presetStorage(page, velka.url, {
    'velka-sidebar': '{"open":false}', 'velka-agent': 'harness', 'velka-theme': 'orx', ...storage,
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => !!window.VelkaChat, null, { timeout: 60000 });
  return {
    page,
    problems,
    sent: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    answered: (cmd) => replies.filter((r) => r.cmd === cmd),
    // Holds back the next call of `cmd` for the folder `cwd`.
    hold(cmd, cwd) {
      let release;
      const entry = { cmd, cwd, arrived: false, gate: new Promise((r) => { release = r; }) };
      holds.push(entry);
      return { arrived: () => entry.arrived, release };
    },
  };
}

const errors = (page) => page.$$eval('#chatMessages .chat-message--error .chat-message__body', (n) => n.map((e) => e.textContent));
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);
const setValue = (page, selector, value) => page.evaluate(([s, v]) => {
  const el = document.querySelector(s);
  el.value = v;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}, [selector, value]);
// A button of a list's row, found by the row's text and the button's label.
const pressIn = (page, list, rowText, label) => page.evaluate(([l, r, b]) => {
  const row = Array.from(document.querySelectorAll(`#${l} > li`)).find((li) => li.querySelector('p')?.textContent === r);
  Array.from(row.querySelectorAll('button')).find((x) => x.textContent === b).click();
}, [list, rowText, label]);
// Each row of a memory list as [text, line] (an empty list as its one line).
const rows = (page, list) => page.$$eval(`#${list} > li`, (items) => items.map((li) => (li.querySelector('p')
  ? [li.querySelector('p').textContent, li.querySelector('small')?.textContent ?? null]
  : li.textContent)));
const switchProject = (page, folder) => page.evaluate((f) => {
  projectSelect.value = f;
  projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
}, folder);

// The profile's harness store, written behind the program's back.
function harnessSql(statements) {
  execFileSync('sqlite3', [...SQLITE_WAIT, join(dataDir(velka.home), 'harness.sqlite')], { input: statements });
}
const quote = (value) => `'${String(value).replaceAll("'", "''")}'`;

test('the sync section: unconfigured, saved, unmapped projects and conflicts, a failing and a good run', async () => {
  const { page, problems, sent, answered } = await openPage({
    'velka-project': app, 'velka-agent': 'harness', 'velka-settings-section': 'sync',
  });
  await page.waitForFunction(() => harnessSyncStatus.textContent === 'Noch kein Sync-Server eingerichtet.');
  assert.equal(await page.evaluate(() => harnessSyncNow.disabled), true);

  for (const memory of ['Antworte knapp.', 'Nutze Tabs.', 'Teste zuerst.']) {
    await velka.call('harness_memory_add', { cwd: null, scope: 'personal', text: memory });
  }
  await setValue(page, '#harnessSyncUrl', server.url);
  await setValue(page, '#harnessSyncToken', DEVICE_CODE);
  await click(page, '#harnessSyncSave');
  await page.waitForFunction(() => window.__events.includes('velka:sync-configured'));
  assert.deepEqual(sent('harness_sync_configure'), [{ serverUrl: server.url, deviceToken: DEVICE_CODE }]);
  assert.deepEqual(await page.evaluate(() => [harnessSyncToken.value, harnessSyncUrl.value, harnessSyncNow.disabled]),
    ['', server.url, false]);
  assert.ok((await page.evaluate(() => window.__syncTexts)).includes('3 ausstehend · 0 Konflikte · letzter Abgleich noch keiner'));
  // Once connected, the synced settings run two passes of their own.
  await until(() => answered('harness_sync_now').length === 2);

  // A failed background pass, a synced project without folder and two
  // memory conflicts, one of a memory this device no longer has.
  const memories = await velka.call('harness_memory_list', { cwd: null });
  const tabs = memories.find((m) => m.text === 'Nutze Tabs.').id;
  const projectId = randomUUID();
  harnessSql(`INSERT INTO sync_state(key,value) VALUES('last_error','Server nicht erreichbar.');
    INSERT INTO harness_projects(project_id,cwd,display_name) VALUES(${quote(projectId)},NULL,${quote(XSS)});
    INSERT INTO harness_memory_conflicts(entity_id,project_id,remote_version,remote_kind,remote_payload,local_event_id)
      VALUES(${quote(tabs)},'${PERSONAL}',2,'harness.memory.upsert',${quote(JSON.stringify({ scope: 'personal', source: 'Laptop', text: XSS }))},'e1'),
      (${quote(randomUUID())},'${PERSONAL}',1,'harness.memory.upsert',${quote(JSON.stringify({ scope: 'personal', source: 'Laptop', text: 'Vom Laptop' }))},'e2');`);
  await velka.test({ test: 'emit', event: 'velka://harness-sync', payload: null });
  await page.waitForFunction(() => harnessSyncStatus.textContent.endsWith(' · Fehler: Server nicht erreichbar.'));
  assert.match(await text(page, 'harnessSyncStatus'),
    /^0 ausstehend · 2 Konflikte · letzter Abgleich \d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2} · Fehler: Server nicht erreichbar\.$/);
  await page.waitForFunction(() => harnessSyncConflicts.childElementCount === 2);
  assert.deepEqual(await page.evaluate(() => Array.from(harnessSyncProjects.children, (li) => [
    li.querySelector('p').textContent, li.querySelector('select').getAttribute('aria-label'),
    Array.from(li.querySelector('select').options, (o) => [o.textContent, o.value]),
    Array.from(li.querySelectorAll('button'), (b) => b.textContent)])), [[
    `${XSS}: lokalen Projektordner zuordnen`, `Ordner für ${XSS}`,
    [['Projekt wählen', ''], ['App', app], ['Zweites', second]], ['Zuordnen']]]);
  assert.deepEqual(await page.evaluate(() => Array.from(harnessSyncConflicts.children, (li) => [
    li.querySelector('p').textContent, Array.from(li.querySelectorAll('button'), (b) => b.textContent)])), [
    [`Konflikt im DeepSeek-Gedächtnis · hier: Nutze Tabs. · Server: ${XSS}`, ['Diese Fassung behalten', 'Serverfassung übernehmen']],
    ['Konflikt im DeepSeek-Gedächtnis · hier: (gelöscht) · Server: Vom Laptop', ['Diese Fassung behalten', 'Serverfassung übernehmen']],
  ]);
  assert.equal(await page.evaluate(() => harnessSyncPanel.querySelectorAll('img').length), 0);

  // A folder must be chosen; then the project takes it.
  await pressIn(page, 'harnessSyncProjects', `${XSS}: lokalen Projektordner zuordnen`, 'Zuordnen');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#chatMessages .chat-message--error'))
    .some((m) => m.textContent.includes('Bitte einen lokalen Projektordner wählen.')));
  assert.deepEqual(sent('harness_sync_map_project'), []);
  await setValue(page, '#harnessSyncProjects select', second);
  await pressIn(page, 'harnessSyncProjects', `${XSS}: lokalen Projektordner zuordnen`, 'Zuordnen');
  await page.waitForFunction(() => harnessSyncProjects.childElementCount === 0);
  assert.deepEqual(sent('harness_sync_map_project'), [{ projectId, cwd: second }]);

  // Keeping this device's version settles the first conflict.
  await pressIn(page, 'harnessSyncConflicts', `Konflikt im DeepSeek-Gedächtnis · hier: Nutze Tabs. · Server: ${XSS}`,
    'Diese Fassung behalten');
  await page.waitForFunction(() => harnessSyncConflicts.childElementCount === 1);
  assert.equal(sent('harness_memory_resolve').length, 1);
  assert.equal(sent('harness_memory_resolve')[0].choice, 'local');

  // A failing run replaces the status by its message.
  await server.script({ replies: [{ method: 'POST', path: '/v1/sync/events', status: 500, body: 'kaputt' }] });
  await page.evaluate(() => { window.__syncTexts = []; });
  await click(page, '#harnessSyncNow');
  await until(() => answered('harness_sync_now').length === 3);
  const failure = answered('harness_sync_now')[2];
  assert.equal(failure.kind, 'error', JSON.stringify([failure, (await server.log()).requests.map((r) => `${r.method} ${r.path}`)]));
  await page.waitForFunction((t) => harnessSyncStatus.textContent === t && !harnessSyncNow.disabled, failure.body);
  assert.equal((await page.evaluate(() => window.__syncTexts))[0], 'Velka-Daten werden abgeglichen …');
  assert.equal(await page.evaluate(() => window.__events.includes('velka:sync-completed')), false);

  // A good run appends its counts; two new memories leave, one from another
  // device arrives.
  for (const memory of ['Neu eins.', 'Neu zwei.']) {
    await velka.call('harness_memory_add', { cwd: null, scope: 'personal', text: memory });
  }
  await server.script({ seed: { default: { events: [{
    schemaVersion: 1, eventId: randomUUID(), projectId: PERSONAL, kind: 'harness.memory.upsert', entityId: randomUUID(),
    baseVersion: 0, payload: { scope: 'personal', source: 'Laptop', text: 'Vom Server' },
  }] } } });
  await click(page, '#harnessSyncNow');
  await until(() => answered('harness_sync_now').length === 4);
  assert.equal(answered('harness_sync_now')[3].kind, 'json', answered('harness_sync_now')[3].body);
  await page.waitForFunction(() => window.__events.includes('velka:sync-completed'));
  const done = JSON.parse(answered('harness_sync_now')[3].body);
  assert.ok(done.uploaded >= 2 && done.downloaded >= 1, JSON.stringify(done));
  const ending = ` · ${done.uploaded} gesendet, ${done.downloaded} empfangen`;
  await page.waitForFunction((e) => harnessSyncStatus.textContent.endsWith(e), ending);
  assert.match(await text(page, 'harnessSyncStatus'),
    /^\d+ ausstehend · 1 Konflikte · letzter Abgleich \d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2} · \d+ gesendet, \d+ empfangen$/);
  assert.equal(await page.evaluate(() => harnessSyncNow.disabled), false);
  const uploaded = (await server.log()).state.data.default.events.map((e) => e.payload?.text);
  for (const memory of ['Antworte knapp.', 'Teste zuerst.', 'Neu eins.', 'Neu zwei.']) assert.ok(uploaded.includes(memory), memory);
  // The harness agent is selected: its memory card took the new memory.
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#harnessMemoryList p'))
    .some((p) => p.textContent === 'Vom Server'));
  assert.deepEqual(problems, []);
  await page.close();
});

test('the memory cards: adding, the context preview, edits refused after a project change, late lists', async () => {
  const { page, problems, sent, answered, hold } = await openPage({ 'velka-project': app, 'velka-agent': 'harness' });
  await page.waitForFunction(() => memoryList.textContent === 'Noch keine Erinnerungen gespeichert.');
  assert.equal(await page.evaluate(() => projectHarnessMemory.hidden), false);

  // The preview of an empty store, and a blank memory.
  await setValue(page, '#chatInput', 'Tabs');
  await click(page, '#memoryPreviewBtn');
  await page.waitForFunction(() => !memoryPreview.hidden);
  assert.equal(await text(page, 'memoryPreview'), 'Für diesen Auftrag wurde kein passender Eintrag gefunden.');
  assert.deepEqual(sent('memory_context_preview'), [{ cwd: app, text: 'Tabs' }]);
  await setValue(page, '#memoryInput', '   ');
  await click(page, '#memoryAddBtn');
  await page.waitForFunction(() => document.querySelector('#chatMessages .chat-message--error'));
  assert.deepEqual(await errors(page), ['Bitte eine Erinnerung eingeben.']);
  assert.deepEqual(sent('memory_add'), []);

  // Outside text stays text; each row names its scope and source.
  await setValue(page, '#memoryInput', XSS);
  await click(page, '#memoryAddBtn');
  await page.waitForFunction(() => memoryList.querySelectorAll('li p').length === 1);
  await setValue(page, '#memoryScope', 'personal');
  await setValue(page, '#memoryInput', 'Antworte auf Deutsch.');
  await click(page, '#memoryAddBtn');
  await page.waitForFunction(() => memoryList.querySelectorAll('li p').length === 2);
  assert.deepEqual(sent('memory_add'), [
    { cwd: app, scope: 'project', text: XSS }, { cwd: app, scope: 'personal', text: 'Antworte auf Deutsch.' }]);
  assert.deepEqual(await rows(page, 'memoryList'), [
    ['Antworte auf Deutsch.', 'Alle Projekte · Nutzer in Velka'], [XSS, 'Dieses Projekt · Nutzer in Velka']]);
  assert.equal(await page.evaluate(() => [memoryInput.value, projectMemory.querySelectorAll('img').length].join()), ',0');
  await setValue(page, '#chatInput', 'Deutsch');
  await click(page, '#memoryPreviewBtn');
  await page.waitForFunction(() => memoryPreview.textContent.startsWith('[Velka-Gedächtnis'));
  assert.match(await text(page, 'memoryPreview'), /Antworte auf Deutsch\./);

  // An edit saved after the project changed, while the new list is held
  // back: refused, nothing changed.
  await pressIn(page, 'memoryList', XSS, 'Bearbeiten');
  await setValue(page, '#memoryList textarea', 'geändert');
  const secondList = hold('memory_list', second);
  await switchProject(page, second);
  await until(secondList.arrived);
  await pressIn(page, 'memoryList', 'Antworte auf Deutsch.', 'Löschen');
  await page.evaluate(() => Array.from(memoryList.querySelectorAll('button')).find((b) => b.textContent === 'Speichern').click());
  await page.waitForFunction(() => document.querySelectorAll('#chatMessages .chat-message--error').length === 2);
  assert.deepEqual((await errors(page)).slice(-2),
    ['Projekt wurde gewechselt. Bitte Erinnerung neu öffnen.', 'Projekt wurde gewechselt. Bitte Erinnerung neu öffnen.']);
  secondList.release();
  await page.waitForFunction(() => memoryList.querySelectorAll('li').length === 1);
  assert.deepEqual(await rows(page, 'memoryList'), [['Antworte auf Deutsch.', 'Alle Projekte · Nutzer in Velka']]);
  assert.deepEqual([sent('memory_edit'), sent('memory_delete')], [[], []]);
  assert.deepEqual((await velka.call('memory_list', { cwd: app })).map((m) => m.text), ['Antworte auf Deutsch.', XSS]);

  // The list of a project left meanwhile, answered late, draws nothing.
  const appList = hold('memory_list', app);
  await switchProject(page, app);
  await until(appList.arrived);
  const before = answered('memory_list').length;
  await switchProject(page, second);
  await until(() => answered('memory_list').length > before);
  const appAnswers = answered('memory_list').filter((r) => r.args.cwd === app).length;
  appList.release();
  await until(() => answered('memory_list').filter((r) => r.args.cwd === app).length > appAnswers);
  // One turn of the page's event loop for the late answer's continuation.
  await page.evaluate(() => new Promise((resolve) => { setTimeout(resolve, 0); }));
  assert.deepEqual(await rows(page, 'memoryList'), [['Antworte auf Deutsch.', 'Alle Projekte · Nutzer in Velka']]);

  // The harness card: a memory of this project, then the sync status again.
  await switchProject(page, app);
  await page.waitForFunction(() => memoryList.querySelectorAll('li p').length === 2);
  const statuses = sent('harness_sync_status').length;
  await setValue(page, '#harnessMemoryInput', 'Kurz antworten');
  await click(page, '#harnessMemoryAddBtn');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#harnessMemoryList p')).some((p) => p.textContent === 'Kurz antworten'));
  assert.deepEqual(sent('harness_memory_add').at(-1), { cwd: app, scope: 'project', text: 'Kurz antworten' });
  assert.deepEqual((await rows(page, 'harnessMemoryList'))[0], ['Kurz antworten', 'Dieses Projekt']);
  await until(() => sent('harness_sync_status').length > statuses);

  // Without a project only "personal" is possible.
  await page.evaluate(() => {
    projectSelect.selectedIndex = -1;
    projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await until(() => sent('memory_list').some((a) => a.cwd === null));
  await page.waitForFunction(() => memoryList.querySelectorAll('li p').length === 1);
  assert.deepEqual(await page.evaluate(() => [memoryScope, harnessMemoryScope].map((s) =>
    [s.value, s.querySelector('option[value="project"]').disabled])), [['personal', true], ['personal', true]]);
  await click(page, '#memoryPreviewBtn');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#chatMessages .chat-message--error .chat-message__body'))
    .at(-1)?.textContent === 'Bitte zuerst ein Projekt wählen.');

  await switchProject(page, app);
  await page.waitForFunction(() => memoryScope.value === 'project' && !memoryScope.querySelector('option[value="project"]').disabled);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the ORX key and the harness fields: saved and removed in the keyring, sent with a turn, locked while a chat is open', async () => {
  const { page, problems, sent, answered } = await openPage({
    'velka-project': app, 'velka-agent': 'harness', 'velka-settings-section': 'programme',
  });
  const section = () => page.evaluate(() => [harnessApiKeyStatus.textContent, harnessApiKey.placeholder,
    harnessApiKeyRemove.hidden, harnessApiKey.value]);
  await page.waitForFunction(() => harnessApiKeyStatus.textContent !== '');
  assert.deepEqual(await section(), ['Für ORX Qwen fehlt noch der API-Schlüssel.', 'API-Schlüssel eingeben', true, '']);
  assert.deepEqual(await page.evaluate(() => [harnessRoute.hidden, programmeEmpty.hidden, chatInput.disabled,
    harnessProvider.value, harnessModel.value, harnessApiKey.type]), [false, true, true, 'orx', 'chat-noreasoning', 'password']);

  await setValue(page, '#harnessApiKey', '  ');
  await click(page, '#harnessApiKeySave');
  await page.waitForFunction(() => document.querySelector('#chatMessages .chat-message--error'));
  assert.deepEqual(await errors(page), ['Bitte API-Schlüssel eingeben.']);
  assert.deepEqual(sent('harness_api_key_set'), []);

  await setValue(page, '#harnessApiKey', ' sk-seite-123 ');
  await click(page, '#harnessApiKeySave');
  await page.waitForFunction(() => harnessApiKeyStatus.textContent === 'ORX Qwen ist bereit.' && !chatInput.disabled);
  assert.deepEqual(await section(), ['ORX Qwen ist bereit.', 'Schlüssel vorhanden', false, '']);
  assert.deepEqual(sent('harness_api_key_set'), [{ key: 'sk-seite-123' }]);
  assert.equal(keyring.lookup('harness-orx-api'), 'sk-seite-123');
  assert.ok(answered('harness_api_key_status').every((r) => r.body === 'true' || r.body === 'false'));

  // A turn sends the fields; its chat, once open, locks them.
  await setValue(page, '#harnessModel', 'qwen-plus');
  await setValue(page, '#chatInput', 'Hallo');
  await click(page, '#chatSendBtn');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#chatMessages .chat-message--agent'))
    .some((m) => m.textContent.includes('Antwort 1')), null, { timeout: 60000 });
  const request = sent('harness_turn_start')[0].request;
  assert.deepEqual([request.provider, request.model, request.cwd], ['orx', 'qwen-plus', app]);
  await page.waitForFunction(() => harnessProvider.disabled && harnessModel.disabled);
  const threadId = await page.evaluate(() => window.VelkaChat.current().threadId);
  assert.ok(threadId);

  // A new chat takes the new-chat model and frees the fields; ghost mode
  // locks them and gives their states back.
  await click(page, '#newChatBtn');
  await page.waitForFunction(() => !harnessProvider.disabled && !harnessModel.disabled);
  assert.equal(await page.evaluate(() => harnessModel.value), 'chat-noreasoning');
  await page.evaluate(() => window.VelkaGhost.enter());
  assert.deepEqual(await page.evaluate(() => [harnessProvider.disabled, harnessModel.disabled]), [true, true]);
  await page.evaluate(() => window.VelkaGhost.leave());
  assert.deepEqual(await page.evaluate(() => [harnessProvider.disabled, harnessModel.disabled]), [false, false]);

  // Opening the chat sets its provider and model, locked.
  await setValue(page, '#harnessModel', 'anders');
  await page.evaluate(([cwd, id]) => window.dispatchEvent(new CustomEvent('velka:open-chat',
    { detail: { agent: 'harness', cwd, threadId: id } })), [app, threadId]);
  await page.waitForFunction(() => harnessModel.value === 'qwen-plus' && harnessModel.disabled && harnessProvider.disabled);

  // A new topic of the general chat applies the new-chat model.
  const general = (await velka.call('general_workspace')).path;
  await switchProject(page, general);
  await page.waitForFunction((g) => window.VelkaChat.current().cwd === g && !harnessModel.disabled, general);
  await setValue(page, '#harnessModel', 'qwen-max');
  assert.equal(await page.evaluate(() => window.VelkaChat.newGeneralTopic()), true);
  assert.equal(await page.evaluate(() => harnessModel.value), 'chat-noreasoning');

  // Removing the key: the harness is not ready, its composer disabled.
  await click(page, '#harnessApiKeyRemove');
  await page.waitForFunction(() => harnessApiKeyStatus.textContent === 'Für ORX Qwen fehlt noch der API-Schlüssel.');
  assert.deepEqual(await section(), ['Für ORX Qwen fehlt noch der API-Schlüssel.', 'API-Schlüssel eingeben', true, '']);
  assert.deepEqual(sent('harness_api_key_set').at(-1), { key: null });
  await page.waitForFunction(() => chatInput.disabled && chatSendBtn.disabled);
  assert.equal(keyring.lookup('harness-orx-api'), '');

  // Another agent: no harness card, no key section. (Last: the agent is a
  // synced setting.)
  await page.evaluate(() => {
    agentSelect.value = 'codex';
    agentSelect.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.waitForFunction(() => projectHarnessMemory.hidden && harnessRoute.hidden);
  assert.deepEqual(problems, []);
  await page.close();
});
