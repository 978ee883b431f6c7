#!/usr/bin/env node
// From the program's SIGKILL to the end of the last process it had started
// (its bridges and what they started, found by a mark in their environment),
// per state of the bridge: the real harness bridge with Velka's engine
// against the fake model service, the scripted fake harness bridge in the
// states where it lives on by itself, and the real Claude bridge with the
// fake Claude Code running a command and its MCP server. Median, fastest and
// slowest of `count` kills each, in ms.
//   node bench/bridge_end.mjs [path to velka] [count]
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { marked } from '../tests/bridge/marked.mjs';
import { startFakeModel, startHeadless, summary, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const count = Number(process.argv[3] || 5);

const runs = (mark, needle) => marked(mark).some((p) => p.command.includes(needle));
// Whether the process has ended (gone, or a zombie nobody reaped yet).
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
  } catch {
    return true;
  }
}
const until = async (check) => {
  const deadline = Date.now() + 60000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('state not reached');
    await new Promise((r) => setTimeout(r, 5));
  }
};

// A copy of the program whose bridge folder holds these files.
function programCopy(files) {
  const dir = mkdtempSync(join(tmpdir(), 'velka-bench-program-'));
  const bridge = join(dir, 'resources', 'bridge');
  mkdirSync(join(bridge, 'node_modules', '@deepseek-ai', 'dsh', 'lib'), { recursive: true });
  writeFileSync(join(bridge, 'node_modules', '@deepseek-ai', 'dsh', 'lib', 'bin.js'), '');
  for (const [name, from] of Object.entries(files)) copyFileSync(from, join(bridge, name));
  try {
    linkSync(exe, join(dir, 'velka'));
  } catch {
    copyFileSync(exe, join(dir, 'velka'));
  }
  return { dir, exe: join(dir, 'velka') };
}

// Starts the program with the mark, brings it into the state, kills it and
// answers the ms until every marked process has ended.
let started = 0;
async function killedAfter({ program = exe, env = {}, reach }) {
  const { home, env: base } = throwawayHome();
  const mark = `bridge-end-bench-${process.pid}-${started++}`;
  const velka = startHeadless(program, {
    ...base,
    ...env,
    VELKA_TEST_MARK: mark,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
  });
  const events = [];
  createInterface({ input: velka.child.stdout }).on('line', (line) => {
    if (line.startsWith('{')) events.push(JSON.parse(line));
  });
  const seen = (topic, kind) => events.some((e) => e.event === topic && e.payload?.event?.kind === kind);
  mkdirSync(join(home, 'p'), { recursive: true });
  const folder = (await velka.call('project_add', { path: join(home, 'p') })).path;
  await reach({ velka, folder, seen, mark: `VELKA_TEST_MARK=${mark}`, events });
  const pids = marked(`VELKA_TEST_MARK=${mark}`).map((p) => p.pid).filter((pid) => pid !== velka.child.pid);
  const t0 = process.hrtime.bigint();
  velka.child.kill('SIGKILL');
  await until(() => pids.every(ended));
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  rmSync(home, { recursive: true, force: true });
  return { ms, processes: pids.length };
}

const model = await startFakeModel();
const script = (answers) => fetch(`${model.base}/__script`, { method: 'POST', body: JSON.stringify(answers) });
const harnessEnv = { OPENAI_API_KEY: 'sk-bench', VELKA_ORX_URL: `${model.base}/` };
const turn = (velka, folder, text) =>
  velka.call('harness_turn_start', {
    request: { cwd: folder, provider: 'orx', model: 'chat-noreasoning', text, runId: 'bench-run-0001' },
  });
const sleepCall = { toolCalls: [{ id: 'c1', name: 'run_command', arguments: '{"command":"sleep 600"}' }] };
const harness = 'velka://harness';

