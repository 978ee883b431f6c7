#!/usr/bin/env node
// learning_list over a project with 1,000 knowledge entries, headless: the
// command runs the knowledge bridge twice (the list, then the learning
// switch); the median, fastest and slowest of 20 calls, one after another.
// The program runs in a throwaway HOME with the source tree's bridge folder;
// the entries are written with the sqlite3 tool into the harness.sqlite the
// program made.
//   node bench/learning_list.mjs [path to velka] [entries] [calls]
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHeadless, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const entries = Number(process.argv[3] || 1000);
const calls = Number(process.argv[4] || 20);

const { home, env } = throwawayHome();
const project = join(home, 'Projekt');
mkdirSync(project);
const db = join(env.XDG_DATA_HOME, 'de.orx-systems.velka', 'harness.sqlite');

const { child, call } = startHeadless(exe, env);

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
