#!/usr/bin/env node
// The shared-sync list of the sync settings with 200 conflict rows, in the web
// shell and Chromium: the time from a `velka://harness-sync` event reaching
// the page to the list redrawn from the new `shared_sync_status` reply, both
// taken in the page; median, fastest and slowest of 20 events, one after
// another. The rows are written with the sqlite3 tool into the profile's
// shared-sync.sqlite.
//   node bench/shared_sync_list.mjs [rows] [events]
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { dataDir, startVelka } from '../tests/e2e/support/velka.mjs';

const rows = Number(process.argv[2] || 200);
const events = Number(process.argv[3] || 20);

const velka = await startVelka();
const browser = await launchBrowser();
try {
  const db = join(dataDir(velka.home), 'shared-sync.sqlite');
  const values = [];
  for (let i = 0; i < rows; i++) {
    const payload = JSON.stringify({ title: `Artifact ${i}`, body: `# Abschnitt ${i}\n\n${'Text. '.repeat(40)}` });
    values.push(`('artifact','a-${i}',${i + 1},'${payload.replaceAll("'", "''")}')`);
  }
  execFileSync('sqlite3', ['-batch', '-bail', db], {
    input: 'CREATE TABLE IF NOT EXISTS conflicts(kind TEXT,id TEXT,version INTEGER,payload TEXT,PRIMARY KEY(kind,id));\n' +
      `BEGIN;INSERT INTO conflicts VALUES${values.join(',')};COMMIT;`,
  });

  const page = await browser.context.newPage();
  await page.goto(velka.url);
  await page.waitForFunction((n) => document.querySelectorAll('#sharedSyncConflicts .chat-dock__memory-item').length === n, rows);
  // The page notes when the event arrives and when the list is replaced.
  await page.evaluate(async () => {
    window.__arrived = [];
    window.__drawn = [];
    await window.__VELKA_SHELL__.listen('velka://harness-sync', () => window.__arrived.push(performance.now()));
    new MutationObserver(() => window.__drawn.push(performance.now()))
      .observe(document.getElementById('sharedSyncConflicts'), { childList: true });
  });

  const times = [];
  for (let i = 0; i < events; i++) {
    await velka.test({ test: 'emit', event: 'velka://harness-sync', payload: null });
    const [arrived, drawn] = await page.waitForFunction((n) => {
      const a = window.__arrived[n];
      const d = window.__drawn.find((t) => t >= a);
      return a !== undefined && d !== undefined && [a, d];
    }, i).then((h) => h.jsonValue());
    times.push(drawn - arrived);
    await page.evaluate(() => { window.__drawn = []; });
    const shown = await page.evaluate(() => document.querySelectorAll('#sharedSyncConflicts .chat-dock__memory-item').length);
    if (shown !== rows) throw new Error(`event ${i}: ${shown} rows shown`);
  }
  times.sort((a, b) => a - b);
  console.log(`velka://harness-sync to the redrawn shared-sync list, ${rows} conflicts, ${events} events`);
  console.log(`median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, fastest ` +
    `${times[0].toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms`);
} finally {
  await browser.close();
  await velka.stop();
}
