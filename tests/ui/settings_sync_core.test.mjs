// The rules of the settings kept equal across devices, with scripted command
// answers: the start's road, applying a server record (reload or notice, the
// wake word that this device cannot switch on), pull and push with their one
// busy flag, and the warnings of failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createSettingsSync, SETTINGS_SYNC_TEXT as TEXT } from '../../ui/settings-sync-core.mjs';

const SPEECH = { language: 'de', wake_enabled: false, server: { url: '', model: 'whisper-1' }, tts: { speed: 100 } };

// A settings sync whose commands answer from `answers` (a value, a function
// of the arguments, or an Error to throw), with a storage in a Map (or one
// that refuses every access), and everything the page saw recorded.
function rig({ answers = {}, stored = {}, composer = '', running = false, refusing = false, session = null } = {}) {
  const calls = [];
  const seen = { reloads: 0, syncStatus: [], chatStatus: [], wake: [], warnings: [] };
  const store = new Map(Object.entries(stored));
  let speech = structuredClone(SPEECH);
  const table = {
    harness_sync_status: { configured: true },
    velka_sync_settings_supported: true,
    harness_sync_now: {},
    velka_sync_settings_get: null,
    velka_sync_settings_save: true,
    speech_settings_get: () => ({ settings: structuredClone(speech), has_api_key: false }),
    speech_settings_set: (args) => { speech = structuredClone(args.settings); return null; },
    wake_set_enabled: (args) => ({ enabled: args.enabled, phase: args.enabled ? 'listening' : 'off' }),
    ...answers,
  };
  const invoke = async (cmd, args) => {
    calls.push(args === undefined ? [cmd] : [cmd, structuredClone(args)]);
    const answer = table[cmd];
    const value = typeof answer === 'function' ? await answer(args) : answer;
    // As the core does: the wake switch is stored on, or off when it failed.
    if (cmd === 'wake_set_enabled') speech.wake_enabled = !(value instanceof Error) && args.enabled;
    if (value instanceof Error) throw value.message;
    return value;
  };
  const storage = refusing
    ? { getItem: () => { throw new Error('refused'); }, setItem: () => { throw new Error('refused'); } }
    : { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, v) };
  const page = {
    composerEmpty: () => composer.trim() === '',
    turnRunning: () => running,
    syncStatus: (t) => seen.syncStatus.push(t),
    chatStatus: (t) => seen.chatStatus.push(t),
    wakeState: (d) => seen.wake.push(d),
    reload: () => { seen.reloads += 1; },
    warn: (text, error) => seen.warnings.push([text, String(error)]),
  };
  const sync = createSettingsSync({ invoke, storage, page, session });
  return {
    sync, calls, seen, store, table,
    names: () => calls.map((c) => c[0]),
    speech: () => speech,
    setSpeech: (s) => { speech = s; },
    reset: () => { calls.length = 0; },
  };
}

const record = (over = {}, speech = {}) => ({
  theme: 'velka', agent: 'codex', notify: true, voiceAutoSend: false, speech: { ...SPEECH, ...speech }, ...over,
});

test('the start: unconfigured, a server without the feature, and the first device', async () => {
  const off = rig({ answers: { harness_sync_status: { configured: false } } });
  await off.sync.start();
  assert.deepEqual(off.names(), ['harness_sync_status']);

  const old = rig({ answers: { velka_sync_settings_supported: false } });
  await old.sync.start();
  assert.deepEqual(old.names(), ['harness_sync_status', 'velka_sync_settings_supported']);
  assert.deepEqual(old.seen.syncStatus, [TEXT.outdated]);
  old.reset();
  await old.sync.push();
  assert.deepEqual(old.calls, [], 'no push before a successful start');

  // "maybe" counts as notifications on; only "off" is off.
  const first = rig({ stored: { 'velka-theme': 'orx', 'velka-agent': 'claude', 'velka-notify-system': 'maybe' } });
  await first.sync.start();
  const snapshot = record({ theme: 'orx', agent: 'claude' });
  assert.deepEqual(first.calls, [['harness_sync_status'], ['velka_sync_settings_supported'], ['harness_sync_now'],
    ['velka_sync_settings_get'], ['speech_settings_get'], ['velka_sync_settings_save', { settings: snapshot }],
    ['harness_sync_now']]);
  assert.equal(JSON.stringify(first.calls[5][1].settings), JSON.stringify(snapshot), 'key order');
  assert.equal(first.sync.state.ready, true);
  first.reset();
  await first.sync.push();
  assert.deepEqual(first.names(), ['speech_settings_get'], 'an unchanged snapshot is not saved again');
  first.store.set('velka-notify-system', 'off');
  await first.sync.push();
  assert.deepEqual(first.calls.at(-1), ['velka_sync_settings_save', { settings: { ...snapshot, notify: false } }]);
});

