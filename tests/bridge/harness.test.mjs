// The harness bridge with Velka's engine, driven directly: against the fake
// model service and the fake MCP server, both on 127.0.0.1.
import { execFileSync, spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { mcpToolName } from '../../bridge/engine/lib/mcp.js';
import { goneWithin, marked } from './marked.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const bridge = path.join(root, 'bridge', 'harness.mjs');
const engine = path.join(root, 'bridge', 'node_modules', '@deepseek-ai', 'dsh', 'lib', 'bin.js');
const fakeModel = path.join(root, 'tests', 'fakes', 'fake-model-server.mjs');
const fakeMcp = path.join(root, 'tests', 'fakes', 'fake-mcp-server.mjs');
const KEY = 'sk-harness-geheim-4711';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'harness-bridge-test-'));
const allLines = [];
const children = [];
after(() => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  // No event, message or log line of any test carried the key.
  assert.equal(allLines.filter((line) => line.includes(KEY)).length, 0);
  fs.rmSync(scratch, { recursive: true, force: true });
});

function folder(name) {
  const dir = fs.mkdtempSync(path.join(scratch, `${name}-`));
  return fs.realpathSync(dir);
}

// Waits for a state of the outside world (a log line, a process gone).
async function until(check, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`not reached: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// A node child that prints {"port": N} first.
async function listening(script, args, env = {}) {
  const child = spawn(process.execPath, [script, ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, ...env },
  });
  children.push(child);
  const first = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  return { child, port: JSON.parse(first).port };
}

async function startModel() {
  const { port } = await listening(fakeModel, []);
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    script: (answers) => fetch(`${base}/__script`, { method: 'POST', body: JSON.stringify(answers) }),
    log: async () => (await fetch(`${base}/__log`)).json(),
    reset: () => fetch(`${base}/__reset`, { method: 'POST' }),
  };
}
const model = await startModel();

// Starts the bridge; next() answers its output lines one by one as values.
function startBridge(env = {}, args = []) {
  const childEnv = { ...process.env, VELKA_ORX_URL: `${model.base}/`, OPENAI_API_KEY: KEY, ...env };
  for (const [name, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[name];
  const child = spawn(process.execPath, [bridge, ...args], { stdio: ['pipe', 'pipe', 'pipe'], env: childEnv });
  children.push(child);
  const queue = [];
  const waiters = [];
  const stderr = [];
  child.stderr.on('data', (c) => stderr.push(c));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    allLines.push(line);
    const value = JSON.parse(line);
    const waiter = waiters.shift();
    if (waiter) waiter(value);
    else queue.push(value);
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiters.push(r)));
  return {
    child,
    exited,
    stderr: () => Buffer.concat(stderr).toString('utf8'),
    next,
    // The events up to and including the turn's "completed".
    async untilCompleted() {
      const events = [];
      for (;;) {
        const event = await next();
        events.push(event);
        if (event.kind === 'completed') return events;
      }
    },
    // The next event of this kind; the ones before it are returned too.
    async nextOf(kind) {
      const before = [];
      for (;;) {
        const event = await next();
        if (event.kind === kind) return { event, before };
        before.push(event);
      }
    },
    send: (value) => child.stdin.write(`${typeof value === 'string' ? value : JSON.stringify(value)}\n`),
  };
}

function request(cwd, overrides = {}) {
  return {
    autoRun: false,
    bin: engine,
    cwd,
    harnessDb: path.join(scratch, 'harness.sqlite'),
    keepAlive: true,
    kind: 'start',
    mcpServers: [],
    memoryDb: path.join(scratch, 'memory.sqlite'),
    model: 'chat-noreasoning',
    projectId: 'p-1',
    provider: 'orx',
    skillsDir: path.join(scratch, 'skills'),
    sourceChat: 'c-1',
    text: '[Aktueller Nutzerauftrag]\nHallo',
    ...overrides,
  };
}

// The model's requests since `from`, and the tool results each one carried.
async function requestsSince(from) {
  return (await model.log()).slice(from);
}
const toolResults = (entry) =>
  Object.fromEntries(entry.body.messages.filter((m) => m.role === 'tool').map((m) => [m.tool_call_id, m.content]));
const call = (id, name, args) => ({ id, name, arguments: JSON.stringify(args) });

test('a turn streams the answer, reports its usage and a warm process keeps its conversation', async () => {
  const cwd = folder('turn');
  const from = (await model.log()).length;
  const answer = 'Grüße aus dem Modell 😀, fertig.';
  await model.script([{ text: answer }, { text: 'Zweite Antwort' }]);
  const run = startBridge();
  // Neither a broken line nor a line of no known form is answered.
  run.send('{"kind":"start"');
  run.send({ hello: 1 });
  run.send('[1,2]');
  run.send({ answer: { outcome: 'rejected' } });
  run.send(request(cwd));
  const events = await run.untilCompleted();
  const deltas = events.filter((e) => e.kind === 'streamDelta');
  assert.ok(deltas.length > 3);
  assert.equal(deltas.map((e) => e.text).join(''), answer);
  const attemptId = deltas[0].attemptId;
  assert.match(attemptId, UUID);
  assert.deepEqual(
    events.slice(deltas.length),
    [
      { kind: 'message', text: answer, attemptId },
      {
        kind: 'usage',
        id: events[deltas.length + 1].id,
        usage: { cacheReadTokens: 10, inputTokens: 20, outputTokens: 5, totalTokens: 35 },
      },
      { kind: 'completed', success: true, stopped: false, message: '' },
    ],
  );
  assert.match(events[deltas.length + 1].id, UUID);

  run.send(request(cwd, { kind: 'turn', text: '[Aktueller Nutzerauftrag]\nZweiter' }));
  const second = await run.untilCompleted();
  assert.equal(second.at(-1).success, true);
  assert.notEqual(second.find((e) => e.kind === 'usage').id, events[deltas.length + 1].id);

  const [first, next] = await requestsSince(from);
  assert.equal(first.url, '/v1/chat/completions');
  assert.equal(first.headers.authorization, `Bearer ${KEY}`);
  assert.equal(first.body.stream, true);
  assert.deepEqual(first.body.stream_options, { include_usage: true });
  assert.equal(first.body.model, 'chat-noreasoning');
  assert.deepEqual(first.body.messages.at(-1), { role: 'user', content: '[Aktueller Nutzerauftrag]\nHallo' });
  assert.deepEqual(
    next.body.messages.slice(1).map((m) => [m.role, m.content]),
    [
      ['user', '[Aktueller Nutzerauftrag]\nHallo'],
      ['assistant', answer],
      ['user', '[Aktueller Nutzerauftrag]\nZweiter'],
    ],
  );
  run.child.stdin.end();
  assert.equal(await run.exited, 0);
});

test('two calls in one round, and reading stays inside the project folder unread', async () => {
  const cwd = folder('read');
  const outside = folder('outside');
  fs.writeFileSync(path.join(cwd, 'a.txt'), 'Inhalt A');
  fs.mkdirSync(path.join(cwd, 'sub'));
  fs.writeFileSync(path.join(outside, 'x'), 'geheim');
  // A FIFO hangs whoever opens it: a refusal must come before any open.
  execFileSync('mkfifo', [path.join(outside, 'fifo')]);
  fs.symlinkSync(path.join(outside, 'fifo'), path.join(cwd, 'link'));
  fs.symlinkSync(outside, path.join(cwd, 'outdir'));
  const from = (await model.log()).length;
  await model.script([
    { text: 'Ich lese.', toolCalls: [call('c1', 'read_file', { path: 'a.txt' }), call('c2', 'list_files', { path: '.' })] },
    {
      toolCalls: [
        call('c3', 'read_file', { path: '../x' }),
        call('c4', 'read_file', { path: 'link' }),
        call('c5', 'list_files', { path: 'outdir' }),
        call('c6', 'read_file', { path: path.join(outside, 'x') }),
      ],
    },
    { text: 'Fertig.' },
  ]);
  const run = startBridge();
  run.send(request(cwd, { keepAlive: false }));
  const events = await run.untilCompleted();
  assert.equal(events.at(-1).success, true);
  assert.deepEqual(
    events.filter((e) => e.kind === 'tool'),
    [
      { kind: 'tool', name: 'read_file', callId: 'c1', preview: 'a.txt' },
      { kind: 'tool', name: 'list_files', callId: 'c2', preview: '.' },
      { kind: 'tool', name: 'read_file', callId: 'c3', preview: '../x' },
      { kind: 'tool', name: 'read_file', callId: 'c4', preview: 'link' },
      { kind: 'tool', name: 'list_files', callId: 'c5', preview: 'outdir' },
      { kind: 'tool', name: 'read_file', callId: 'c6', preview: path.join(outside, 'x') },
    ],
  );
  assert.equal(events.filter((e) => e.kind === 'approval').length, 0);
  const [, second, third] = await requestsSince(from);
  assert.deepEqual(toolResults(second), { c1: 'Inhalt A', c2: 'a.txt\nlink\noutdir\nsub/' });
  const refused = 'Zugriff verweigert: Der Pfad liegt außerhalb des Projektordners.';
  assert.deepEqual(toolResults(third), { c1: 'Inhalt A', c2: 'a.txt\nlink\noutdir\nsub/', c3: refused, c4: refused, c5: refused, c6: refused });
  assert.equal(await run.exited, 0);
});

test('run_command asks first; allowed runs without the key, rejected does not run', async () => {
  const cwd = folder('command');
  const from = (await model.log()).length;
  await model.script([
    { toolCalls: [call('c1', 'run_command', { command: 'echo "key=${OPENAI_API_KEY:-none}"; pwd' })] },
    { toolCalls: [call('c2', 'run_command', { command: 'touch abgelehnt.txt' })] },
    { text: 'Fertig.' },
  ]);
  const run = startBridge();
  run.send(request(cwd));
  const { event: tool } = await run.nextOf('tool');
  assert.deepEqual(tool, { kind: 'tool', name: 'run_command', callId: 'c1', preview: tool.preview });
  const approval = await run.next();
  assert.equal(approval.kind, 'approval');
  assert.match(approval.id, UUID);
  assert.equal(approval.callId, 'c1');
  assert.equal(approval.toolName, 'run_command');
  assert.equal(approval.preview, 'echo "key=${OPENAI_API_KEY:-none}"; pwd');
  assert.equal(typeof approval.reason, 'string');

  // An unknown id, and an answer of another form, leave the approval waiting.
  const wrong = [
    { answer: { outcome: 'allowed-once' }, interactionId: '00000000-0000-4000-8000-000000000000' },
    { answer: { outcome: 'vielleicht' }, interactionId: approval.id },
    { answer: { answers: [] }, interactionId: approval.id },
    { answer: 'allowed-once', interactionId: approval.id },
  ];
  for (const line of wrong) {
    run.send(line);
    assert.equal((await run.next()).kind, 'interactionRejected');
  }
  // The id in another of the usual forms still names it.
  run.send({ answer: { outcome: 'allowed-once' }, interactionId: `{${approval.id.toUpperCase()}}` });
  assert.deepEqual(await run.next(), { kind: 'interactionResolved', id: approval.id, answer: { outcome: 'allowed-once' } });

  const { event: second } = await run.nextOf('approval');
  assert.equal(second.callId, 'c2');
  run.send({ answer: { outcome: 'rejected' }, interactionId: second.id });
  assert.equal((await run.next()).kind, 'interactionResolved');
  assert.equal((await run.untilCompleted()).at(-1).success, true);

  const [, afterFirst, afterSecond] = await requestsSince(from);
  assert.equal(toolResults(afterFirst).c1, `Exitcode 0\nkey=none\n${cwd}\n`);
  assert.equal(toolResults(afterSecond).c2, 'Vom Nutzer abgelehnt.');
  assert.equal(fs.existsSync(path.join(cwd, 'abgelehnt.txt')), false);
  run.child.stdin.end();
  assert.equal(await run.exited, 0);
});

test('with autoRun nothing is asked; a command is killed with its group at the limit and its output capped', async () => {
  const cwd = folder('limits');
  let from = (await model.log()).length;
  await model.script([
    { toolCalls: [call('c1', 'run_command', { command: 'sleep 60 & echo $! > sleeper.pid; wait' })] },
    { text: 'Fertig.' },
  ]);
  let run = startBridge({ VELKA_HARNESS_COMMAND_LIMIT_MS: '700' });
  run.send(request(cwd, { autoRun: true, keepAlive: false }));
  let events = await run.untilCompleted();
  assert.equal(events.at(-1).success, true);
  assert.equal(events.filter((e) => e.kind === 'approval').length, 0);
  const [, limited] = await requestsSince(from);
  assert.equal(toolResults(limited).c1, 'Zeitlimit von 700 ms überschritten; der Befehl wurde beendet.');
  const sleeper = Number(fs.readFileSync(path.join(cwd, 'sleeper.pid'), 'utf8'));
  // Killed, and reaped by whoever inherited it.
  await until(() => !alive(sleeper), 'the background sleep was killed with the group');
  assert.equal(await run.exited, 0);

  // The cap, under the default limit: a busy machine may take longer than
  // the short one above to start the pipe.
  from = (await model.log()).length;
  await model.script([
    { toolCalls: [call('c2', 'run_command', { command: "head -c 100000 /dev/zero | tr '\\0' x" })] },
    { text: 'Fertig.' },
  ]);
  run = startBridge();
  run.send(request(cwd, { autoRun: true, keepAlive: false }));
  events = await run.untilCompleted();
  assert.equal(events.at(-1).success, true);
  assert.equal(events.filter((e) => e.kind === 'approval').length, 0);
  const [, capped] = await requestsSince(from);
  assert.equal(toolResults(capped).c2, `Exitcode 0\n${'x'.repeat(64 * 1024)}\n[Ausgabe gekürzt]`);
  assert.equal(await run.exited, 0);
});

test('ask_user sends a question and returns the accepted answer to the model', async () => {
  const cwd = folder('ask');
  const from = (await model.log()).length;
  const questions = [
    { id: 'wo', question: 'Wohin?', header: 'Ziel', options: [{ label: 'MCP' }, { label: 'SSH', description: 'Fernzugang' }], multiSelect: true },
    { question: 'Und sonst?' },
  ];
  await model.script([{ toolCalls: [call('c1', 'ask_user', { questions })] }, { text: 'Danke.' }]);
  const run = startBridge();
  run.send(request(cwd));
  const { event: question } = await run.nextOf('question');
  assert.match(question.id, UUID);
  assert.deepEqual(question.questions, [questions[0], { id: 'q2', question: 'Und sonst?' }]);
  const answer = { answers: [{ id: 'wo', selected: ['MCP', 'SSH'], custom: 'später' }, { id: 'q2', selected: [] }] };
  // One entry short, or the ids out of order: not the question's form.
  run.send({ answer: { answers: answer.answers.slice(0, 1) }, interactionId: question.id });
  assert.equal((await run.next()).kind, 'interactionRejected');
  run.send({ answer: { answers: [...answer.answers].reverse() }, interactionId: question.id });
  assert.equal((await run.next()).kind, 'interactionRejected');
  run.send({ answer, interactionId: question.id.replaceAll('-', '') });
  assert.deepEqual(await run.next(), { kind: 'interactionResolved', id: question.id, answer });
  assert.equal((await run.untilCompleted()).at(-1).success, true);
  const [, second] = await requestsSince(from);
  assert.deepEqual(JSON.parse(toolResults(second).c1), answer);
  run.child.stdin.end();
  await run.exited;
});

test('a model still calling tools after 20 rounds ends the turn as failed', async () => {
  const cwd = folder('rounds');
  const from = (await model.log()).length;
  await model.script(Array.from({ length: 20 }, (_, i) => ({ toolCalls: [call(`c${i}`, 'list_files', { path: '.' })] })));
  const run = startBridge();
  run.send(request(cwd));
  const completed = (await run.untilCompleted()).at(-1);
  assert.equal(completed.success, false);
  assert.equal(completed.stopped, false);
  assert.match(completed.message, /nach 20 Runden/);
  assert.equal(await run.exited, 0);
  assert.equal((await requestsSince(from)).length, 20);
});

test('MCP servers: stdio and HTTP tools reach the model, failures give one progress each, none outlives the bridge', async () => {
  const cwd = folder('mcp');
  const mcpLog = path.join(scratch, 'mcp.log');
  const { port } = await listening(fakeMcp, ['http'], { FAKE_MCP_LOG: mcpLog });
  const readMcp = () =>
    fs.existsSync(mcpLog) ? fs.readFileSync(mcpLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
  const servers = [
    { serverName: 'fake', transport: 'stdio', command: process.execPath, args: [fakeMcp, 'stdio'] },
    {
      serverName: 'web.srv',
      transport: 'streamable-http',
      url: `http://127.0.0.1:${port}/mcp`,
      headers: { Authorization: 'Bearer mcp-token', 'X-Entry': 'web' },
    },
    { serverName: 'umgeleitet', transport: 'streamable-http', url: `http://127.0.0.1:${port}/redirect`, headers: { 'X-Entry': 'redirect' } },
    { serverName: 'fehlt', transport: 'stdio', command: path.join(scratch, 'kein-programm'), args: [] },
    { serverName: 'weg', transport: 'streamable-http', url: 'http://127.0.0.1:1/mcp', headers: {} },
  ];
  const from = (await model.log()).length;
  await model.script([
    { toolCalls: [call('c1', 'mcp__fake__echo', { text: 'hallo' }), call('c2', 'mcp__web_srv__echo', { text: 'netz' })] },
    { text: 'Fertig.' },
  ]);
  const run = startBridge({ FAKE_MCP_LOG: mcpLog });
  run.send(request(cwd, { mcpServers: servers }));
  const collected = [];
  for (;;) {
    const event = await run.next();
    collected.push(event);
    if (event.kind === 'approval') run.send({ answer: { outcome: 'allowed-once' }, interactionId: event.id });
    if (event.kind === 'completed') break;
  }
  assert.equal(collected.at(-1).success, true);
  const progress = collected.filter((e) => e.kind === 'progress').map((e) => e.message);
  assert.equal(progress.length, 3);
  for (const name of ['umgeleitet', 'fehlt', 'weg']) {
    assert.equal(progress.filter((m) => m.includes(`„${name}“`)).length, 1, name);
  }
  assert.deepEqual(
    collected.filter((e) => e.kind === 'approval').map((e) => [e.toolName, e.callId]),
    [['mcp__fake__echo', 'c1'], ['mcp__web_srv__echo', 'c2']],
  );
  const [first, second] = await requestsSince(from);
  const offered = first.body.tools.map((t) => t.function.name);
  assert.deepEqual(offered.filter((n) => n.startsWith('mcp__')).sort(), ['mcp__fake__echo', 'mcp__web_srv__echo']);
  assert.deepEqual(toolResults(second), { c1: 'echo: hallo', c2: 'echo: netz' });

  const entries = readMcp();
  const stdio = entries.filter((e) => e.transport === 'stdio');
  assert.deepEqual(stdio.map((e) => e.method ?? e.what), ['start', 'initialize', 'notifications/initialized', 'tools/list', 'tools/call']);
  assert.equal(stdio[0].cwd, cwd);
  assert.equal(stdio[0].hasKey, false);
  const http = entries.filter((e) => e.transport === 'http');
  const web = http.filter((e) => e.headers['x-entry'] === 'web');
  assert.ok(web.length >= 4);
  assert.ok(web.every((e) => e.url === '/mcp' && e.headers.authorization === 'Bearer mcp-token'));
  assert.deepEqual(http.filter((e) => e.headers['x-entry'] === 'redirect').map((e) => e.url), ['/redirect']);

  run.child.stdin.end();
  assert.equal(await run.exited, 0);
  await until(() => !alive(stdio[0].pid), 'the stdio server ended');
});

