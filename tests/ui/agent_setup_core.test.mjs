// The agent set-up view's rules: the row for each state, the checklist lines
// and final hints, and the controller's refresh, login polling and checklist,
// driven with a hand-stepped clock and timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  checkLine,
  createAgentSetup,
  finalHint,
  INSTALL_GUIDES,
  LOGIN_POLL_MS,
  LOGIN_TIMEOUT_MS,
  progressText,
  setupAction,
  SETUP_TEXT,
} from '../../ui/agent-setup-core.mjs';

const st = (codex, claude) => ({ codex, claude });
const NONE = { installed: false, logged_in: false };
const OUT = { installed: true, logged_in: false };
const IN = { installed: true, logged_in: true };

test('the row of each state', () => {
  const rows = [
    [undefined, ['Installieren', 'Nicht installiert', 'install', 'install', false]],
    [NONE, ['Installieren', 'Nicht installiert', 'install', 'install', false]],
    [{ installed: false, logged_in: true }, ['Installieren', 'Nicht installiert', 'install', 'install', false]],
    [OUT, ['Anmelden', 'Anmeldung nötig', 'login', 'login', false]],
    [IN, ['Erneut prüfen', 'Bereit', 'refresh', 'ready', true]],
  ];
  for (const [state, expected] of rows) {
    const r = setupAction(state);
    assert.deepEqual([r.label, r.status, r.action, r.state, r.hidden], expected, JSON.stringify(state));
  }
});

test('checklist lines and final hints', () => {
  assert.equal(checkLine({ name: 'Claude Code', ready: true, message: '2.0.0' }), '✓ Claude Code: 2.0.0');
  assert.equal(checkLine({ name: 'Weckwort', ready: false, message: 'fehlt' }), '⚠ Weckwort: fehlt');
  assert.equal(progressText('Harness'), 'Harness wird geprüft …');
  const ready = [{ ready: true }];
  const rows = [
    [{ loginPending: true, loginFailed: true, items: [{ ready: false }], state: st(NONE, NONE) }, SETUP_TEXT.checkedPending],
    [{ loginPending: false, loginFailed: true, items: ready, state: st(IN, IN) }, SETUP_TEXT.needsAction],
    [{ loginPending: false, loginFailed: false, items: [{ ready: true }, { ready: false }], state: st(IN, IN) }, SETUP_TEXT.needsAction],
    [{ loginPending: false, loginFailed: false, items: ready, state: st(IN, NONE) }, SETUP_TEXT.needsAction],
    [{ loginPending: false, loginFailed: false, items: ready, state: null }, SETUP_TEXT.needsAction],
    [{ loginPending: false, loginFailed: false, items: ready, state: st(IN, IN) }, SETUP_TEXT.allReady],
  ];
  for (const [input, expected] of rows) assert.equal(finalHint(input), expected, JSON.stringify(input));
});

// A controller with scripted command answers, a clock and timers the test
// steps by hand, and a record of calls, events and views.
function rig(answers) {
  const calls = [];
  const events = [];
  const opened = [];
  let clock = 1000;
  const timers = new Map();
  let nextTimer = 1;
  const listeners = [];
  let view = null;
  const controller = createAgentSetup({
    invoke: (cmd, args) => {
      calls.push(args === undefined ? [cmd] : [cmd, args]);
      const answer = answers[cmd];
      return typeof answer === 'function' ? answer(args) : Promise.resolve(answer);
    },
    listen: async (event, handler) => {
      listeners.push([event, handler]);
      return () => listeners.splice(listeners.findIndex(([, h]) => h === handler), 1);
    },
    openUrl: async (url) => { opened.push(url); },
    emit: (name, detail) => events.push([name, detail]),
    onChange: (v) => { view = v; },
    now: () => clock,
    setInterval: (fn, ms) => { timers.set(nextTimer, [fn, ms]); return nextTimer++; },
    clearInterval: (id) => timers.delete(id),
  });
  return {
    controller, calls, events, opened, timers, listeners,
    view: () => view,
    row: (agent) => view.rows.find((r) => r.agent === agent),
    advance: async (ms) => {
      clock += ms;
      for (const [fn] of [...timers.values()]) fn();
      await new Promise((resolve) => setImmediate(resolve));
    },
  };
}

test('a refresh sets the rows and fires the state; one runs at a time', async () => {
  let resolve;
  const r = rig({ agent_setup_status: () => new Promise((res) => { resolve = res; }) });
  const a = r.controller.refresh();
  const b = r.controller.refresh();
  assert.equal(a, b);
  resolve(st(NONE, IN));
  await a;
  assert.equal(r.calls.length, 1);
  assert.deepEqual(r.events, [['velka:agent-setup-status', st(NONE, IN)]]);
  assert.equal(r.row('codex').label, 'Installieren');
  assert.equal(r.row('claude').status, 'Bereit');
  assert.equal(r.row('claude').hidden, true);
});

