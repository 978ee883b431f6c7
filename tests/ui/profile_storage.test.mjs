// The storage module's face: the modules hold `profileStorage` from the start,
// but it answers only once the page has opened it, and opening happens once.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The app's shell with a scripted core: the active profile and a pending import.
const calls = [];
let answerProfiles;
globalThis.window = {
  __VELKA_SHELL__: {
    label: 'main',
    invoke(cmd) {
      calls.push(cmd);
      if (cmd === 'velka_profiles') return new Promise((resolve) => { answerProfiles = resolve; });
      if (cmd === 'velka_profile_ui_import') return Promise.resolve({ id: 7, source: { 'velka-theme': 'opus' } });
      return Promise.reject(new Error(`unexpected ${cmd}`));
    },
  },
  localStorage: new Map(),
};
window.localStorage.getItem = (k) => (window.localStorage.has(k) ? window.localStorage.get(k) : null);
window.localStorage.setItem = (k, v) => window.localStorage.set(k, String(v));
window.localStorage.removeItem = (k) => window.localStorage.delete(k);

const { openProfileStorage, profileStorage } = await import('../../ui/profile-storage.mjs');
const PROFILE = '3f2b1c4d-1111-4aaa-8bbb-000000000001';

test('the storage refuses every call until it is open, then works on the active profile', async () => {
  for (const call of [() => profileStorage.getItem('velka-theme'), () => profileStorage.setItem('a', 'b'),
    () => profileStorage.removeItem('a')]) {
    assert.throws(call, /Profilspeicher ist noch nicht geladen\./);
  }
  const first = openProfileStorage();
  assert.equal(openProfileStorage(), first, 'a second opening answers the same promise');
  // Still waiting for the core: still closed.
  await Promise.resolve();
  assert.throws(() => profileStorage.getItem('velka-theme'));
  answerProfiles({ active: PROFILE });
  await first;
  assert.deepEqual(calls, ['velka_profiles', 'velka_profile_ui_import']);
  // The import was applied to the active profile before anyone could read.
  assert.equal(profileStorage.getItem('velka-theme'), 'opus');
  profileStorage.setItem('velka-agent', 'claude');
  assert.equal(window.localStorage.get(`profile:${PROFILE}:velka-agent`), 'claude');
  profileStorage.removeItem('velka-agent');
  assert.equal(window.localStorage.has(`profile:${PROFILE}:velka-agent`), false);
  await openProfileStorage();
  assert.equal(calls.length, 2, 'opened once');
});
