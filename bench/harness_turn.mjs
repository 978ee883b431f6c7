#!/usr/bin/env node
// harness_turn_start from the call to its reply, against the scripted fake
// bridge as resources/bridge/harness.mjs beside a link of the executable:
// cold (each order in a new chat starts a new bridge process) and warm (the
// chat's kept process takes the next order). Median of 50 each, in ms.
//   node bench/harness_turn.mjs [path to velka] [count]
import { spawn } from 'node:child_process';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { homeEnv } from '../tests/e2e/support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const count = Number(process.argv[3] || 50);

const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
const program = join(home, 'program');
const bridge = join(program, 'resources', 'bridge');
mkdirSync(join(bridge, 'node_modules', '@deepseek-ai', 'dsh', 'lib'), { recursive: true });
writeFileSync(join(bridge, 'node_modules', '@deepseek-ai', 'dsh', 'lib', 'bin.js'), '');
copyFileSync(join(root, 'tests', 'fakes', 'harness-bridge.mjs'), join(bridge, 'harness.mjs'));
try {
  linkSync(exe, join(program, 'velka'));
} catch {
  copyFileSync(exe, join(program, 'velka'));
}
mkdirSync(join(home, 'p', 'demo'), { recursive: true });

const env = {
  ...process.env,
  ...homeEnv(home),
  OPENAI_API_KEY: 'sk-bench',
  DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
};
delete env.VELKA_DSH_BIN;
delete env.FAKE_HARNESS_LOG;
const child = spawn(join(program, 'velka'), ['--shell', 'headless'], {
  env,
  stdio: ['pipe', 'pipe', 'ignore'],
});
const replies = new Map();
const completions = new Map();
createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => {
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    return;
  }
  if (value.id !== undefined) replies.get(value.id)?.(value);
  const payload = value.payload;
  if (value.event === 'velka://harness' && payload?.event?.kind === 'completed') {
    completions.get(payload.runId)?.(payload.event);
  }
});
let nextId = 1;
const call = (cmd, args) => {
  const id = nextId++;
  const answered = new Promise((resolve) => replies.set(id, resolve));
  child.stdin.write(JSON.stringify({ id, label: 'main', cmd, args }) + '\n');
  return answered;
};

const folder = (await call('project_add', { path: join(home, 'p', 'demo') })).ok.path;
let runs = 0;
async function timedTurn(threadId) {
  const runId = `bench-run-${String(++runs).padStart(4, '0')}`;
  const completed = new Promise((resolve) => completions.set(runId, resolve));
  const t0 = process.hrtime.bigint();
  const reply = await call('harness_turn_start', {
    request: { cwd: folder, threadId, provider: 'orx', model: 'chat-noreasoning', text: 'Hallo', runId },
  });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (!reply.ok) throw new Error(JSON.stringify(reply));
  await completed;
  return { ms, reply: reply.ok };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const cold = [];
for (let i = 0; i < count; i += 1) {
  const { ms, reply } = await timedTurn(null);
  if (reply.warm) throw new Error('a new chat was served warm');
  cold.push(ms);
}
const warm = [];
const { reply: first } = await timedTurn(null);
for (let i = 0; i < count; i += 1) {
  const { ms, reply } = await timedTurn(first.threadId);
  if (!reply.warm) throw new Error('the chat was not served warm');
  warm.push(ms);
}
console.log(`harness_turn_start cold: median ${median(cold).toFixed(2)} ms of ${count}`);
console.log(`harness_turn_start warm: median ${median(warm).toFixed(2)} ms of ${count}`);
child.stdin.end();
await new Promise((resolve) => child.on('exit', resolve));
rmSync(home, { recursive: true, force: true });
