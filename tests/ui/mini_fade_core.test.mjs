// The fading clock of the mini window: each row is a script of steps on a
// fresh clock and the answers expected along the way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ANSWER_FADE_DELAY_MS, FADE_DELAY_MS, createFadeClock } from '../../ui/mini-fade-core.mjs';

// Steps: ['wake', t], ['hold', flag], ['mark', id, t], ['forget', id], ['sweep', t], ['reset'];
// checks: ['awake', t, want], ['fresh', id, t, want], ['next', t, want].
const rows = [
  ['not awake at first', [], [['awake', 0, false], ['next', 0, null]]],
  ['a wake at 1000 lasts until 6000', [['wake', 1000]], [['awake', 5999, true], ['awake', 6000, false]]],
  ['a second wake extends the first', [['wake', 0], ['wake', 4000]],
    [['awake', 8999, true], ['awake', 9000, false], ['next', 5000, 9000]]],
  ['hold keeps it awake at any time', [['hold', true]], [['awake', 0, true], ['awake', 1e12, true]]],
  ['hold off again', [['hold', true], ['hold', false]], [['awake', 0, false]]],
  ['an answer is fresh for the answer delay', [['mark', 'a', 100]],
    [['fresh', 'a', 30099, true], ['fresh', 'a', 30100, false], ['fresh', 'b', 200, false]]],
  ['marking again extends it', [['mark', 'a', 100], ['mark', 'a', 3000]],
    [['fresh', 'a', 32999, true], ['fresh', 'a', 33000, false]]],
  ['a newer answer shortens the older', [['mark', 'old', 0], ['mark', 'new', 1000], ['wake', 1000]],
    [['fresh', 'old', 5999, true], ['fresh', 'old', 6000, false], ['awake', 6000, false],
      ['fresh', 'new', 30999, true], ['fresh', 'new', 31000, false]]],
  ['reset forgets everything', [['hold', true], ['wake', 0], ['mark', 'a', 0], ['reset']],
    [['awake', 1, false], ['fresh', 'a', 1, false], ['next', 0, null]]],
  ['forget', [['mark', 'a', 0], ['forget', 'a']], [['fresh', 'a', 1, false]]],
];

const short = [
  ['short delays: no change at first', [], [['next', 0, null]]],
  ['short delays: wake and answer', [['wake', 0], ['mark', 'a', 500]],
    [['next', 0, 1000], ['next', 1000, 1500], ['next', 1500, null]]],
  ['short delays: a sweep forgets the answer', [['wake', 0], ['mark', 'a', 500], ['sweep', 1500]],
    [['fresh', 'a', 600, false], ['next', 0, 1000]]],
];

function run(clock, steps, checks, name) {
  for (const [op, ...a] of steps) {
    if (op === 'wake') clock.wake(a[0]);
    else if (op === 'hold') clock.setHold(a[0]);
    else if (op === 'mark') clock.markFresh(a[0], a[1]);
    else if (op === 'forget') clock.forget(a[0]);
    else if (op === 'sweep') clock.sweep(a[0]);
    else if (op === 'reset') clock.reset();
  }
  for (const [what, ...a] of checks) {
    if (what === 'awake') assert.equal(clock.isAwake(a[0]), a[1], `${name}: awake at ${a[0]}`);
    if (what === 'fresh') assert.equal(clock.isFresh(a[0], a[1]), a[2], `${name}: ${a[0]} fresh at ${a[1]}`);
    if (what === 'next') assert.equal(clock.nextChange(a[0]), a[1], `${name}: next after ${a[0]}`);
  }
}

test('the clock with the default delays', () => {
  assert.equal(FADE_DELAY_MS, 5000);
  assert.equal(ANSWER_FADE_DELAY_MS, 30000);
  for (const [name, steps, checks] of rows) run(createFadeClock(), steps, checks, name);
});

test('the clock with delays of 1000 and 1000', () => {
  for (const [name, steps, checks] of short) run(createFadeClock(1000, 1000), steps, checks, name);
});
