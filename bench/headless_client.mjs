// What the benchmark scripts share: a throwaway HOME with its XDG folders for
// the program, and the program under the headless shell with one call at a
// time answered by its id.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// The fake model service of tests/fakes on a loopback port of its own:
// {child, base} once it listens.
export async function startFakeModel() {
  const script = join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'fakes', 'fake-model-server.mjs');
  const child = spawn(process.execPath, [script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  return { child, base: `http://127.0.0.1:${JSON.parse(line).port}` };
}

export function throwawayHome() {
  const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    CODEX_HOME: join(home, '.codex'),
    VELKA_CODEX_PATH: '',
    PATH: '/usr/bin:/bin',
  };
  delete env.VELKA_DEMO;
  delete env.VELKA_TEST_HOOKS;
  return { home, env };
}

// `call(cmd, args)` and `callText(cmd, argsText, timeoutMs)` resolve with the
// reply's `ok` value and reject with its error (or after 20 s, or timeoutMs,
// without an answer). `channel(onMessage)` gives the `__CHANNEL__:<id>`
// argument of a channel whose messages go to `onMessage` until `close()`.
export function startHeadless(exe, env) {
  const child = spawn(exe, ['--shell', 'headless'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = new Map();
  const channels = new Map();
  lines.on('line', (line) => {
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
  // `argsText` is the arguments' JSON text, written as it is (large arguments
  // need not go through JSON.stringify).
  const callText = (cmd, argsText, timeoutMs = 20000) =>
    new Promise((resolve, reject) => {
      const id = next++;
      const timer = setTimeout(() => reject(new Error(`${cmd}: no answer`)), timeoutMs);
      waiting.set(id, (msg) => {
        clearTimeout(timer);
        if (msg.error !== undefined) reject(new Error(`${cmd}: ${msg.error}`));
        else resolve(msg.ok);
      });
      child.stdin.write(`{"id":${id},"cmd":${JSON.stringify(cmd)},"args":${argsText}}\n`);
    });
  const call = (cmd, args = {}) => callText(cmd, JSON.stringify(args));
  let nextChannel = 1;
  const channel = (onMessage) => {
    const id = nextChannel++;
    channels.set(id, onMessage);
    return { arg: `__CHANNEL__:${id}`, close: () => channels.delete(id) };
  };
  // Ends the program by closing its input and resolves once it has exited.
  const stop = () => {
    child.stdin.end();
    return new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
  };
  return { child, call, callText, channel, stop };
}

// `eventOf(runId, kind)` resolves with {at, event}: the time (hrtime) and the
// event of the run's next `topic` event (such as "velka://claude") of that kind.
export function runEvents(child, topic) {
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (!line.startsWith('{')) return;
    const msg = JSON.parse(line);
    if (msg.event !== topic) return;
    const at = process.hrtime.bigint();
    for (const w of [...waiters]) {
      if (w.runId === msg.payload.runId && w.kind === msg.payload.event.kind) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve({ at, event: msg.payload.event });
      }
    }
  });
  return (runId, kind) => new Promise((resolve) => waiters.push({ runId, kind, resolve }));
}

// Median, fastest and slowest of the times in ms, as one line.
export function summary(name, times) {
  times.sort((a, b) => a - b);
  return `${name}: median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, fastest ` +
    `${times[0].toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms`;
}
