// Where the tooltip goes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tooltipPosition } from '../../ui/tooltips-core.mjs';

const box = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height });

test('tooltip positions', () => {
  const rows = [
    // element, tooltip w/h, viewport w/h, expected
    ['centred above', box(500, 300, 40, 40), 100, 30, 1280, 800, { left: 470, top: 262 }],
    ['no room above: below', box(500, 20, 40, 40), 100, 30, 1280, 800, { left: 470, top: 68 }],
    ['just enough room above', box(500, 44, 40, 40), 100, 30, 1280, 800, { left: 470, top: 10 }],
    ['one pixel short of room', box(500, 43, 40, 40), 100, 30, 1280, 800, { left: 470, top: 91 }],
    ['right edge', box(1250, 300, 30, 30), 200, 30, 1280, 800, { left: 1070, top: 262 }],
    ['left edge', box(0, 300, 20, 20), 200, 30, 1280, 800, { left: 10, top: 262 }],
    ['below, but kept inside the window', box(0, 0, 40, 790), 100, 30, 1280, 800, { left: 10, top: 760 }],
    ['wider than the window', box(100, 300, 20, 20), 400, 30, 300, 800, { left: 10, top: 262 }],
  ];
  for (const [name, rect, w, h, vw, vh, expected] of rows) {
    assert.deepEqual(tooltipPosition(rect, w, h, vw, vh), expected, name);
  }
});
