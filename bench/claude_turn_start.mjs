#!/usr/bin/env node
// claude_turn_start headless, with the source tree's Claude bridge driving the
// fake Claude Code of tests/fakes: the time to the command's reply and to the
// run's "started" event; median, fastest and slowest of 20 turns, one after
// another (each turn's approval is answered and its end awaited).
//   node bench/claude_turn_start.mjs [path to velka] [turns]
import { mkdirSync, rmSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runEvents, startHeadless, summary, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const turns = Number(process.argv[3] || 20);

const { home, env } = throwawayHome();
env.VELKA_CLAUDE_PATH = join(root, 'tests', 'fakes', 'claude');
const project = join(home, 'Projekt');
mkdirSync(project);
const { child, call } = startHeadless(exe, env);

const eventOf = runEvents(child, 'velka://claude');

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
