// The navigation rail's rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  activeMessageIndex, markerLayout, messageLabel, nearBottom, outputFiles, uploadedFiles,
} from '../../ui/chat-navigation-core.mjs';

test('nearBottom', () => {
  const rows = [
    [[470, 1000, 500], true],
    [[452, 1000, 500], true],
    [[451, 1000, 500], false],
    [[200, 1000, 500], false],
    [[0, 300, 500], true],
    [[-30, 540, 500], true],
    [[-30, 560, 500], false],
  ];
  for (const [args, expected] of rows) assert.equal(nearBottom(...args), expected, String(args));
});

test('messageLabel', () => {
  const rows = [
    [[' Eine Frage\n mit Details ', 1], '2. Eine Frage mit Details'],
    [['', 0], '1. Nachricht mit Anhang'],
    [[' \n\t ', 4], '5. Nachricht mit Anhang'],
    [['a\t\tb', 9], '10. a b'],
  ];
  for (const [args, expected] of rows) assert.equal(messageLabel(...args), expected);
});

test('activeMessageIndex', () => {
  const rows = [
    [[[], 0, false], -1],
    [[[], 0, true], -1],
    [[[-900, -100, 500], 0, false], 1],
    [[[-900, -100, 500], 0, true], 2],
    [[[40, 100], 0, false], 0],
    [[[32, 100], 0, false], 0],
    [[[-10, 32, 33], 0, false], 1],
    [[[0, 500, 10], 0, false], 0],
  ];
  for (const [args, expected] of rows) assert.equal(activeMessageIndex(...args), expected, JSON.stringify(args));
});

test('uploadedFiles', () => {
  const rows = [
    ['Bitte prüfen\n\nAngehängte Dateien:\n- `docs/a.pdf`\n  -  `b c.txt`  \nweiter\n- `nicht.txt`', ['docs/a.pdf', 'b c.txt']],
    ['Siehe `bericht.pdf` im Ordner.', []],
    ['📎 Angehängte Bilder:\n- `.velka/anhaenge/x.png`\n\n Angehängte Dateien:\n- `.velka/anhaenge/x.png`\n- `y.md`', ['.velka/anhaenge/x.png', 'y.md']],
    ['Angehängte Bilder:\n- `a``b`', []],
    ['', []],
  ];
  for (const [text, expected] of rows) assert.deepEqual(uploadedFiles(text), expected, text);
});

test('outputFiles', () => {
  const rows = [
    ['Hier [der Bericht](out/bericht.pdf), ![Plan](bilder/plan.PNG) und `Bericht.docx`.',
      [{ path: 'out/bericht.pdf', kind: 'document' }, { path: 'bilder/plan.PNG', kind: 'image' }, { path: 'Bericht.docx', kind: 'document' }]],
    ['```\n[x](geheim.pdf)\n```\n[Seite](https://example.org/seite)', []],
    ['~~~md\n`a.csv`\n~~~\n`b.csv` `b.csv` [b](b.csv)', [{ path: 'b.csv', kind: 'document' }]],
    ['```\nnie geschlossen [x](a.pdf)', []],
    ['[q](https://x.org/report.xlsx?v=2#top) `logo.svg` `main.rs` `.json`',
      [{ path: 'https://x.org/report.xlsx?v=2#top', kind: 'document' }, { path: 'logo.svg', kind: 'image' }, { path: '.json', kind: 'document' }]],
  ];
  for (const [text, expected] of rows) assert.deepEqual(outputFiles(text), expected, text);
});

const sum = (layout) => layout.reduce((s, m) => s + m.height, 0);

test('markerLayout without a pointer shares the height evenly', () => {
  assert.equal(markerLayout(0, 300), null);
  assert.equal(markerLayout(3, 0), null);
  const many = markerLayout(400, 300);
  assert.equal(many.length, 400);
  assert.ok(many.every((m) => m.height === 0.75 && m.width === 8));
  assert.equal(many[0].line, Math.min(2, 0.55 * 0.75));
  assert.equal(many[0].file, Math.min(5, 0.65 * 0.75));
  const few = markerLayout(3, 300, 150);
  assert.ok(few.every((m) => m.height === 20 && m.width === 8 && m.line === 2 && m.file === 5));
});

test('markerLayout with a pointer widens the pointed marker and keeps the total', () => {
  const layout = markerLayout(400, 300, 150);
  assert.equal(layout.length, 400);
  assert.equal(layout[200].height, 20);
  assert.equal(layout[200].width, 20);
  assert.ok(Math.abs(sum(layout) - 300) < 1e-9);
  assert.ok(layout[199].width > layout[190].width && layout[190].width > 8);
  assert.ok(layout[199].height > layout[150].height);
  for (const [count, height, pointer, index] of [[400, 300, 0, 0], [400, 300, 299.9, 399], [50, 100, -20, 0], [50, 100, 500, 49]]) {
    const edge = markerLayout(count, height, pointer);
    assert.equal(edge[index].height, Math.min(20, height / 2));
    assert.ok(Math.abs(sum(edge) - height) < 1e-9, `${count} ${pointer}`);
  }
});
