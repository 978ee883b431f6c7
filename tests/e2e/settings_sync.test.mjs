// The settings kept equal across devices, in the page against the web shell,
// the real core with a gnome-keyring on a bus of its own, and the fake sync
// server: the start's road (unconfigured, a server without the feature, the
// first device), records the server sends (equal, another look with and
// without a draft, a wake word this machine cannot switch on, having no
// microphone), pushes on the page's clock, and the reset notice of a damaged
// speech settings file taken by the start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { inBackground, pauseClock } from './support/clocked.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { startKeyring } from './support/keyring.mjs';
import { DEVICE_CODE, startSyncServer } from './support/sync-server.mjs';
import { recordToasts } from './support/toasts.mjs';
import { dataDir, freshHome, startVelka } from './support/velka.mjs';

const TEXT = {
  outdated: 'Der Sync-Server benötigt ein Update für Velka-Einstellungen. DeepSeek-Chats bleiben nutzbar.',
  later: 'Einstellungen synchronisiert. Nach dem nächsten Start sind alle Ansichten aktualisiert.',
  wakeFailed: 'Weckwort konnte auf diesem Gerät nicht aktiviert werden',
  recovered: 'Die Einstellungen waren beschädigt und wurden zurückgesetzt.',
};
const FEATURES = ['velka-profiles-v1', 'velka-knowledge-v1', 'velka-shared-v1'];
const SYNC_COMMANDS = new Set(['harness_sync_status', 'velka_sync_settings_supported', 'harness_sync_now',
  'velka_sync_settings_get', 'velka_sync_settings_save', 'speech_settings_get', 'speech_settings_set', 'wake_set_enabled']);

let server;
let velka;
let other;
let browser;
const keyrings = [];

// A program whose speech settings file is damaged, on a keyring of its own.
async function damagedStart() {
  const keyring = await startKeyring();
  keyrings.push(keyring);
  const home = freshHome();
  mkdirSync(dataDir(home), { recursive: true });
  writeFileSync(join(dataDir(home), 'speech.json'), '{"language": ');
  return startVelka({ home, env: { DBUS_SESSION_BUS_ADDRESS: keyring.address } });
}

before(async () => {
  server = await startSyncServer();
  await server.script({ features: FEATURES });
  // The second program is for the last check, which needs the damaged
  // file's notice untaken; both start side by side.
  [velka, other] = await Promise.all([damagedStart(), damagedStart()]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
  await other?.stop();
  server?.stop();
  for (const keyring of keyrings) await keyring.stop();
});

// The main page on Playwright's clock, its settings on the page "sprache";
// records every command call with the number of the page load it came from,
// the console warnings and the toasts.
async function openMain(program, storage = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const calls = [];
  const warnings = [];
  let loads = 0;
  page.on('request', (request) => {
    if (request.url().endsWith('/__velka/ipc')) calls.push({ cmd: commandOf(request), args: argsOf(request), load: loads });
  });
  page.on('console', (message) => { if (message.type() === 'warning') warnings.push(message.text()); });
  // Counted when a document of the main frame begins: a reload's calls
  // belong to the new count.
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) loads += 1; });
  await presetStorage(page, program.url, { 'velka-settings-section': 'sprache', 'velka-sidebar': '{"open":false}', ...storage });
  await page.clock.install();
  // A page in the background draws no sky.
  await inBackground(page);
  await page.addInitScript(recordToasts);
  await page.addInitScript(() => {
    window.__wakeStates = [];
    document.addEventListener('velka:wake-state', (e) => window.__wakeStates.push(e.detail));
  });
  // Every agent is ready, as on a machine with all of them installed: the
  // page then keeps the stored look and agent.
  const agents = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (route) => {
    if (!(await answerFrom(agents, route, argsOf(route.request())))) await route.continue();
  });
  await page.goto(program.url);
  const sync = (load) => calls.filter((c) => SYNC_COMMANDS.has(c.cmd) && (load === undefined || c.load === load));
  return {
    page, problems, warnings, calls,
    loads: () => loads,
    names: (load) => sync(load).map((c) => c.cmd),
    sent: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    // Waits until `count` calls of `cmd` have been answered.
    answered: (cmd, count = 1) => until(() => calls.filter((c) => c.cmd === cmd && c.done).length >= count),
    track: () => page.on('requestfinished', (request) => {
      const call = [...calls].reverse().find((c) => !c.done && c.cmd === commandOf(request));
      if (call) call.done = true;
    }),
  };
}

