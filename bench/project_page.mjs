#!/usr/bin/env node
// The project page through the web shell: the time from a project change (the
// selector's change event) to the drawn head and an auto-run card whose three
// rows are final, with `auto_run_get` from the core and
// `codex_auto_run_availability` against the fake app server (the agent checks
// answered on the command channel: every agent ready). Median, fastest and
// slowest of 20 changes, alternating between the project and the general
// workspace.
//   node bench/project_page.mjs [changes]
import { writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openTimedPage } from './timed-page.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const changes = Number(process.argv[2] || 20);

const { page, project, close } = await openTimedPage({
  agent: 'claude',
  theme: 'opus',
  env: (home) => {
    const script = join(home, 'codex-script.json');
    writeFileSync(script, JSON.stringify({ rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'configRequirements/read', actions: [{ reply: { requirements: null } }] },
    ], unmatched: 'null' }));
    return { VELKA_CODEX_PATH: join(root, 'tests', 'fakes', 'fake-codex-app-server.mjs'), FAKE_CODEX_SCRIPT: script };
  },
  ready: async (p) => {
    await p.waitForFunction(() => !!window.VelkaSidebar && projectSelect.value !== '');
    await p.evaluate(() => window.VelkaSidebar.setView('project'));
    await p.waitForFunction(() => Array.from(document.querySelectorAll('[data-auto-run-status]'))
      .every((s) => s.textContent === 'Standard'));
  },
});

try {
  await page.evaluate(() => {
    window.__drawn = null;
    // Observers run after the change handler, which sets every row to
    // "Wird geprüft …" before it returns.
    new MutationObserver(() => {
      const rows = Array.from(document.querySelectorAll('[data-auto-run-status]'));
      if (window.__drawn === null && projectPageName.textContent === window.__name &&
        rows.every((s) => s.textContent === 'Standard')) window.__drawn = performance.now();
    }).observe(projectPage, { childList: true, characterData: true, subtree: true, attributes: true });
  });
  const general = await page.evaluate(() => projectSelect.options[1].value);
  const times = [];
  for (let i = 0; i < changes; i++) {
    const [target, name] = i % 2 === 0 ? [general, 'Allgemein'] : [project, 'Projekt'];
    const t0 = await page.evaluate(([path, shown]) => {
      window.__drawn = null;
      window.__name = shown;
      const start = performance.now();
      projectSelect.value = path;
      projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
      return start;
    }, [target, name]);
    await page.waitForFunction(() => window.__drawn !== null, null, { timeout: 30000 });
    times.push((await page.evaluate(() => window.__drawn)) - t0);
  }
  times.sort((a, b) => a - b);
  console.log(`project page, ${changes} project changes to the drawn head and auto-run card (fake Codex app server)`);
  console.log(`median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, fastest ` +
    `${times[0].toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms`);
} finally {
  await close();
}
