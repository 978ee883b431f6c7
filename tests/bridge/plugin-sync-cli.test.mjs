// The plugin sync script, run as the core runs it (request on standard input,
// one answer line out), for two data folders against one fake sync server on
// 127.0.0.1.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const script = path.join(root, 'bridge', 'plugin-sync-cli.mjs');
const fakeServer = path.join(root, 'tests', 'fakes', 'sync-server.mjs');
const TOKEN = 'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90';

const server = spawn(process.execPath, [fakeServer], { stdio: ['ignore', 'pipe', 'inherit'] });
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velka-plugin-sync-'));
after(() => {
  server.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});
const first = await new Promise((resolve) => readline.createInterface({ input: server.stdout }).once('line', resolve));
const base = `http://127.0.0.1:${JSON.parse(first).port}`;
const control = (body) => fetch(`${base}/__script`, { method: 'POST', body: JSON.stringify(body) });
const serverLog = async () => (await fetch(`${base}/__log`)).json();

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// A data folder with its own state folder and harness home.
function device(name) {
  const dir = path.join(scratch, name);
  const state = path.join(dir, 'state');
  const home = path.join(dir, 'dsh');
  fs.mkdirSync(state, { recursive: true });
  fs.mkdirSync(home, { recursive: true });
  return { dir, state, home, plugins: path.join(home, 'plugins') };
}

const stderrs = [];
// One run of the script: its answer and the status file it left.
function run(dev, changes = {}) {
  const request = { base, home: dev.home, profileId: 'default', stateDir: dev.state, token: TOKEN, ...changes };
  return new Promise((resolve, reject) => {
    const env = { ...process.env };
    delete env.DSH_HOME;
    const child = spawn(process.execPath, [script], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.on('error', reject);
    child.on('close', () => {
      stderrs.push(err);
      const status = JSON.parse(fs.readFileSync(path.join(dev.state, 'plugin-sync-status.json'), 'utf8'));
      resolve({ out, answer: JSON.parse(out), status });
    });
    child.stdin.end(JSON.stringify(request));
  });
}

function put(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// Every file below the folder, relative path to content.
function tree(dir) {
  const found = {};
  const walk = (d, prefix) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const rel = prefix ? `${prefix}/${e.name}` : e.name;
      if (e.isDirectory()) walk(path.join(d, e.name), rel);
      else if (e.isFile()) found[rel] = fs.readFileSync(path.join(d, e.name), 'utf8');
    }
  };
  if (fs.existsSync(dir)) walk(dir, '');
  return found;
}

const a = device('a');
const b = device('b');

test('a plugin travels both ways, and an edit on both sides keeps each copy with a warning', async () => {
  put(path.join(a.plugins, 'notes', 'index.mjs'), 'export default 1;\n');
  put(path.join(a.plugins, 'notes', 'lib', 'helper.mjs'), 'export const h = 2;\n');
  fs.symlinkSync('/etc/passwd', path.join(a.plugins, 'notes', 'link'));
  // Not a plugin name: never sent.
  put(path.join(a.plugins, 'Grosse Namen', 'x.txt'), 'x');

  const first = await run(a);
  assert.equal(first.out, '{"ok":true}\n');
  assert.deepEqual(first.status.errors, []);
  assert.equal(first.status.warnings.length, 1);
  assert.match(first.status.warnings[0], /notes.*link/);
  const stored = (await serverLog()).state.data.default.plugins;
  assert.deepEqual(stored.map((p) => [p.name, p.version, p.files.map((f) => f.path).sort()]),
    [['notes', 1, ['index.mjs', 'lib/helper.mjs']]]);

  const second = await run(b);
  assert.deepEqual(second.answer, { ok: true });
  assert.deepEqual(second.status, { errors: [], warnings: [] });
  assert.deepEqual(tree(path.join(b.plugins, 'notes')),
    { 'index.mjs': 'export default 1;\n', 'lib/helper.mjs': 'export const h = 2;\n' });
  // Nothing downloaded is executable.
  assert.equal(fs.statSync(path.join(b.plugins, 'notes', 'index.mjs')).mode & 0o111, 0);

  put(path.join(b.plugins, 'notes', 'index.mjs'), 'export default 2;\n');
  assert.deepEqual((await run(b)).status, { errors: [], warnings: [] });
  await run(a);
  assert.equal(fs.readFileSync(path.join(a.plugins, 'notes', 'index.mjs'), 'utf8'), 'export default 2;\n');

  put(path.join(a.plugins, 'notes', 'index.mjs'), 'export default "a";\n');
  put(path.join(b.plugins, 'notes', 'index.mjs'), 'export default "b";\n');
  const fromA = await run(a);
  assert.deepEqual(fromA.status, { errors: [], warnings: [] });
  const fromB = await run(b);
  assert.deepEqual(fromB.answer, { ok: true });
  assert.deepEqual(fromB.status.errors, []);
  assert.equal(fromB.status.warnings.length, 1);
  assert.match(fromB.status.warnings[0], /notes/);
  assert.equal(fs.readFileSync(path.join(a.plugins, 'notes', 'index.mjs'), 'utf8'), 'export default "a";\n');
  assert.equal(fs.readFileSync(path.join(b.plugins, 'notes', 'index.mjs'), 'utf8'), 'export default "b";\n');
});