async function opened(program, storage) {
  const main = await openMain(program, storage);
  main.track();
  return main;
}

// A velka.settings event of another device on the server.
function settingsEvent(settings) {
  return {
    schemaVersion: 1, eventId: randomUUID(), projectId: '00000000-0000-4000-8000-000000000000',
    kind: 'velka.settings', entityId: '00000000-0000-4000-8000-000000000001', baseVersion: null,
    payload: { settings },
  };
}
const serverRecord = async () => {
  const events = (await server.log()).state.data.default?.events ?? [];
  return events.filter((e) => e.kind === 'velka.settings').at(-1)?.payload.settings;
};

// The page's own connection form: saved, then announced.
const connect = (page) => page.evaluate(async ([url, code]) => {
  await window.__VELKA_SHELL__.invoke('harness_sync_configure', { serverUrl: url, deviceToken: code });
  document.dispatchEvent(new CustomEvent('velka:sync-configured'));
}, [server.url, DEVICE_CODE]);

const openSpeechPage = async (page) => {
  await page.evaluate(() => settingsBtn.click());
  await page.waitForFunction(() => !speechTestBtn.disabled);
};

let main;
let speech;

test('unconfigured the start stops after the status; a server without the feature is named; no push before a start', async () => {
  main = await opened(velka);
  const { page } = main;
  await main.answered('harness_sync_status');
  // The chat's sync section reads the status as well, before its conflicts.
  await main.answered('harness_memory_conflicts');
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.deepEqual(main.names(), ['harness_sync_status', 'harness_sync_status']);
  // The speech page still has its notice of the damaged file.
  await openSpeechPage(page);
  await page.waitForFunction((t) => window.__toasts.includes(t), TEXT.recovered);

  const before = main.calls.length;
  await connect(page);
  await page.waitForFunction((t) => harnessSyncStatus.textContent === t, TEXT.outdated);
  assert.deepEqual(main.calls.slice(before).filter((c) => SYNC_COMMANDS.has(c.cmd)).map((c) => c.cmd),
    ['harness_sync_status', 'velka_sync_settings_supported']);
  await page.clock.runFor(10000);
  assert.ok(!main.names().includes('velka_sync_settings_save'), JSON.stringify(main.names()));
});

test('the first device saves its snapshot and uploads it; a look change is pushed within 10 seconds', async () => {
  const { page } = main;
  await server.script({ features: [...FEATURES, 'velka-settings-v1'] });
  speech = (await velka.call('speech_settings_get')).settings;
  await page.evaluate(() => localStorage.setItem('velka-notify-system', 'maybe'));
  // The look and agent the page has settled on for this machine.
  const [theme, agent] = await page.evaluate(() => [localStorage.getItem('velka-theme') ?? 'velka',
    localStorage.getItem('velka-agent') ?? 'codex']);
  const before = main.calls.length;
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('velka:sync-configured')));
  await until(() => main.calls.slice(before).filter((c) => c.cmd === 'harness_sync_now' && c.done).length === 2);
  const snapshot = { theme, agent, notify: true, voiceAutoSend: false, speech };
  assert.deepEqual(main.calls.slice(before).filter((c) => SYNC_COMMANDS.has(c.cmd)).map((c) => c.cmd),
    ['harness_sync_status', 'velka_sync_settings_supported', 'harness_sync_now', 'velka_sync_settings_get',
      'speech_settings_get', 'velka_sync_settings_save', 'harness_sync_now']);
  assert.deepEqual(main.sent('velka_sync_settings_save'), [{ settings: snapshot }]);
  assert.deepEqual(await serverRecord(), snapshot);

  const look = theme === 'orx' ? 'opus' : 'orx';
  await page.evaluate((name) => localStorage.setItem('velka-theme', name), look);
  await page.clock.runFor(10000);
  await until(() => main.sent('velka_sync_settings_save').length === 2);
  assert.deepEqual(main.sent('velka_sync_settings_save')[1], { settings: { ...snapshot, theme: look } });
  assert.deepEqual(main.problems, []);
});

