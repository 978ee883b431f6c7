// The texts of the chat workspace's side panels: the sync status line in its
// states, what a run appends, a memory conflict's row, the memory rows' line,
// the folders a synced project may take, the key section and the scope rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  TEXT, conflictText, germanDateTime, keyView, mappableFolders, memoryLine, scopeChoice, syncDoneText, syncStatusText,
} from '../../ui/chat-panels-core.mjs';

const XSS = '<img src=x onerror=alert(1)>';

test('the sync status line in each state of the status reply', () => {
  const at = (ms) => `T${ms}`;
  const cases = [
    ['unconfigured', { configured: false, pending: 3, conflicts: 1, lastSuccess: null, lastError: null }, TEXT.unconfigured],
    ['no reply', null, TEXT.unconfigured],
    ['three pending, no success yet', { configured: true, pending: 3, conflicts: 0, lastSuccess: null, lastError: null },
      '3 ausstehend · 0 Konflikte · letzter Abgleich noch keiner'],
    ['a success', { configured: true, pending: 0, conflicts: 2, lastSuccess: 1700000000000, lastError: null },
      '0 ausstehend · 2 Konflikte · letzter Abgleich T1700000000000'],
    ['an error', { configured: true, pending: 1, conflicts: 0, lastSuccess: null, lastError: 'Server antwortet nicht.' },
      '1 ausstehend · 0 Konflikte · letzter Abgleich noch keiner · Fehler: Server antwortet nicht.'],
    ['an error without server', { configured: false, lastError: XSS }, `${TEXT.unconfigured} · Fehler: ${XSS}`],
    ['an empty error', { configured: true, pending: 0, conflicts: 0, lastSuccess: null, lastError: '' },
      '0 ausstehend · 0 Konflikte · letzter Abgleich noch keiner'],
  ];
  for (const [name, status, expected] of cases) assert.equal(syncStatusText(status, at), expected, name);
});

test('the last sync in the German way; what is no time is none', () => {
  assert.equal(germanDateTime(new Date(2026, 2, 4, 12, 5, 9).getTime()), '4.3.2026, 12:05:09');
  for (const value of [NaN, 'heute', undefined, 8.64e15 + 1]) assert.equal(germanDateTime(value), '', String(value));
  assert.equal(syncStatusText({ configured: true, pending: 0, conflicts: 0, lastSuccess: 'gestern' }),
    '0 ausstehend · 0 Konflikte · letzter Abgleich noch keiner');
});

test('a sync run appends its counts', () => {
  assert.equal(syncDoneText({ uploaded: 2, downloaded: 1, pending: 0 }), ' · 2 gesendet, 1 empfangen');
  assert.equal(syncDoneText({}), ' · 0 gesendet, 0 empfangen');
});

test('a memory conflict names both sides, a deletion as such, outside text as it is', () => {
  const cases = [
    [{ localText: 'hier', localDeleted: false, remoteText: 'dort', remoteDeleted: false },
      'Konflikt im DeepSeek-Gedächtnis · hier: hier · Server: dort'],
    [{ localText: null, localDeleted: true, remoteText: XSS, remoteDeleted: false },
      `Konflikt im DeepSeek-Gedächtnis · hier: (gelöscht) · Server: ${XSS}`],
    [{ localText: XSS, localDeleted: false, remoteText: null, remoteDeleted: true },
      `Konflikt im DeepSeek-Gedächtnis · hier: ${XSS} · Server: (gelöscht)`],
  ];
  for (const [conflict, expected] of cases) assert.equal(conflictText(conflict), expected);
});

test('a memory row names its scope and source', () => {
  assert.equal(memoryLine({ scope: 'project', source: 'Nutzer in Velka' }), 'Dieses Projekt · Nutzer in Velka');
  assert.equal(memoryLine({ scope: 'personal', source: 'Codex' }), 'Alle Projekte · Codex');
});

test('a synced project may take any project folder but the chats folder and the general workspace', () => {
  const options = [
    { value: '/h/Chats', label: 'Chats' }, { value: '/h/Allgemein', label: 'Allgemein' },
    { value: '/h/App', label: 'App' }, { value: '', label: 'leer' }, { value: '/h/Web', label: 'Web' },
  ];
  assert.deepEqual(mappableFolders(options, '/h/Chats', '/h/Allgemein').map((o) => o.value), ['/h/App', '/h/Web']);
});

test('the key section and the memory scope follow their state', () => {
  assert.deepEqual(keyView(true), { placeholder: 'Schlüssel vorhanden', status: 'ORX Qwen ist bereit.', removable: true });
  assert.deepEqual(keyView(false),
    { placeholder: 'API-Schlüssel eingeben', status: 'Für ORX Qwen fehlt noch der API-Schlüssel.', removable: false });
  assert.deepEqual(scopeChoice(false, 'project'), { projectDisabled: true, value: 'personal' });
  assert.deepEqual(scopeChoice(true, 'personal'), { projectDisabled: false, value: 'personal' });
  assert.deepEqual(scopeChoice(true, 'project'), { projectDisabled: false, value: 'project' });
});
