// The artifact windows view's session: readSession's edge cases, and the page
// module itself over a stand-in core that keeps open windows across "starts"
// of the page (each start loads the module anew over the same storage).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SESSION_KEY, STORE_KEY, readSession, windowKey } from '../../ui/artifact-windows-core.mjs';

test('readSession', () => {
  const rows = [
    ['no stored text', null, []],
    ['a damaged text', '{broken', []],
    ['null and an empty object', '[null,{}]', []],
    ['an object', '{"project":"C:/P","id":"a-abcdef"}', []],
    ['empty names and names that are no text', JSON.stringify([
      { project: '', id: 'a-abcdef' }, { project: 'C:/P', id: '' }, { project: 5, id: 'a-abcdef' }]), []],
    ['versions', JSON.stringify([
      { project: 'C:/P', id: 'a-abcdef', version: 2 }, { project: 'C:/P', id: 'b-abcdef', version: 0 },
      { project: 'C:/P', id: 'c-abcdef', version: '3' }, { project: 'C:/P', id: 'd-abcdef', version: 1.5 },
      { project: 'C:/P', id: 'e-abcdef' }]),
    [{ project: 'C:/P', id: 'a-abcdef', version: 2 }, { project: 'C:/P', id: 'b-abcdef', version: null },
      { project: 'C:/P', id: 'c-abcdef', version: null }, { project: 'C:/P', id: 'd-abcdef', version: null },
      { project: 'C:/P', id: 'e-abcdef', version: null }]],
    ['a later duplicate keeps the earlier place', JSON.stringify([
      { project: 'C:/P', id: 'a-abcdef', version: 1 }, { project: 'C:/Q', id: 'a-abcdef', version: 1, extra: true },
      { project: 'C:/P', id: 'a-abcdef', version: 5 }]),
    [{ project: 'C:/P', id: 'a-abcdef', version: 5 }, { project: 'C:/Q', id: 'a-abcdef', version: 1 }]],
  ];
  for (const [name, text, expected] of rows) assert.deepEqual(readSession(text), expected, name);
});

// --- The page module over a stand-in core -------------------------------------

const RESTORED = 'velka-artifact-windows-restored';
const P = 'C:/P';

function memoryStorage() {
  const values = new Map();
  return {
    values,
    getItem: (k) => (values.has(k) ? values.get(k) : null),
    setItem: (k, v) => { values.set(k, String(v)); },
    removeItem: (k) => { values.delete(k); },
  };
}

// The core's open windows outlive the page; `failing` maps ids to the
// message their open answers; `updates` maps ids to the update's answer.
const core = { windows: new Map(), calls: [], failing: new Map(), updates: new Map(), listFails: false };
const page = { storage: memoryStorage(), toasts: [], shown: [], notice: null };

async function answer(cmd, args) {
  core.calls.push({ cmd, args });
  switch (cmd) {
    case 'velka_profiles': return { active: 'default' };
    case 'velka_profile_ui_import': return null;
    case 'artifact_window_list':
      if (core.listFails) throw 'Liste kaputt';
      return [...core.windows.values()];
    case 'artifact_window_open': {
      if (core.failing.has(args.id)) throw core.failing.get(args.id);
      const { project, id, version, geometry } = args;
      core.windows.set(windowKey(project, id), { project, id, version: version ?? 9, geometry });
      return null;
    }
    case 'artifact_window_update': {
      const reply = core.updates.get(args.id);
      if (reply instanceof Error) throw reply;
      return reply;
    }
    default: throw `Command ${cmd} not found`;
  }
}

globalThis.window = {
  localStorage: page.storage,
  __VELKA_SHELL__: {
    label: 'main',
    invoke: answer,
    listen: async (name, handler) => {
      assert.equal(name, 'velka://artifact-windows');
      page.notice = (payload) => handler({ event: name, payload });
    },
  },
  VelkaNotify: { toast: (message) => page.toasts.push(message) },
  VelkaViewer: { openAiArtifact: async (...args) => { page.shown.push(args); return { ok: true }; } },
};

let starts = 0;
// Loads the page module anew and starts it once the profile's storage is
// open, as a start of the main page does, and waits until its restore has
// opened what it opens.
async function start() {
  core.calls = [];
  page.toasts = [];
  const marks = performance.getEntriesByName(RESTORED).length;
  starts += 1;
  const module = await import(`../../ui/artifact-windows.mjs?start=${starts}`);
  const { openProfileStorage } = await import('../../ui/profile-storage.mjs');
  await openProfileStorage();
  module.start();
  const end = Date.now() + 5000;
  while (performance.getEntriesByName(RESTORED).length === marks && !core.listFails) {
    assert.ok(Date.now() < end, 'the restore did not finish');
    await new Promise((r) => setImmediate(r));
  }
  return window.VelkaArtifactWindows;
}

const opens = () => core.calls.filter((c) => c.cmd === 'artifact_window_open').map((c) => c.args);
const stored = (name) => JSON.parse(page.storage.values.get(name) ?? 'null');
// A quit closes the core's windows without a notice.
const quit = () => core.windows.clear();

