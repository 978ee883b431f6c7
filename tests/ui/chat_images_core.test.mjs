// Image mentions in agent answers: what becomes a card, what stays text, and
// where a card's image comes from.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MAX_IMAGES, isImageTarget, labelFor, resolveTarget, splitMessage } from '../../ui/chat-images-core.mjs';

const img = (raw, target = raw, alt = '') => ({ raw, target, alt });

test('splitMessage finds the five forms and leaves the rest as text', () => {
  const rows = [
    ['Kein Bild hier.', [{ text: 'Kein Bild hier.' }]],
    ['', [{ text: '' }]],
    ['Vorher ![Skizze](shots/a.png) nachher', [{ text: 'Vorher ' }, img('![Skizze](shots/a.png)', 'shots/a.png', 'Skizze'), { text: ' nachher' }]],
    ['![Titel](a.png "Ein Titel")', [img('![Titel](a.png "Ein Titel")', 'a.png', 'Titel')]],
    ['![x](<Meine Bilder/a b.png>)', [img('![x](<Meine Bilder/a b.png>)', 'Meine Bilder/a b.png', 'x')]],
    ['Siehe `C:\\Meine Bilder\\shot 1.png`.', [{ text: 'Siehe ' }, img('`C:\\Meine Bilder\\shot 1.png`', 'C:\\Meine Bilder\\shot 1.png'), { text: '.' }]],
    ['Starte `npm run build` jetzt', [{ text: 'Starte `npm run build` jetzt' }]],
    ['Bild: https://cdn.example.com/a.png?w=2.', [{ text: 'Bild: ' }, img('https://cdn.example.com/a.png?w=2'), { text: '.' }]],
    ['Seite https://example.com/seite.', [{ text: 'Seite https://example.com/seite.' }]],
    ['(C:\\Users\\a\\shot.png)', [{ text: '(' }, img('C:\\Users\\a\\shot.png'), { text: ')' }]],
    ['Datei C:/Users/a/shot.PNG!', [{ text: 'Datei ' }, img('C:/Users/a/shot.PNG'), { text: '!' }]],
    ['Liegt in /tmp/out/x.jpg, ok', [{ text: 'Liegt in ' }, img('/tmp/out/x.jpg'), { text: ', ok' }]],
    ['Neu: ./build/icon.svg', [{ text: 'Neu: ' }, img('./build/icon.svg')]],
    ['nur bild-1.webp', [{ text: 'nur ' }, img('bild-1.webp')]],
    ['\\\\server\\share\\a.png und //server/share/b.png und \\/server/c.png', [{ text: '\\\\server\\share\\a.png und //server/share/b.png und \\/server/c.png' }]],
    ['```\nsiehe a.png\n```\nund b.png', [{ text: '```\nsiehe a.png\n```\nund ' }, img('b.png')]],
    ['a.png\n```\nb.png\nc.png', [img('a.png'), { text: '\n```\nb.png\nc.png' }]],
    ['a.png und nochmal a.png', [img('a.png'), { text: ' und nochmal a.png' }]],
    ['file:///tmp/a.png data:image/png;base64,AAAA http://example.com/a.png', [{ text: 'file:///tmp/a.png data:image/png;base64,AAAA http://example.com/a.png' }]],
    ['https://localhost/a.png https://fritz.box/a.png', [{ text: 'https://localhost/a.png https://fritz.box/a.png' }]],
    ['notiz.pdf und name-x.png5', [{ text: 'notiz.pdf und name-x.png5' }]],
  ];
  for (const [text, expected] of rows) assert.deepEqual(splitMessage(text), expected, text);
});

test('splitMessage keeps to the limit and does not scan huge texts', () => {
  const eight = Array.from({ length: 8 }, (_, i) => `b${i}.png`).join(' ');
  const images = (parts) => parts.filter((p) => p.target !== undefined).map((p) => p.target);
  assert.equal(MAX_IMAGES, 6);
  assert.deepEqual(images(splitMessage(eight)), ['b0.png', 'b1.png', 'b2.png', 'b3.png', 'b4.png', 'b5.png']);
  assert.deepEqual(images(splitMessage(eight, { limit: 2 })), ['b0.png', 'b1.png']);
  assert.equal(splitMessage(eight, { limit: 2 }).map((p) => p.raw ?? p.text).join(''), eight);
  const huge = 'a.png ' + 'x'.repeat(50000);
  assert.deepEqual(splitMessage(huge), [{ text: huge }]);
  const edge = 'a.png ' + 'x'.repeat(50000 - 6);
  assert.equal(images(splitMessage(edge)).length, 1);
});

test('isImageTarget', () => {
  const yes = ['a.PNG', 'https://example.com/favicon.ico', 'https://example.com/a.jpeg?x=1', 'C:\\a.gif', '/a/b.bmp', '  x.svg  '];
  const no = [
    '', '   ', 'http://example.com/a.png', 'https://192.168.0.2/a.png', 'https://127.0.0.1/a.png', 'https://localhost/a.png',
    'https://fritz.box/a.png', 'file:///a.png', 'data:image/png;base64,AAAA', '\\\\srv\\a.png', '//srv/a.png', '/\\srv/a.png',
    'notes.txt', 'https://example.com/seite', 'https://example.com/a.png.html',
  ];
  for (const t of yes) assert.equal(isImageTarget(t), true, t);
  for (const t of no) assert.equal(isImageTarget(t), false, t);
});

test('resolveTarget', () => {
  const rows = [
    [['https://example.com/a.png', '/p'], { kind: 'url', url: 'https://example.com/a.png' }],
    [['shots/a.png', 'C:\\Projekt'], { kind: 'file', path: 'C:\\Projekt\\shots\\a.png' }],
    [['./shots/a.png', '/home/u/p/'], { kind: 'file', path: '/home/u/p/shots/a.png' }],
    [['.\\shots\\a.png', '/home/u/p'], { kind: 'file', path: '/home/u/p/shots/a.png' }],
    [['D:\\Bilder\\a.png', ''], { kind: 'file', path: 'D:\\Bilder\\a.png' }],
    [['/tmp/a.png', ''], { kind: 'file', path: '/tmp/a.png' }],
    [['shots/a.png', ''], null],
    [['shots/a.png', undefined], null],
    [['\\\\srv\\a.png', '/p'], null],
    [['a.txt', '/p'], null],
  ];
  for (const [args, expected] of rows) assert.deepEqual(resolveTarget(...args), expected, args.join(' '));
});

test('labelFor', () => {
  const rows = [
    ['C:\\Bilder\\a.png', 'a.png'],
    ['shots/b.png', 'b.png'],
    ['https://example.com/Mein%20Bild.png?x=1', 'Mein Bild.png'],
    ['https://example.com/', 'example.com'],
    ['https://example.com/%E0%A4%A.png', 'https://example.com/%E0%A4%A.png'],
  ];
  for (const [target, expected] of rows) assert.equal(labelFor(target), expected, target);
});
