// The credential sync script, run as the core runs it (request on standard
// input, one answer line out), for several devices of one profile against one
// fake sync server on 127.0.0.1.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';
import readline from 'node:readline';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { checkBase, digest, mergeValue, vaultKeys } from '../../bridge/secret-sync-cli.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const script = path.join(root, 'bridge', 'secret-sync-cli.mjs');
const fakeServer = path.join(root, 'tests', 'fakes', 'sync-server.mjs');
const TOKEN = 'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90';

const server = spawn(process.execPath, [fakeServer], { stdio: ['ignore', 'pipe', 'inherit'] });
after(() => server.kill('SIGKILL'));
const first = await new Promise((resolve) => readline.createInterface({ input: server.stdout }).once('line', resolve));
const base = `http://127.0.0.1:${JSON.parse(first).port}`;
const control = (body) => fetch(`${base}/__script`, { method: 'POST', body: JSON.stringify(body) });
const serverLog = async () => (await fetch(`${base}/__log`)).json();

const code = () => crypto.randomBytes(32).toString('hex');
const identity = (text) => crypto.createHash('sha256').update(text).digest('hex');
const ORX = identity('harness-orx-api');
const MCP = identity('["fs","stdio","npx",[],""]');
const SPEECH = identity('speech-server:https://speech.example');

const stderrs = [];
const outs = [];
// One run of the script: its parsed answer.
function run(request) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [script], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.on('error', reject);
    child.on('close', () => {
      stderrs.push(err);
      outs.push(out);
      assert.match(out, /^\{.*\}\n$/s, 'one compact line');
      resolve(JSON.parse(out));
    });
    child.stdin.end(JSON.stringify(request));
  });
}

// A device of a profile: its pairing code, its credentials and its baseline,
// updated as the core would from each answer.
function device(profile, pairing, values) {
  const dev = { profile, key: pairing, values: { ...values }, baseline: {} };
  dev.sync = async () => {
    const answer = await run({ base, baseline: dev.baseline, key: dev.key, local: dev.values, profile, token: TOKEN });
    if (answer.ok) {
      dev.values = { ...answer.updates };
      dev.baseline = answer.baseline ?? null;
    }
    return answer;
  };
  return dev;
}

test('two devices exchange values, deletions and keep their own on a change of both', async () => {
  const pairing = code();
  const a = device('p-two', pairing, { [ORX]: 'orx-key-of-a', [MCP]: '{"token":"mcp-token-a"}', [SPEECH]: null });
  const b = device('p-two', pairing, { [ORX]: null, [MCP]: null });

  assert.deepEqual(await a.sync(), {
    ok: true,
    updates: a.values,
    baseline: Object.fromEntries(Object.entries(a.values).map(([k, v]) => [k, digest(vaultKeys(pairing, 'p-two'), k, v)])),
  });
  // B's first run takes the vault's values.
  assert.equal((await b.sync()).ok, true);
  assert.deepEqual(b.values, { [ORX]: 'orx-key-of-a', [MCP]: '{"token":"mcp-token-a"}' });

  // A deletion on B reaches A.
  b.values[MCP] = null;
  await b.sync();
  await a.sync();
  assert.equal(a.values[MCP], null);

  // Both change the ORX key: each keeps its own; the vault holds the last writer's.
  a.values[ORX] = 'new-on-a';
  b.values[ORX] = 'new-on-b';
  await a.sync();
  await b.sync();
  assert.equal(a.values[ORX], 'new-on-a');
  assert.equal(b.values[ORX], 'new-on-b');
  // A, unchanged since, then follows the vault.
  await a.sync();
  assert.equal(a.values[ORX], 'new-on-b');

  // The key only A offers stays in the vault for B; B's answer covers only its keys.
  const answer = await b.sync();
  assert.deepEqual(Object.keys(answer.updates).sort(), [MCP, ORX].sort());

  // Nothing of a value, the token or the code reached the server's store or standard error.
  const stored = JSON.stringify((await serverLog()).state.data['p-two']);
  assert.match(stored, /"keyId":"[0-9a-f]{64}"/);
  for (const secret of ['orx-key-of-a', 'mcp-token-a', 'new-on-a', 'new-on-b', TOKEN, pairing]) {
    assert.equal(stored.includes(secret), false, secret);
    assert.equal(stderrs.join('').includes(secret), false, secret);
  }
  assert.equal(stderrs.join(''), '');
  // The baseline holds digests only.
  assert.equal(JSON.stringify(a.baseline).includes('new-on'), false);
});

test('every write seals with a fresh nonce under the profile and key id', async () => {
  const pairing = code();
  const a = device('p-nonce', pairing, { [ORX]: 'same' });
  await a.sync();
  const firstEnvelope = (await serverLog()).state.data['p-nonce'].secrets.envelope;
  a.values[ORX] = 'other';
  await a.sync();
  const second = (await serverLog()).state.data['p-nonce'].secrets;
  assert.equal(second.version, 2);
  assert.notEqual(second.envelope.nonce, firstEnvelope.nonce);
  assert.equal(second.envelope.keyId, crypto.createHash('sha256').update(Buffer.from(pairing, 'hex')).digest('hex'));

  // The same envelope under another profile does not open there.
  await control({ seed: { 'p-moved': { secrets: { version: 1, envelope: second.envelope } } } });
  const moved = await device('p-moved', pairing, { [ORX]: null }).sync();
  assert.deepEqual(moved, { ok: false, error: 'Der Schlüsselspeicher auf dem Server kann nicht entschlüsselt werden.' });
});

