// What the benchmark scripts share: a throwaway HOME with its XDG folders for
// the program, and the program under the headless shell with one call at a
// time answered by its id.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { join } from 'node:path';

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

// `call(cmd, args)` resolves with the reply's `ok` value and rejects with its
// error (or after 20 s without an answer).
export function startHeadless(exe, env) {
  const child = spawn(exe, ['--shell', 'headless'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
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
  let next = 1;
  const call = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = next++;
      const timer = setTimeout(() => reject(new Error(`${cmd}: no answer`)), 20000);
      waiting.set(id, (msg) => {
        clearTimeout(timer);
        if (msg.error !== undefined) reject(new Error(`${cmd}: ${msg.error}`));
        else resolve(msg.ok);
      });
      child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
    });
  return { child, call };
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
