#!/usr/bin/env node
// Desktop shell figures, side by side with a bare WebKitGTK window that shows
// one page from a custom scheme: time from start to the first painted page
// (the first pixel anywhere in the window that differs from the toolkit's
// background, measured the same way for both), the UI process's memory
// alone and with WebKit's children, and CPU over 10 s with the window
// visible and unchanged (after SETTLE_MS, 20 s), then over 10 s with it
// minimised. For Velka it also
// reads the page's own mark of its first drawn frame and, after the visible
// window, the frame rate and drawing-buffer scale the star sky settled at,
// idle and kept busy by a key press every second. The row "velka, full"
// reloads the page pinned to full quality (the sky as it was drawn before it
// adapted to the machine), so both are measured under the same load.
// STEP=<n> measures only Velka with the sky pinned to that quality step (to
// compare one step before and after a change).
// Run under a display with a window manager, e.g.
//   xvfb-run -a -s "-screen 0 1280x900x24" node bench/gtk_shell.mjs
import { spawn, execFileSync } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.VELKA_BUILD_DIR || join(root, 'build');
const runs = Number(process.env.RUNS || 3);
const settle = Number(process.env.SETTLE_MS || 20000);
const step = process.env.STEP ? Number(process.env.STEP) : null;
const probeExe = join(build, 'velka_paint_probe');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

function tree(pid) {
  const parent = new Map();
  for (const n of readdirSync('/proc')) {
    if (!/^\d+$/.test(n)) continue;
    try {
      const s = readFileSync(`/proc/${n}/stat`, 'utf8');
      parent.set(Number(n), Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]));
    } catch (_) { /* gone */ }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) for (const [c, p] of parent) if (p === all[i]) all.push(c);
  return all;
}
const cpu = (pid) => {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const v = f.slice(f.lastIndexOf(')') + 2).split(' ');
    return (Number(v[11]) + Number(v[12])) / ticks;
  } catch (_) { return 0; }
};
const rssMiB = (pid) => {
  try { return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024; } catch (_) { return 0; }
};
// A process that has ended (or is only waiting to be reaped).
const ended = (pid) => {
  try { return /\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch (_) { return true; }
};
// CPU seconds of these processes over `ms`.
async function cpuOver(pids, ms) {
  const before = pids.map(cpu);
  await sleep(ms);
  return pids.map(cpu).map((v, i) => v - before[i]);
}

// Test entries on Velka's standard input (VELKA_TEST_HOOKS=1), answered on
// its standard output, both handed down to it by the probe. The input is a
// named pipe, which outlives the probe (node closes a child's own input
// pipe when the child exits).
function testFace(input, stdout) {
  let buffer = '';
  let seq = 0;
  const waiting = new Map();
  stdout.on('data', (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (!line.startsWith('{')) continue;
      const value = JSON.parse(line);
      waiting.get(value.seq)?.(value);
    }
  });
  return (script) => new Promise((resolve, reject) => {
    const id = ++seq;
    const timer = setTimeout(() => reject(new Error('no answer to ' + script)), 30000);
    waiting.set(id, (v) => {
      clearTimeout(timer);
      if (v.ok) resolve(v.value);
      else reject(new Error(v.error));
    });
    writeSync(input, JSON.stringify({ test: 'eval', webview: 'main', script, seq: id }) + '\n');
  });
}

// The page's first-frame mark in milliseconds since the epoch.
const FIRST_FRAME = `
  for (;;) {
    const [mark] = performance.getEntriesByName('velka-first-frame');
    if (mark) return performance.timeOrigin + mark.startTime;
    await new Promise((r) => setTimeout(r, 20));
  }`;
// Frames the sky draws in 5 s (each begins with a clear of its canvas; the
// clears of pictures drawn off screen do not count), and
// the drawing buffer's width against the window's.
const frameRate = (busy) => `
  const canvas = document.getElementById('scene');
  const gl = canvas.getContext('webgl2') || canvas.getContext('webgl');
  let frames = 0;
  const clear = gl.clear;
  gl.clear = function (mask) {
    if (gl.getParameter(gl.FRAMEBUFFER_BINDING) === null) frames++;
    return clear.call(this, mask);
  };
  const keys = ${busy} ? setInterval(() => window.dispatchEvent(new KeyboardEvent('keydown')), 1000) : 0;
  if (${busy}) window.dispatchEvent(new KeyboardEvent('keydown'));
  await new Promise((r) => setTimeout(r, 5000));
  clearInterval(keys);
  delete gl.clear;
  return { fps: frames / 5, scale: canvas.width / (innerWidth * devicePixelRatio),
    antialias: gl.getContextAttributes().antialias };`;