test('a served path outside the folder or a file off its digest is refused and the folder kept', async () => {
  const c = device('c');
  const file = (rel, text, digest = sha256(text)) =>
    ({ path: rel, sha256: digest, content: Buffer.from(text).toString('base64') });
  await control({ seed: { default: { plugins: [{ name: 'kept', version: 1, files: [file('a.txt', 'eins')] }] } } });
  await run(c);
  assert.deepEqual(tree(path.join(c.plugins, 'kept')), { 'a.txt': 'eins' });

  await control({
    seed: {
      default: {
        plugins: [
          { name: 'escape', version: 1, files: [file('ok.txt', 'fine'), file('../x', 'outside')] },
          { name: 'deep', version: 1, files: [file('sub/../../y', 'outside')] },
          { name: 'rooted', version: 1, files: [file('/tmp/z', 'outside')] },
          { name: 'kept', version: 2, files: [file('a.txt', 'zwei', sha256('drei'))] },
        ],
      },
    },
  });
  const refused = await run(c);
  assert.deepEqual(refused.answer, { ok: true });
  assert.deepEqual(refused.status.errors.map((e) => e.split(':')[0]).sort(),
    ['Plugin deep', 'Plugin escape', 'Plugin kept', 'Plugin rooted']);
  assert.deepEqual(tree(path.join(c.plugins, 'kept')), { 'a.txt': 'eins' });
  assert.deepEqual(fs.readdirSync(c.plugins).sort(), ['kept', 'notes']);
  assert.deepEqual(fs.readdirSync(c.home), ['plugins']);
  assert.ok(!fs.existsSync(path.join(c.dir, 'x')) && !fs.existsSync(path.join(c.home, 'y')));
});

test('an address that is neither https nor local http is refused before any request', async () => {
  const before = (await serverLog()).requests.length;
  for (const address of ['http://example.com', 'ftp://127.0.0.1/', 'http://127.0.0.1.example.com', 'kein Ort']) {
    const { answer, status } = await run(a, { base: address });
    assert.equal(answer.ok, false, address);
    assert.match(answer.error, /HTTPS/);
    assert.deepEqual(status.errors, [answer.error]);
  }
  assert.equal((await serverLog()).requests.length, before);
});

test('the token is in no file of either folder and never on standard error', () => {
  for (const dev of [a, b]) {
    for (const [rel, content] of Object.entries(tree(dev.dir))) {
      assert.ok(!content.includes(TOKEN), rel);
    }
  }
  assert.ok(stderrs.length > 0);
  for (const err of stderrs) assert.ok(!err.includes(TOKEN));
});
