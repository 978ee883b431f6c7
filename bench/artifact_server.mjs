#!/usr/bin/env node
// The artifact server on loopback: request times (median and 99th
// percentile) for a 2 MiB markdown page and for mermaid.min.js, with one
// client and with 50 clients at once. The first mermaid request, which
// unpacks the library, is timed on its own.
//   node bench/artifact_server.mjs [path to velka] [requests per client]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { dataDir, homeEnv } from '../tests/e2e/support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const perClient = Number(process.argv[3] || 40);
const ID = 'big-abc123';

const home = realpathSync(mkdtempSync(join(tmpdir(), 'velka-bench-')));
const project = join(home, 'App');
mkdirSync(project);
const folder = join(dataDir(home), '.velka', 'artifacts', ID);
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, 'meta.json'),
  JSON.stringify({ id: ID, title: 'Groß', kind: 'markdown', versions: [{ n: 1, created: 5 }] }));
const paragraph = '## Abschnitt\n\nEin Absatz mit *Betonung*, `Code` und einem [Link](https://example.org).\n\n';
writeFileSync(join(folder, 'v1.md'), paragraph.repeat(Math.ceil((2 << 20) / paragraph.length)).slice(0, 2 << 20));

const child = spawn(exe, ['--shell', 'headless'],
  { env: { ...process.env, ...homeEnv(home) }, stdio: ['pipe', 'pipe', 'ignore'] });
const waiting = new Map();
createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => {
  const reply = JSON.parse(line);
  waiting.get(reply.id)?.(reply);
});
let nextId = 1;
function call(cmd, args) {
  const id = nextId++;
  const answered = new Promise((resolve) => waiting.set(id, resolve));
  child.stdin.write(JSON.stringify({ id, label: 'main', cmd, args }) + '\n');
  return answered.then((r) => (r.error ? Promise.reject(new Error(r.error)) : r.ok));
}

// One GET; resolves with its time in milliseconds once the whole body is in.
function get(url) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    request(url, { agent: false }, (res) => {
      let bytes = 0;
      res.on('data', (d) => { bytes += d.length; });
      res.on('end', () => {
        if (res.statusCode !== 200 || bytes === 0) reject(new Error(`${url}: ${res.statusCode}`));
        else resolve(Number(process.hrtime.bigint() - t0) / 1e6);
      });
    }).on('error', reject).end();
  });
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];

async function measure(name, url, clients) {
  const times = [];
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: clients }, async () => {
    for (let i = 0; i < perClient; i++) times.push(await get(url));
  }));
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  times.sort((a, b) => a - b);
  console.log(`${name}, ${clients} client(s) × ${perClient}: median ${percentile(times, 0.5).toFixed(2)} ms, ` +
    `p99 ${percentile(times, 0.99).toFixed(2)} ms, ${(times.length / seconds).toFixed(0)} req/s`);
}

try {
  await call('project_add', { path: project });
  const page = await call('ai_artifact_url', { project, id: ID });
  const key = new URL(page.url).pathname.split('/')[1];
  const mermaid = `${page.origin}/${key}/lib/mermaid.min.js`;
  console.log(`first mermaid.min.js (unpacks it): ${(await get(mermaid)).toFixed(2)} ms`);
  for (const clients of [1, 50]) {
    await measure('2 MiB markdown page', page.url, clients);
    await measure('mermaid.min.js', mermaid, clients);
  }
} finally {
  child.stdin.end();
  await new Promise((r) => child.on('exit', r));
  rmSync(home, { recursive: true, force: true });
}
