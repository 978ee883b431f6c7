#!/usr/bin/env node
// Runs page-test files side by side: each in a node process of its own,
// with a temporary folder, HOME, XDG folders and runtime folder of its own
// (the file's helpers start their own program, display and browser profile
// below them), in a process group of its own.
//
//   node tests/e2e/run.mjs [file.test.mjs …]    (default: every tests/e2e/*.test.mjs)
//
// VELKA_E2E_JOBS sets how many files run at once; by default one for every
// two processors this process may run on (each file runs the program with
// its web processes and a browser), and two where it has two or three: the
// files then take longer each, but the stage ends sooner than one after the
// other (one alone where it has one). A file whose tests are done ends with
// its process: whatever it left running (its process group, and every
// process that still carries its marker variable) is ended then, so a leak
// costs a note and never the whole run (node's own runner would wait for
// every process that holds the file's output). A file that runs
// longer than fifteen minutes (its checks share one program start, so a slow
// machine must not reach that) is ended and fails.
// Each file's output is printed whole when it ends; a summary of the files'
// times closes the run. The exit status is 1 when any file failed.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { alive, comm, processGroup, processesWithEnv, sleep } from './support/processes.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const MARKER = 'VELKA_E2E_FILE';

function positive(name, fallback) {
  const text = process.env[name];
  if (text === undefined || text === '') return fallback;
  const value = Number(text);
  if (!Number.isInteger(value) || value < 1) {
    console.error(`${name} must be a whole number of at least 1, not "${text}"`);
    process.exit(2);
  }
  return value;
}

const processors = availableParallelism();
const jobs = positive('VELKA_E2E_JOBS', Math.max(Math.min(2, processors), Math.floor(processors / 2)));
const limit = 15 * 60 * 1000;

let files = process.argv.slice(2).map((f) => resolve(f));
if (!files.length) {
  files = readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => join(here, f));
}
// The larger files first: they hold the longest checks, and a long file
// started last would keep the run going alone.
const order = [...files].sort((a, b) => statSync(b).size - statSync(a).size);

// Ends what a file left behind: first asked (SIGTERM), then killed.
async function endLeftovers(group, marker) {
  const left = () => [...new Set([...processGroup(group), ...processesWithEnv(marker)])].filter(alive);
  let rest = left();
  if (!rest.length) return [];
  // Helpers that end with the file's process (its display) need a moment.
  for (let i = 0; i < 40 && rest.length; i++) {
    await sleep(50);
    rest = left();
  }
  const leaked = rest.map((pid) => ({ pid, comm: comm(pid) }));
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    for (const pid of rest) {
      try { process.kill(pid, signal); } catch (_) { /* gone */ }
    }
    for (let i = 0; i < 40 && (rest = left()).length; i++) await sleep(50);
    if (!rest.length) break;
  }
  return leaked;
}

// The process groups of the files that run now; an interrupted run ends them.
const running = new Set();
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    for (const group of running) {
      try { process.kill(-group, 'SIGKILL'); } catch (_) { /* gone */ }
    }
    process.exit(1);
  });
}

async function runFile(file) {
  const name = basename(file);
  const folder = mkdtempSync(join(tmpdir(), `velka-e2e-${name.replace('.test.mjs', '')}-`));
  const home = join(folder, 'home');
  const runtime = join(folder, 'run');
  mkdirSync(home);
  mkdirSync(runtime, { mode: 0o700 });
  const marker = `${MARKER}=${randomBytes(8).toString('hex')}`;
  const env = {
    ...process.env,
    TMPDIR: folder,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: runtime,
    [MARKER]: marker.slice(MARKER.length + 1),
  };
  const started = Date.now();
  const child = spawn(process.execPath, ['--test-reporter=spec', '--test-force-exit', file],
    { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  running.add(child.pid);
  const output = [];
  child.stdout.on('data', (d) => output.push(d));
  child.stderr.on('data', (d) => output.push(d));
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    try { process.kill(-child.pid, 'SIGKILL'); } catch (_) { /* gone */ }
  }, limit);
  const { code, signal } = await new Promise((done) => child.on('exit', (c, s) => done({ code: c, signal: s })));
  clearTimeout(timer);
  const leaked = await endLeftovers(child.pid, marker);
  running.delete(child.pid);
  // The output pipes close once nobody holds them any more; a process that
  // escaped both the group and the marker must not hold the run.
  await Promise.race([
    Promise.all([child.stdout, child.stderr].map((s) => new Promise((r) => (s.readableEnded || s.destroyed ? r() : s.once('close', r))))),
    sleep(2000),
  ]);
  child.stdout.destroy();
  child.stderr.destroy();
  rmSync(folder, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  const seconds = (Date.now() - started) / 1000;
  const ok = code === 0 && !timedOut;
  let head = `── ${name}: ${ok ? 'ok' : 'FAILED'} in ${seconds.toFixed(1)} s`;
  if (timedOut) head += ` (ended at the limit of ${limit / 1000} s)`;
  else if (code !== 0) head += ` (exit ${code ?? signal})`;
  let text = `${head}\n${Buffer.concat(output).toString()}`;
  if (leaked.length) {
    text += `note: ${name} left ${leaked.map((p) => `${p.comm} (${p.pid})`).join(', ')} running; ended\n`;
  }
  process.stdout.write(text.endsWith('\n') ? text : `${text}\n`);
  return { name, ok, seconds };
}

const began = Date.now();
const results = [];
const queue = [...order];
console.log(`page tests: ${files.length} files, ${Math.min(jobs, files.length)} at once`);
await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, async () => {
  while (queue.length) results.push(await runFile(queue.shift()));
}));
const failed = results.filter((r) => !r.ok).map((r) => r.name);
const total = results.reduce((sum, r) => sum + r.seconds, 0);
console.log(`page tests: ${results.length - failed.length} of ${results.length} files passed` +
  `${failed.length ? `; failed: ${failed.join(', ')}` : ''}; ${total.toFixed(0)} s of file time in ` +
  `${((Date.now() - began) / 1000).toFixed(0)} s, ${Math.min(jobs, files.length)} at once`);
for (const r of [...results].sort((a, b) => b.seconds - a.seconds)) {
  console.log(`  ${r.seconds.toFixed(1).padStart(7)} s  ${r.name}`);
}
process.exit(failed.length ? 1 : 0);
