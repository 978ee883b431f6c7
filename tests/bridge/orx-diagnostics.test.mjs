// The model-service diagnostics script, run as the set-up checklist runs it,
// against the fake model service on 127.0.0.1.
import { execFile, spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import path from 'node:path';
import readline from 'node:readline';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const script = path.join(root, 'bridge', 'orx-diagnostics.mjs');
const fakeModel = path.join(root, 'tests', 'fakes', 'fake-model-server.mjs');
const KEY = 'sk-orx-geheim-0815';

const server = spawn(process.execPath, [fakeModel], { stdio: ['ignore', 'pipe', 'inherit'] });
after(() => server.kill('SIGKILL'));
const first = await new Promise((resolve) => readline.createInterface({ input: server.stdout }).once('line', resolve));
const base = `http://127.0.0.1:${JSON.parse(first).port}`;
const scriptAnswers = (answers) => fetch(`${base}/__script`, { method: 'POST', body: JSON.stringify(answers) });
const requests = async () => (await fetch(`${base}/__log`)).json();
const reset = () => fetch(`${base}/__reset`, { method: 'POST' });

// Runs the script in one mode (a variable given as undefined is removed): its
// exit code and its output.
function diagnose(mode, changes = {}) {
  const env = { PATH: process.env.PATH, VELKA_ORX_URL: `${base}/`, OPENAI_API_KEY: KEY, ...changes };
  for (const name of Object.keys(env)) if (env[name] === undefined) delete env[name];
  return new Promise((resolve) => {
    execFile(process.execPath, [script, mode], { env }, (error, stdout) =>
      resolve({ code: error ? error.code : 0, out: stdout }),
    );
  });
}

// The key went out in each request's Authorization header and nowhere else.
async function keyOnlyInHeaders() {
  const log = await requests();
  for (const entry of log) {
    assert.equal(entry.headers.authorization, `Bearer ${KEY}`);
    const rest = { ...entry, headers: { ...entry.headers, authorization: undefined } };
    assert.ok(!JSON.stringify(rest).includes(KEY), JSON.stringify(rest));
  }
  return log;
}

const call = (name, args) => ({ toolCalls: [{ id: 'call_1', name, arguments: args }] });

test('each mode answers one German line when the service does what it asks', async () => {
  const rows = [
    { mode: 'profile', answers: [], line: 'Modellprofil „chat-noreasoning“ verfügbar.' },
    { mode: 'tools', answers: [call('velka_probe', '{"wert":"ok"}')], line: 'Werkzeugaufruf mit gültigen Argumenten erhalten.' },
    { mode: 'stream', answers: [{ text: 'Hallo aus dem Stream.' }], line: 'Streaming-Antwort vollständig empfangen.' },
    { mode: 'search', answers: [call('web_search', '{"query":"Wetter Berlin"}')], line: 'Websuche mit Suchanfrage angefordert.' },
  ];
  for (const row of rows) {
    await reset();
    await scriptAnswers(row.answers);
    const { code, out } = await diagnose(row.mode);
    assert.equal(code, 0, `${row.mode}: ${out}`);
    assert.equal(out, `${row.line}\n`);
    const log = await keyOnlyInHeaders();
    assert.equal(log.length, 1, row.mode);
    if (row.mode === 'profile') {
      assert.deepEqual([log[0].method, log[0].url], ['GET', '/v1/models']);
    } else {
      assert.deepEqual([log[0].method, log[0].url], ['POST', '/v1/chat/completions']);
      assert.equal(log[0].body.model, 'chat-noreasoning');
      assert.equal(log[0].body.stream, true);
      const offered = (log[0].body.tools ?? []).map((t) => t.function.name);
      assert.deepEqual(offered, { profile: [], tools: ['velka_probe'], stream: [], search: ['web_search'] }[row.mode]);
    }
  }
});

test('a failing service: exit 1 with a message naming the mode and the cause, never the key', async () => {
  const rows = [
    { mode: 'profile', answers: [{ status: 401, message: 'Schlüssel ungültig' }], cause: 'HTTP 401: Schlüssel ungültig.' },
    { mode: 'profile', answers: [{ models: ['chat-reasoning'] }], cause: 'das Modell „chat-noreasoning“ fehlt in der Modellliste.' },
    { mode: 'profile', answers: [{ stall: true }], cause: 'keine vollständige Antwort innerhalb von 0.5 s.', short: true },
    { mode: 'tools', answers: [call('velka_probe', '{"wert":')], cause: 'die Argumente des Werkzeugaufrufs sind kein gültiges JSON.' },
    { mode: 'tools', answers: [{ text: 'Ich rufe nichts auf.' }], cause: 'kein Aufruf des angebotenen Werkzeugs in der Antwort.' },
    { mode: 'stream', answers: [{ text: 'Hallo', noDone: true }], cause: 'der Stream endete ohne [DONE].' },
    { mode: 'stream', answers: [{ text: 'Hallo', stall: true }], cause: 'keine vollständige Antwort innerhalb von 0.5 s.', short: true },
    { mode: 'search', answers: [call('web_search', '{"query":"  "}')], cause: 'web_search wurde ohne Suchanfrage aufgerufen.' },
    { mode: 'search', answers: [{ status: 500, message: `kaputt mit ${KEY}` }], cause: 'HTTP 500: kaputt mit ….' },
  ];
  for (const row of rows) {
    await reset();
    await scriptAnswers(row.answers);
    // Only the stalled answers get a short limit: a loaded machine may take
    // longer than that for an answer that comes.
    const limit = row.short ? { VELKA_TEST_HOOKS: '1', VELKA_TEST_ORX_LIMIT_MS: '500' } : {};
    const { code, out } = await diagnose(row.mode, limit);
    assert.equal(code, 1, `${row.mode}: ${out}`);
    assert.deepEqual(JSON.parse(out), { message: `ORX-Diagnose „${row.mode}“ fehlgeschlagen: ${row.cause}` });
    assert.ok(!out.includes(KEY));
    await keyOnlyInHeaders();
  }
});

test('no usable address or key: nothing is sent', async () => {
  await reset();
  const rows = [
    { env: { VELKA_ORX_URL: undefined }, message: 'Modelldienst nicht eingerichtet: VELKA_ORX_URL fehlt.' },
    {
      env: { VELKA_ORX_URL: 'http://example.org' },
      message:
        'ORX-Diagnose „search“ fehlgeschlagen: Modelldienst-Adresse nicht erlaubt: nur https oder http auf diesem Rechner (VELKA_ORX_URL).',
    },
    { env: { OPENAI_API_KEY: '' }, message: 'ORX-Diagnose „search“ fehlgeschlagen: OPENAI_API_KEY ist nicht gesetzt.' },
  ];
  for (const row of rows) {
    const { code, out } = await diagnose('search', row.env);
    assert.equal(code, 1);
    assert.deepEqual(JSON.parse(out), { message: row.message });
  }
  assert.deepEqual(await requests(), []);
  const unknown = await diagnose('weather');
  assert.equal(unknown.code, 1);
  assert.deepEqual(JSON.parse(unknown.out), { message: 'Unbekannter Diagnosemodus: weather' });
});
