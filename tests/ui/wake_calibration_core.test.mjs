// The wake-word test's controller with scripted command answers and timers
// stepped by hand, and what the panel shows for a status.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  CALIBRATION_TEXT, POLL_MS, RETRY_MS, agentsBusy, calibrationView, createCalibrationController, startDisabled,
} from '../../ui/wake-calibration-core.mjs';

const status = (fields) => ({
  active: true, phase: 'noise', device: 'USB-Mikrofon', level: 0, hits: 0, gaps: 0, remaining: 5,
  canSave: false, saved: false, message: '', ...fields,
});

// A controller whose commands answer from `answers` (a value, or a function
// of the arguments giving a value or a promise); calls, renders and the
// pending timers are recorded.
function rig(answers) {
  const calls = [];
  const renders = [];
  const timers = new Map();
  let next = 1;
  const controller = createCalibrationController({
    invoke: (cmd, args) => {
      calls.push(args === undefined ? [cmd] : [cmd, args]);
      const answer = answers[cmd];
      try {
        return Promise.resolve(typeof answer === 'function' ? answer(args) : answer);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    render: (s) => renders.push(s),
    schedule: (fn, ms) => { timers.set(next, [fn, ms]); return next++; },
    cancel: (id) => timers.delete(id),
  });
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  return {
    controller, calls, renders, timers, settle,
    delays: () => [...timers.values()].map(([, ms]) => ms),
    // Runs the pending timers once.
    tick: async () => {
      const due = [...timers.entries()];
      timers.clear();
      for (const [, [fn]] of due) fn();
      await settle();
      await settle();
    },
    count: (cmd) => calls.filter(([c]) => c === cmd).length,
  };
}

test('a start shows the preparation, then polls every 250 ms until the run ends', async () => {
  let polled = status({ phase: 'noise', remaining: 4 });
  const r = rig({
    wake_calibration_start: status({}),
    wake_calibration_status: () => polled,
  });
  const started = r.controller.start();
  assert.deepEqual(r.renders, [{ active: true, phase: 'starting', message: CALIBRATION_TEXT.starting }]);
  assert.equal(r.controller.isActive(), true);
  // A second press while starting is ignored.
  await r.controller.start();
  await started;
  assert.equal(r.count('wake_calibration_start'), 1);
  assert.equal(r.renders[1].phase, 'noise');
  assert.deepEqual(r.delays(), [POLL_MS]);
  await r.tick();
  assert.deepEqual(r.renders.at(-1), polled);
  assert.deepEqual(r.delays(), [POLL_MS]);
  polled = status({ active: false, phase: 'stopped' });
  await r.tick();
  assert.deepEqual(r.renders.at(-1), polled);
  assert.equal(r.timers.size, 0);
  assert.equal(r.controller.isActive(), false);
  assert.equal(r.count('wake_calibration_status'), 2);
});

test('stop while the start is in flight ends the run twice and never shows the quiet phase', async () => {
  let answerStart;
  const r = rig({
    wake_calibration_start: () => new Promise((resolve) => { answerStart = resolve; }),
    wake_calibration_finish: () => status({ active: false, phase: 'stopped' }),
  });
  const started = r.controller.start();
  await r.controller.finish();
  answerStart(status({ phase: 'noise' }));
  await started;
  await r.settle();
  assert.deepEqual(r.calls, [
    ['wake_calibration_start'],
    ['wake_calibration_finish', { save: false }],
    ['wake_calibration_finish', { save: false }],
  ]);
  assert.deepEqual(r.renders.map((s) => s.phase), ['starting', 'stopped']);
  assert.equal(r.timers.size, 0);
  assert.equal(r.controller.isActive(), false);
});

test('a failed finish keeps the test active and polls again after a second', async () => {
  let finishFails = true;
  const r = rig({
    wake_calibration_start: status({}),
    wake_calibration_status: status({ phase: 'ready', hits: 3, canSave: true }),
    wake_calibration_finish: ({ save }) => {
      if (finishFails) throw new Error('Bitte zuerst drei bestätigte Aufrufe ohne Audiofehler testen.');
      return status({ active: false, phase: save ? 'saved' : 'stopped', saved: save });
    },
  });
  await r.controller.start();
  await r.controller.finish(true);
  assert.deepEqual(r.renders.at(-1),
    { active: true, phase: 'error', message: 'Bitte zuerst drei bestätigte Aufrufe ohne Audiofehler testen.' });
  assert.equal(r.controller.isActive(), true);
  assert.deepEqual(r.delays(), [RETRY_MS]);
  await r.tick();
  assert.equal(r.renders.at(-1).phase, 'ready');
  assert.deepEqual(r.delays(), [POLL_MS]);
  finishFails = false;
  await r.controller.finish(true);
  assert.deepEqual(r.calls.filter(([c]) => c === 'wake_calibration_finish').map(([, a]) => a),
    [{ save: true }, { save: true }]);
  assert.equal(r.renders.at(-1).phase, 'saved');
  assert.equal(r.timers.size, 0);
  // Without a test, finish sends nothing.
  await r.controller.finish();
  assert.equal(r.count('wake_calibration_finish'), 2);
});

test('a poll answer of an older start is ignored', async () => {
  const pending = [];
  const r = rig({
    wake_calibration_start: status({}),
    wake_calibration_status: () => new Promise((resolve) => pending.push(resolve)),
    wake_calibration_finish: status({ active: false, phase: 'stopped' }),
  });
  await r.controller.start();
  await r.tick();
  assert.equal(pending.length, 1);
  await r.controller.finish();
  await r.controller.start();
  const before = r.renders.length;
  pending[0](status({ phase: 'speech', hits: 2, message: 'alt' }));
  await r.settle();
  assert.equal(r.renders.length, before);
  assert.equal(r.renders.at(-1).phase, 'noise');
  assert.deepEqual(r.delays(), [POLL_MS]);
});

test('errors of a start and of a poll', async () => {
  const r = rig({ wake_calibration_start: () => { throw 'Mikrofon nicht verfügbar.'; } });
  await r.controller.start();
  assert.deepEqual(r.renders.at(-1), { active: false, phase: 'error', message: 'Mikrofon nicht verfügbar.' });
  assert.equal(r.controller.isActive(), false);

  const p = rig({
    wake_calibration_start: status({}),
    wake_calibration_status: () => { throw new Error('Kein Befehlskanal.'); },
    wake_calibration_finish: status({ active: false, phase: 'stopped' }),
  });
  await p.controller.start();
  await p.tick();
  assert.deepEqual(p.calls.map(([c]) => c), ['wake_calibration_start', 'wake_calibration_status', 'wake_calibration_finish']);
  assert.deepEqual(p.renders.at(-1), { active: false, phase: 'error', message: 'Kein Befehlskanal.' });
  assert.equal(p.timers.size, 0);
});

test('what the panel shows', () => {
  const rows = [
    [status({ phase: 'noise', remaining: 5 }),
      { count: 'Ruhephase: noch 5 Sekunden', save: false, stop: true, retry: false }],
    [{ phase: 'noise' }, { count: 'Ruhephase: noch 0 Sekunden', save: false, stop: false, retry: false }],
    [status({ phase: 'speech', hits: 2, gaps: 1 }),
      { count: '2 von 3 erkannt · 1 Audioaussetzer', save: false, stop: true, retry: false }],
    [status({ phase: 'ready', hits: 3, canSave: true }),
      { count: '3 von 3 erkannt', save: true, stop: true, retry: true }],
    [{ active: false, phase: 'error', message: 'x' }, { count: '0 von 3 erkannt', save: false, stop: false, retry: true }],
    [status({ active: false, phase: 'stopped', hits: 1 }),
      { count: '1 von 3 erkannt', save: false, stop: false, retry: true }],
    [status({ active: false, phase: 'saved', hits: 3 }),
      { count: '3 von 3 erkannt', save: false, stop: false, retry: false }],
    [{ active: true, phase: 'starting', message: 'm' }, { count: '0 von 3 erkannt', save: false, stop: true, retry: false }],
  ];
  for (const [input, expected] of rows) {
    const view = calibrationView(input);
    assert.deepEqual({ count: view.count, save: view.save, stop: view.stop, retry: view.retry }, expected, JSON.stringify(input));
  }
  assert.deepEqual(calibrationView({ phase: 'speech', level: 0.4, device: 'Mic', message: 'Sag es' }),
    { message: 'Sag es', device: 'Mic', level: 0.4, count: '0 von 3 erkannt', save: false, stop: false, retry: false });
  assert.deepEqual(calibrationView(null), calibrationView({}));
  assert.equal(calibrationView({}).level, 0);

  const idle = { active: false, agentBusy: false, speechBusy: false, canInvoke: true };
  assert.equal(startDisabled(idle), false);
  for (const key of ['active', 'agentBusy', 'speechBusy']) assert.equal(startDisabled({ ...idle, [key]: true }), true, key);
  assert.equal(startDisabled({ ...idle, canInvoke: false }), true);
  assert.equal(agentsBusy({ codex: false, claude: false, harness: false }), false);
  assert.equal(agentsBusy({ codex: true, claude: false, harness: false }), true);
  assert.equal(agentsBusy(null), false);
});
