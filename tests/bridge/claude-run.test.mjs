// The Claude bridge's "run" mode driving the fake Claude Code.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { goneWithin, marked } from './marked.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const bridge = path.join(root, 'bridge', 'claude.mjs');
const fake = path.join(root, 'tests', 'fakes', 'claude');
const SESSION = '0b7c9d1e-2f3a-4b5c-8d6e-7f8091a2b3c4';

// The throwaway homes of the runs, removed when the tests are over.
const homes = [];
after(() => {
  for (const home of homes) fs.rmSync(home, { recursive: true, force: true });
});

// Starts the bridge for one run; events() yields its output lines as values.
// `leader`: in a process group of its own, as the program starts it.
function startRun(script, extraEnv = {}, { leader = false } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'claude-run-test-'));
  homes.push(home);
  const logFile = path.join(home, 'fake.log');
  const child = spawn(process.execPath, [bridge, 'run', home, ''], {
    detached: leader,
    stdio: ['pipe', 'pipe', 'inherit'],
    env: {
      ...process.env,
      HOME: home,
      TMPDIR: home,
      VELKA_CLAUDE_EXECUTABLE: fake,
      FAKE_CLAUDE_LOG: logFile,
      FAKE_CLAUDE_SCRIPT: script,
      ...extraEnv,
    },
  });
  const queue = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const value = JSON.parse(line);
    const waiter = waiters.shift();
    if (waiter) waiter(value);
    else queue.push(value);
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return {
    home,
    child,
    exited,
    next: () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiters.push(r))),
    send: (value) => child.stdin.write(JSON.stringify(value) + '\n'),
    log: () =>
      fs.existsSync(logFile)
        ? fs.readFileSync(logFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
        : [],
  };
}

function request(overrides = {}) {
  return {
    autoRun: false,
    harnessDb: '/data/harness.sqlite',
    images: [],
    mcpServers: { web: { url: 'https://mcp.example', headers: { Authorization: 'Bearer geheim-123' } } },
    memoryDb: '/data/memory.sqlite',
    projectId: 'p-1',
    sessionId: null,
    skillsDir: '/data/skills',
    sourceChat: 'run-12345678',
    text: 'Hallo',
    ...overrides,
  };
}

test('a turn: flags, private MCP file, approval answered as a control response', async () => {
  const run = startRun('turn');
  run.send(request());
  assert.deepEqual(await run.next(), { kind: 'started', sessionId: '6f1c2e0a-1111-4222-8333-944455556666' });
  const approval = await run.next();
  assert.deepEqual(approval, { kind: 'approval', id: 'perm-1', title: 'Bash', input: { command: 'ls' } });
  run.send({ decision: 'allow', id: 'perm-1' });
  assert.deepEqual(await run.next(), { kind: 'message', text: 'Fertig.' });
  assert.deepEqual(await run.next(), { kind: 'tool', name: 'Read', imagePath: '/tmp/bild.png' });
  assert.deepEqual(await run.next(), {
    kind: 'usage',
    usage: { input_tokens: 10, output_tokens: 5 },
    model: 'claude-fake-1',
  });
  assert.deepEqual(await run.next(), {
    kind: 'completed',
    success: true,
    message: 'Fertig.',
    sessionId: '6f1c2e0a-1111-4222-8333-944455556666',
  });
  assert.equal(await run.exited, 0);

  const log = run.log();
  const { argv, cwd } = log[0];
  assert.equal(cwd, fs.realpathSync(run.home));
  const mcpFile = argv[argv.indexOf('--mcp-config') + 1];
  assert.deepEqual(argv, [
    '-p', '--input-format', 'stream-json', '--output-format', 'stream-json', '--verbose',
    '--permission-prompt-tool', 'stdio', '--mcp-config', mcpFile,
  ]);
  assert.ok(!argv.join(' ').includes('geheim'));
  assert.equal(log[1].mcpMode, '600');
  assert.equal(log[1].servers.web.headers.Authorization, 'Bearer geheim-123');
  assert.deepEqual(log[1].servers.velka.args, [path.join(root, 'bridge', 'velka-mcp.mjs')]);
  assert.equal(log[1].servers.velka.env.VELKA_AGENT, 'claude');
  assert.equal(log[1].servers.velka.env.VELKA_SOURCE_CHAT, 'run-12345678');
  assert.equal(log[1].servers.velka.env.VELKA_PROJECT_PATH, run.home);
  assert.ok(!fs.existsSync(mcpFile), 'the MCP file is removed after the run');
  assert.ok(!fs.existsSync(path.dirname(mcpFile)));

  const inputs = log.filter((l) => l.input).map((l) => JSON.parse(l.input));
  assert.equal(inputs[0].request.subtype, 'initialize');
  assert.deepEqual(inputs[1].message.content, [{ type: 'text', text: 'Hallo' }]);
  assert.deepEqual(inputs[2], {
    type: 'control_response',
    response: { subtype: 'success', request_id: 'perm-1', response: { behavior: 'allow', updatedInput: { command: 'ls' } } },
  });
});

