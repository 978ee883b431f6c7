#!/usr/bin/env node
// claude_turn_start headless, with the source tree's Claude bridge driving the
// fake Claude Code of tests/fakes: the time to the command's reply and to the
// run's "started" event; median, fastest and slowest of 20 turns, one after
// another (each turn's approval is answered and its end awaited).
//   node bench/claude_turn_start.mjs [path to velka] [turns]
import { mkdirSync, rmSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { createInterface } from 'node:readline';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHeadless, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const turns = Number(process.argv[3] || 20);

const { home, env } = throwawayHome();
env.VELKA_CLAUDE_PATH = join(root, 'tests', 'fakes', 'claude');
const project = join(home, 'Projekt');
mkdirSync(project);
const { child, call } = startHeadless(exe, env);

// Resolves with the time of the run's next event of the kind.
const waiters = [];
createInterface({ input: child.stdout }).on('line', (line) => {
  if (!line.startsWith('{')) return;
  const msg = JSON.parse(line);
  if (msg.event !== 'velka://claude') return;
  const at = process.hrtime.bigint();
  for (const w of [...waiters]) {
    if (w.runId === msg.payload.runId && w.kind === msg.payload.event.kind) {
      waiters.splice(waiters.indexOf(w), 1);
      w.resolve({ at, event: msg.payload.event });
    }
  }
});
const eventOf = (runId, kind) => new Promise((resolve) => waiters.push({ runId, kind, resolve }));

const summary = (name, times) => {
  times.sort((a, b) => a - b);
  return `${name}: median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, fastest ` +
    `${times[0].toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms`;
};

try {
  await call('project_add', { path: project });
  const replies = [];
  const started = [];
  for (let i = 0; i < turns; i++) {
    const runId = randomUUID();
    const startedEvent = eventOf(runId, 'started');
    const approval = eventOf(runId, 'approval');
    const completed = eventOf(runId, 'completed');
    const t0 = process.hrtime.bigint();
    await call('claude_turn_start', { request: { cwd: project, text: `Auftrag ${i}`, runId } });
    replies.push(Number(process.hrtime.bigint() - t0) / 1e6);
    started.push(Number((await startedEvent).at - t0) / 1e6);
    await call('claude_approval_reply', { runId, id: (await approval).event.id, decision: 'allow' });
    const end = (await completed).event;
    if (end.success !== true) throw new Error(`turn ${i}: ${JSON.stringify(end)}`);
  }
  console.log(`claude_turn_start, ${turns} turns with the fake Claude Code`);
  console.log(summary('reply', replies));
  console.log(summary('started event', started));
} finally {
  child.kill();
  rmSync(home, { recursive: true, force: true });
}
