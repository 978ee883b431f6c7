#!/usr/bin/env node
// Command round trip through the headless and the web shell: the median time
// from sending `velka_snapshot` to having its reply, over many calls.
//   node bench/roundtrip.mjs [path to velka] [calls]
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHeadless, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const calls = Number(process.argv[3] || 2000);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

async function headless() {
  const { home, env } = throwawayHome();
  const velka = startHeadless(exe, env);
  const times = [];
  try {
    for (let i = 1; i <= calls; i++) {
      const t0 = process.hrtime.bigint();
      await velka.call('velka_snapshot');
      times.push(Number(process.hrtime.bigint() - t0) / 1000);
    }
    await velka.stop();
  } finally {
    velka.child.kill();
    rmSync(home, { recursive: true, force: true });
  }
  return median(times);
}

async function web() {
  const { home, env } = throwawayHome();
  const child = spawn(exe, ['--shell', 'web'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Hauptfenster unter (\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
  });
  const { origin, searchParams } = new URL(url);
  const token = searchParams.get('velka');
  const times = [];
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    const res = await fetch(origin + '/__velka/ipc', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Velka-Cmd': 'velka_snapshot', 'X-Velka-Token': token, Origin: origin },
      body: '{}',
    });
    await res.text();
    times.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  rmSync(home, { recursive: true, force: true });
  return median(times);
}

const h = await headless();
const w = await web();
console.log(`velka_snapshot round trip, median of ${calls}: headless ${h.toFixed(1)} µs, web ${w.toFixed(1)} µs`);