test('the session comes back after a quit, and leaves with a "closed" notice', async () => {
  let view = await start();
  assert.deepEqual(opens(), []);
  assert.deepEqual(await view.open(P, 'plan-abc123', 2), { ok: true });
  page.notice({ kind: 'geometry', project: P, id: 'plan-abc123', x: 22, y: 33, width: 810, height: 640, pinned: true });
  page.notice({ kind: 'geometry', project: P, id: 'plan-abc123', x: 0, y: 0, width: 0, height: 0, pinned: false });
  page.notice({ kind: 'unbekannt', project: P, id: 'plan-abc123' });
  page.notice(null);
  quit();

  view = await start();
  assert.deepEqual(opens(), [{ project: P, id: 'plan-abc123', version: 2,
    geometry: { x: 22, y: 33, width: 810, height: 640, pinned: true } }]);
  assert.equal(view.isOpen(P, 'plan-abc123'), true);

  page.notice({ kind: 'closed', project: P, id: 'plan-abc123' });
  assert.equal(view.isOpen(P, 'plan-abc123'), false);
  quit();
  await start();
  assert.deepEqual(opens(), []);
  assert.deepEqual(stored(SESSION_KEY), []);
  assert.equal(stored(STORE_KEY)[windowKey(P, 'plan-abc123')].height, 640);
});

test('windows still open in the core are not opened again; saveSession takes their state', async () => {
  page.storage.values.clear();
  core.windows.set(windowKey(P, 'plan-abc123'), { project: P, id: 'plan-abc123', version: 4,
    geometry: { x: 5, y: 6, width: 900, height: 700, pinned: false } });
  page.storage.setItem(SESSION_KEY, JSON.stringify([
    { project: P, id: 'plan-abc123', version: null }, { project: P, id: 'weg-abcdef', version: 1 }]));
  core.failing.set('weg-abcdef', 'Artifact nicht gefunden.');
  const view = await start();
  assert.deepEqual(opens().map((a) => a.id), ['weg-abcdef']);
  assert.deepEqual(page.toasts, ['Artifact nicht gefunden.']);
  // The failed entry stays for the next start; the open one shows version 4.
  assert.deepEqual(stored(SESSION_KEY), [
    { project: P, id: 'plan-abc123', version: 4 }, { project: P, id: 'weg-abcdef', version: 1 }]);

  core.windows.get(windowKey(P, 'plan-abc123')).geometry.width = 950;
  await view.saveSession();
  assert.equal(stored(STORE_KEY)[windowKey(P, 'plan-abc123')].width, 950);

  core.listFails = true;
  await assert.rejects(view.saveSession(), /Liste kaputt/);
  core.listFails = false;
  core.failing.clear();
  quit();
});

test('the facade: open, update, singleOpen and "to-velka"', async () => {
  page.storage.values.clear();
  const view = await start();
  assert.deepEqual(await view.open(P, ''), { ok: false, error: 'Nur in der Velka-App verfügbar.' });
  assert.deepEqual(await view.open('', 'plan-abc123'), { ok: false, error: 'Nur in der Velka-App verfügbar.' });
  assert.deepEqual(page.toasts, []);

  // No window: false without a call.
  core.calls = [];
  assert.equal(await view.update(P, 'plan-abc123'), false);
  assert.deepEqual(core.calls, []);

  await view.open(P, 'plan-abc123');
  await view.open(`${P}2`, 'other-abcdef');
  assert.deepEqual(view.singleOpen(P), { project: P, id: 'plan-abc123' });
  await view.open(P, 'two-abcdef');
  assert.equal(view.singleOpen(P), null);
  assert.deepEqual(view.singleOpen(`${P}2`), { project: `${P}2`, id: 'other-abcdef' });
  assert.equal(view.singleOpen('C:/Q'), null);

  // Update: the core's answer, a failure counts as taken; a taken update
  // refreshes the session from the core.
  core.updates.set('plan-abc123', true);
  core.updates.set('two-abcdef', false);
  core.updates.set('other-abcdef', new Error('Artifact ist beschädigt.'));
  core.windows.get(windowKey(P, 'plan-abc123')).version = 7;
  core.calls = [];
  assert.equal(await view.update(P, 'plan-abc123'), true);
  assert.deepEqual(core.calls.map((c) => c.cmd), ['artifact_window_update', 'artifact_window_list']);
  assert.equal(readSession(page.storage.values.get(SESSION_KEY))[0].version, 7);
  assert.equal(await view.update(P, 'two-abcdef'), false);
  assert.equal(await view.update(`${P}2`, 'other-abcdef'), true);

  page.notice({ kind: 'to-velka', project: P, id: 'plan-abc123', version: 7 });
  assert.deepEqual(page.shown, [[P, 'plan-abc123', 7]]);
  quit();
});

test('storage that fails is skipped', async () => {
  const failing = () => { throw new Error('voll'); };
  const { getItem, setItem } = page.storage;
  page.storage.getItem = failing;
  page.storage.setItem = failing;
  try {
    const view = await start();
    assert.deepEqual(await view.open(P, 'plan-abc123', 3), { ok: true });
    assert.deepEqual(opens()[0].geometry, null);
    page.notice({ kind: 'geometry', project: P, id: 'plan-abc123', x: 1, y: 2, width: 800, height: 600, pinned: false });
    page.notice({ kind: 'closed', project: P, id: 'plan-abc123' });
    assert.equal(view.isOpen(P, 'plan-abc123'), false);
  } finally {
    page.storage.getItem = getItem;
    page.storage.setItem = setItem;
    quit();
  }
});
