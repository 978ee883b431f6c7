// Slash commands: parsing, suggestions and the checks before sending.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SLASH_COMMANDS, slashCommand, slashError, slashLabel, slashSuggestions } from '../../ui/slash-commands.mjs';

test('slashCommand', () => {
  const rows = [
    [' /COMPACT ', { name: 'compact', args: '' }],
    ['/new weiterer Text', { name: 'new', args: 'weiterer Text' }],
    ['/new\n  zwei\nZeilen  ', { name: 'new', args: 'zwei\nZeilen' }],
    ['/x_1-b', { name: 'x_1-b', args: '' }],
    ['Erkläre /new', null],
    ['/etc/datei.txt', null],
    ['/tmp/datei.txt', null],
    ['https://example.com/new', null],
    ['//new', null],
    ['/1abc', null],
    ['/', null],
    ['', null],
    ['   ', null],
  ];
  for (const [text, expected] of rows) assert.deepEqual(slashCommand(text), expected, JSON.stringify(text));
});

test('slashSuggestions', () => {
  const names = (text) => slashSuggestions(text).map((c) => c.name);
  const rows = [
    ['/', ['mcp', 'new', 'clear', 'compact']],
    ['/c', ['clear', 'compact']],
    ['/C', ['clear', 'compact']],
    ['/m', ['mcp']],
    ['/compact', ['compact']],
    ['/compact mehr', []],
    [' /c', []],
    ['/c ', []],
    ['/x', []],
    ['', []],
  ];
  for (const [text, expected] of rows) assert.deepEqual(names(text), expected, JSON.stringify(text));
  assert.equal(slashLabel(SLASH_COMMANDS[3]), '/compact — Bisherigen Kontext verdichten (Codex und Claude)');
});

test('slashError checks in order', () => {
  const idle = { busy: false, attachments: 0, agent: 'codex', thread: 't1' };
  const rows = [
    [{ name: 'x', args: 'y' }, { ...idle, busy: true }, 'Unbekannter Befehl /x. Verfügbar: /new, /clear, /compact, /mcp.'],
    [{ name: 'new', args: 'mehr' }, { ...idle, busy: true }, '/new wird ohne zusätzliche Argumente ausgeführt.'],
    [{ name: 'clear', args: '' }, { ...idle, busy: true, attachments: 2 }, 'Bitte zuerst den laufenden Auftrag beenden.'],
    [{ name: 'compact', args: '' }, { ...idle, attachments: 1, agent: 'harness' }, 'Bitte die Anhänge zuerst senden oder entfernen. Sie bleiben erhalten.'],
    [{ name: 'compact', args: '' }, { ...idle, agent: 'harness', thread: null },
      'Die aktuelle Harness-Anbindung bietet keine manuelle Kontextverdichtung. Mit /new kannst du einen neuen Chat beginnen.'],
    [{ name: 'compact', args: '' }, { ...idle, agent: 'claude', thread: null }, 'Es gibt noch keinen Chat-Kontext zum Verdichten.'],
    [{ name: 'compact', args: '' }, idle, null],
    [{ name: 'new', args: '' }, { ...idle, thread: null }, null],
    [{ name: 'mcp', args: '' }, { ...idle, agent: 'harness', thread: null }, null],
  ];
  for (const [command, state, expected] of rows) assert.equal(slashError(command, state), expected, `${command.name} ${JSON.stringify(state)}`);
});
