#!/usr/bin/env node
// The artifact windows' restore at the start of the main page, in Chromium
// against the web shell: ten remembered windows, none open in the core, from
// the registration of the `velka://artifact-windows` listener to the answer
// of the last `artifact_window_open` (the page's two performance marks);
// median of ten starts, each in a program started anew on the same port so
// that the page's storage stays.
//   node bench/artifact_windows_restore.mjs [starts]
import { createServer } from 'node:net';
import { mkdirSync, mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { answerFrom, pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { dataDir, startVelka } from '../tests/e2e/support/velka.mjs';
import { storeFolder, writeArtifact } from '../tests/fakes/write-artifact.mjs';

const STARTS = Number(process.argv[2] || 10);
const WINDOWS = 10;

const free = createServer();
await new Promise((r) => free.listen(0, '127.0.0.1', r));
const { port } = free.address();
await new Promise((r) => free.close(r));

const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
const project = join(realpathSync(home), 'App');
mkdirSync(project);
const ids = Array.from({ length: WINDOWS }, (_, i) => `plan-${String(i).padStart(6, '0')}`);
for (const id of ids) {
  for (const n of [1, 2]) await writeArtifact({ root: storeFolder(dataDir(home)), id, title: `Plan ${id}`, version: n, created: n });
}
const session = JSON.stringify(ids.map((id) => ({ project, id, version: 2 })));
const geometry = JSON.stringify(Object.fromEntries(ids.map((id, i) => [`${project}\n${id}`,
  { x: 40 * i, y: 30 * i, width: 800, height: 600, pinned: false }])));

const browser = await launchBrowser();
const times = [];
try {
  for (let start = 0; start < STARTS; start += 1) {
    // The page plays the desktop face, whose artifact windows come back.
    const velka = await startVelka({ home, args: ['--port', String(port)], env: { VELKA_TEST_PAGE_FACE: 'desktop' } });
    const page = await browser.context.newPage();
    const pending = pendingAgentAnswers();
    await page.route('**/__velka/ipc', async (r) => {
      if (!(await answerFrom(pending, r))) await r.continue();
    });
    if (start === 0) {
      await page.goto(velka.url);
      await page.evaluate((p) => window.__VELKA_SHELL__.invoke('project_add', { path: p }), project);
    }
    await page.goto(new URL(velka.url).origin + '/vendor/LICENSES.txt');
    await page.evaluate(([s, g]) => {
      localStorage.setItem('velka-artifact-open-windows', s);
      localStorage.setItem('velka-artifact-windows', g);
    }, [session, geometry]);
    await page.goto(velka.url);
    const ms = await page.evaluate(() => new Promise((resolve) => {
      const done = () => {
        const [from] = performance.getEntriesByName('velka-artifact-windows-listening');
        const [to] = performance.getEntriesByName('velka-artifact-windows-restored');
        if (from && to) resolve(to.startTime - from.startTime);
        else setTimeout(done, 20);
      };
      done();
    }));
    const opened = await velka.test({ test: 'window_state', window: `artifact-${WINDOWS}` });
    if (!opened.webviews) throw new Error(`the restore did not open ${WINDOWS} windows`);
    times.push(ms);
    await page.close();
    velka.child.kill('SIGTERM');
    await velka.exited;
  }
} finally {
  await browser.close();
  rmSync(home, { recursive: true, force: true });
}
const sorted = [...times].sort((a, b) => a - b);
console.log(`restore of ${WINDOWS} windows at page start: median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms ` +
  `(fastest ${sorted[0].toFixed(1)}, slowest ${sorted.at(-1).toFixed(1)}, ${STARTS} starts)`);
