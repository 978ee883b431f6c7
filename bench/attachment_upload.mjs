#!/usr/bin/env node
// A file chosen in the web face's file chooser, to its attachment chip: a
// 10 MB file picked with the paperclip in Chromium against the web shell,
// from the chooser's change event to the chip in the tray (page time), five
// times; median, fastest and slowest. The chip is removed after each round,
// which deletes the copy again.
//   node bench/attachment_upload.mjs [size in bytes]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, presetStorage } from '../tests/e2e/support/browser.mjs';
import { answerFrom, pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { startVelka } from '../tests/e2e/support/velka.mjs';

const SIZE = Number(process.argv[2] || 10 * 1000 * 1000);
const ROUNDS = 5;

const files = mkdtempSync(join(tmpdir(), 'velka-upload-'));
const file = join(files, 'messdaten.bin');
writeFileSync(file, Buffer.alloc(SIZE, 0x5a));
const velka = await startVelka({ env: { OPENAI_API_KEY: 'dummy-key' } });
const project = join(velka.home, 'Projekt');
mkdirSync(project);
const browser = await launchBrowser();
const times = [];
try {
  await velka.call('project_add', { path: project });
  const page = await browser.context.newPage();
  const { harness_api_key_status: _k, harness_thread_list: _l, harness_thread_read: _r, ...answers } = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (route) => {
    if (!(await answerFrom(answers, route, {}))) await route.continue();
  });
  await page.addInitScript(() => {
    window.__picked = 0;
    document.addEventListener('change', (e) => {
      if (e.target && e.target.id === 'chatAttachChooser') window.__picked = performance.now();
    }, true);
  });
  await presetStorage(page, velka.url, {
    'velka-theme': 'orx', 'velka-agent': 'harness', 'velka-project': project, 'velka-sidebar': '{"open":false}',
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => !chatInput.disabled && !!window.VelkaAttach, null, { timeout: 60000 });
  // The agents' discovery is answered; the upload itself must not pass
  // through the interception, which would carry its bytes through the
  // browser's debugging channel.
  await page.unroute('**/__velka/ipc');
  for (let round = 0; round < ROUNDS; round += 1) {
    const shown = page.evaluate(() => new Promise((resolve) => {
      const tray = document.getElementById('chatAttachments');
      new MutationObserver((_, observer) => {
        if (!tray.querySelector('.chat-attachment')) return;
        observer.disconnect();
        resolve(performance.now() - window.__picked);
      }).observe(tray, { childList: true, subtree: true });
    }));
    const chooser = page.waitForEvent('filechooser');
    await page.click('#chatAttachBtn');
    await (await chooser).setFiles(file);
    times.push(await shown);
    await page.click('.chat-attachment__remove');
    await page.waitForFunction(() => !document.querySelector('.chat-attachment'));
  }
} finally {
  await browser.close();
  await velka.stop();
  rmSync(files, { recursive: true, force: true });
}

const sorted = [...times].sort((a, b) => a - b);
const ms = (v) => `${v.toFixed(1)} ms`;
console.log(`file of ${SIZE} bytes, chooser to chip, ${ROUNDS} rounds: median ${ms(sorted[Math.floor(ROUNDS / 2)])}, ` +
  `fastest ${ms(sorted[0])}, slowest ${ms(sorted.at(-1))} (${times.map(ms).join(', ')})`);
console.log(`load average ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
