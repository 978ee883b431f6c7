// The page API of artifact pages (window.velkaArtifact), run against a stub
// fetch. The core carries the script as text; it is taken from its source.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';

const source = readFileSync(new URL('../../src/artifacts/artifact_page.cpp', import.meta.url), 'utf8');
const script = source.match(/R"api\(<script>([\s\S]*?)<\/script>\)api"/)[1];

// The page API over a fetch that records its calls and answers `reply`.
function pageApi(reply) {
  const calls = [];
  const window = {};
  const fetch = async (url, init = {}) => {
    calls.push({ url, init });
    return {
      ok: reply.status >= 200 && reply.status < 300,
      status: reply.status,
      json: async () => JSON.parse(reply.body),
    };
  };
  runInNewContext(script, { window, fetch, JSON, Object, Error });
  return { api: window.velkaArtifact, calls };
}

test('load asks without the cache and gives the state', async () => {
  const { api, calls } = pageApi({ status: 200, body: '{"data":{"a":1},"revision":3}' });
  assert.ok(Object.isFrozen(api));
  assert.deepEqual(await api.load(), { data: { a: 1 }, revision: 3 });
  assert.equal(calls[0].url, './state');
  assert.equal(calls[0].init.cache, 'no-store');
});

test('load fails on a server error', async () => {
  const { api } = pageApi({ status: 500, body: '{"error":"x"}' });
  await assert.rejects(api.load(), { message: 'Artifact-Daten konnten nicht geladen werden' });
});

test('save posts the data with the expected revision', async () => {
  const { api, calls } = pageApi({ status: 200, body: '{"data":[1],"revision":1}' });
  assert.deepEqual(await api.save([1], 0), { data: [1], revision: 1 });
  const { url, init } = calls[0];
  assert.equal(url, './state');
  assert.equal(init.method, 'POST');
  assert.deepEqual({ ...init.headers }, { 'Content-Type': 'application/json', 'X-Velka-Artifact': '1' });
  assert.deepEqual(JSON.parse(init.body), { data: [1], expectedRevision: 0 });
});

test('save failures', async () => {
  const rows = [
    [409, '{"error":"Daten inzwischen geändert. Neu laden und zusammenführen."}',
      { message: 'Daten inzwischen geändert. Neu laden und zusammenführen.', conflict: true }],
    [400, '{}', { message: 'Speichern fehlgeschlagen', conflict: false }],
    [400, '{"error":"Daten fehlen."}', { message: 'Daten fehlen.', conflict: false }],
  ];
  for (const [status, body, expected] of rows) {
    const { api } = pageApi({ status, body });
    await assert.rejects(api.save(1, 0), (error) => {
      assert.equal(error.message, expected.message);
      assert.equal(error.conflict, expected.conflict);
      return true;
    });
  }
  let parserError;
  try {
    JSON.parse('<html>');
  } catch (error) {
    parserError = error.message;
  }
  const { api } = pageApi({ status: 200, body: '<html>' });
  await assert.rejects(api.save(1, 0), { name: 'SyntaxError', message: parserError });
});
