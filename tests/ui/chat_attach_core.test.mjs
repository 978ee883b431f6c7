// The attachment note of chat messages: written for the agent, taken out
// again for display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { attachmentNote, relativeToProject, splitAttachmentDisplay, withAttachmentNote } from '../../ui/chat-attach-core.mjs';

test('relativeToProject', () => {
  const rows = [
    [['D:\\Shop\\.velka\\anhaenge\\a.png', 'D:\\Shop'], '.velka/anhaenge/a.png'],
    [['d:\\shop\\.velka\\anhaenge\\a.png', 'D:\\Shop\\'], '.velka/anhaenge/a.png'],
    [['/home/u/p/.velka/anhaenge/b.png', '/home/u/p'], '.velka/anhaenge/b.png'],
    [['D:\\Shop2\\a.png', 'D:\\Shop'], 'D:\\Shop2\\a.png'],
    [['/x/a.png', ''], '/x/a.png'],
  ];
  for (const [args, expected] of rows) assert.equal(relativeToProject(...args), expected);
});

test('notes list project-relative paths', () => {
  assert.equal(attachmentNote(['/p/.velka/anhaenge/a.png', '', '/p/b.png'], '/p'),
    '📎 Angehängte Bilder:\n- `.velka/anhaenge/a.png`\n- `b.png`');
  assert.equal(attachmentNote([], '/p'), '');
});

test('splitAttachmentDisplay', () => {
  const rows = [
    ['Bitte prüfen\n\nAngehängte Dateien:\n- `a.pdf`\n📎 Angehängte Bilder:\n- `D:\\Shop\\b.png`',
      { text: 'Bitte prüfen', paths: ['a.pdf', 'D:\\Shop\\b.png'] }],
    ['Angehängte Dateien: sind hilfreich', { text: 'Angehängte Dateien: sind hilfreich', paths: [] }],
    [' Angehängte Bilder:\r\n- `a.png`\r\nDanach mehr', { text: 'Danach mehr', paths: ['a.png'] }],
    ['📎 Angehängte Bilder:\n- `a.png`\n\n📎 Angehängte Dateien:\n- `a.png`', { text: '', paths: ['a.png'] }],
  ];
  for (const [text, expected] of rows) assert.deepEqual(splitAttachmentDisplay(text), expected, text);
});

test('withAttachmentNote', () => {
  const note = '📎 Angehängte Bilder:\n- `a.png`\n- `b.png`';
  const rows = [
    [['  Was siehst du?  ', ['/p/a.png', '/p/b.png'], '/p'], `Was siehst du?\n\n${note}`],
    [['', ['/p/a.png', '/p/b.png'], '/p'], note],
    [['  nur Text ', [], '/p'], 'nur Text'],
  ];
  for (const [args, expected] of rows) assert.equal(withAttachmentNote(...args), expected);
});
