#!/usr/bin/env node
// Streamed speech output against the fake speech server (headless, in a
// throwaway HOME): the time from the `speech_tts_stream` call to its first
// `onChunk` message (median of several calls), and the throughput of 12 MiB
// of base64 in 64 KiB blocks from the server to the channel (MiB/s).
//   node bench/speech_stream.mjs [path to velka] [calls]
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHeadless, throwawayHome } from './headless_client.mjs';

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

const { home, env } = throwawayHome();
delete env.DBUS_SESSION_BUS_ADDRESS;
const velka = startHeadless(exe, env);
const { call } = velka;

// One stream; resolves with the time to the first message and to the reply.
async function stream(onChunk) {
  let first = null;
  const t0 = process.hrtime.bigint();
  const chunks = velka.channel((payload) => {
    if (first === null) first = Number(process.hrtime.bigint() - t0) / 1e6;
    onChunk?.(payload);
  });
  await call('speech_tts_stream', { text: 'Hallo', onChunk: chunks.arg });
  const total = Number(process.hrtime.bigint() - t0) / 1e6;
  chunks.close();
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
  await velka.stop();
} finally {
  velka.child.kill();
  server.kill();
  rmSync(home, { recursive: true, force: true });
}
