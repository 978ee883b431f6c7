// Starts Debian's Chromium for the end-to-end tests: headless, without a
// sandbox (the tests run as root in CI), with WebGL drawn by the SwiftShader
// software renderer (there is no GPU in CI) and with everything that would
// reach out to the network switched off.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM = process.env.VELKA_CHROMIUM || '/usr/bin/chromium';

export async function launchBrowser(extraArgs = []) {
  const profile = mkdtempSync(join(tmpdir(), 'velka-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--use-angle=swiftshader',
      '--enable-unsafe-swiftshader',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-default-apps',
      '--disable-domain-reliability',
      '--no-pings',
      ...extraArgs,
    ],
  });
  const close = async () => {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context: browser, close };
}

// Fills the page origin's local storage with exactly these entries before the
// page is opened, from a file of the same origin that runs no script.
export async function presetStorage(page, url, entries) {
  await page.goto(new URL(url).origin + '/vendor/LICENSES.txt');
  await page.evaluate((list) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(list)) localStorage.setItem(k, v);
  }, entries);
}

// Waits until a condition on what the test itself records (requests, console
// lines, output) holds; fails after `timeout` ms, by default as late as
// Playwright's own waits: a loaded machine may take seconds to start a
// bridge or answer a command.
export async function until(check, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 20));
  }
}
