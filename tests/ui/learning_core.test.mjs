// The knowledge view's labels and conflict texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { conflictSides, entryHeading, entryMeta, knowledgeState, learningEventText } from '../../ui/learning-core.mjs';

test('the state label: deleted first, then disabled, then the learning switch', () => {
  // [learning enabled, entry, label]
  const rows = [
    [true, { deleted: true, enabled: false }, 'Gelöscht'],
    [false, { deleted: 1, enabled: 1 }, 'Gelöscht'],
    [true, { deleted: false, enabled: false }, 'Deaktiviert'],
    [true, { deleted: 0, enabled: 0 }, 'Deaktiviert'],
    [true, { deleted: false, enabled: true }, 'Aktiv'],
    [1, { deleted: 0, enabled: 1 }, 'Aktiv'],
    [false, { deleted: false, enabled: true }, 'Lernen pausiert'],
    [0, { enabled: 1 }, 'Lernen pausiert'],
  ];
  for (const [enabled, item, label] of rows) {
    assert.equal(knowledgeState({ enabled }, item), label, JSON.stringify([enabled, item]));
  }
});

test('an entry reads heading, scope, source, revision, sync state, time and state', () => {
  const skill = {
    kind: 'skill', slug: 'rust-check', scope: 'project', source_agent: 'user', revision: 1, server_version: 0,
    updated_at: 5, enabled: true, deleted: false,
  };
  assert.equal(entryHeading(skill), 'Skill: rust-check');
  assert.equal(entryMeta({ enabled: true }, skill, (ms) => `t${ms}`), 'Projekt · Quelle: user · Fassung 1 · Lokal · t5 · Aktiv');
  const memory = { ...skill, kind: 'memory', scope: 'personal', server_version: 3, revision: 2, enabled: 0 };
  assert.equal(entryHeading(memory), 'Erinnerung');
  assert.equal(entryMeta({ enabled: true }, memory, () => 'x'), 'Persönlich · Quelle: user · Fassung 2 · Synchronisiert · x · Deaktiviert');
});

test('a conflict shows both bodies, and a deletion as "(gelöscht)" whatever its body', () => {
  assert.deepEqual(conflictSides({ remoteVersion: 3, local: { body: 'a' }, remote: { body: 'b' }, remoteDeleted: false }), {
    title: 'Wissenskonflikt · Serverfassung 3', local: 'Dieses Gerät: a', remote: 'Server: b',
  });
  const deleted = conflictSides({ remoteVersion: 4, local: { body: 'a', deleted: true }, remote: { body: 'noch da' }, remoteDeleted: true });
  assert.equal(deleted.local, 'Dieses Gerät: (gelöscht)');
  assert.equal(deleted.remote, 'Server: (gelöscht)');
  assert.equal(conflictSides({ remoteVersion: 1 }).local, 'Dieses Gerät: ');
});

test('a learning event shows its text, anything else a fixed note', () => {
  assert.equal(learningEventText('X'), 'X');
  for (const payload of [5, null, { message: 'X' }]) {
    assert.equal(learningEventText(payload), 'Velka-Wissen ist vorübergehend nicht verfügbar.');
  }
});
