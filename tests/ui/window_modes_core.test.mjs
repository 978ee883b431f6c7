// The window modes' stored state and the mini window's placement.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  MINI_DEFAULT, WINDOW_DEFAULT, miniPosition, miniSize, parseWindowStore, storedMode, windowSize,
} from '../../ui/window-modes-core.mjs';

const monitor = (x, y, w, h, scale, work) => ({
  position: { x, y }, size: { width: w, height: h }, scaleFactor: scale,
  workArea: work ? { position: { x: work[0], y: work[1] }, size: { width: work[2], height: work[3] } } : undefined,
});
const standard = monitor(0, 0, 1920, 1080, 1, [0, 0, 1920, 1040]);

test('the stored mode', () => {
  const rows = [
    ['{"mode":"mini"}', 'mini'], ['{"mode":"window","fullscreen":true}', 'window'],
    ['{"fullscreen":false}', 'window'], ['{"fullscreen":true}', 'fullscreen'], ['{}', 'fullscreen'],
    ['{"mode":"gross"}', 'fullscreen'], ['nicht json', 'fullscreen'], ['[1]', 'fullscreen'], [null, 'fullscreen'],
  ];
  for (const [text, mode] of rows) assert.equal(storedMode(parseWindowStore(text)), mode, String(text));
});

test('sizes below the minimums give the defaults', () => {
  const rows = [
    [{ width: 1200, height: 850 }, { width: 1200, height: 850 }],
    [{ width: 359, height: 850 }, WINDOW_DEFAULT], [{ width: 1200, height: 479 }, WINDOW_DEFAULT], [{}, WINDOW_DEFAULT],
  ];
  for (const [store, want] of rows) assert.deepEqual(windowSize(store), want);
  const minis = [
    [{ mini: { width: 680, height: 620 } }, { width: 680, height: 620 }],
    [{ mini: { width: 359, height: 620 } }, MINI_DEFAULT], [{ mini: { width: 680, height: 379 } }, MINI_DEFAULT],
    [{ mini: { width: '680', height: 620 } }, MINI_DEFAULT], [{ mini: null }, MINI_DEFAULT],
  ];
  for (const [store, want] of minis) assert.deepEqual(miniSize(store), want);
});

test('the mini window goes 24 from the corner of the primary work area, in logical pixels', () => {
  const size = { width: 540, height: 480 };
  const hiDpi = monitor(0, 0, 3840, 2160, 2, [0, 0, 3840, 2080]);
  const rows = [
    ['default monitor', {}, [standard], standard, { x: 1356, y: 536 }],
    ['scale 2', {}, [hiDpi], hiDpi, { x: 1356, y: 536 }],
    ['no primary: the first', {}, [standard], undefined, { x: 1356, y: 536 }],
    ['no work area: the whole monitor', {}, [monitor(0, 0, 1920, 1080, 1)], null, { x: 1356, y: 576 }],
    ['stored and visible', { mini: { x: 100, y: 80 } }, [standard], standard, { x: 100, y: 80 }],
    ['stored, probe off screen', { mini: { x: 1900, y: 80 } }, [standard], standard, { x: 1356, y: 536 }],
    ['stored on a second monitor at scale 2', { mini: { x: 2000, y: 100 } },
      [standard, monitor(3840, 0, 3840, 2160, 2)], standard, { x: 2000, y: 100 }],
    ['no monitor', {}, [], null, null],
  ];
  for (const [name, store, list, primary, want] of rows) {
    assert.deepEqual(miniPosition(store, size, list, primary), want, name);
  }
});