test('applying a record: equal changes nothing; another theme reloads or leaves a notice', async () => {
  const same = rig({ answers: { velka_sync_settings_get: record() } });
  await same.sync.start();
  assert.deepEqual(same.names(), ['harness_sync_status', 'velka_sync_settings_supported', 'harness_sync_now',
    'velka_sync_settings_get', 'speech_settings_get']);
  assert.deepEqual([same.store.size, same.seen.reloads, same.sync.state.ready], [0, 0, true]);

  const cases = [
    [{ composer: '' }, 1, []],
    [{ composer: '   \n' }, 1, []],
    [{ composer: 'Entwurf' }, 0, [TEXT.later]],
    [{ running: true }, 0, [TEXT.later]],
  ];
  for (const [page, reloads, notices] of cases) {
    const server = record({ theme: 'opus', notify: false }, { language: 'en' });
    const r = rig({ ...page, answers: { velka_sync_settings_get: server } });
    await r.sync.pull();
    assert.deepEqual(r.names(), ['velka_sync_settings_get', 'speech_settings_get', 'speech_settings_set', 'wake_set_enabled'],
      JSON.stringify(page));
    assert.deepEqual(Object.fromEntries(r.store), { 'velka-theme': 'opus', 'velka-agent': 'codex',
      'velka-notify-system': 'off', 'velka-voice-auto-send': 'off' });
    assert.deepEqual(r.speech(), server.speech);
    assert.deepEqual(r.seen.wake, [{ enabled: false, phase: 'off' }]);
    assert.deepEqual([r.seen.reloads, r.seen.chatStatus], [reloads, notices], JSON.stringify(page));
    assert.equal(r.sync.state.last, JSON.stringify(server));
  }

  // The record's own voiceAutoSend does not count: the speech switch does.
  const wakeOnly = rig({ answers: { velka_sync_settings_get: record({ voiceAutoSend: false }, { wake_enabled: true }) } });
  await wakeOnly.sync.pull();
  assert.deepEqual(wakeOnly.calls.at(-1), ['wake_set_enabled', { enabled: true }]);
  assert.deepEqual([wakeOnly.store.get('velka-voice-auto-send'), wakeOnly.seen.reloads], ['on', 0],
    'a change of the wake word alone never reloads');
});

// The chat replaces an agent this device lacks when the page loads, so such a
// record differs from the snapshot again after every reload.
test('a record this device cannot follow reloads the page once, not on every load', async () => {
  const kept = new Map();
  const session = { getItem: (k) => (kept.has(k) ? kept.get(k) : null), setItem: (k, v) => kept.set(k, v) };
  const server = record({ agent: 'claude' });
  const loads = [];
  for (let i = 0; i < 3; i += 1) {
    const r = rig({ answers: { velka_sync_settings_get: server }, stored: { 'velka-agent': 'codex' }, session });
    await r.sync.start();
    loads.push([r.seen.reloads, r.store.get('velka-agent'), r.sync.state.ready]);
  }
  assert.deepEqual(loads, [[1, 'claude', true], [0, 'claude', true], [0, 'claude', true]]);
  // Another record reloads again.
  const next = rig({ answers: { velka_sync_settings_get: record({ agent: 'claude', theme: 'orx' }) },
    stored: { 'velka-agent': 'codex' }, session });
  await next.sync.start();
  assert.equal(next.seen.reloads, 1);
});

