#!/usr/bin/env node
// How long the program takes to refuse a body that is too large: a recording
// of 16 MiB + 1 byte for `speech_transcribe` and `speech_transcribe_stream`,
// as the JSON array of byte values the page sends, and an image attachment of
// 5 MiB + 1 byte for `attachment_save`, through the headless shell (one input
// line) and through the web shell (one POST); an empty recording for
// comparison. Each figure is the time from sending the call until its error
// reply (median of several calls).
//   node bench/large_body_refusals.mjs [path to velka] [calls]
import { spawn } from 'node:child_process';
import { mkdirSync, realpathSync, rmSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHeadless, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const calls = Number(process.argv[3] || 3);
const limitMs = 600_000;

const image = Buffer.alloc(5 * 1048576 + 1, 7);

// 16 MiB + 1 of the byte values 0..255 over and over.
const block = Array.from({ length: 256 }, (_, i) => i).join(',');
const audio = `[${new Array(65536).fill(block).join(',')},0]`;
const cases = [
  ['speech_transcribe, 16 MiB + 1', 'speech_transcribe', `{"audio":${audio},"mime":"audio/wav"}`],
  ['speech_transcribe_stream, 16 MiB + 1', 'speech_transcribe_stream',
    `{"audio":${audio},"mime":"audio/wav","onDelta":"__CHANNEL__:1"}`],
  ['speech_transcribe, empty', 'speech_transcribe', '{"audio":[],"mime":"audio/wav"}'],
];

async function measure(shell, name, send) {
  const times = [];
  let answer;
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    answer = await send();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  console.log(`${shell}, ${name}: median ${times[Math.floor(times.length / 2)].toFixed(1)} ms of ${calls} ` +
    `(min ${times[0].toFixed(1)}, max ${times[times.length - 1].toFixed(1)}); ${answer}`);
}

// A throwaway HOME with the project folder P.
function homeWithProject() {
  const made = throwawayHome();
  delete made.env.DBUS_SESSION_BUS_ADDRESS;
  const project = `${realpathSync(made.home)}/P`;
  mkdirSync(project);
  return { ...made, project };
}

async function headless() {
  const { home, env, project } = homeWithProject();
  const program = startHeadless(exe, env);
  try {
    const answer = (p) => p.then((ok) => `ok ${JSON.stringify(ok)}`, (error) => error.message);
    for (const [name, cmd, args] of cases) {
      await measure('headless', name, () => answer(program.callText(cmd, args, limitMs)));
    }
    await program.call('project_add', { path: project });
    const line = `{"id":1,"cmd":"attachment_save","body_b64":"${image.toString('base64')}",` +
      `"headers":{"x-velka-cwd":${JSON.stringify(project)},"x-velka-ext":"png"}}\n`;
    await measure('headless', 'attachment_save, 5 MiB + 1', () => new Promise((resolve) => {
      const reader = (chunk) => {
        const reply = String(chunk).split('\n').find((l) => l.startsWith('{"id":1,'));
        if (!reply) return;
        program.child.stdout.off('data', reader);
        resolve(reply);
      };
      program.child.stdout.on('data', reader);
      program.child.stdin.write(line);
    }));
  } finally {
    await program.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

async function web() {
  const { home, env, project } = homeWithProject();
  const child = spawn(exe, ['--shell', 'web'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    const url = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        const m = /Hauptfenster unter (\S+)/.exec(out);
        if (m) resolve(new URL(m[1]));
      });
      child.on('exit', (code) => reject(new Error(`velka ended with ${code}`)));
    });
    const post = async (cmd, body, type = 'application/json', extra = {}) => {
      const res = await fetch(`${url.origin}/__velka/ipc`, {
        method: 'POST',
        headers: {
          'X-Velka-Token': url.searchParams.get('velka'),
          'X-Velka-Cmd': cmd,
          'Content-Type': type,
          Origin: url.origin,
          ...extra,
        },
        body,
        signal: AbortSignal.timeout(limitMs),
      }).catch((error) => ({ status: 0, headers: new Headers(), text: async () => String(error.cause || error) }));
      return `${res.status} ${res.headers.get('x-velka-reply')}: ${await res.text()}`;
    };
    for (const [name, cmd, args] of cases) await measure('web', name, () => post(cmd, args));
    await post('project_add', JSON.stringify({ path: project }));
    await measure('web', 'attachment_save, 5 MiB + 1', () => post('attachment_save', image, 'application/octet-stream',
      { 'X-Velka-Headers': JSON.stringify({ 'x-velka-cwd': project, 'x-velka-ext': 'png' }) }));
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    rmSync(home, { recursive: true, force: true });
  }
}

console.log(`load: ${loadavg().map((l) => l.toFixed(1)).join(' ')}; ` +
  `the recording is ${(audio.length / 1048576).toFixed(1)} MiB of JSON`);
await headless();
await web();
