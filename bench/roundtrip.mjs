#!/usr/bin/env node
// Command round trip through the headless and the web shell: the median time
// from sending `velka_snapshot` to having its reply, over many calls.
//   node bench/roundtrip.mjs [path to velka] [calls]
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const calls = Number(process.argv[3] || 2000);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

async function headless() {
  const child = spawn(exe, ['--shell', 'headless'], { stdio: ['pipe', 'pipe', 'inherit'] });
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
  const times = [];
  for (let i = 1; i <= calls; i++) {
    const t0 = process.hrtime.bigint();
    await new Promise((resolve) => {
      waiting.set(i, resolve);
      child.stdin.write(JSON.stringify({ id: i, label: 'main', cmd: 'velka_snapshot', args: {} }) + '\n');
    });
    times.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  child.stdin.end();
  await new Promise((r) => child.on('exit', r));
  return median(times);
}

async function web() {
  const child = spawn(exe, ['--shell', 'web'], { stdio: ['ignore', 'pipe', 'inherit'] });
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
  return median(times);
}

const h = await headless();
const w = await web();
console.log(`velka_snapshot round trip, median of ${calls}: headless ${h.toFixed(1)} µs, web ${w.toFixed(1)} µs`);
