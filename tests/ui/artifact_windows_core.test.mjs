// The artifact windows view's pure functions: keys, and the remembered
// geometry as it is read and written.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MIN, SESSION_KEY, STORE_KEY, readGeometry, windowKey, writeGeometry } from '../../ui/artifact-windows-core.mjs';

const KEY = windowKey('D:\\A', 'x-1');

test('storage keys, the minimum and the window key', () => {
  assert.equal(STORE_KEY, 'velka-artifact-windows');
  assert.equal(SESSION_KEY, 'velka-artifact-open-windows');
  assert.deepEqual(MIN, { width: 360, height: 280 });
  assert.equal(KEY, 'D:\\A\nx-1');
});

test('readGeometry', () => {
  const stored = (entry) => JSON.stringify({ [KEY]: entry });
  const rows = [
    ['no stored text', null, null],
    ['a damaged text', '{kaputt', null],
    ['an array', '[1]', null],
    ['another key only', JSON.stringify({ other: { width: 800, height: 600 } }), null],
    ['100 x 100', stored({ x: 1, y: 2, width: 100, height: 100 }), null],
    ['one unit under the width', stored({ width: 359, height: 600 }), null],
    ['a width as text', stored({ width: '800', height: 600 }), null],
    ['an entry that is no object', stored(5), null],
    ['a whole entry', stored({ x: 10, y: 20, width: 800, height: 600, pinned: true }),
      { x: 10, y: 20, width: 800, height: 600, pinned: true }],
    ['only the size', stored({ width: 800, height: 600 }), { x: null, y: null, width: 800, height: 600, pinned: false }],
    ['the minimum, pinned as text', stored({ x: 'a', y: -5, width: 360, height: 280, pinned: 'true' }),
      { x: null, y: -5, width: 360, height: 280, pinned: false }],
  ];
  for (const [name, text, expected] of rows) assert.deepEqual(readGeometry(text, KEY), expected, name);
  assert.equal(readGeometry(JSON.stringify({}), 'toString'), null, 'a key from the prototype');
});

test('writeGeometry', () => {
  const first = writeGeometry(null, KEY, { x: 1.4, y: 2.6, width: 800.2, height: 600.7 });
  assert.deepEqual(JSON.parse(first), { [KEY]: { x: 1, y: 3, width: 800, height: 601, pinned: false } });
  assert.equal(writeGeometry(first, KEY, { x: 0, y: 0, width: 0, height: 0 }), first, 'a minimised window');
  assert.equal(writeGeometry(first, KEY, { x: 0, y: 0, width: 800, height: 279.9 }), first, 'under the minimum');

  const other = windowKey('C:/P', 'plan-abc123');
  const both = JSON.parse(writeGeometry(first, other, { x: -10.5, y: 20, width: 900, height: 700, pinned: true }));
  assert.deepEqual(both, {
    [KEY]: { x: 1, y: 3, width: 800, height: 601, pinned: false },
    [other]: { x: -10, y: 20, width: 900, height: 700, pinned: true },
  });

  for (const damaged of ['{kaputt', '[1,2]', '"text"']) {
    assert.deepEqual(JSON.parse(writeGeometry(damaged, KEY, { x: 5, y: 6, width: 400, height: 300, pinned: true })),
      { [KEY]: { x: 5, y: 6, width: 400, height: 300, pinned: true } }, damaged);
  }
  // A position the core left open stays open rather than becoming 0.
  assert.deepEqual(readGeometry(writeGeometry(null, KEY, { x: null, y: undefined, width: 400, height: 300 }), KEY),
    { x: null, y: null, width: 400, height: 300, pinned: false });
});
