// Attachments without the page: names, types, limits, the note written for
// the agent and taken out again for display, and drop geometry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ATTACH_EXTENSIONS, FILE_NOTE_HEAD, MAX_ATTACH_BYTES, MAX_ATTACHMENTS, NOTE_HEAD, attachmentNote, canAttach,
  dropHitsRect, extFromMime, fileNote, hasAttachmentNote, isImagePath, relativeToProject, splitAttachmentDisplay,
  withAttachmentNote,
} from '../../ui/chat-attach-core.mjs';

test('limits and headings', () => {
  assert.deepEqual([...ATTACH_EXTENSIONS], ['png', 'jpg', 'jpeg', 'gif', 'webp']);
  assert.deepEqual([MAX_ATTACHMENTS, MAX_ATTACH_BYTES], [4, 5242880]);
  assert.deepEqual([NOTE_HEAD, FILE_NOTE_HEAD], ['📎 Angehängte Bilder:', '📎 Angehängte Dateien:']);
});

test('canAttach', () => {
  const accepted = ['C:\\Users\\u\\Login.PNG', '/home/u/bild.webp', 'notizen.pdf', 'src/main.rs', 'README', '.env',
    'report.docx', 'daten.äöü', 'datei.erfundeneendung'];
  for (const name of accepted) assert.equal(canAttach(name), true, name);
  for (const name of ['/home/u/ordner/', 'C:\\ordner\\', '..', '/a/..', '.', '', null]) assert.equal(canAttach(name), false, String(name));
});

test('isImagePath and extFromMime', () => {
  const images = [
    ['bild.PNG', true], ['a.jpg', true], ['a.JPEG', true], ['a.gif', true], ['a.webp', true],
    ['notizen.pdf', false], ['a.svg', false], ['png', false], ['a.', false], ['ordner.png/datei', false],
    ['C:\\x.png\\datei', false], ['C:\\Bilder\\x.Png', true],
  ];
  for (const [name, expected] of images) assert.equal(isImagePath(name), expected, name);
  const types = [
    ['IMAGE/JPEG', 'jpg'], ['image/jpg', 'jpg'], ['image/png', 'png'], ['image/gif', 'gif'], ['image/webp', 'webp'],
    ['image/svg+xml', null], ['', null], ['text/plain', null], [undefined, null],
  ];
  for (const [type, expected] of types) assert.equal(extFromMime(type), expected, String(type));
});

test('relativeToProject', () => {
  const rows = [
    [['D:\\Shop\\.velka\\anhaenge\\a.png', 'D:\\Shop'], '.velka/anhaenge/a.png'],
    [['d:\\shop\\.velka\\anhaenge\\a.png', 'D:\\Shop\\'], '.velka/anhaenge/a.png'],
    [['/home/u/p/.velka/anhaenge/b.png', '/home/u/p'], '.velka/anhaenge/b.png'],
    [['D:\\Shop2\\a.png', 'D:\\Shop'], 'D:\\Shop2\\a.png'],
    [['D:\\Shop2\\a.png', 'd:/shop'], 'D:\\Shop2\\a.png'],
    [['/home/u/p/a.png', '/home/u/p///'], 'a.png'],
    [['/home/u/p', '/home/u/p'], '/home/u/p'],
    [['/x/a.png', ''], '/x/a.png'],
    [['/x/a.png', '///'], '/x/a.png'],
  ];
  for (const [args, expected] of rows) assert.equal(relativeToProject(...args), expected);
});

test('notes list project-relative paths', () => {
  assert.equal(attachmentNote(['/p/.velka/anhaenge/a.png', '', '/p/b.png'], '/p'),
    '📎 Angehängte Bilder:\n- `.velka/anhaenge/a.png`\n- `b.png`');
  assert.equal(attachmentNote([], '/p'), '');
  assert.equal(fileNote(['D:\\Shop\\Angebot.pdf'], 'D:\\Shop'), '📎 Angehängte Dateien:\n- `Angebot.pdf`');
  assert.equal(fileNote([''], '/p'), '');
});

test('hasAttachmentNote', () => {
  const rows = [
    ['Schau dir `bericht.pdf` an', false],
    ['Angehängte Bilder: ohne Zeichen', false],
    [withAttachmentNote('x', ['/p/a.png'], '/p'), true],
    [`Text\n\n${fileNote(['/p/a.pdf'], '/p')}`, true],
    ['', false],
  ];
  for (const [text, expected] of rows) assert.equal(hasAttachmentNote(text), expected, text);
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

test('dropHitsRect', () => {
  const rect = { left: 800, top: 60, right: 1200, bottom: 700 };
  const rows = [
    [{ x: 1500, y: 300 }, 1.5, rect, true],
    [{ x: 900, y: 300 }, 1.5, rect, false],
    [{ x: 800, y: 60 }, 1, rect, true],
    [{ x: 1200, y: 700 }, 1, rect, true],
    [{ x: 1201, y: 700 }, 1, rect, false],
    [{ x: 1000, y: 300 }, 0, rect, true],
    [{ x: 1000, y: 300 }, -2, rect, true],
    [{ x: 1600, y: 300 }, 2, rect, true],
    [{ x: Number.NaN, y: 300 }, 1, rect, false],
    [{ x: 1000 }, 1, rect, false],
    [null, 1, rect, false],
    [{ x: 1000, y: 300 }, 1, null, false],
  ];
  for (const [position, ratio, r, expected] of rows) assert.equal(dropHitsRect(position, ratio, r), expected, JSON.stringify([position, ratio]));
});
