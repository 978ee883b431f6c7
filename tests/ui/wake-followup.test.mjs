// A follow-up capture starts only while the page is still ready for it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { captureFollowup } from '../../ui/wake-followup.mjs';

test('follow-up captures', async () => {
  const cases = [
    // name, ready answers in order, expected result, waits, captures
    ['not ready at first', [false], false, 0, 0],
    ['ready turns false during the wait', [true, false], false, 1, 0],
    ['ready throughout', [true, true], true, 1, 1],
  ];
  for (const [name, answers, want, waits, captures] of cases) {
    const calls = { wait: 0, capture: 0 };
    const queue = [...answers];
    const result = await captureFollowup({
      ready: () => queue.shift(),
      wait: async () => { calls.wait += 1; },
      capture: async () => { calls.capture += 1; },
    });
    assert.deepEqual([result, calls.wait, calls.capture], [want, waits, captures], name);
    assert.equal(queue.length, 0, name);
  }
});

test('ready is asked again only once the pending pause changes are done', async () => {
  let settle;
  let ready = true;
  let captured = 0;
  const pending = captureFollowup({
    ready: () => ready,
    wait: () => new Promise((resolve) => { settle = resolve; }),
    capture: async () => { captured += 1; },
  });
  ready = false;
  settle();
  assert.equal(await pending, false);
  assert.equal(captured, 0);
});

test('a refused capture reaches the caller', async () => {
  await assert.rejects(
    captureFollowup({ ready: () => true, wait: async () => {}, capture: async () => { throw new Error('nein'); } }),
    { message: 'nein' });
});
