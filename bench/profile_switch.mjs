#!/usr/bin/env node
// A profile switch from the picker, in Chromium against the web shell: from
// the press of a picker row to the first frame of the restarted program's
// main page that shows the new profile's badge (the program restarts in
// place, prints its new address, and the page is opened there, as a browser
// would). Two profiles, switched to and fro; median of ten switches.
//   node bench/profile_switch.mjs [switches]
import { createServer } from 'node:net';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { answerFrom, pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { dataDir, startVelka } from '../tests/e2e/support/velka.mjs';

const SWITCHES = Number(process.argv[2] || 10);
const ADDRESS = /Velka: Hauptfenster unter (\S+)/g;
const OTHER = '7c9e6679-7425-40de-944b-e07fc1f90ae7';

const free = createServer();
await new Promise((r) => free.listen(0, '127.0.0.1', r));
const { port } = free.address();
await new Promise((r) => free.close(r));

const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
mkdirSync(dataDir(home), { recursive: true });
writeFileSync(join(dataDir(home), 'profiles.json'), JSON.stringify({
  active: 'default',
  items: [{ id: 'default', name: 'Standard', abbreviation: 'ST', icon: '' },
    { id: OTHER, name: 'Arbeit', abbreviation: 'AR', icon: 'briefcase' }],
  startupProfile: null,
  launchRequested: false,
}));

const velka = await startVelka({ home, args: ['--port', String(port)] });
const addresses = () => [...velka.output().matchAll(ADDRESS)].map((m) => m[1]);
const browser = await launchBrowser();

async function open(url) {
  const page = await browser.context.newPage();
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (!(await answerFrom(pending, r))) await r.continue();
  });
  await page.goto(url);
  return page;
}

// Resolves with the time of the first frame that shows the badge `want`
// (text or symbol name).
const badgeFrame = (want) => new Promise((resolve) => {
  const look = () => {
    const button = document.getElementById('profileSwitch');
    const shown = button && !button.hidden && (button.querySelector('svg')?.dataset.icon ?? button.textContent);
    if (shown === want) resolve(performance.timeOrigin + performance.now());
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
});

const times = [];
// From the press to the restarted program's address, for comparison.
const restarts = [];
try {
  let page = await open(velka.url);
  await page.waitForFunction(() => !document.getElementById('profileSwitch').hidden, null, { timeout: 60000 });
  for (let i = 0; i < SWITCHES; i += 1) {
    const toOther = i % 2 === 0;
    await page.click('#profileSwitch');
    await page.waitForFunction(() => document.getElementById('profilePicker').open);
    const seen = addresses().length;
    const row = `#profilePickerRows button[data-profile="${toOther ? OTHER : 'default'}"]`;
    const pressed = Date.now();
    await page.click(row);
    while (addresses().length <= seen) await new Promise((r) => setTimeout(r, 5));
    restarts.push(Date.now() - pressed);
    await page.close();
    page = await open(addresses().at(-1));
    const drawn = await page.evaluate(`(${badgeFrame})(${JSON.stringify(toOther ? 'briefcase' : 'ST')})`);
    times.push(drawn - pressed);
  }
  await page.close();
} finally {
  await browser.close();
  await velka.stop();
  rmSync(home, { recursive: true, force: true });
}
const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const n = sorted.length;
  return Math.round(n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2);
};
console.log(JSON.stringify({ switches: times.length, medianMs: median(times), minMs: Math.round(Math.min(...times)),
  maxMs: Math.round(Math.max(...times)), medianToAddressMs: median(restarts) }));
