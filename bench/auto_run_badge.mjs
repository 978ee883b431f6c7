#!/usr/bin/env node
// The run-mode badge through the web shell: the time from a project change
// (Codex selected, ready) to the badge's final label, with `auto_run_get`
// from the core and `codex_auto_run_availability` against the fake app
// server. A change reads the badge twice (the change itself and the
// readiness check it starts); the final label is the last one set once both
// reads have been answered. Median, fastest and slowest of 20 changes,
// alternating between the project and the general workspace.
//   node bench/auto_run_badge.mjs [changes]
import { writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { commandOf } from '../tests/e2e/support/pending-agents.mjs';
import { openTimedPage } from './timed-page.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const changes = Number(process.argv[2] || 20);

const { page, project, close } = await openTimedPage({
  agent: 'codex',
  theme: 'velka',
  env: (home) => {
    const script = join(home, 'codex-script.json');
    writeFileSync(script, JSON.stringify({ rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'configRequirements/read', actions: [{ reply: { requirements: null } }] },
    ], unmatched: 'null' }));
    return { VELKA_CODEX_PATH: join(root, 'tests', 'fakes', 'fake-codex-app-server.mjs'), FAKE_CODEX_SCRIPT: script };
  },
  ready: (p) => p.waitForFunction(() => !autoRunChatStatus.hidden && autoRunChatStatus.textContent === 'Standard'),
});

try {
  await page.evaluate(() => {
    window.__labels = [];
    new MutationObserver(() => window.__labels.push([performance.now(), autoRunChatStatus.textContent]))
      .observe(autoRunChatStatus, { childList: true, characterData: true, subtree: true });
  });
  // The general workspace is the selector's second option.
  const general = await page.evaluate(() => projectSelect.options[1].value);
  const times = [];
  for (let i = 0; i < changes; i++) {
    const target = i % 2 === 0 ? general : project;
    let answered = 0;
    const both = new Promise((resolve) => {
      const onFinished = (request) => {
        if (!request.url().endsWith('/__velka/ipc') || commandOf(request) !== 'codex_auto_run_availability') return;
        if (JSON.parse(request.postData() || '{}').cwd !== target || ++answered < 2) return;
        page.off('requestfinished', onFinished);
        resolve();
      };
      page.on('requestfinished', onFinished);
    });
    const t0 = await page.evaluate((path) => {
      window.__labels = [];
      const start = performance.now();
      projectSelect.value = path;
      projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
      return start;
    }, target);
    await both;
    await page.waitForFunction(() => autoRunChatStatus.textContent === 'Standard');
    // Two frames later every answer has been handled.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const labels = await page.evaluate(() => window.__labels);
    const last = labels.filter(([, label]) => label === 'Standard').at(-1);
    if (!last || labels.at(-1)[1] !== 'Standard') throw new Error(`change ${i}: ${JSON.stringify(labels)}`);
    times.push(last[0] - t0);
  }
  times.sort((a, b) => a - b);
  console.log(`run-mode badge, ${changes} project changes with Codex (fake app server)`);
  console.log(`median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, fastest ` +
    `${times[0].toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms`);
} finally {
  await close();
}
