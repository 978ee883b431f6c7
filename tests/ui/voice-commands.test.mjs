// Spoken commands and whether an answer waits for a reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { asksForReply, parseVoiceCommand } from '../../ui/voice-commands.mjs';

test('commands without an awaited project name', () => {
  const cases = [
    ['Hey Velka, wechsel zu Claude.', { kind: 'switch', agent: 'claude' }],
    ['Wechsle zu Velka', { kind: 'switch', agent: 'codex' }],
    ['schalte bitte auf ChatGPT wechseln', { kind: 'switch', agent: 'codex' }],
    ['wechsel zu O R X', { kind: 'switch', agent: 'harness' }],
    ['geh nach qwen!', { kind: 'switch', agent: 'harness' }],
    ['Wechsel zu Claude-Code im Projekt', null],
    ['Starte einen neuen Chat', { kind: 'new-chat' }],
    ['hey - velka ... neuen Chat starten', { kind: 'new-chat' }],
    ['Erstelle ein neues Projekt', { kind: 'new-project', name: null }],
    ['Erstelle ein neues Projekt namens Nova', { kind: 'new-project', name: 'Nova' }],
    ['lege bitte projekt mit dem Namen Alte Mühle an.', { kind: 'new-project', name: 'Alte Mühle an' }],
    ['Abbrechen', null],
    ['Bitte verbessere die Tests', null],
    ['Hey Velka!', null],
    ['', null],
    [undefined, null],
  ];
  for (const [spoken, want] of cases) assert.deepEqual(parseVoiceCommand(spoken), want, String(spoken));
});

test('while a project name is awaited', () => {
  const cases = [
    ['Es soll Nova heißen', { kind: 'project-name', name: 'Nova' }],
    ['Das Projekt soll Alte Mühle heissen.', { kind: 'project-name', name: 'Alte Mühle' }],
    ['Abbrechen', { kind: 'cancel' }],
    ['Vergiss es!', { kind: 'cancel' }],
    ['doch nicht', { kind: 'cancel' }],
    ['Es heißt Orion', { kind: 'project-name', name: 'Orion' }],
    ['Der Name ist Vega', { kind: 'project-name', name: 'Vega' }],
    ['nenn es Lyra.', { kind: 'project-name', name: 'Lyra' }],
    ['Polaris', { kind: 'project-name', name: 'Polaris' }],
    ['Es soll heißen', { kind: 'project-name', name: '' }],
    ['Wechsel zu Claude', { kind: 'switch', agent: 'claude' }],
  ];
  for (const [spoken, want] of cases) {
    assert.deepEqual(parseVoiceCommand(spoken, { awaitingProjectName: true }), want, spoken);
  }
});

test('answers that ask for a reply', () => {
  const cases = [
    ['Wie soll die Datei heißen?', true],
    ['Welche Variante möchtest du? Ich warte auf deine Antwort.', true],
    ['Die Änderung ist fertig.', false],
    ['```js\nconst a = b ? c : d;\n```\nFertig.', false],
    ['Nutze `a ? b : c` dafür.', false],
    [`Passt das?${'x'.repeat(119)}`, true],
    [`Passt das?${'x'.repeat(120)}`, false],
    ['', false],
  ];
  for (const [answer, want] of cases) assert.equal(asksForReply(answer), want, answer.slice(0, 40));
});
