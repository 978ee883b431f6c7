#!/usr/bin/env node
// The chat workspace's side panels through the web shell: the time from a
// project change (the selector's change event) to the memory card, the sync
// section and the DeepSeek memory card drawn for the new project, each
// project with 20 memories of its own beside 20 personal ones in both stores
// (the agent checks answered on the command channel: every agent ready).
// Median, fastest and slowest of 20 changes, alternating between the project
// and the general workspace.
//   node bench/memory_panels.mjs [changes]
import { openTimedPage } from './timed-page.mjs';

const changes = Number(process.argv[2] || 20);

const { page, project, close } = await openTimedPage({
  agent: 'harness',
  theme: 'orx',
  ready: async (p) => {
    await p.waitForFunction(() => !!window.VelkaSidebar && projectSelect.value !== '');
    await p.evaluate(() => window.VelkaSidebar.setView('project'));
  },
});

try {
  const general = await page.evaluate(() => projectSelect.options[1].value);
  await page.evaluate(async ([folders]) => {
    const invoke = window.__VELKA_SHELL__.invoke;
    for (let i = 0; i < 20; i++) {
      await invoke('memory_add', { cwd: null, scope: 'personal', text: `Persönlich ${i}` });
      await invoke('harness_memory_add', { cwd: null, scope: 'personal', text: `Persönlich ${i}` });
      for (const [cwd, name] of folders) {
        await invoke('memory_add', { cwd, scope: 'project', text: `${name} ${i}` });
        await invoke('harness_memory_add', { cwd, scope: 'project', text: `${name} ${i}` });
      }
    }
  }, [[[project, 'Projekt'], [general, 'Allgemein']]]);
  await page.evaluate(() => {
    window.__drawn = null;
    const has = (list) => Array.from(document.querySelectorAll(`#${list} li p`))
      .some((p) => p.textContent.startsWith(`${window.__name} `));
    new MutationObserver((records) => {
      if (window.__drawn !== null || window.__name === undefined) return;
      if (records.some((r) => harnessSyncStatus.contains(r.target))) window.__sync = true;
      if (window.__sync && has('memoryList') && has('harnessMemoryList')) window.__drawn = performance.now();
    }).observe(document.body, { childList: true, characterData: true, subtree: true });
  });
  const times = [];
  for (let i = 0; i < changes; i++) {
    const [target, name] = i % 2 === 0 ? [general, 'Allgemein'] : [project, 'Projekt'];
    const t0 = await page.evaluate(([path, shown]) => {
      window.__drawn = null;
      window.__sync = false;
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
  console.log(`memory and sync panels, ${changes} project changes to the drawn memory cards and sync section`);
  console.log(`median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, fastest ` +
    `${times[0].toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms`);
} finally {
  await close();
}