test('MCP tool names: prefix, other characters as "_", at most 64 characters', () => {
  const rows = [
    ['fake', 'echo', 'mcp__fake__echo'],
    ['mein server', 'lies.datei', 'mcp__mein_server__lies_datei'],
    ['ä-ö', 'x/y', 'mcp___-___x_y'],
    ['s', 't'.repeat(80), `mcp__s__${'t'.repeat(56)}`],
  ];
  for (const [server, tool, name] of rows) assert.equal(mcpToolName(server, tool), name, `${server} ${tool}`);
});

test('failures end the turn with a German message and send nothing', async () => {
  const cwd = folder('fail');
  const rows = [
    { env: { VELKA_ORX_URL: undefined }, message: 'Modelldienst nicht eingerichtet: VELKA_ORX_URL fehlt.' },
    { env: { VELKA_ORX_URL: 'http://example.org' }, message: /^Modelldienst-Adresse nicht erlaubt/ },
    { env: { VELKA_ORX_URL: 'ftp://127.0.0.1/' }, message: /^Modelldienst-Adresse nicht erlaubt/ },
    { env: {}, overrides: { provider: 'other' }, message: /Anbieter „other“/ },
  ];
  for (const row of rows) {
    const from = (await model.log()).length;
    const run = startBridge(row.env);
    run.send(request(cwd, row.overrides));
    const events = await run.untilCompleted();
    assert.deepEqual(events.map((e) => e.kind), ['completed'], JSON.stringify(row));
    assert.equal(events[0].success, false);
    assert.equal(events[0].stopped, false);
    if (typeof row.message === 'string') assert.equal(events[0].message, row.message);
    else assert.match(events[0].message, row.message);
    // It exits by itself although its input stays open.
    assert.equal(await run.exited, 0);
    assert.equal((await requestsSince(from)).length, 0, JSON.stringify(row));
  }

  await model.script([{ status: 401, message: 'invalid api key' }]);
  const run = startBridge();
  run.send(request(cwd));
  const completed = (await run.untilCompleted()).at(-1);
  assert.equal(completed.success, false);
  assert.match(completed.message, /HTTP 401/);
  assert.equal(await run.exited, 0);
});

