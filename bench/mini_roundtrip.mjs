#!/usr/bin/env node
// One round trip through the mini window in Chromium against the web shell:
// from the click on the top bar's mini button to the answer of the second
// `window_fit_main` (entering mini fits once, leaving it again), measured in
// the page. Prints the median and the worst of the runs. The sky draws in
// software here and takes the page's thread between the window calls; with
// QUIET_SKY=1 it draws one frame a second, which leaves the shell's own path.
//   [QUIET_SKY=1] node bench/mini_roundtrip.mjs [runs]
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const support = (name) => import(join(root, 'tests', 'e2e', 'support', name));
const { launchBrowser } = await support('browser.mjs');
const { startVelka } = await support('velka.mjs');

const runs = Number(process.argv[2] || 50);

// In the page: counts the answered fits by wrapping the shell's invoke.
function probe() {
  const shell = window.__VELKA_SHELL__;
  window.__fits = 0;
  const original = shell.invoke;
  Object.defineProperty(window, '__VELKA_SHELL__', {
    value: Object.freeze({
      ...shell,
      invoke(cmd, args, options) {
        const answer = original(cmd, args, options);
        if (cmd === 'window_fit_main') answer.then(() => { window.__fits += 1; }, () => {});
        return answer;
      },
    }),
  });
}

const velka = await startVelka();
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  // The shell's global is fixed; the probe takes its place before any module.
  await page.addInitScript(`(${(() => {
    const define = Object.defineProperty;
    Object.defineProperty = function (target, name, descriptor) {
      if (target === window && name === '__VELKA_SHELL__') descriptor = { ...descriptor, configurable: true };
      return define(target, name, descriptor);
    };
  }).toString()})()`);
  if (process.env.QUIET_SKY === '1') {
    await page.addInitScript(() => {
      const frame = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 1000);
    });
  }
  await page.goto(velka.url);
  await page.waitForFunction(() => window.VelkaWindow && !document.getElementById('miniModeBtn').hidden
    && JSON.parse(localStorage.getItem('velka-window') || '{}').mode === 'fullscreen');
  await page.evaluate(probe);
  const times = [];
  for (let i = 0; i < runs; i++) {
    const ms = await page.evaluate(() => new Promise((resolve) => {
      const start = performance.now();
      const target = window.__fits + 2;
      const exitWhenMini = () => {
        if (window.VelkaWindow.mode() === 'mini' && window.__fits === target - 1) {
          document.getElementById('miniExitBtn').click();
          return;
        }
        setTimeout(exitWhenMini, 0);
      };
      const done = () => (window.__fits >= target ? resolve(performance.now() - start) : setTimeout(done, 0));
      document.getElementById('miniModeBtn').click();
      exitWhenMini();
      done();
    }));
    times.push(ms);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`mini round trip over ${runs} runs: median ${median.toFixed(1)} ms, worst ${times.at(-1).toFixed(1)} ms`);
} finally {
  await browser.close();
  await velka.stop();
}
