// Playwright's clock for page timers.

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