test('a wake word this device cannot switch on: applied once, not retried, its wish kept on push', async () => {
  const server = record({ theme: 'orx' }, { wake_enabled: true });
  const noMic = { wake_set_enabled: (args) => (args.enabled ? new Error('Kein Mikrofon gefunden.') : { enabled: false }) };
  const first = rig({ answers: { ...noMic, velka_sync_settings_get: server } });
  await first.sync.start();
  assert.deepEqual(first.seen.warnings, [[TEXT.wakeFailed, 'Kein Mikrofon gefunden.']]);
  assert.deepEqual([first.seen.reloads, first.store.get('velka-theme'), first.sync.state.ready], [1, 'orx', true]);

  // After the reload: the theme is here, the core kept the switch off; the
  // wake word is tried once more and the page does not reload again.
  assert.equal(first.speech().wake_enabled, false);
  const again = rig({ answers: { ...noMic, velka_sync_settings_get: server }, stored: Object.fromEntries(first.store) });
  again.setSpeech(first.speech());
  await again.sync.start();
  assert.deepEqual(again.names().filter((n) => n === 'wake_set_enabled'), ['wake_set_enabled']);
  assert.deepEqual([again.seen.reloads, again.sync.state.wakeBlocked], [0, true]);

  // Blocked, a record differing only in the wake word writes nothing.
  again.reset();
  again.table.velka_sync_settings_get = record({ theme: 'orx' }, { wake_enabled: true, language: 'de' });
  await again.sync.pull();
  assert.deepEqual(again.names(), ['velka_sync_settings_get', 'speech_settings_get']);

  // A push keeps the server's wish with this device's own voice switch.
  again.store.set('velka-agent', 'harness');
  await again.sync.push();
  const saved = again.calls.at(-1);
  assert.equal(saved[0], 'velka_sync_settings_save');
  assert.deepEqual([saved[1].settings.agent, saved[1].settings.voiceAutoSend, saved[1].settings.speech.wake_enabled],
    ['harness', false, true]);

  // The user's own switch ends the block: the next record is applied again.
  again.sync.wakeChanged();
  again.reset();
  await again.sync.pull();
  assert.ok(again.names().includes('wake_set_enabled'), JSON.stringify(again.names()));
});

test('one busy flag: a push during a pull is skipped and the next catches up; failures warn and free the flag', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const r = rig({ answers: { velka_sync_settings_get: null } });
  await r.sync.start();
  r.store.set('velka-theme', 'opus');
  r.table.velka_sync_settings_get = () => held.then(() => null);
  r.reset();
  const pulling = r.sync.pull();
  await r.sync.push();
  await r.sync.start();
  assert.deepEqual(r.names(), ['velka_sync_settings_get'], 'push and start return at once while a pull runs');
  release();
  await pulling;
  await r.sync.push();
  assert.equal(r.calls.at(-1)[1].settings.theme, 'opus');

  const failing = rig({ answers: { velka_sync_settings_get: new Error('Datenbank gesperrt.') } });
  await failing.sync.pull();
  await failing.sync.start();
  assert.deepEqual(failing.seen.warnings, [[TEXT.pullFailed, 'Datenbank gesperrt.'], [TEXT.startFailed, 'Datenbank gesperrt.']]);
  assert.deepEqual([failing.sync.state.ready, failing.sync.state.busy], [false, false]);

  const refused = rig({ answers: { velka_sync_settings_save: new Error('Unbekannter Velka-Look.') } });
  await refused.sync.start();
  assert.deepEqual(refused.seen.warnings, [[TEXT.startFailed, 'Unbekannter Velka-Look.']]);
  refused.table.velka_sync_settings_save = true;
  await refused.sync.start();
  refused.table.velka_sync_settings_save = new Error('Platte voll.');
  refused.store.set('velka-agent', 'claude');
  await refused.sync.push();
  assert.deepEqual(refused.seen.warnings.at(-1), [TEXT.pushFailed, 'Platte voll.']);
  refused.table.velka_sync_settings_save = true;
  refused.reset();
  await refused.sync.push();
  assert.deepEqual(refused.names(), ['speech_settings_get', 'velka_sync_settings_save'], 'a failed push is tried again');
});

test('a storage that refuses access reads as the defaults and ignores writes', async () => {
  const r = rig({ refusing: true, answers: { velka_sync_settings_get: record({ theme: 'opus' }) } });
  await r.sync.start();
  assert.deepEqual(r.seen.warnings, []);
  assert.equal(r.seen.reloads, 1);
  const first = rig({ refusing: true });
  await first.sync.start();
  assert.deepEqual(first.calls[5], ['velka_sync_settings_save', { settings: record() }]);
});
