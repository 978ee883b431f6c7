#!/usr/bin/env node
// learning_list over a project with 1,000 knowledge entries, headless: the
// command runs the knowledge bridge twice (the list, then the learning
// switch); the median, fastest and slowest of 20 calls, one after another.
// The program runs in a throwaway HOME with the source tree's bridge folder;
// the entries are written with the sqlite3 tool into the harness.sqlite the
// program made.
//   node bench/learning_list.mjs [path to velka] [entries] [calls]
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const entries = Number(process.argv[3] || 1000);
const calls = Number(process.argv[4] || 20);

const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
const project = join(home, 'Projekt');
mkdirSync(project);
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, '.local', 'share'),
  XDG_STATE_HOME: join(home, '.local', 'state'),
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_CACHE_HOME: join(home, '.cache'),
  CODEX_HOME: join(home, '.codex'),
  VELKA_CODEX_PATH: '',
  PATH: '/usr/bin:/bin',
};
delete env.VELKA_DEMO;
delete env.VELKA_TEST_HOOKS;
const db = join(env.XDG_DATA_HOME, 'de.orx-systems.velka', 'harness.sqlite');

const child = spawn(exe, ['--shell', 'headless'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: child.stdout });
const waiting = new Map();
lines.on('line', (line) => {
  if (!line.startsWith('{')) return;
  const msg = JSON.parse(line);
  const resolve = waiting.get(msg.id);
  if (resolve) {
    waiting.delete(msg.id);
    resolve(msg);
  }
});
let next = 1;
const call = (cmd, args = {}) =>
  new Promise((resolve, reject) => {
    const id = next++;
    const timer = setTimeout(() => reject(new Error(`${cmd}: no answer`)), 20000);
    waiting.set(id, (msg) => {
      clearTimeout(timer);
      if (msg.error !== undefined) reject(new Error(`${cmd}: ${msg.error}`));
      else resolve(msg.ok);
    });
    child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
  });

const sql = (text) => execFileSync('sqlite3', ['-batch', '-bail', db], { input: text }).toString();
const quote = (text) => `'${text.replaceAll("'", "''")}'`;

try {
  await call('project_add', { path: project });
  await call('learning_list', { cwd: project }); // makes the project's row
  const projectId = sql(`SELECT project_id FROM harness_projects WHERE cwd=${quote(project)};`).trim();
  const now = Date.now();
  const rows = [];
  for (let i = 0; i < entries; i++) {
    const skill = i % 5 === 0;
    const body = `Erkenntnis ${i}: ${'Beim Bauen zuerst die Tests laufen lassen. '.repeat(4)}`;
    rows.push(
      `(${quote(randomUUID())},${quote(skill ? 'skill' : 'memory')},${quote(projectId)},'project',` +
        `${skill ? quote(`skill-${i}`) : 'NULL'},${skill ? quote('Wann nützlich') : 'NULL'},` +
        `${quote(body)},'user',1,0,1,0,${now - i},${now - i})`,
    );
  }
  if (rows.length > 0) sql(
    'BEGIN;INSERT INTO velka_knowledge(id,kind,project_id,scope,slug,description,body,source_agent,' +
      'revision,server_version,enabled,deleted,created_at,updated_at) VALUES' +
      rows.join(',') +
      ';COMMIT;',
  );
  const times = [];
  let listed = 0;
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    const reply = await call('learning_list', { cwd: project, query: '' });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    listed = reply.entries.length;
  }
  child.stdin.end();
  await new Promise((r) => child.on('exit', r));
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(
    `learning_list, ${listed} entries, ${calls} calls: median ${median.toFixed(1)} ms, ` +
      `fastest ${times[0].toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms`,
  );
} finally {
  child.kill();
  rmSync(home, { recursive: true, force: true });
}
