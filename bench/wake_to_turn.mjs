#!/usr/bin/env node
// From a wake capture's "transcript" event to the turn request at the fake
// Codex app server, with the "Hey Velka" switch on, through the web shell and
// Chromium: the general chat sends the recognised text at once. The event is
// sent through the shell's test entry `emit` after the capture's "trigger"
// has bound the general chat; the end is the `turn/start` line in the fake's
// log. The fake completes every turn at once, so each run starts idle. The
// second line is the page's share, up to its `codex_turn_start` call.
// Prints the median, fastest and slowest of the runs.
//   node bench/wake_to_turn.mjs [runs]
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openTimedPage } from './timed-page.mjs';
import { summary } from './headless_client.mjs';
import { pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { dataDir } from '../tests/e2e/support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const runs = Number(process.argv[2] || 20);
const wake = (enabled) => ({ enabled, phase: enabled ? 'armed' : 'off', captureId: null, error: null });
let codexLog = '';

function codexScript(general) {
  const thread = { id: 'g1', cwd: general, name: null, preview: '', createdAt: 1, updatedAt: 1 };
  const completed = { send: { method: 'turn/completed', params: { threadId: '$params.threadId',
    turn: { id: 'turn', status: 'completed', items: [] } } } };
  return {
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'configRequirements/read', actions: [{ reply: { requirements: null } }] },
      { method: 'thread/start', actions: [{ reply: { thread } }] },
      { method: 'turn/start', actions: [{ reply: { turn: { id: 'turn' } } }, completed] },
      { method: 'thread/read', actions: [{ reply: { thread: { ...thread, turns: [] } } }] },
      { method: 'thread/resume', actions: [{ reply: { thread } }] },
    ],
    unmatched: 'null',
  };
}

const turnStarts = () => (existsSync(codexLog) ? readFileSync(codexLog, 'utf8').split('\n') : [])
  .filter((line) => line.includes('"turn/start"')).length;

const { page, close, velka } = await openTimedPage({
  agent: 'codex',
  theme: 'velka',
  env: (home) => {
    codexLog = join(home, 'codex.log');
    const script = join(home, 'codex-script.json');
    writeFileSync(script, JSON.stringify(codexScript(join(dataDir(home), 'Allgemein'))));
    return {
      VELKA_CODEX_PATH: join(root, 'tests', 'fakes', 'fake-codex-app-server.mjs'),
      FAKE_CODEX_SCRIPT: script,
      FAKE_CODEX_LOG: codexLog,
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
    };
  },
  answers: {
    ...pendingAgentAnswers(),
    wake_status: () => wake(true),
    wake_set_enabled: () => wake(true),
    wake_set_paused: () => null,
    wake_stop: () => null,
  },
  ready: (p) => p.waitForFunction(() => !chatInput.disabled && voiceAutoSend.getAttribute('aria-pressed') === 'true'),
});

try {
  const emit = (payload) => velka.test({ test: 'emit', event: 'velka://wake', payload });
  const times = [];
  // The page's share: from the event to its `codex_turn_start` call.
  const pageTimes = [];
  let called = 0;
  page.on('request', (r) => {
    if (r.headers()['x-velka-cmd'] === 'codex_turn_start') called = performance.now();
  });
  for (let i = 0; i < runs; i++) {
    const id = i + 1;
    await emit({ kind: 'trigger', status: null, captureId: id, text: null });
    // Bound to the general chat: the dock is busy with the capture.
    await page.waitForFunction(() => document.body.classList.contains('wake-listening') &&
      chatTitle.textContent === 'Velka Chat' && chatSendBtn.disabled);
    const before = turnStarts();
    const size = existsSync(codexLog) ? statSync(codexLog).size : 0;
    const start = performance.now();
    await emit({ kind: 'transcript', status: null, captureId: id, text: `Wie wird das Wetter morgen? (${id})` });
    const limit = start + 30000;
    while (!existsSync(codexLog) || statSync(codexLog).size === size || turnStarts() === before) {
      if (performance.now() > limit) throw new Error('no turn/start at the fake app server');
      await new Promise((r) => setImmediate(r));
    }
    times.push(performance.now() - start);
    pageTimes.push(called - start);
    await page.waitForFunction(() => !chatInput.disabled && chatInput.value === '' && chatStopBtn.hidden);
  }
  console.log(summary(`wake "transcript" event to turn/start at the fake app server, switch on (${runs})`, times));
  console.log(summary(`  of which the event to the page's codex_turn_start call (${runs})`, pageTimes));
} finally {
  await close();
}
