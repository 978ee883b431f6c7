#!/usr/bin/env node
// The web shell under the usual limit of 1,024 descriptors while a crowd of
// loopback clients trickles request heads into the artifact server, one byte
// a second each (a client whose connection is closed connects again): the
// times of the main page and of `ai_artifact_url` before and during the
// crowd, and how long after the crowd has gone the program's descriptors are
// back to their count before it. Every request goes on a connection of its
// own, as a page opened during the crowd would.
//   node bench/artifact_slow_clients.mjs [path to velka] [clients] [seconds]
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, realpathSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { connect } from 'node:net';
import { loadavg } from 'node:os';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { homeEnv, projectWithPlan } from '../tests/e2e/support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const clients = Number(process.argv[3] || 1100);
const seconds = Number(process.argv[4] || 25);
// A request that takes longer fails.
const limitMs = 30_000;

const home = realpathSync(mkdtempSync(join(tmpdir(), 'velka-bench-')));
const project = projectWithPlan(home);
const child = spawn('prlimit', ['--nofile=1024:1024', '--', exe, '--shell', 'web'], {
  env: { ...process.env, ...homeEnv(home) },
  stdio: ['ignore', 'pipe', 'ignore'],
});
const url = await new Promise((resolve, reject) => {
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
    const m = /Hauptfenster unter (\S+)/.exec(out);
    if (m) resolve(new URL(m[1]));
  });
  child.on('exit', (code) => reject(new Error(`velka ended with ${code}`)));
});

const now = () => performance.now();
const descriptors = () => readdirSync(`/proc/${child.pid}/fd`).length;

// One request on a fresh connection: status, headers and body text.
function send(target, { method = 'GET', headers = {}, body = '' } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(new URL(target, url), { method, headers, agent: false, timeout: limitMs }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('timeout', () => req.destroy(new Error('time-out')));
    req.on('error', reject);
    req.end(body);
  });
}

async function call(cmd, args) {
  const res = await send('/__velka/ipc', {
    method: 'POST',
    headers: {
      'X-Velka-Token': url.searchParams.get('velka'),
      'X-Velka-Cmd': cmd,
      'Content-Type': 'application/json',
      Origin: url.origin,
    },
    body: JSON.stringify(args),
  });
  if (res.headers['x-velka-reply'] !== 'json') throw new Error(`${cmd}: ${res.text}`);
  return JSON.parse(res.text);
}

// One measurement: its time in ms, or its failure.
async function timed(work) {
  const t0 = now();
  try {
    await work();
    return { ms: now() - t0 };
  } catch (error) {
    return { ms: now() - t0, error: String(error.message || error).slice(0, 120) };
  }
}

const mainPage = () => timed(async () => {
  const res = await send(url.href);
  if (res.status !== 200) throw new Error(`status ${res.status}`);
});
const pageUrl = () => timed(() => call('ai_artifact_url', { project, id: 'plan-abc123' }));

function summary(name, results) {
  const sorted = results.map((r) => r.ms).sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  const failures = results.filter((r) => r.error);
  console.log(`${name}: median ${median.toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms` +
    ` over ${results.length}, ${failures.length} failed${failures.length ? ` (first: ${failures[0].error})` : ''}`);
}

// One trickling client: a head that never ends, one byte a second, on a new
// connection whenever the server closes the last one.
function trickle(port, state) {
  const head = 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ' + 'a'.repeat(8000);
  let socket;
  let sent = 0;
  let timer;
  const open = () => {
    if (state.stopped) return;
    sent = 0;
    socket = connect(port, '127.0.0.1');
    socket.on('error', () => {});
    socket.on('close', () => {
      clearInterval(timer);
      state.reconnects += 1;
      setTimeout(open, 100);
    });
    socket.on('connect', () => {
      timer = setInterval(() => {
        if (sent < head.length) socket.write(head[sent++]);
      }, 1000);
    });
    state.sockets.add(socket);
  };
  open();
  return () => {
    clearInterval(timer);
    socket.destroy();
  };
}

try {
  await call('project_add', { path: project });
  const served = await call('ai_artifact_url', { project, id: 'plan-abc123' });
  const port = Number(new URL(served.origin).port);
  const quiet = { main: [], url: [] };
  for (let i = 0; i < 20; i++) {
    quiet.main.push(await mainPage());
    quiet.url.push(await pageUrl());
  }
  const baseline = descriptors();
  console.log(`load: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  summary('main page, quiet', quiet.main);
  summary('ai_artifact_url, quiet', quiet.url);

  const state = { stopped: false, reconnects: 0, sockets: new Set() };
  const stops = [];
  for (let i = 0; i < clients; i++) stops.push(trickle(port, state));
  const crowd = { main: [], url: [] };
  let peak = 0;
  const end = now() + seconds * 1000;
  while (now() < end) {
    const [main, address] = await Promise.all([mainPage(), pageUrl()]);
    crowd.main.push(main);
    crowd.url.push(address);
    peak = Math.max(peak, descriptors());
    await new Promise((r) => setTimeout(r, 500));
  }
  summary(`main page, ${clients} trickling clients`, crowd.main);
  summary(`ai_artifact_url, ${clients} trickling clients`, crowd.url);
  console.log(`descriptors: ${baseline} before, peak ${peak} during, ${state.reconnects} reconnects`);

  state.stopped = true;
  for (const stop of stops) stop();
  const t0 = now();
  while (descriptors() > baseline && now() - t0 < 60_000) await new Promise((r) => setTimeout(r, 50));
  console.log(`descriptors back to ${descriptors()} (of ${baseline}) ${(now() - t0).toFixed(0)} ms after the crowd left`);
} finally {
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  rmSync(home, { recursive: true, force: true });
}
