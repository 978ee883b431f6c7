// The web shell and one browser for a test file, the browser's pages with
// their timers on Playwright's clock: started before the file's tests and
// stopped after them. The answer's `velka` and `browser` are set once the
// file's `before` has run.
import { before, after } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { startVelka } from './velka.mjs';

export function clockedShell() {
  const shell = { velka: undefined, browser: undefined };
  before(async () => {
    shell.velka = await startVelka();
    shell.browser = await launchBrowser();
    await shell.browser.context.clock.install();
  });
  after(async () => {
    await shell.browser?.close();
    await shell.velka?.stop();
  });
  return shell;
}

// Stops the page's installed clock a second from now, so that only runFor
// moves its timers on from here. On a loaded machine that second may already
// be gone when the pause arrives (Playwright refuses to go back in time):
// then the next second is taken.
export async function pauseClock(page) {
  for (let tries = 0; ; tries++) {
    const at = (await page.evaluate(() => Date.now())) + 1000;
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (e) {
      if (tries >= 20 || !/fast-forward to the past/.test(e.message)) throw e;
    }
  }
}

// Lets the page report itself hidden from its first script on, as a window
// left in the background: the star sky then draws no frame, and long runs on
// the page's clock cost only the timers of what the test is about. Every
// display frame would otherwise be drawn once per frame of the page's clock.
export async function inBackground(page) {
  await page.addInitScript(() => {
    Object.defineProperty(Document.prototype, 'hidden', { get: () => true, configurable: true });
    Object.defineProperty(Document.prototype, 'visibilityState', { get: () => 'hidden', configurable: true });
  });
}
