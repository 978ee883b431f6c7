#!/usr/bin/env node
// Requests per second of the web shell on 127.0.0.1: the main page and a
// command call (`velka_snapshot`), each without and with a crowd of idle
// connections that never send a byte. The program runs with the usual limit
// of 1,024 descriptors.
//   node bench/web_face.mjs [path to velka] [requests] [idle connections]
import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import { Agent, request } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const total = Number(process.argv[3] || 3000);
const idleCount = Number(process.argv[4] || 1000);
const concurrency = 8;
const perRequestMs = 5000;

function start() {
  const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
  const child = spawn('prlimit', ['--nofile=1024:1024', '--', exe, '--shell', 'web'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'd'), XDG_STATE_HOME: join(home, 's'),
      XDG_CONFIG_HOME: join(home, 'c'), XDG_CACHE_HOME: join(home, 'k') },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  return new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Hauptfenster unter (\S+)/.exec(out);
      if (m) resolve({ child, home, url: new URL(m[1]) });
    });
  });
}

// Sockets that connect and then say nothing.
async function openIdle(port, count) {
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const s = connect(port, '127.0.0.1');
    s.on('error', () => {});
    await new Promise((r) => s.once('connect', r).once('error', r));
    sockets.push(s);
  }
  return sockets;
}

function once(agent, url, options, body) {
  return new Promise((resolve) => {
    const req = request(url, { agent, timeout: perRequestMs, ...options }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode === 200));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(false));
    req.end(body);
  });
}

async function rate(make) {
  const agent = new Agent({ keepAlive: true, maxSockets: concurrency });
  let next = 0;
  let failed = 0;
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (next < total) {
      next++;
      if (!(await make(agent))) failed++;
    }
  }));
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  agent.destroy();
  return { rps: (total - failed) / seconds, failed };
}

const { child, home, url } = await start();
const token = url.searchParams.get('velka');
const page = (agent) => once(agent, url, { method: 'GET' });
const command = (agent) => once(agent, new URL('/__velka/ipc', url.origin), {
  method: 'POST',
  headers: { 'Content-Type': 'application/json', 'X-Velka-Cmd': 'velka_snapshot', 'X-Velka-Token': token,
    Origin: url.origin },
}, '{}');

// A first round warms both paths up.
await rate(page);
await rate(command);
const show = (name, r) => console.log(`${name.padEnd(34)} ${r.rps.toFixed(0).padStart(7)} req/s` +
  (r.failed ? `  (${r.failed} of ${total} failed)` : ''));
show('main page', await rate(page));
show('command call', await rate(command));
const idle = await openIdle(Number(url.port), idleCount);
show(`main page, ${idleCount} idle connections`, await rate(page));
show(`command call, ${idleCount} idle connections`, await rate(command));
for (const s of idle) s.destroy();
child.kill('SIGTERM');
await new Promise((r) => child.on('exit', r));
rmSync(home, { recursive: true, force: true });
