#!/usr/bin/env node
// Streamed speech output against the fake speech server (headless, in a
// throwaway HOME): the time from the `speech_tts_stream` call to its first
// `onChunk` message (median of several calls), and the throughput of 12 MiB
// of base64 in 64 KiB blocks from the server to the channel (MiB/s).
//   node bench/speech_stream.mjs [path to velka] [calls]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const calls = Number(process.argv[3] || 20);

function lineReader(stream, onLine) {
  createInterface({ input: stream }).on('line', onLine);
}

const server = spawn('node', [join(root, 'tests', 'fakes', 'speech-server.mjs')], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
const port = await new Promise((resolve) => {
  lineReader(server.stdout, (line) => resolve(JSON.parse(line).port));
});
const base = `http://127.0.0.1:${port}`;
const script = (answers) => fetch(`${base}/__script`, { method: 'POST', body: JSON.stringify(answers) });

const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, '.local', 'share'),
  XDG_STATE_HOME: join(home, '.local', 'state'),
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_CACHE_HOME: join(home, '.cache'),
  PATH: '/usr/bin:/bin',
};
delete env.VELKA_TEST_HOOKS;
delete env.DBUS_SESSION_BUS_ADDRESS;

const child = spawn(exe, ['--shell', 'headless'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
const waiting = new Map();
const channels = new Map();
lineReader(child.stdout, (line) => {
  if (!line.startsWith('{')) return;
  const msg = JSON.parse(line);
  if (msg.channel !== undefined) {
    channels.get(msg.channel)?.(msg.payload);
    return;
  }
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
    waiting.set(id, (msg) => (msg.error !== undefined ? reject(new Error(`${cmd}: ${msg.error}`)) : resolve(msg.ok)));
    child.stdin.write(JSON.stringify({ id, label: 'main', cmd, args }) + '\n');
  });

// One stream; resolves with the time to the first message and to the reply.
async function stream(onChunk) {
  const channel = next + 1000;
  let first = null;
  const t0 = process.hrtime.bigint();
  channels.set(channel, (payload) => {
    if (first === null) first = Number(process.hrtime.bigint() - t0) / 1e6;
    onChunk?.(payload);
  });
  await call('speech_tts_stream', { text: 'Hallo', onChunk: `__CHANNEL__:${channel}` });
  const total = Number(process.hrtime.bigint() - t0) / 1e6;
  channels.delete(channel);
  return { first, total };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  await call('speech_settings_set', { settings: { tts: { url: `${base}/v1/tts` } } });
  const firsts = [];
  for (let i = 0; i < calls; i++) firsts.push((await stream()).first);
  console.log(`call to first onChunk message: median ${median(firsts).toFixed(2)} ms ` +
    `(min ${Math.min(...firsts).toFixed(2)}, max ${Math.max(...firsts).toFixed(2)}, ${calls} calls)`);

  const block = 64 * 1024;
  const blocks = (12 * 1024 * 1024) / block;
  const line = `data: {"text":"","audio_b64":"${'A'.repeat(block)}"}\n`;
  const rates = [];
  for (let i = 0; i < 5; i++) {
    await script([{ parts: [{ repeat: line, times: blocks }, 'data: [DONE]\n'] }]);
    let received = 0;
    const { total } = await stream((payload) => { received += payload.audio_b64.length; });
    if (received !== blocks * block) throw new Error(`received ${received} characters`);
    rates.push(12 / (total / 1000));
  }
  console.log(`12 MiB of base64 in 64 KiB blocks: median ${median(rates).toFixed(1)} MiB/s ` +
    `(min ${Math.min(...rates).toFixed(1)}, max ${Math.max(...rates).toFixed(1)}, 5 runs)`);
  child.stdin.end();
  await new Promise((r) => child.on('exit', r));
} finally {
  child.kill();
  server.kill();
  rmSync(home, { recursive: true, force: true });
}
