// The profiles view's rules: badges, the abbreviation check, row status,
// merge targets and result lines, the carried-over UI state, remote profiles
// and the stored agent settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  agentSettings, badgeOf, initials, mergeResultText, mergeTargets, normalAbbreviation, remoteAdditions, statusOf,
  uiStateOf,
} from '../../ui/profiles-core.mjs';

const A = '3f2b1c4d-1111-4aaa-8bbb-000000000001';
const B = '3f2b1c4d-2222-4aaa-8bbb-000000000002';

test('a badge shows the symbol, else the abbreviation, else the initials of two words', () => {
  const cases = [
    [{ name: 'Arbeit', abbreviation: 'AR', icon: 'briefcase' }, { icon: 'briefcase' }],
    [{ name: 'Arbeit', abbreviation: 'AR', icon: 'rocket' }, { text: 'AR' }],
    [{ name: 'Arbeit', abbreviation: 'AR', icon: '' }, { text: 'AR' }],
    [{ name: '  web lab studio ', abbreviation: '', icon: '' }, { text: 'WL' }],
    [{ name: 'öl', abbreviation: '', icon: '' }, { text: 'Ö' }],
    [{ name: '𝒳yz äbc', abbreviation: '', icon: '' }, { text: '𝒳Ä' }],
    [{ name: '', abbreviation: '', icon: '' }, { text: '' }],
    [{ name: 'Privat' }, { text: 'P' }],
  ];
  for (const [profile, want] of cases) assert.deepEqual(badgeOf(profile), want, JSON.stringify(profile));
  assert.equal(initials('a\tb c'), 'AB');
});

test('an abbreviation is trimmed and upper-cased; more than three letters or digits are refused', () => {
  const cases = [
    [' ws ', 'WS'], ['', ''], ['   ', ''], ['ä1b', 'Ä1B'], ['ß', 'SS'], ['一二三', '一二三'],
    ['a-b', null], ['abcd', null], ['a b', null], ['<b>', null], ['a.', null], ['😀', null],
  ];
  for (const [input, want] of cases) assert.equal(normalAbbreviation(input), want, input);
});

test('rows say "Startprofil" and "Aktiv"; merge targets only with the default profile active beside others', () => {
  const items = [{ id: 'default', name: 'Standard' }, { id: A, name: 'Arbeit' }, { id: B, name: 'Privat' }];
  const state = { active: 'default', items, startupProfile: 'default' };
  assert.deepEqual(items.map((p) => statusOf(p, state)), ['Startprofil · Aktiv', '', '']);
  assert.deepEqual(items.map((p) => statusOf(p, { ...state, startupProfile: null, active: A })), ['', 'Aktiv', '']);
  assert.deepEqual(mergeTargets(state).map((p) => p.id), [A, B]);
  assert.deepEqual(mergeTargets({ ...state, active: A }), []);
  assert.deepEqual(mergeTargets({ active: 'default', items: [items[0]] }), []);
  assert.deepEqual(mergeTargets(null), []);
});

test('the merge result line', () => {
  assert.equal(mergeResultText({ mergeResult: { ok: true, backup: '/d/profile-merge-backup/x' } }),
    'Zusammenführung abgeschlossen. Sicherung: /d/profile-merge-backup/x');
  assert.equal(mergeResultText({ mergeResult: { ok: false, error: 'Zielprofil fehlt.' } }),
    'Zusammenführung nicht durchgeführt: Zielprofil fehlt.');
  assert.equal(mergeResultText({ active: 'default' }), null);
});

test('the carried-over UI state holds the plain velka- entries only', () => {
  const entries = new Map([
    ['velka-agent', 'codex'], [`profile:${A}:velka-agent`, 'claude'], ['other', 'x'], ['velka-', ''],
    ['Velka-case', 'y'], ['velka-profile-settings-default', '{"agent":"codex"}'],
  ]);
  const store = {
    get length() { return entries.size; },
    key: (i) => Array.from(entries.keys())[i] ?? null,
    getItem: (k) => (entries.has(k) ? entries.get(k) : null),
  };
  assert.deepEqual(uiStateOf(store), {
    'velka-agent': 'codex', 'velka-': '', 'velka-profile-settings-default': '{"agent":"codex"}',
  });
});

test('remote profiles to add: neither default nor local nor twice, missing texts empty', () => {
  const state = { active: 'default', items: [{ id: 'default', name: 'Standard' }, { id: A, name: 'Arbeit' }] };
  const remote = [
    { id: 'default', name: 'Standard' }, { id: A, name: 'Arbeit' }, { id: B, name: 'Privat', icon: 'home' },
    { id: B, name: 'again' }, { name: 'no id' }, null, { id: 'c', name: '<img src=x onerror=alert(1)>', abbreviation: 7 },
  ];
  assert.deepEqual(remoteAdditions(remote, state), [
    { id: B, name: 'Privat', abbreviation: '', icon: 'home' },
    { id: 'c', name: '<img src=x onerror=alert(1)>', abbreviation: '', icon: '' },
  ]);
  assert.deepEqual(remoteAdditions(null, state), []);
});

test('agent settings take the fields the page has and keep the stored rest', () => {
  const stored = JSON.stringify({ agent: 'codex', provider: 'orx', model: 'm1', other: 1 });
  assert.deepEqual(agentSettings(stored, { agent: 'harness', provider: undefined, model: undefined }),
    { agent: 'harness', provider: 'orx', model: 'm1' });
  assert.deepEqual(agentSettings(stored, { agent: 'claude', provider: 'p', model: '' }),
    { agent: 'claude', provider: 'p', model: '' });
  for (const bad of [null, 'not json', '[1]', '"x"']) {
    assert.deepEqual(agentSettings(bad, { agent: 'codex' }), { agent: 'codex', provider: '', model: '' });
  }
});