test('deny, resume with the session id, and an image block', async () => {
  const run = startRun('turn');
  const image = path.join(run.home, 'a.png');
  fs.writeFileSync(image, Buffer.from([1, 2, 3]));
  run.send(request({ sessionId: SESSION, images: [image] }));
  assert.deepEqual(await run.next(), { kind: 'started', sessionId: SESSION });
  await run.next();
  run.send({ decision: 'deny', id: 'nicht-offen' });
  run.send({ decision: 'deny', id: 'perm-1' });
  while ((await run.next()).kind !== 'completed');
  await run.exited;
  const log = run.log();
  assert.deepEqual(log[0].argv.slice(8, 10), ['--resume', SESSION]);
  const inputs = log.filter((l) => l.input).map((l) => JSON.parse(l.input));
  assert.deepEqual(inputs[1].message.content[1], {
    type: 'image',
    source: { type: 'base64', media_type: 'image/png', data: 'AQID' },
  });
  assert.equal(inputs.length, 3, 'an answer for no pending approval is not passed on');
  assert.deepEqual(inputs[2].response.response, { behavior: 'deny', message: 'Vom Nutzer abgelehnt.' });
  assert.equal(inputs[2].response.request_id, 'perm-1');
});

test('autoRun allows by itself, without an approval event', async () => {
  const run = startRun('turn');
  run.send(request({ autoRun: true }));
  const kinds = [];
  for (let event = await run.next(); ; event = await run.next()) {
    kinds.push(event.kind);
    if (event.kind === 'completed') break;
  }
  assert.deepEqual(kinds, ['started', 'message', 'tool', 'usage', 'completed']);
  await run.exited;
  const inputs = run.log().filter((l) => l.input).map((l) => JSON.parse(l.input));
  assert.equal(inputs[2].response.response.behavior, 'allow');
});

test('cancel sends an interrupt and kills a Claude that ignores it', async () => {
  const run = startRun('hang');
  run.send(request());
  assert.equal((await run.next()).kind, 'started');
  const sent = Date.now();
  run.send({ cancel: true });
  assert.equal((await run.next()).kind, 'error');
  const completed = await run.next();
  const waited = Date.now() - sent;
  assert.equal(completed.success, false);
  assert.ok(waited >= 4500 && waited < 15000, `killed after ${waited} ms`);
  await run.exited;
  const inputs = run.log().filter((l) => l.input).map((l) => JSON.parse(l.input));
  assert.equal(inputs.at(-1).request.subtype, 'interrupt');
});

test('a Claude crashing mid-turn gives error and completed false', async () => {
  const run = startRun('crash');
  run.send(request());
  const events = [];
  for (let event = await run.next(); ; event = await run.next()) {
    events.push(event);
    if (event.kind === 'completed') break;
  }
  assert.deepEqual(events.map((e) => e.kind), ['started', 'message', 'error', 'completed']);
  assert.equal(events.at(-1).success, false);
  assert.equal(await run.exited, 0);
});

test('requests it cannot use never reach Claude', async () => {
  const cases = [
    ['kein JSON', 'Claude-Auftrag ist kein gültiges JSON.'],
    [JSON.stringify(request({ sessionId: '../../etc --dangerously' })), 'Ungültige Claude-Chat-ID.'],
    [JSON.stringify(request({ text: 5 })), 'Claude-Auftrag ist unvollständig.'],
  ];
  for (const [line, message] of cases) {
    const run = startRun('turn');
    run.child.stdin.write(line + '\n');
    assert.deepEqual(await run.next(), { kind: 'error', message });
    assert.equal((await run.next()).success, false);
    await run.exited;
    assert.deepEqual(run.log(), [], 'Claude was not started');
  }
  const missing = startRun('turn', { VELKA_CLAUDE_EXECUTABLE: '/nicht/da/claude' });
  missing.send(request());
  assert.equal((await missing.next()).kind, 'error');
  assert.equal((await missing.next()).success, false);
  await missing.exited;
  const early = startRun('turn');
  early.child.stdin.end();
  assert.equal(await early.exited, 0);
});

// What the program's end brings a running bridge: the end of its input, or
// SIGTERM. Claude, its MCP server and a command it runs end with the bridge in
// each state of the run (the 10 s bound only tells a leak from an end that a
// loaded machine delays).
test('the end of the input or SIGTERM ends the run with Claude and all it started', async () => {
  const states = [
    { name: 'waiting for an approval', script: 'turn', reach: async (run) => assert.equal((await run.next()).kind, 'approval') },
    { name: 'Claude ignores everything', script: 'hang', reach: async () => {} },
    { name: 'cancelled', script: 'hang', reach: async (run) => run.send({ cancel: true }) },
  ];
  let count = 0;
  for (const state of states) {
    for (const end of ['input', 'SIGTERM']) {
      const what = `${state.name}, ended by ${end}`;
      const value = `claude-end-${process.pid}-${count++}`;
      const mark = `VELKA_TEST_MARK=${value}`;
      const run = startRun(
        state.script,
        { VELKA_TEST_MARK: value, FAKE_CLAUDE_MCP: 'start', FAKE_CLAUDE_TOOL: 'sleep 600' },
        { leader: true },
      );
      run.send(request({ mcpServers: {} }));
      assert.equal((await run.next()).kind, 'started', what);
      await state.reach(run);
      const deadline = Date.now() + 15000;
      while (!marked(mark).some((p) => p.command.includes('sleep 600')) && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 10));
      }
      assert.ok(marked(mark).some((p) => p.command.includes('sleep 600')), what);
      assert.ok(marked(mark).some((p) => p.command.includes('velka-mcp.mjs')), what);
      if (end === 'input') run.child.stdin.end();
      else run.child.kill('SIGTERM');
      assert.deepEqual(await goneWithin(mark, 10000), [], what);
    }
  }
});
