// The idle dream loop's rules: readiness, redaction, transcripts and the cut
// that keeps a transcript within the core's limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DREAM_IDLE_MS, SOURCE_BYTES, cutSource, dreamReady, dreamSource, keepNewest, knownKnowledge, lessonBody, logEntry,
  logSource, parseDreamState, recentRuns, redactDream,
} from '../../ui/dream-core.mjs';

test('a pass may start only when on, idle for five minutes, not busy and under three runs', () => {
  const base = { enabled: true, idleFor: DREAM_IDLE_MS, busy: false, runs: 0 };
  assert.equal(DREAM_IDLE_MS, 300000);
  assert.equal(dreamReady(base), true);
  for (const change of [{ enabled: false }, { idleFor: 299999 }, { busy: true }, { runs: 3 }]) {
    assert.equal(dreamReady({ ...base, ...change }), false, JSON.stringify(change));
  }
});

test('redaction drops every line that may carry a secret and keeps the rest', () => {
  const dropped = [
    'api_key=1', 'the API-Key is', 'API Key', 'apikey', 'an access token', 'access_token', 'refresh-token', 'Bearer x',
    'Authorization: y', 'Cookie: z', 'a token here', 'TOKEN', 'password: p', 'Passwort', 'secret', 'private key',
    'credentials', 'open https://u:p@h/x', 'http://user:@host', `key sk-${'a1'.repeat(8)}`, 'x'.repeat(48),
    `${'ab+/='.repeat(9)}-_a`,
  ];
  const kept = ['tokenizer', 'tokens', 'x'.repeat(47), 'https://h/x@y', 'bearer', 'sk-short', 'api keys? no'];
  for (const line of dropped) assert.equal(redactDream(`a\n${line}\r\nb`), 'a\nb', line);
  // "api keys" is "api" and "key" one blank apart: dropped too.
  for (const line of kept.slice(0, -1)) assert.equal(redactDream(line), line, line);
  assert.equal(redactDream(undefined), '');
  assert.equal(redactDream('a\r\nb\nc'), 'a\nb\nc');
});

test('a transcript holds messages, Codex items and turn errors, redacted and cut to 24,000 units', () => {
  const reply = {
    messages: [{ role: 'user', text: 'Hallo' }, { role: 'assistant', text: '   ' }, { role: 'assistant', text: 5 }],
    thread: {
      turns: [{
        items: [
          { type: 'userMessage', content: [{ text: 'Baue es' }, { text: '' }] },
          { type: 'agentMessage', text: 'Mache ich' },
          { type: 'commandExecution', aggregatedOutput: 'ok 1\nAuthorization: Bearer abc\nok 2', result: { code: 0 } },
          { type: 'mcpToolCall', aggregatedOutput: null, error: 'kaputt' },
          { type: 'commandExecution' },
          { type: 'reasoning', text: 'nicht' },
        ],
        error: { message: 'Turn fehlgeschlagen' },
      }],
    },
  };
  assert.equal(dreamSource(reply), [
    'user: Hallo', 'user: Baue es', 'assistant: Mache ich', 'tool: ok 1', 'ok 2', 'tool: {"code":0}', 'tool: "kaputt"',
    'tool: ""', 'error: {"message":"Turn fehlgeschlagen"}',
  ].join('\n'));
  assert.equal(dreamSource(null), '');
  const long = dreamSource({ messages: [{ role: 'user', text: `${'a '.repeat(20000)}ENDE` }] });
  assert.equal(long.length, 24000);
  assert.ok(long.endsWith('ENDE'));
});

test('the cut keeps a transcript within the core\'s byte limit without splitting a pair', () => {
  const bytes = (text) => Buffer.byteLength(text, 'utf8');
  const ascii = 'a'.repeat(30000);
  assert.equal(cutSource(ascii), 'a'.repeat(24000));
  const euros = '€'.repeat(24000);
  const cut = cutSource(euros);
  assert.ok(bytes(cut) <= SOURCE_BYTES);
  assert.equal(cut, '€'.repeat(13333));
  const pairs = '😀'.repeat(12000);
  const cutPairs = cutSource(pairs);
  assert.equal(cutPairs, '😀'.repeat(10000));
  assert.equal(bytes(cutPairs), 40000);
  // A unit cut through a pair leaves no half pair in front.
  const odd = cutSource(`x${'😀'.repeat(5000)}${'a'.repeat(14001)}`);
  assert.equal(odd.charCodeAt(0), '😀'.charCodeAt(0));
  assert.equal(odd.length, 23999);
});

test('the knowledge, the error log and a lesson as the loop writes them', () => {
  const entries = [
    { body: 'eins', enabled: true, deleted: false }, { body: 'weg', deleted: 1 }, { body: 'aus', enabled: 0 },
    { body: 'zwei', enabled: 1, deleted: 0 },
  ];
  assert.equal(knownKnowledge(entries), 'eins\nzwei');
  assert.equal(knownKnowledge([{ body: 'x'.repeat(5000), enabled: true }]).length, 4000);
  const logs = [{ cwd: '/a', text: 'Fehler 1', time: 0 }, { cwd: '/b', text: 'anders', time: 1 }, { cwd: '/a', text: 'Fehler 2', time: 1500 }];
  assert.equal(logSource(logs, '/a'), '1970-01-01T00:00:00.000Z: Fehler 1\n1970-01-01T00:00:01.500Z: Fehler 2');
  assert.equal(lessonBody({ kind: 'success', lesson: 'L', evidence: 'E' }, 'harness', 'h1'),
    'Dream – Bestätigter Ablauf\nL\nBeleg: „E“\nQuelle: harness / h1');
  const labels = [['failure', 'Beobachteter Fehler'], ['correction', 'Nutzerkorrektur'], ['idea', 'Beobachtung']];
  for (const [kind, label] of labels) assert.ok(lessonBody({ kind, lesson: 'L', evidence: 'E' }, 'a', 'b').startsWith(`Dream – ${label}\n`));
});

test('logged errors: redacted, cut to 2,000 units, no repeat of the last one, only with a folder', () => {
  assert.deepEqual(logEntry([], '/a', 'kaputt\nBearer geheim', 7), { cwd: '/a', text: 'kaputt', time: 7 });
  assert.equal(logEntry([{ text: 'kaputt' }], '/a', 'kaputt', 8), null);
  assert.notEqual(logEntry([{ text: 'kaputt' }, { text: 'anders' }], '/a', 'kaputt', 8), null);
  assert.equal(logEntry([], '', 'kaputt', 8), null);
  assert.equal(logEntry([], '/a', 'token x', 8), null);
  assert.equal(logEntry([], '/a', 'e '.repeat(1250), 8).text.length, 2000);
});

test('the stored state: anything unreadable counts as empty; runs of the last hour; the newest reviews', () => {
  for (const text of [null, '', '{', '[]', '5', '{"done":[1],"runs":{}}']) {
    const state = parseDreamState(text);
    assert.deepEqual([state.done, state.runs, state.logs], [{}, [], []], String(text));
  }
  assert.equal(parseDreamState('{"enabled":false,"last":"x"}').enabled, false);
  assert.deepEqual(recentRuns([0, 1000, 1001, 'x', 3600999], 3601000), [1001, 3600999]);
  const done = Object.fromEntries(Array.from({ length: 3002 }, (_, i) => [`f${i}`, i]));
  const kept = keepNewest(done);
  assert.equal(Object.keys(kept).length, 3000);
  assert.ok(!('f0' in kept) && !('f1' in kept) && 'f3001' in kept);
});