test('a code of another vault is refused and writes nothing', async () => {
  await device('p-other', code(), { [ORX]: 'mine' }).sync();
  const before = (await serverLog()).state.data['p-other'].secrets;
  const answer = await device('p-other', code(), { [ORX]: 'intruder' }).sync();
  assert.deepEqual(answer, { ok: false, error: 'Der Kopplungscode passt nicht zu diesem Sync-Profil.' });
  assert.deepEqual((await serverLog()).state.data['p-other'].secrets, before);
});

test('a stale version merges again, up to three tries', async () => {
  const pairing = code();
  const a = device('p-race', pairing, { [ORX]: 'a' });
  await a.sync();
  const b = device('p-race', pairing, { [MCP]: 'b-token' });
  // Another device wrote in between: the first write gets 409, the second lands.
  await control({ replies: [{ method: 'PUT', path: '/v1/sync/secrets', status: 409, body: '{}' }] });
  assert.equal((await b.sync()).ok, true);
  const log = (await serverLog()).requests.filter((r) => r.path === '/v1/sync/secrets' && r.profile === 'p-race');
  assert.deepEqual(log.slice(-4).map((r) => r.method), ['GET', 'PUT', 'GET', 'PUT']);
  a.values[ORX] = 'a2';
  const conflict = { method: 'PUT', path: '/v1/sync/secrets', status: 409, body: '{}' };
  await control({ replies: [conflict, conflict, conflict] });
  assert.deepEqual(await a.sync(), { ok: false, error: 'Der Schlüsselspeicher wurde gleichzeitig geändert; bitte erneut abgleichen.' });
});

test('bad requests, addresses and server answers give German messages without secrets', async () => {
  const pairing = code();
  const request = { base, baseline: {}, key: pairing, local: { [ORX]: 'v' }, profile: 'p-bad', token: TOKEN };
  const cases = [
    [{ ...request, key: pairing.slice(1) }, 'Ungültige Schlüssel-Sync-Anfrage.'],
    [{ ...request, local: { [ORX]: 5 } }, 'Ungültige Schlüssel-Sync-Anfrage.'],
    [{ ...request, base: 'http://192.0.2.1' }, 'Ungültige Sync-Server-Adresse.'],
    [{ ...request, base: 'ftp://localhost' }, 'Ungültige Sync-Server-Adresse.'],
    [{ ...request, token: 'wrong' }, 'Schlüssel-Sync nicht erreichbar. Server aktualisieren und Verbindung prüfen.'],
  ];
  for (const [input, error] of cases) assert.deepEqual(await run(input), { ok: false, error });
  const replies = [
    [{ status: 404, body: '{}' }, 'Schlüssel-Sync nicht erreichbar. Server aktualisieren und Verbindung prüfen.'],
    [{ status: 302, headers: { location: 'https://elsewhere.example/' }, body: '' }, 'Schlüssel-Sync nicht erreichbar. Server aktualisieren und Verbindung prüfen.'],
    [{ status: 200, body: 'not json' }, 'Ungültige Antwort des Sync-Servers.'],
    [{ status: 200, body: '{"version":-1}' }, 'Ungültige Antwort des Sync-Servers.'],
  ];
  for (const [reply, error] of replies) {
    await control({ replies: [{ method: 'GET', path: '/v1/sync/secrets', ...reply }] });
    assert.deepEqual(await run(request), { ok: false, error });
  }
  assert.equal(outs.join('').includes(TOKEN), false);
  assert.equal(outs.join('').includes(pairing), false);
});

test('the merge rule and the address rule', () => {
  const keys = vaultKeys(code(), 'default');
  const agreed = digest(keys, ORX, 'old');
  const rows = [
    // local, vault, baseline digest, merged
    ['mine', 'theirs', undefined, 'theirs'],
    ['mine', undefined, undefined, 'mine'],
    ['mine', null, undefined, 'mine'],
    ['new', 'old', agreed, 'new'],
    ['old', 'new', agreed, 'new'],
    ['old', null, agreed, null],
    ['mine', 'theirs', agreed, 'mine'],
    ['old', undefined, agreed, 'old'],
  ];
  for (const [local, vault, baseline, merged] of rows) {
    assert.equal(mergeValue(keys, ORX, local, vault, baseline), merged, JSON.stringify([local, vault, baseline]));
  }
  assert.notEqual(digest(keys, ORX, null), digest(keys, ORX, 'null'));
  assert.equal(checkBase('https://sync.example/x/'), 'https://sync.example/x');
  assert.equal(checkBase('http://[::1]:8080'), 'http://[::1]:8080');
  assert.equal(checkBase('http://localhost'), 'http://localhost');
  assert.equal(checkBase('http://sync.example'), null);
  assert.equal(checkBase('https://u:p@sync.example'), null);
});
