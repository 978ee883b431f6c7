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
