#!/usr/bin/env node
// `artifact_window_open` under the headless shell: 20 opens of a new window
// (each for an artifact of its own), then 20 opens of an artifact whose window
// is open (a load of its newest version into that window); median, fastest
// and slowest of each.
//   node bench/artifact_window_open.mjs [path to velka]
import { mkdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHeadless, summary, throwawayHome } from './headless_client.mjs';
import { dataDir } from '../tests/e2e/support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const ROUNDS = 20;

const { home, env } = throwawayHome();
const project = join(realpathSync(home), 'App');
mkdirSync(project);
const ids = Array.from({ length: ROUNDS }, (_, i) => `plan-${String(i).padStart(6, '0')}`);
for (const id of ids) {
  const folder = join(dataDir(home), '.velka', 'artifacts', id);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'meta.json'), JSON.stringify({
    id, title: `Plan ${id}`, kind: 'markdown',
    versions: [{ n: 1, created: 5 }, { n: 2, created: 6 }],
  }));
  for (const n of [1, 2]) writeFileSync(join(folder, `v${n}.md`), `# ${id} ${n}\n\nText.\n`);
}

const velka = startHeadless(exe, env);
async function timed(args) {
  const t0 = process.hrtime.bigint();
  await velka.call('artifact_window_open', args);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}
try {
  await velka.call('project_add', { path: project });
  const created = [];
  for (const id of ids) created.push(await timed({ project, id, version: 1, geometry: null }));
  const loaded = [];
  for (const id of ids) loaded.push(await timed({ project, id, version: null, geometry: null }));
  console.log(summary('artifact_window_open, new window', created));
  console.log(summary('artifact_window_open, load into its open window', loaded));
} finally {
  await velka.stop();
  rmSync(home, { recursive: true, force: true });
}
