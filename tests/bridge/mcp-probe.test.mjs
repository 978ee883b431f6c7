// The MCP probe script, driven directly as the program runs it: a request on
// standard input, the tool names or a failure kind on standard output. Peers:
// the MCP reference server over stdio and streamable HTTP, and the fake MCP
// server on 127.0.0.1 with its token, status and silence cues.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { goneWithin } from './marked.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const probeScript = path.join(root, 'bridge', 'mcp-probe.mjs');
const fakeMcp = path.join(root, 'tests', 'fakes', 'fake-mcp-server.mjs');
const everything = path.join(root, 'tests', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
const everythingHttp = path.join(root, 'tests', 'fakes', 'everything-http.mjs');
const TOKEN = 't0k-geheim-4711';
// The reference server's tools at the pinned version, in its order.
const EVERYTHING_TOOLS = [
  'echo',
  'add',
  'longRunningOperation',
  'printEnv',
  'sampleLLM',
  'getTinyImage',
  'annotatedMessage',
  'getResourceReference',
  'getResourceLinks',
  'structuredContent',
];

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'mcp-probe-test-'));
const children = [];
after(() => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

let marks = 0;
// Runs the probe once with a mark of its own in the environment, which every
// server it starts inherits. Answers its exit status, output, error stream
// and the mark.
function probe(request, env = {}) {
  const mark = `VELKA_PROBE_TEST_MARK=${process.pid}-${(marks += 1)}`;
  const [name, value] = mark.split('=');
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [probeScript], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { ...process.env, [name]: value, ...env },
    });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    child.on('close', (status) =>
      resolve({ status, out: Buffer.concat(out).toString(), err: Buffer.concat(err).toString(), mark }),
    );
    child.stdin.end(JSON.stringify(request));
  });
}

// A node child that prints {"port": N} first.
async function listening(script, args, env = {}) {
  const child = spawn(process.execPath, [script, ...args], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: { ...process.env, ...env },
  });
  children.push(child);
  const first = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  return JSON.parse(first).port;
}

const log = path.join(scratch, 'fake-http.log');
const fakePort = await listening(fakeMcp, ['http'], { FAKE_MCP_TOKEN: TOKEN, FAKE_MCP_LOG: log });
const fakeUrl = (p) => `http://127.0.0.1:${fakePort}${p}`;
const requestsTo = (p) =>
  fs
    .readFileSync(log, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((entry) => entry.url === p);

test('the reference server lists its tools in its order over stdio and streamable HTTP', async () => {
  const stdio = await probe({ transport: 'stdio', command: process.execPath, args: [everything, 'stdio'], headers: {} });
  assert.equal(stdio.status, 0, stdio.out);
  assert.deepEqual(JSON.parse(stdio.out), EVERYTHING_TOOLS);
  assert.deepEqual(await goneWithin(stdio.mark, 5000), []);

  const port = await listening(everythingHttp, []);
  const http = await probe({ transport: 'http', url: `http://127.0.0.1:${port}/mcp`, headers: {} });
  assert.equal(http.status, 0, http.out);
  assert.deepEqual(JSON.parse(http.out), EVERYTHING_TOOLS);
});

test('a token in the headers reaches the server; the failures give their kinds', async () => {
  const withToken = await probe({ transport: 'http', url: fakeUrl('/mcp'), headers: { Authorization: `Bearer ${TOKEN}` } });
  assert.equal(withToken.status, 0);
  assert.equal(withToken.out, '["echo"]');
  // The token goes nowhere else: not to the output, not to the error stream.
  assert.ok(!withToken.out.includes(TOKEN) && !withToken.err.includes(TOKEN));

  const bearer = { Authorization: `Bearer ${TOKEN}` };
  const closed = await listening(fakeMcp, ['http']);
  children.at(-1).kill('SIGKILL');
  await new Promise((resolve) => children.at(-1).once('exit', resolve));
  const rows = [
    [{ transport: 'http', url: fakeUrl('/mcp'), headers: {} }, 'unauthorized'],
    [{ transport: 'http', url: fakeUrl('/mcp'), headers: { Authorization: 'Bearer falsch' } }, 'unauthorized'],
    [{ transport: 'http', url: fakeUrl('/forbidden'), headers: bearer }, 'forbidden'],
    [{ transport: 'http', url: fakeUrl('/missing'), headers: bearer }, 'not-found'],
    [{ transport: 'http', url: `http://127.0.0.1:${closed}/mcp`, headers: {} }, 'unreachable'],
    [{ transport: 'http', url: 'kein Ort', headers: {} }, 'unreachable'],
    [{ transport: 'stdio', command: path.join(scratch, 'fehlt', 'server'), args: [] }, 'command-not-found'],
    [{ transport: 'stdio', command: process.execPath, args: ['-e', 'process.exit(3)'] }, 'unreachable'],
    [{ transport: 'ftp', url: fakeUrl('/mcp') }, 'unreachable'],
  ];
  for (const [request, kind] of rows) {
    const result = await probe(request);
    assert.equal(result.status, 1, JSON.stringify(request));
    assert.deepEqual(JSON.parse(result.out), { error: kind }, JSON.stringify(request));
    assert.deepEqual(await goneWithin(result.mark, 5000), [], JSON.stringify(request));
  }
});

test('a redirect is not followed: its target gets no request', async () => {
  const before = requestsTo('/mcp').length;
  const result = await probe({ transport: 'http', url: fakeUrl('/redirect'), headers: { Authorization: `Bearer ${TOKEN}` } });
  assert.deepEqual(JSON.parse(result.out), { error: 'unreachable' });
  assert.equal(requestsTo('/redirect').length, 1);
  assert.equal(requestsTo('/mcp').length, before);
});

test('a server that does not answer is given up after the limit, and its group is killed', async () => {
  const env = { VELKA_MCP_PROBE_LIMIT_MS: '1500' };
  const stdioLog = path.join(scratch, 'silent-stdio.log');
  const stdio = await probe(
    { transport: 'stdio', command: process.execPath, args: [fakeMcp, 'stdio'] },
    { ...env, FAKE_MCP_SILENT: '1', FAKE_MCP_LOG: stdioLog },
  );
  assert.equal(stdio.status, 1);
  assert.deepEqual(JSON.parse(stdio.out), { error: 'timeout' });
  // The server had started and was still there when the probe gave up.
  assert.ok(fs.readFileSync(stdioLog, 'utf8').includes('"initialize"'));
  assert.deepEqual(await goneWithin(stdio.mark, 5000), []);

  const bearer = { Authorization: `Bearer ${TOKEN}` };
  const http = await probe({ transport: 'http', url: fakeUrl('/silent'), headers: bearer }, env);
  assert.equal(http.status, 1);
  assert.deepEqual(JSON.parse(http.out), { error: 'timeout' });
});

test('the tools of every page are listed, and only named ones', async () => {
  const result = await probe(
    { transport: 'stdio', command: process.execPath, args: [fakeMcp, 'stdio'] },
    { FAKE_MCP_TOOLS: 'a,b,c,d,e', FAKE_MCP_PAGE_SIZE: '2' },
  );
  assert.equal(result.status, 0);
  assert.equal(result.out, '["a","b","c","d","e"]');
  assert.deepEqual(await goneWithin(result.mark, 5000), []);
});
