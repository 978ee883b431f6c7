#!/usr/bin/env node
// Two programs started together on one data folder whose harness.sqlite is
// still at version 0 with a history of N messages: the first migrates it, the
// second waits for that under the write lock. Prints each one's time from its
// start to its first reply (or its failure), and a start on the migrated file.
//   node bench/concurrent_start.mjs [path to velka] [messages]
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { homeEnv } from '../tests/e2e/support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const messages = Number(process.argv[3] || 100000);

const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
const env = { ...process.env, ...homeEnv(home) };
const dataDir = join(home, '.local/share/de.orx-systems.velka');
mkdirSync(dataDir, { recursive: true });
execFileSync('sqlite3', [join(dataDir, 'harness.sqlite')], {
  input: `
CREATE TABLE harness_chats(id TEXT PRIMARY KEY, cwd TEXT NOT NULL, provider TEXT NOT NULL,
  model TEXT NOT NULL, title TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX harness_chats_cwd_updated ON harness_chats(cwd, updated_at DESC);
CREATE TABLE harness_messages(id INTEGER PRIMARY KEY,
  chat_id TEXT NOT NULL REFERENCES harness_chats(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK(role IN ('user','assistant')), text TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX harness_messages_chat ON harness_messages(chat_id, id);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
  INSERT INTO harness_chats SELECT 'chat-' || i, '/p/' || (i % 10), 'orx', 'm', 'Chat ' || i, i, i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${messages})
  INSERT INTO harness_messages SELECT i, 'chat-' || (i % 100), 'user', 'Nachricht ' || i, i FROM n;
`,
});

// Starts the program and resolves with the seconds until its first reply, or
// its exit code when it ends without one.
function startOnce() {
  const t0 = process.hrtime.bigint();
  const child = spawn(exe, ['--shell', 'headless'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdin.write('{"id":1,"cmd":"velka_snapshot"}\n');
  const done = new Promise((resolve) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line.startsWith('{"id":1,')) resolve({ seconds: Number(process.hrtime.bigint() - t0) / 1e9 });
    });
    child.on('exit', (code) => resolve({ code, stderr: stderr.trim() }));
  });
  return done.then(async (result) => {
    child.stdin.end();
    if (child.exitCode === null) await new Promise((r) => child.on('exit', r));
    return result;
  });
}

const show = (r) => (r.seconds !== undefined ? `${r.seconds.toFixed(2)} s` : `exit ${r.code}: ${r.stderr}`);
const [first, second] = await Promise.all([startOnce(), startOnce()]);
console.log(`${messages} messages at version 0, two starts together: ${show(first)} and ${show(second)}`);
console.log(`a start on the migrated file: ${show(await startOnce())}`);
rmSync(home, { recursive: true, force: true });
