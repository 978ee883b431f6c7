#!/usr/bin/env node
// What the star sky costs in processor time, with the main page visible and
// hidden: in Chromium against the web shell (software WebGL, as in the
// tests) and in the desktop shell (WebKitGTK). CPU seconds per second of
// wall time are summed over the processes named in each row.
// The desktop shell runs on a virtual display of its own (Xvfb with openbox):
//   node bench/star_sky.mjs
// SECONDS=10 sets the length of each measurement.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const support = (name) => import(join(root, 'tests', 'e2e', 'support', name));
const { launchBrowser } = await support('browser.mjs');
const { startVelka } = await support('velka.mjs');
const { haveDisplay } = await support('display.mjs');
const { sleep } = await support('processes.mjs');

const seconds = Number(process.env.SECONDS || 10);
const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

function processes() {
  const list = [];
  for (const n of readdirSync('/proc')) {
    if (!/^\d+$/.test(n)) continue;
    try {
      const stat = readFileSync(`/proc/${n}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      list.push({
        pid: Number(n),
        ppid: Number(f[1]),
        cpu: (Number(f[11]) + Number(f[12])) / ticks,
        cmd: readFileSync(`/proc/${n}/cmdline`, 'utf8').replace(/\0/g, ' '),
      });
    } catch (_) { /* gone */ }
  }
  return list;
}

// CPU seconds of a process and all below it, summed by a label per process.
function cpuOfTree(rootPid, label) {
  const all = processes();
  const tree = new Set([rootPid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (!tree.has(p.pid) && tree.has(p.ppid)) {
        tree.add(p.pid);
        grew = true;
      }
    }
  }
  const out = {};
  for (const p of all) {
    if (!tree.has(p.pid)) continue;
    const key = label(p);
    out[key] = (out[key] || 0) + p.cpu;
  }
  return out;
}

async function measure(sample, frames) {
  const a = sample();
  const f0 = await frames();
  await sleep(seconds * 1000);
  const b = sample();
  const f1 = await frames();
  const rates = {};
  for (const key of Object.keys(b)) rates[key] = (b[key] - (a[key] || 0)) / seconds;
  return { rates, fps: (f1 - f0) / seconds };
}

// One row: CPU seconds per second, and for a drawing page its frames per
// second and the CPU time per frame (steadier than either when other work
// shares the machine).
const show = (name, { rates, fps }, extra = '') => {
  const total = Object.values(rates).reduce((s, v) => s + v, 0);
  const parts = Object.entries(rates).filter(([, v]) => v >= 0.005).map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', ');
  const frames = fps === null ? '           -            ' : `${fps.toFixed(1).padStart(5)} fps ${(total / fps * 1000).toFixed(0).padStart(4)} ms/frame`;
  console.log(`${name.padEnd(34)} ${total.toFixed(2).padStart(5)} CPU/s  ${frames}  (${parts})${extra}`);
};

const countFrames = () => {
  window.__benchFrames = 0;
  const tick = () => {
    window.__benchFrames++;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
};

// ---- Chromium against the web shell ----
async function chromium(width, height) {
  const velka = await startVelka();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width, height });
    await page.goto(velka.url);
    await page.waitForFunction(() => !!window.Velka);
    await page.evaluate(countFrames);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const script = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ScriptDuration').value;
    await sleep(3000);
    const browserPid = processes().find((p) => / --user-data-dir=\S*velka-chromium-/.test(p.cmd) &&
      !p.cmd.includes('--type=') && p.cmd.startsWith('/')).pid;
    const sample = () => ({
      ...cpuOfTree(browserPid, (p) => `chromium ${(/--type=([a-z-]+)/.exec(p.cmd) || [, 'browser'])[1]}`),
      ...cpuOfTree(velka.child.pid, () => 'velka'),
    });
    const frames = () => page.evaluate(() => window.__benchFrames);
    for (const state of ['listening', 'thinking']) {
      await page.evaluate((s) => Velka.setState(s), state);
      await sleep(2000);
      const s0 = await script();
      const visible = await measure(sample, frames);
      const js = ((await script()) - s0) / (visible.fps * seconds) * 1000;
      show(`Chromium ${width}x${height} ${state}, visible`, visible, `; page script ${js.toFixed(2)} ms per frame`);
    }
    // Headless Chromium never hides a page, so it is told that it is hidden
    // (and the frame counter stops, as the page's own loop does).
    await page.evaluate(() => {
      window.requestAnimationFrame = () => 0;
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await sleep(1000);
    show(`Chromium ${width}x${height} hidden`, { ...(await measure(sample, frames)), fps: null });
  } finally {
    await browser.close();
    await velka.stop();
  }
}

// ---- The desktop shell ----
async function gtk() {
  const velka = await startVelka({ shell: 'gtk' });
  try {
    await velka.until('return !!window.Velka && document.readyState === "complete"');
    await velka.eval(`(${countFrames})(); return 1`);
    const size = await velka.eval('return [innerWidth, innerHeight, devicePixelRatio]');
    await sleep(3000);
    const sample = () => cpuOfTree(velka.child.pid, (p) => (/WebKit\w+/.exec(p.cmd) || ['velka (UI)'])[0]);
    const frames = () => velka.eval('return window.__benchFrames');
    for (const state of ['listening', 'thinking']) {
      await velka.eval(`Velka.setState("${state}"); return 1`);
      await sleep(2000);
      show(`GTK ${size[0]}x${size[1]} ${state}, visible`, await measure(sample, frames));
    }
    await velka.eval('await window.__VELKA_SHELL__.window.getCurrentWindow().minimize(); return 1');
    await velka.until('return document.visibilityState === "hidden"');
    await sleep(1000);
    show(`GTK ${size[0]}x${size[1]} minimised (hidden)`, { ...(await measure(sample, async () => 0)), fps: null });
  } finally {
    await velka.stop();
  }
}

console.log(`CPU seconds per second over ${seconds} s (1.00 = one core busy), frames per second of the page`);
await chromium(1280, 800);
await chromium(640, 400);
if (haveDisplay()) await gtk();
else console.log('GTK: no Xvfb');
