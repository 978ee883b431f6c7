#!/usr/bin/env node
// Start cost of the program: the median time from spawning it with the
// headless shell to the first command reply, each run in a throwaway home.
// Comparing two builds (with and without embedded parts) shows what they cost.
//   node bench/headless_start.mjs [path to velka] [runs]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const runs = Number(process.argv[3] || 30);

async function once() {
  const home = mkdtempSync(join(tmpdir(), 'velka-start-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    CODEX_HOME: join(home, 'codex'),
  };
  const t0 = process.hrtime.bigint();
  const child = spawn(exe, ['--shell', 'headless'], { stdio: ['pipe', 'pipe', 'ignore'], env });
  const lines = createInterface({ input: child.stdout });
  await new Promise((resolve) => {
    lines.on('line', (line) => {
      if (line.startsWith('{') && JSON.parse(line).id === 1) resolve();
    });
    child.stdin.write(JSON.stringify({ id: 1, label: 'main', cmd: 'velka_snapshot', args: {} }) + '\n');
  });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  child.stdin.end();
  await new Promise((r) => child.on('exit', r));
  rmSync(home, { recursive: true, force: true });
  return ms;
}

const times = [];
for (let i = 0; i < runs; i++) times.push(await once());
times.sort((a, b) => a - b);
console.log(`${exe}: ${statSync(exe).size} bytes, start to first reply median ${times[runs >> 1].toFixed(1)} ms`);