test('records from the server: equal changes nothing, another look reloads once, a draft keeps the page', async () => {
  const { page } = main;
  // Pulled on a background pass's event: the local record again, nothing to set.
  const [theme, agent] = await page.evaluate(() => [localStorage.getItem('velka-theme'), localStorage.getItem('velka-agent')]);
  const local = { theme, agent, notify: true, voiceAutoSend: false, speech };
  const [look, other] = theme === 'opus' ? [['velka', 'codex'], ['orx', 'harness']] : [['opus', 'claude'], ['velka', 'codex']];
  await server.script({ seed: { default: { events: [settingsEvent(local)] } } });
  await velka.call('harness_sync_now');
  let before = main.calls.length;
  await velka.test({ test: 'emit', event: 'velka://harness-sync', payload: null });
  await until(() => main.calls.slice(before).some((c) => c.cmd === 'speech_settings_get' && c.done));
  assert.ok(!main.calls.slice(before).some((c) => ['speech_settings_set', 'wake_set_enabled'].includes(c.cmd)));

  // Another look with an empty composer, downloaded by sync now: applied and reloaded once.
  await server.script({ seed: { default: { events: [settingsEvent({ ...local, theme: look[0], agent: look[1] })] } } });
  const loads = main.loads();
  await page.evaluate(async () => {
    await window.__VELKA_SHELL__.invoke('harness_sync_now');
    document.dispatchEvent(new CustomEvent('velka:sync-completed'));
  });
  await until(() => main.loads() === loads + 1);
  const applied = main.calls.filter((c) => c.load === loads);
  assert.deepEqual(applied.filter((c) => c.cmd === 'speech_settings_set').map((c) => c.args), [{ settings: speech }]);
  assert.deepEqual(applied.filter((c) => c.cmd === 'wake_set_enabled').map((c) => c.args), [{ enabled: false }]);
  await page.waitForFunction(([t, a]) => localStorage.getItem('velka-theme') === t && localStorage.getItem('velka-agent') === a, look);
  // After the reload the start finds its record equal and stays.
  await until(() => main.calls.some((c) => c.load === loads + 1 && c.cmd === 'velka_sync_settings_get' && c.done));
  await until(() => main.calls.some((c) => c.load === loads + 1 && c.cmd === 'speech_settings_get' && c.done));
  assert.ok(!main.names(loads + 1).includes('speech_settings_set'), JSON.stringify(main.names(loads + 1)));
  assert.equal(main.loads(), loads + 1);

  // With a draft the page stays and says so.
  await page.evaluate(() => { chatInput.value = 'Entwurf'; });
  await server.script({ seed: { default: { events: [settingsEvent({ ...local, theme: other[0], agent: other[1] })] } } });
  await velka.call('harness_sync_now');
  await velka.test({ test: 'emit', event: 'velka://harness-sync', payload: null });
  await page.waitForFunction((t) => chatStatus.textContent === t, TEXT.later);
  assert.equal(main.loads(), loads + 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('velka-theme')), other[0]);
  await page.evaluate(() => { chatInput.value = ''; });
  assert.deepEqual(main.problems, []);
});