async function measure(name, argv, background, velka, pin = null) {
  const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'd'), XDG_STATE_HOME: join(home, 's'),
    XDG_CACHE_HOME: join(home, 'c'), XDG_CONFIG_HOME: join(home, 'cfg'), XDG_RUNTIME_DIR: home,
    DBUS_SESSION_BUS_ADDRESS: '', NO_AT_BRIDGE: '1', ...(velka ? { VELKA_TEST_HOOKS: '1' } : {}) };
  const fifo = join(home, 'test-input');
  execFileSync('mkfifo', ['-m', '600', fifo]);
  // Read and write ends in one: opening it does not wait for a partner.
  const input = openSync(fifo, 'r+');
  const probe = spawn(probeExe, ['--background', background, ...argv], { env, stdio: [input, 'pipe', 'ignore'] });
  const evaluate = testFace(input, probe.stdout);
  let out = '';
  const painted = new Promise((resolve) => {
    probe.stdout.on('data', (d) => {
      out += d;
      const m = /painted_ms (\S+) pid (\d+) spawned_epoch_ms (\S+)/.exec(out);
      if (m) resolve(m);
    });
    probe.on('exit', () => resolve(/painted_ms (\S+) pid (\d+) spawned_epoch_ms (\S+)/.exec(out)));
  });
  const m = await painted;
  if (!m || m[1] === 'none') throw new Error(`${name}: no paint seen`);
  const pid = Number(m[2]);
  const row = { name, painted: Number(m[1]) };
  if (velka) row.frame = (await evaluate(FIRST_FRAME)) - Number(m[3]);
  if (pin !== null) {
    await evaluate(`setTimeout(() => location.replace('index.html?quality=${pin}'), 0); return true`);
    await sleep(500);
    await evaluate(FIRST_FRAME);
  }
  // Time to settle: the sky steps its quality down and comes to rest.
  await sleep(settle);
  const pids = tree(pid);
  row.rss = rssMiB(pid);
  row.treeRss = pids.reduce((s, p) => s + rssMiB(p), 0);
  const visible = await cpuOver(pids, 10000);
  row.ui = visible[0];
  row.all = visible.reduce((s, v) => s + v, 0);
  if (velka) {
    const idle = await evaluate(frameRate(false));
    const busy = await evaluate(frameRate(true));
    Object.assign(row, { fps: idle.fps, busyFps: busy.fps, scale: idle.scale, antialias: idle.antialias });
  }
  execFileSync(probeExe, ['--iconify', String(pid)]);
  await sleep(2000);
  row.hidden = (await cpuOver(pids, 10000)).reduce((s, v) => s + v, 0);
  // Removing HOME while WebKit's children still write their caches into it
  // fails: the whole tree ends first.
  const everyone = tree(pid);
  process.kill(pid, 'SIGTERM');
  for (let i = 0; i < 100 && !everyone.every(ended); i++) await sleep(100);
  for (const p of everyone) if (!ended(p)) process.kill(p, 'SIGKILL');
  for (let i = 0; i < 50 && !everyone.every(ended); i++) await sleep(100);
  closeSync(input);
  rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  return row;
}

const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
await sleep(1000);
const load = [loadavg()[0]];
const rows = [];
for (let i = 0; i < runs; i++) {
  // Each window against the background its toolkit shows before the page.
  if (step !== null) {
    rows.push(await measure(`velka, step ${step}`, [join(build, 'velka')], '03040a', true, step));
  } else {
    rows.push(await measure('velka', [join(build, 'velka')], '03040a', true));
    rows.push(await measure('velka, full', [join(build, 'velka')], '03040a', true, 0));
    rows.push(await measure('bare WebKitGTK', [join(build, 'velka_bare_webview')], 'f6f5f4', false));
  }
  load.push(loadavg()[0]);
}
wm.kill();
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`median of ${runs} runs each; load average (1 min) ${load.map((l) => l.toFixed(1)).join(' → ')} on ` +
  `${execFileSync('nproc', { encoding: 'utf8' }).trim()} cores`);
console.log('program          first paint   RSS UI    RSS with children   CPU 10 s UI   CPU 10 s all   hidden 10 s all');
const names = [...new Set(rows.map((x) => x.name))];
for (const name of names) {
  const r = rows.filter((x) => x.name === name);
  const f = (k, d = 1) => median(r.map((x) => x[k])).toFixed(d);
  console.log(`${name.padEnd(16)} ${f('painted', 0).padStart(7)} ms  ${f('rss').padStart(6)} MiB  ${f('treeRss').padStart(8)} MiB` +
    `        ${f('ui', 2).padStart(6)} s       ${f('all', 2).padStart(6)} s         ${f('hidden', 2).padStart(6)} s`);
}
for (const name of names.filter((n) => n.startsWith('velka'))) {
  const v = rows.filter((x) => x.name === name);
  const f = (k, d = 1) => median(v.map((x) => x[k])).toFixed(d);
  console.log(`${name}: page's first frame ${f('frame', 0)} ms after the start; the sky drew ${f('fps')} frames/s ` +
    `idle, ${f('busyFps')} busy; drawing-buffer scale ${f('scale', 2)}, multisampling ` +
    `${v.map((x) => x.antialias).join('/')}`);
}