test('a cancel ends a stalled stream at once, closes the connection and ends the bridge', async () => {
  const cwd = folder('stall');
  const from = (await model.log()).length;
  await model.script([{ text: 'Ich denke', stall: true }]);
  const run = startBridge();
  run.send(request(cwd));
  await run.nextOf('streamDelta');
  run.send({ cancel: true });
  const { event: completed } = await run.nextOf('completed');
  assert.deepEqual(completed, { kind: 'completed', success: false, stopped: true, message: 'Vom Nutzer gestoppt.' });
  assert.equal(await run.exited, 0);
  await until(async () => (await requestsSince(from))[0].closed, 'the fake saw the connection close');
});

test('--check loads the engine, or exits 3 with a German message', async () => {
  const notAnEngine = path.join(scratch, 'keine-engine.mjs');
  fs.writeFileSync(notAnEngine, 'export const nothing = 1;\n');
  const rows = [
    { engine, temp: scratch, code: 0 },
    { engine: path.join(scratch, 'fehlt.js'), temp: scratch, code: 3, message: /^Harness-Engine nicht gefunden: / },
    { engine: notAnEngine, temp: scratch, code: 3, message: /kein createEngine/ },
    { engine, temp: path.join(scratch, 'kein-ordner'), code: 3, message: /^Temporärer Ordner ist nicht beschreibbar/ },
  ];
  for (const row of rows) {
    const run = startBridge({}, ['--check', row.engine, row.temp]);
    const out = await run.next();
    assert.equal(await run.exited, row.code, JSON.stringify(row));
    if (row.message) assert.match(out.message, row.message);
  }
});

