#!/usr/bin/env node
// harness_turn_start headless, with the source tree's bridge and Velka's own
// engine streaming from the fake model service (tests/fakes): the time from
// the call to the run's first "streamDelta" event, cold (each order in a new
// chat: a new bridge and engine) and warm (the chat's kept process); median,
// fastest and slowest of 20 each, one turn after another.
//   node bench/harness_first_delta.mjs [path to velka] [turns]
import { mkdirSync, rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runEvents, startFakeModel, startHeadless, summary, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const turns = Number(process.argv[3] || 20);

const { child: model, base } = await startFakeModel();

const { home, env } = throwawayHome();
env.VELKA_ORX_URL = base;
env.OPENAI_API_KEY = 'sk-bench';
env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(home, 'no-bus')}`;
delete env.VELKA_DSH_BIN;
const project = join(home, 'Projekt');
mkdirSync(project);
const { child, call } = startHeadless(exe, env);

const eventOf = runEvents(child, 'velka://harness');

let runs = 0;
// One order; answers the time to its first delta and its chat.
async function timedTurn(threadId) {
  const runId = `bench-run-${String(++runs).padStart(4, '0')}`;
  const delta = eventOf(runId, 'streamDelta');
  const completed = eventOf(runId, 'completed');
  const t0 = process.hrtime.bigint();
  const reply = await call('harness_turn_start', {
    request: { cwd: project, threadId, provider: 'orx', model: 'chat-noreasoning', text: 'Hallo', runId },
  });
  const replied = Number(process.hrtime.bigint() - t0) / 1e6;
  const ms = Number((await delta).at - t0) / 1e6;
  const end = (await completed).event;
  if (!end.success) throw new Error(`turn failed: ${end.message}`);
  return { ms, replied, reply };
}

try {
  await call('project_add', { path: project });
  const cold = [];
  const coldReplies = [];
  for (let i = 0; i < turns; i++) {
    const { ms, replied, reply } = await timedTurn(null);
    if (reply.warm) throw new Error('a new chat was served warm');
    cold.push(ms);
    coldReplies.push(replied);
  }
  const { reply: first } = await timedTurn(null);
  const warm = [];
  const warmReplies = [];
  for (let i = 0; i < turns; i++) {
    const { ms, replied, reply } = await timedTurn(first.threadId);
    if (!reply.warm) throw new Error('the chat was not served warm');
    warm.push(ms);
    warmReplies.push(replied);
  }
  console.log(summary(`first streamDelta, cold (${turns})`, cold));
  console.log(summary(`first streamDelta, warm (${turns})`, warm));
  console.log(summary(`reply of harness_turn_start, cold (${turns})`, coldReplies));
  console.log(summary(`reply of harness_turn_start, warm (${turns})`, warmReplies));
} finally {
  child.stdin.end();
  await new Promise((resolve) => child.on('exit', resolve));
  model.kill();
  rmSync(home, { recursive: true, force: true });
}