const fake = programCopy({ 'harness.mjs': join(root, 'tests', 'fakes', 'harness-bridge.mjs') });
const claude = programCopy({
  'claude.mjs': join(root, 'bridge', 'claude.mjs'),
  'velka-mcp.mjs': join(root, 'bridge', 'velka-mcp.mjs'),
});
const claudeEnv = (scriptName) => ({
  VELKA_CLAUDE_PATH: join(root, 'tests', 'fakes', 'claude'),
  FAKE_CLAUDE_SCRIPT: scriptName,
  FAKE_CLAUDE_MCP: 'start',
  FAKE_CLAUDE_TOOL: 'sleep 600',
});
const claudeTurn = (velka, folder) =>
  velka.call('claude_turn_start', { request: { cwd: folder, text: 'Warte', runId: 'bench-run-0001' } });
const claudeRunning = async ({ velka, folder, seen, mark }) => {
  await claudeTurn(velka, folder);
  await until(() => seen('velka://claude', 'started') && runs(mark, 'sleep 600') && runs(mark, 'velka-mcp.mjs'));
};

const states = [
  ['harness, warm', { env: harnessEnv, reach: async ({ velka, folder, seen }) => {
    await script([{ text: 'Fertig.' }]);
    await turn(velka, folder, 'Hallo');
    await until(() => seen(harness, 'completed'));
  } }],
  ['harness, waiting on the model', { env: harnessEnv, reach: async ({ velka, folder, seen }) => {
    await script([{ text: 'Ich denke', stall: true }]);
    await turn(velka, folder, 'Hallo');
    await until(() => seen(harness, 'streamDelta'));
  } }],
  ['harness, waiting for an approval', { env: harnessEnv, reach: async ({ velka, folder, seen }) => {
    await script([sleepCall]);
    await turn(velka, folder, 'Hallo');
    await until(() => seen(harness, 'approval'));
  } }],
  ['harness, running a command', { env: harnessEnv, reach: async ({ velka, folder, seen, events, mark }) => {
    await script([sleepCall]);
    await turn(velka, folder, 'Hallo');
    await until(() => seen(harness, 'approval'));
    const approval = events.find((e) => e.event === harness && e.payload.event.kind === 'approval');
    await velka.call('harness_interaction_reply', {
      runId: 'bench-run-0001', interactionId: approval.payload.event.id, answer: { outcome: 'allowed-once' },
    });
    await until(() => runs(mark, 'sleep 600'));
  } }],
  ...['#hang', '#shutin', '#close'].map((cue) => [`fake harness bridge, ${cue}`, {
    program: fake.exe,
    env: { OPENAI_API_KEY: 'sk-bench', VELKA_TEST_HOOKS: '1', VELKA_TEST_HARNESS_GRACE_MS: '600000' },
    reach: async ({ velka, folder, seen, mark }) => {
      await turn(velka, folder, `Bitte ${cue}`);
      if (cue === '#close') await until(() => runs(mark, 'harness.mjs'));
      else await until(() => seen(harness, 'completed'));
    },
  }]),
  ['Claude, waiting for an approval', { program: claude.exe, env: claudeEnv('turn'), reach: async (s) => {
    await claudeRunning(s);
    await until(() => s.seen('velka://claude', 'approval'));
  } }],
  ['Claude, ignoring everything', { program: claude.exe, env: claudeEnv('hang'), reach: claudeRunning }],
  ['Claude, cancelled', { program: claude.exe, env: claudeEnv('hang'), reach: async (s) => {
    await claudeRunning(s);
    await s.velka.call('claude_turn_interrupt', { runId: 'bench-run-0001' });
  } }],
];

for (const [name, state] of states) {
  const times = [];
  let processes = 0;
  for (let i = 0; i < count; i += 1) {
    const { ms, processes: n } = await killedAfter(state);
    times.push(ms);
    processes = n;
  }
  console.log(`${summary(name, times)} (${processes} processes)`);
}
model.child.kill();
rmSync(fake.dir, { recursive: true, force: true });
rmSync(claude.dir, { recursive: true, force: true });