test('a failed check shows its text in the hint line', async () => {
  const r = rig({ agent_setup_status: () => Promise.reject('Kein Befehlskanal.') });
  await r.controller.check();
  assert.equal(r.view().hint, 'Kein Befehlskanal.');
  assert.deepEqual(r.events, []);
});

test('install opens the guide and says so', async () => {
  const r = rig({ agent_setup_status: st(NONE, NONE) });
  await r.controller.refresh();
  await r.controller.press('claude');
  assert.deepEqual(r.opened, [INSTALL_GUIDES.claude]);
  assert.equal(r.row('claude').status, SETUP_TEXT.installOpened);
});

test('a login polls every 3 s until it is confirmed', async () => {
  let status = st(IN, OUT);
  const r = rig({ agent_setup_status: () => Promise.resolve(status), agent_setup_login: null });
  await r.controller.refresh();
  await r.controller.press('claude');
  assert.deepEqual(r.calls[1], ['agent_setup_login', { agent: 'claude' }]);
  assert.equal(r.row('claude').status, SETUP_TEXT.loginPending);
  assert.equal(r.row('claude').disabled, true);
  assert.deepEqual([...r.timers.values()].map(([, ms]) => ms), [LOGIN_POLL_MS]);
  await r.advance(LOGIN_POLL_MS);
  assert.equal(r.calls.filter(([c]) => c === 'agent_setup_status').length, 2);
  assert.equal(r.row('claude').status, SETUP_TEXT.loginPending);
  status = st(IN, IN);
  await r.advance(LOGIN_POLL_MS);
  assert.equal(r.view().hint, 'Claude ist angemeldet und bereit.');
  assert.equal(r.row('claude').disabled, false);
  assert.equal(r.timers.size, 0);
});

test('a login not confirmed within 5 minutes is given up', async () => {
  const r = rig({ agent_setup_status: st(OUT, IN), agent_setup_login: null });
  await r.controller.refresh();
  await r.controller.press('codex');
  await r.advance(LOGIN_TIMEOUT_MS - 1);
  assert.equal(r.row('codex').status, SETUP_TEXT.loginPending);
  await r.advance(1);
  assert.equal(r.view().hint, SETUP_TEXT.loginExpired);
  assert.equal(r.row('codex').status, 'Anmeldung nötig');
  assert.equal(r.timers.size, 0);
});

test('a failed login shows its text in the row', async () => {
  const r = rig({ agent_setup_status: st(OUT, IN), agent_setup_login: () => Promise.reject('codex ist nicht installiert.') });
  await r.controller.refresh();
  await r.controller.press('codex');
  assert.equal(r.row('codex').status, 'codex ist nicht installiert.');
  assert.equal(r.timers.size, 0);
});

test('the checklist: progress, results, logins for installed agents, a second press ignored', async () => {
  let finish;
  const r = rig({
    agent_setup_status: st(OUT, NONE),
    agent_setup_login: null,
    agent_initialize: () => new Promise((res) => { finish = res; }),
  });
  const run = r.controller.initialize();
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(r.view().hint, SETUP_TEXT.initializing);
  assert.equal(r.view().checklistRunning, true);
  assert.deepEqual(r.view().rows.map((row) => row.disabled), [true, true]);
  await r.controller.initialize();
  assert.equal(r.calls.filter(([c]) => c === 'agent_initialize').length, 1);
  const [[event, handler]] = r.listeners;
  assert.equal(event, 'velka://initialization');
  handler({ payload: 'Claude Code' });
  assert.deepEqual(r.view().lines, ['Claude Code wird geprüft …']);
  finish([{ name: 'Claude Code', ready: false, message: 'fehlt' }, { name: 'Weckwort', ready: true, message: 'ok' }]);
  await run;
  assert.deepEqual(r.view().lines, ['⚠ Claude Code: fehlt', '✓ Weckwort: ok']);
  assert.deepEqual(r.calls.filter(([c]) => c === 'agent_setup_login'), [['agent_setup_login', { agent: 'codex' }]]);
  assert.deepEqual(r.events.map(([name]) => name), ['velka:agent-setup-status', 'velka:initialized']);
  assert.equal(r.view().hint, SETUP_TEXT.checkedPending);
  assert.equal(r.view().checklistRunning, false);
  assert.equal(r.row('codex').disabled, true, 'its login is pending');
  assert.equal(r.row('claude').disabled, false);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(r.listeners.length, 0);
});

test('a checklist with everything ready, and one that fails', async () => {
  const ready = rig({ agent_setup_status: st(IN, IN), agent_initialize: [{ name: 'Harness', ready: true, message: 'ok' }] });
  await ready.controller.initialize();
  assert.equal(ready.view().hint, SETUP_TEXT.allReady);
  const failing = rig({ agent_setup_status: st(IN, IN), agent_initialize: () => Promise.reject('Die Initialisierung läuft bereits.') });
  await failing.controller.initialize();
  assert.equal(failing.view().hint, 'Die Initialisierung läuft bereits.');
  assert.equal(failing.view().checklistRunning, false);
});
