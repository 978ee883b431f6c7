// Profile-scoped storage and the merge of a carried-over UI state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createMemoryStore, createProfileStorage, mergeProfileUi, storedKey,
} from '../../ui/profile-storage-core.mjs';

const A = '3f2b1c4d-1111-4aaa-8bbb-000000000001';
const B = '3f2b1c4d-2222-4aaa-8bbb-000000000002';

test('the default profile keeps plain keys; others prefix them', () => {
  const store = createMemoryStore();
  store.setItem('velka-theme', 'orx'); // from before profiles existed
  const plain = createProfileStorage(store, 'default');
  const a = createProfileStorage(store, A);
  assert.equal(plain.getItem('velka-theme'), 'orx');
  assert.equal(a.getItem('velka-theme'), null);
  a.setItem('velka-theme', 'opus');
  assert.equal(store.getItem(`profile:${A}:velka-theme`), 'opus');
  assert.equal(plain.getItem('velka-theme'), 'orx');
  assert.equal(storedKey('default', 'x'), 'x');
  assert.equal(storedKey(A, 'x'), `profile:${A}:x`);
});

test('two profiles keep their own values; a new view reads the same store', () => {
  const store = createMemoryStore();
  const a = createProfileStorage(store, A);
  const b = createProfileStorage(store, B);
  a.setItem('velka-sidebar', '{"open":true}');
  b.setItem('velka-sidebar', '{"open":false}');
  a.removeItem('velka-sidebar');
  assert.equal(a.getItem('velka-sidebar'), null);
  assert.equal(b.getItem('velka-sidebar'), '{"open":false}');
  assert.equal(createProfileStorage(store, B).getItem('velka-sidebar'), '{"open":false}');
  b.setItem('velka-count', 3);
  assert.equal(b.getItem('velka-count'), '3');
});

test('calls fail as the underlying store fails', () => {
  const broken = {
    getItem() { throw new Error('denied'); },
    setItem() { throw new Error('quota'); },
    removeItem() { throw new Error('denied'); },
  };
  const storage = createProfileStorage(broken, A);
  assert.throws(() => storage.getItem('k'), /denied/);
  assert.throws(() => storage.setItem('k', 'v'), /quota/);
  assert.throws(() => storage.removeItem('k'), /denied/);
});

function targetWith(values, profile = A) {
  const storage = createProfileStorage(createMemoryStore(), profile);
  for (const [k, v] of Object.entries(values)) storage.setItem(k, v);
  return storage;
}

test('merge: absent keys are taken, present ones keep the target value', () => {
  const target = targetWith({ 'velka-theme': 'opus', 'velka-agent': '' });
  const written = mergeProfileUi(target, {
    'velka-theme': 'orx',
    'velka-agent': 'codex',
    'velka-tuning': '{"drift":0.1}',
    'velka-sidebar': 'not json at all',
    'velka-number': 5,
    'velka-null': null,
    [`profile:${B}:velka-theme`]: 'velka',
  }, A);
  assert.equal(target.getItem('velka-theme'), 'opus');
  assert.equal(target.getItem('velka-agent'), '');
  assert.equal(target.getItem('velka-tuning'), '{"drift":0.1}');
  assert.equal(target.getItem('velka-sidebar'), 'not json at all');
  assert.equal(target.getItem('velka-number'), null);
  assert.equal(target.getItem('velka-null'), null);
  assert.equal(target.getItem(`profile:${B}:velka-theme`), null);
  assert.deepEqual(written.sort(), ['velka-sidebar', 'velka-tuning']);
});

test('merge: the default profile settings become the target profile\'s', () => {
  const target = targetWith({});
  mergeProfileUi(target, { 'velka-profile-settings-default': '{"agent":"claude"}' }, A);
  assert.equal(target.getItem(`velka-profile-settings-${A}`), '{"agent":"claude"}');
  assert.equal(target.getItem('velka-profile-settings-default'), null);
  // The target's own settings win.
  const own = targetWith({ [`velka-profile-settings-${A}`]: '{"agent":"codex"}' });
  mergeProfileUi(own, { 'velka-profile-settings-default': '{"agent":"claude"}' }, A);
  assert.equal(own.getItem(`velka-profile-settings-${A}`), '{"agent":"codex"}');
});

test('merge: open artifact windows are joined, source first, each once', () => {
  const target = targetWith({
    'velka-artifact-open-windows': JSON.stringify([
      { project: '/p2', id: 'x', version: 9 },
      { project: '/p1', id: 'a', version: 2 },
      { id: 'no-project' },
    ]),
  });
  mergeProfileUi(target, {
    'velka-artifact-open-windows': JSON.stringify([
      { project: '/p1', id: 'a', version: 1 },
      { project: '/p1', id: 'b' },
      { project: '/p1' },
      'junk',
      { project: '/p1', id: 'b', version: 5 },
    ]),
  }, A);
  assert.deepEqual(JSON.parse(target.getItem('velka-artifact-open-windows')), [
    { project: '/p1', id: 'a', version: 2 },
    { project: '/p1', id: 'b' },
    { project: '/p2', id: 'x', version: 9 },
  ]);
});

test('merge: window positions are joined, the target winning', () => {
  const target = targetWith({ 'velka-artifact-windows': '{"k1":{"x":1},"k3":{"x":3}}' });
  mergeProfileUi(target, { 'velka-artifact-windows': '{"k1":{"x":100},"k2":{"x":2}}' }, A);
  assert.deepEqual(JSON.parse(target.getItem('velka-artifact-windows')),
    { k1: { x: 1 }, k2: { x: 2 }, k3: { x: 3 } });
});

test('merge: an unreadable side leaves the target value as it is', () => {
  const rows = [
    ['velka-artifact-windows', '{"k":1}', 'not json'],
    ['velka-artifact-windows', 'not json', '{"k":1}'],
    ['velka-artifact-windows', '[1]', '{"k":1}'],
    ['velka-artifact-open-windows', '{"project":"/p","id":"a"}', '[]'],
    ['velka-artifact-open-windows', '[{"project":"/p","id":"a"}]', '{broken'],
  ];
  for (const [key, source, target] of rows) {
    const storage = targetWith({ [key]: target });
    mergeProfileUi(storage, { [key]: source }, A);
    assert.equal(storage.getItem(key), target, `${key} ${source} ${target}`);
  }
});

test('merge into the default profile writes plain keys', () => {
  const store = createMemoryStore();
  mergeProfileUi(createProfileStorage(store, 'default'), { 'velka-theme': 'orx' }, 'default');
  assert.equal(store.getItem('velka-theme'), 'orx');
});
