// What a finished transcript becomes: a request, or a memory with its scope.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { voiceAction } from '../../ui/voice.mjs';

const here = { project: '/p', thread: 't1' };

test('requests and memory commands', () => {
  const cases = [
    ['Merke dir: Tests vor dem Merge ausführen.', false,
      { text: 'Tests vor dem Merge ausführen.', send: false, memoryScope: 'project' }],
    ['Merke dir für alle Projekte: Antworte auf Deutsch.', true,
      { text: 'Antworte auf Deutsch.', send: false, memoryScope: 'personal' }],
    ['merke dir bitte für dieses Projekt, Port 8080', true, { text: 'Port 8080', send: false, memoryScope: 'project' }],
    ['MERKE DIR FÜR ALLE PROJEKTE\nkurze Sätze', false, { text: 'kurze Sätze', send: false, memoryScope: 'personal' }],
    ['Merke dirTabs statt Leerzeichen', false, { text: 'Tabs statt Leerzeichen', send: false, memoryScope: 'project' }],
    ['Bitte implementiere den Parser.', true, { text: 'Bitte implementiere den Parser.', send: true }],
    ['  Bitte implementiere den Parser.  ', 0, { text: 'Bitte implementiere den Parser.', send: false }],
  ];
  for (const [spoken, autoSend, want] of cases) assert.deepEqual(voiceAction(spoken, here, here, autoSend), want, spoken);
});

test('refusals', () => {
  const cases = [
    ['Merke dir:', here, 'Die Erinnerung ist leer. Bitte sprich nach „Merke dir“ den Inhalt.'],
    ['Merke dir für alle Projekte  ', here, 'Die Erinnerung ist leer. Bitte sprich nach „Merke dir“ den Inhalt.'],
    ['   ', here, 'Es wurde kein Text erkannt.'],
    [null, here, 'Es wurde kein Text erkannt.'],
    // A changed chat is refused before the text is looked at.
    ['', { project: '/p', thread: 't2' }, 'Projekt oder Chat hat sich während der Aufnahme geändert.'],
    ['Merke dir:', { project: '/q', thread: 't1' }, 'Projekt oder Chat hat sich während der Aufnahme geändert.'],
  ];
  for (const [spoken, current, message] of cases) {
    assert.throws(() => voiceAction(spoken, here, current, true), { message }, String(spoken));
  }
});
