// The recurring tasks' page rules: trimming as the core trims, the task a save
// sends for a new and an edited task, the first-run field's reading, and one
// scheduler tick against a scripted core and runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  createScheduler,
  inputValueMs,
  localInputValue,
  taskToSave,
  trimSpace,
} from '../../ui/scheduled-tasks.mjs';

test('texts are trimmed of Unicode white space only', () => {
  assert.equal(trimSpace('\u0085\u3000 Bericht\u00a0\n'), 'Bericht');
  assert.equal(trimSpace('\ufeffBericht\ufeff'), '\ufeffBericht\ufeff');
  assert.equal(trimSpace(' a b '), 'a b');
});

test('a first run is read as local time to the minute, and nothing else is one', () => {
  const at = new Date(2031, 4, 6, 7, 8).getTime();
  assert.equal(localInputValue(at + 59000), '2031-05-06T07:08');
  assert.equal(inputValueMs('2031-05-06T07:08'), at);
  for (const value of ['', '2031-05-06', 'morgen', undefined]) assert.ok(Number.isNaN(inputValueMs(value)), String(value));
});

test('a new task takes the selection; an edited one keeps what makes it that task', () => {
  const selection = { cwd: '/p/neu', agent: 'harness', provider: 'orx', model: 'deepseek' };
  const fresh = taskToSave({ edited: null, selection, name: ' N ', prompt: ' P\n', intervalMinutes: 60, nextRun: 5 });
  assert.deepEqual(fresh, {
    id: '', profileId: 'default', name: 'N', prompt: 'P', cwd: '/p/neu', agent: 'harness', provider: 'orx',
    model: 'deepseek', intervalMinutes: 60, nextRun: 5, enabled: true, lastStatus: '',
  });
  assert.deepEqual(Object.keys(fresh), ['id', 'profileId', 'name', 'prompt', 'cwd', 'agent', 'provider', 'model',
    'intervalMinutes', 'nextRun', 'enabled', 'lastStatus']);
  const edited = { ...fresh, id: 'a', profileId: 'p', cwd: '/p/alt', agent: 'codex', provider: '', model: '',
    enabled: false, lastStatus: 'Abgeschlossen' };
  assert.deepEqual(taskToSave({ edited, selection, name: 'M', prompt: 'Q', intervalMinutes: 1440, nextRun: 9 }),
    { ...edited, name: 'M', prompt: 'Q', intervalMinutes: 1440, nextRun: 9 });
});

test('a tick skips what is paused, not due or not ready, and claims the first that is left', async () => {
  const calls = [];
  const list = [
    { id: 'paused', enabled: false, nextRun: 0, agent: 'codex' },
    { id: 'later', enabled: true, nextRun: 2000, agent: 'codex' },
    { id: 'busy', enabled: true, nextRun: 0, agent: 'claude' },
    { id: 'gone', enabled: true, nextRun: 0, agent: 'codex' },
    { id: 'due', enabled: true, nextRun: 1000, agent: 'codex' },
    { id: 'next', enabled: true, nextRun: 1000, agent: 'codex' },
  ];
  const invoke = async (cmd, args) => {
    calls.push([cmd, args]);
    if (cmd === 'scheduled_task_list') return list;
    if (cmd === 'scheduled_task_claim') return args.id === 'gone' ? null : { id: args.id, claimed: true };
    return null;
  };
  const runs = [];
  const runner = { ready: (t) => t.agent !== 'claude', run: async (t) => { runs.push(t); } };
  let started = 0;
  const scheduler = createScheduler({ invoke, runner: () => runner, now: () => 1000, onStarted: () => { started += 1; } });
  await scheduler.tick();
  assert.deepEqual(calls, [['scheduled_task_list', {}], ['scheduled_task_claim', { id: 'gone' }],
    ['scheduled_task_claim', { id: 'due' }]]);
  assert.deepEqual(runs, [{ id: 'due', claimed: true }]);
  assert.equal(started, 1);

  // Without a runner nothing is asked.
  calls.length = 0;
  await createScheduler({ invoke, runner: () => undefined }).tick();
  assert.deepEqual(calls, []);
});