// The bridge in each state it can wait in, ended by the end of its input or
// by SIGTERM (what the program's end brings it): it exits, and nothing it or
// its engine started is left. The 10 s bound only tells a leak (the sleepers run
// for ten minutes) from an end that a loaded machine delays.
test('in every state the end of the input or SIGTERM ends the bridge and all it started', async () => {
  const states = [
    {
      name: 'warm',
      answers: [{ text: 'Fertig.' }],
      reach: (run) => run.nextOf('completed'),
    },
    {
      name: 'waiting on the model',
      answers: [{ text: 'Ich denke', stall: true }],
      reach: (run) => run.nextOf('streamDelta'),
    },
    {
      name: 'waiting for an approval',
      answers: [{ toolCalls: [call('c1', 'run_command', { command: 'sleep 600' })] }],
      reach: (run) => run.nextOf('approval'),
    },
    {
      name: 'waiting for an answer',
      answers: [{ toolCalls: [call('c1', 'ask_user', { questions: [{ question: 'Wohin?' }] })] }],
      reach: (run) => run.nextOf('question'),
    },
    {
      name: 'running a command',
      answers: [{ toolCalls: [call('c1', 'run_command', { command: 'sleep 600' })] }],
      overrides: { autoRun: true },
      reach: (run, mark) => until(() => marked(mark).some((p) => p.command.includes('sleep 600')), 'the command runs'),
    },
    {
      name: 'starting an MCP server that never answers',
      answers: [],
      overrides: { mcpServers: [{ serverName: 'stumm', transport: 'stdio', command: 'sleep', args: ['600'] }] },
      reach: (run, mark) => until(() => marked(mark).some((p) => p.command.includes('sleep 600')), 'the server runs'),
    },
  ];
  let count = 0;
  for (const state of states) {
    for (const end of ['input', 'SIGTERM']) {
      const what = `${state.name}, ended by ${end}`;
      const mark = `VELKA_TEST_MARK=harness-end-${process.pid}-${count++}`;
      const cwd = folder('end');
      await model.script(state.answers);
      const run = startBridge({ VELKA_TEST_MARK: mark.split('=')[1] });
      run.send(request(cwd, state.overrides));
      await state.reach(run, mark);
      assert.ok(marked(mark).length > 0, what);
      if (end === 'input') run.child.stdin.end();
      else run.child.kill('SIGTERM');
      assert.deepEqual(await goneWithin(mark, 10000), [], what);
      assert.equal(await run.exited, 0, what);
      await model.reset();
    }
  }
});
