#!/usr/bin/env node
// The end of a wake capture through the headless program: a staged copy with
// the stand-in speech library (scripted to hear the wake phrase 0.5 s into
// every opening of the microphone), the scripted microphone in real time
// playing 0.5 s of silence, 1 s of a loud tone and silence, and the fake
// speech server. The capture starts at sample 8,000 and its last frame is
// the one that completes 1.25 s of quiet after the tone, at sample 44,160;
// that frame is due 2,260 ms after the trigger's frame, so its time is taken
// as the trigger event's arrival plus 2,260 ms (a little early by the
// trigger's own delay, well under a millisecond). Measured per capture: from
// there to the "status" event "transcribing", and to the upload's arrival at
// the fake (median and worst of 20 captures).
//   node bench/wake_capture.mjs [path to velka] [captures]
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHeadless, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const captures = Number(process.argv[3] || 20);
// Frames are 320 samples: 63 quiet ones after the tone make 1.25 s.
const kFrameDueMs = (44160 - 8000) / 16;

// The program beside a resource folder of its own with the stand-in engine.
const copy = mkdtempSync(join(tmpdir(), 'velka-bench-program-'));
linkSync(exe, join(copy, 'velka'));
mkdirSync(join(copy, 'resources', 'bridge', 'node_modules'), { recursive: true });
writeFileSync(join(copy, 'resources', 'bridge', 'claude.mjs'), '// stand-in\n');
mkdirSync(join(copy, 'resources', 'wake', 'bin'), { recursive: true });
mkdirSync(join(copy, 'resources', 'wake', 'model'), { recursive: true });
copyFileSync(join(dirname(exe), 'tests', 'fakes', 'vosk', 'libvosk.so'),
  join(copy, 'resources', 'wake', 'bin', 'libvosk.so'));

const { home, env } = throwawayHome();
delete env.DBUS_SESSION_BUS_ADDRESS;
const sox = spawnSync('sox', ['-q', '-n', '-r', '16000', '-c', '1', '-b', '16', join(home, 'tone.wav'),
  'synth', '1', 'sine', '300', 'vol', '0.5', 'pad', '0.5', '3']);
if (sox.status !== 0) throw new Error(`sox: ${sox.stderr}`);
writeFileSync(join(home, 'microphone.json'),
  JSON.stringify({ device: { id: 'bench/mic', name: 'Messmikrofon' }, files: ['tone.wav'] }));
const word = (conf) => ({ conf, start: 0.1, end: 0.4 });
const heard = { text: 'hey velka', result: [{ word: 'hey', ...word(0.9) }, { word: 'velka', ...word(0.9) }] };
writeFileSync(join(home, 'vosk.json'), JSON.stringify({
  grammar: Array.from({ length: captures }, (_, i) => ({ atSample: 8000 * (i + 1), result: heard })),
  free: Array.from({ length: captures }, () => heard),
}));
env.VELKA_TEST_HOOKS = '1';
env.VELKA_AUDIO_SOURCE = join(home, 'microphone.json');
env.VELKA_FAKE_VOSK_SCRIPT = join(home, 'vosk.json');
delete env.VELKA_FAKE_VOSK_LOG;

const server = spawn('node', [join(root, 'tests', 'fakes', 'speech-server.mjs')], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
const port = await new Promise((resolve) => {
  createInterface({ input: server.stdout }).once('line', (line) => resolve(JSON.parse(line).port));
});
const base = `http://127.0.0.1:${port}`;

const { child, call, stop } = startHeadless(join(copy, 'velka'), env);
const now = () => performance.timeOrigin + performance.now();
const waiters = [];
createInterface({ input: child.stdout }).on('line', (line) => {
  if (!line.startsWith('{"event":"velka://wake"')) return;
  const at = now();
  const payload = JSON.parse(line).payload;
  const i = waiters.findIndex((w) => w.test(payload));
  if (i >= 0) waiters.splice(i, 1)[0].resolve(at);
});
const wake = (test) => new Promise((resolve) => waiters.push({ test, resolve }));

const toStatus = [];
const toUpload = [];
try {
  await call('speech_settings_set', { settings: { server: { url: base } } });
  await call('wake_set_temporary', { enabled: true });
  for (let i = 0; i < captures; i++) {
    const trigger = wake((p) => p.kind === 'trigger');
    const transcribing = wake((p) => p.kind === 'status' && p.status.phase === 'transcribing');
    const armed = wake((p) => p.kind === 'status' && p.status.phase === 'armed');
    const due = (await trigger) + kFrameDueMs;
    toStatus.push((await transcribing) - due);
    await armed;
    const log = await (await fetch(`${base}/__log`)).json();
    toUpload.push(log[i].receivedAt - due);
  }
  const line = (name, times) => {
    times.sort((a, b) => a - b);
    return `${name}: median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, worst ` +
      `${times[times.length - 1].toFixed(1)} ms`;
  };
  console.log(`wake capture, last frame to "status" transcribing, ${captures} captures: ` +
    line('', toStatus).slice(2));
  console.log(`wake capture, last frame to the upload at the fake, ${captures} captures: ` +
    line('', toUpload).slice(2));
} finally {
  await stop();
  server.kill();
  rmSync(home, { recursive: true, force: true });
  rmSync(copy, { recursive: true, force: true });
}