test('a wake word this machine cannot switch on: applied once, tried again after the reload, its wish kept', async () => {
  const { page } = main;
  // Another look and agent than the page has now (the draft's record, not reloaded).
  const theme = await page.evaluate(() => localStorage.getItem('velka-theme'));
  const [look, agent] = theme === 'orx' ? ['opus', 'claude'] : ['orx', 'harness'];
  const wish = { theme: look, agent, notify: true, voiceAutoSend: true, speech: { ...speech, wake_enabled: true } };
  // A push runs only when the test moves the clock: a pull that met a
  // running push would be skipped, and nothing would happen until the next event.
  await pauseClock(page);
  // Counted before the record reaches the core: the core's own sync pass
  // (once a minute) also tells the page, which may then reload before the
  // test's event.
  const loads = main.loads();
  await server.script({ seed: { default: { events: [settingsEvent(wish)] } } });
  await velka.call('harness_sync_now');
  // A push the clock started before the pause may still run on a loaded
  // machine; the pull would meet it and be skipped.
  await until(() => !main.calls.some((c) => c.load === main.loads() && !c.done
    && ['speech_settings_get', 'velka_sync_settings_save'].includes(c.cmd)));
  await velka.test({ test: 'emit', event: 'velka://harness-sync', payload: null });
  await until(() => main.loads() === loads + 1, 60000);
  assert.ok(main.warnings.some((w) => w.startsWith(TEXT.wakeFailed)), JSON.stringify(main.warnings));
  assert.equal(await page.evaluate(() => localStorage.getItem('velka-theme')), look);
  // After the reload: tried once more, no second reload.
  const armed = (load) => main.calls.filter((c) => c.load === load && c.cmd === 'wake_set_enabled' && c.args.enabled === true);
  await until(() => armed(loads + 1).some((c) => c.done));
  await until(() => main.warnings.filter((w) => w.startsWith(TEXT.wakeFailed)).length === 2);
  assert.deepEqual([armed(loads).length, armed(loads + 1).length, main.loads()], [1, 1, loads + 1]);

  // The same record again, differing from this machine only in the wake word: nothing is written.
  await pauseClock(page);
  const before = main.calls.length;
  await velka.test({ test: 'emit', event: 'velka://harness-sync', payload: null });
  await until(() => main.calls.slice(before).some((c) => c.cmd === 'speech_settings_get' && c.done));
  // The chat's sync section reloads too: one status, then its conflicts.
  await until(() => main.calls.slice(before).some((c) => c.cmd === 'harness_memory_conflicts' && c.done));
  const names = main.calls.slice(before).filter((c) => SYNC_COMMANDS.has(c.cmd)).map((c) => c.cmd);
  assert.deepEqual([names.filter((n) => n !== 'harness_sync_status'), names.filter((n) => n === 'harness_sync_status').length],
    [['velka_sync_settings_get', 'speech_settings_get'], 1]);

  // A push keeps the server's wish beside this machine's own voice switch.
  await page.evaluate(() => localStorage.setItem('velka-agent', 'harness'));
  await page.clock.runFor(10000);
  await until(() => main.sent('velka_sync_settings_save').at(-1)?.settings.agent === 'harness');
  const pushed = main.sent('velka_sync_settings_save').at(-1).settings;
  assert.deepEqual([pushed.voiceAutoSend, pushed.speech.wake_enabled], [false, true]);

  assert.deepEqual(main.problems, []);
});

test('the start of a configured program takes the damaged file\'s notice: the speech page shows none', async () => {
  // A server of its own, without a record: the start saves this program's snapshot.
  const empty = await startSyncServer();
  await empty.script({ features: [...FEATURES, 'velka-settings-v1'] });
  try {
    await other.call('harness_sync_configure', { serverUrl: empty.url, deviceToken: DEVICE_CODE });
    const fresh = await opened(other);
    await until(() => fresh.calls.some((c) => c.cmd === 'velka_sync_settings_save' && c.done));
    await openSpeechPage(fresh.page);
    assert.deepEqual(await fresh.page.evaluate((t) => window.__toasts.filter((x) => x === t), TEXT.recovered), []);
    await fresh.page.close();
  } finally {
    empty.stop();
  }
});
