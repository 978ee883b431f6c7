#!/usr/bin/env node
// Desktop shell figures, side by side with a bare WebKitGTK window that shows
// one page from a custom scheme: time from start to the first painted page,
// the UI process's memory, and CPU over 10 s with the window unchanged.
// Run under a display with a window manager, e.g.
//   xvfb-run -a -s "-screen 0 1280x900x24" node bench/gtk_shell.mjs
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.VELKA_BUILD_DIR || join(root, 'build');
const runs = Number(process.env.RUNS || 3);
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

async function measure(name, argv) {
  const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'd'), XDG_STATE_HOME: join(home, 's'),
    XDG_CACHE_HOME: join(home, 'c'), XDG_CONFIG_HOME: join(home, 'cfg'), DBUS_SESSION_BUS_ADDRESS: '', NO_AT_BRIDGE: '1' };
  const probe = spawn(join(build, 'velka_paint_probe'), argv, { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  probe.stdout.on('data', (d) => { out += d; });
  await new Promise((r) => probe.on('exit', r));
  const m = /painted_ms (\S+) pid (\d+)/.exec(out);
  const pid = Number(m[2]);
  await sleep(2000);
  const rss = rssMiB(pid);
  const treeRss = tree(pid).reduce((s, p) => s + rssMiB(p), 0);
  const pids = tree(pid);
  const c0 = pids.map(cpu);
  const ui0 = cpu(pid);
  await sleep(10000);
  const ui = cpu(pid) - ui0;
  const all = pids.map(cpu).reduce((s, v, i) => s + v - c0[i], 0);
  process.kill(pid, 'SIGTERM');
  for (let i = 0; i < 50 && tree(pid).length > 0 && rssMiB(pid) > 0; i++) await sleep(100);
  rmSync(home, { recursive: true, force: true });
  await sleep(500);
  return { name, painted: Number(m[1]), rss, treeRss, ui, all };
}

const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
await sleep(1000);
const rows = [];
for (let i = 0; i < runs; i++) {
  rows.push(await measure('velka', [join(build, 'velka')]));
  rows.push(await measure('bare WebKitGTK', [join(build, 'velka_bare_webview')]));
}
wm.kill();
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`median of ${runs} runs each`);
console.log('program          first paint   RSS UI    RSS with WebKit children   CPU 10 s UI   CPU 10 s all');
for (const name of ['velka', 'bare WebKitGTK']) {
  const r = rows.filter((x) => x.name === name);
  const f = (k, d = 1) => median(r.map((x) => x[k])).toFixed(d);
  console.log(`${name.padEnd(16)} ${f('painted', 0).padStart(7)} ms  ${f('rss').padStart(6)} MiB  ${f('treeRss').padStart(10)} MiB               ${f('ui', 2).padStart(6)} s      ${f('all', 2).padStart(6)} s`);
}
