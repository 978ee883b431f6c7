#!/usr/bin/env node
// `speech_transcribe` of a 16 MiB recording through the headless program
// against the fake speech server (in a throwaway HOME): the time from writing
// the call until the fake has the whole upload (median of several calls), and
// the program's peak resident memory afterwards.
//   node bench/speech_transcribe.mjs [path to velka] [calls]
import { spawn } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHeadless, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const calls = Number(process.argv[3] || 10);

const server = spawn('node', [join(root, 'tests', 'fakes', 'speech-server.mjs')], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
const port = await new Promise((resolve) => {
  createInterface({ input: server.stdout }).once('line', (line) => resolve(JSON.parse(line).port));
});
const base = `http://127.0.0.1:${port}`;

const { home, env } = throwawayHome();
delete env.DBUS_SESSION_BUS_ADDRESS;
const { child, call, callText } = startHeadless(exe, env);

// 16 MiB of the byte values 0..255 over and over, as the JSON array the page sends.
const block = Array.from({ length: 256 }, (_, i) => i).join(',');
const argsText = `{"audio":[${new Array(65536).fill(block).join(',')}],"mime":"audio/wav"}`;

const now = () => performance.timeOrigin + performance.now();
const times = [];
try {
  await call('speech_settings_set', { settings: { server: { url: base } } });
  for (let i = 0; i < calls; i++) {
    await fetch(`${base}/__reset`, { method: 'POST' });
    const started = now();
    await callText('speech_transcribe', argsText, 300000);
    const log = await (await fetch(`${base}/__log`)).json();
    const file = log[0].parts[0];
    if (file.bytes !== 16777216) throw new Error(`the fake got ${file.bytes} bytes`);
    times.push(log[0].receivedAt - started);
  }
  const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
  const peak = /VmHWM:\s*(\d+) kB/.exec(status)?.[1];
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`speech_transcribe, 16 MiB, call to whole upload at the fake: ` +
    `median ${median.toFixed(1)} ms of ${calls} (min ${times[0].toFixed(1)}, ` +
    `max ${times[times.length - 1].toFixed(1)}); program peak RSS ${(peak / 1024).toFixed(0)} MiB`);
} finally {
  child.stdin.end();
  server.kill();
  await new Promise((done) => child.once('exit', done));
  rmSync(home, { recursive: true, force: true });
}
