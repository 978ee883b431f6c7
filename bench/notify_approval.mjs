#!/usr/bin/env node
// Main-thread time of one arriving Codex approval in Chromium against the web
// shell: from the event's arrival on the page's event stream to the card
// shown (appended, laid out and opened), while the list holds 50 entries and
// stands open, so that each arrival also redraws it.
//   node bench/notify_approval.mjs [runs]
import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { answerFrom, pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { startVelka } from '../tests/e2e/support/velka.mjs';

const runs = Number(process.argv[2] || 200);

// Times each message of the page's event stream from its arrival until its
// handlers are done; the card is shown synchronously inside them.
function streamTimer() {
  window.__arrivals = [];
  const property = Object.getOwnPropertyDescriptor(EventSource.prototype, 'onmessage');
  Object.defineProperty(EventSource.prototype, 'onmessage', {
    configurable: true,
    get() { return property.get.call(this); },
    set(handler) {
      const newest = () => document.querySelector('.star-notify__card:last-child');
      property.set.call(this, (event) => {
        const before = newest();
        const started = performance.now();
        handler(event);
        const ms = performance.now() - started;
        // Other events of the stream are not counted.
        const card = newest();
        if (card && card !== before) window.__arrivals.push({ ms, shown: card.classList.contains('is-open') });
      });
    },
  });
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 120);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const velka = await startVelka();
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.addInitScript(streamTimer);
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (!(await answerFrom(pending, r))) await r.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.VelkaNotify && document.getElementById('notifyBtn'));
  await page.evaluate(() => {
    for (let i = 0; i < 50; i++) {
      window.VelkaNotify.show({ kind: 'error', title: `Fehler ${i}`, text: `Meldung ${i}`, agent: 'claude', threadId: `s${i}` });
    }
    document.getElementById('notifyBtn').click();
  });
  const samples = [];
  for (let i = 0; i < runs; i++) {
    const before = await page.evaluate(() => window.__arrivals.length);
    await velka.test({
      test: 'emit',
      event: 'velka://codex',
      payload: {
        kind: 'approval', threadId: 't1', requestId: i, method: 'item/commandExecution/requestApproval',
        params: { command: `npm run build -- --lauf ${i}` },
      },
    });
    const arrival = await page.waitForFunction((n) => window.__arrivals.length > n && window.__arrivals[n], before);
    const value = await arrival.jsonValue();
    if (!value.shown) throw new Error('the card was not shown in the arrival\'s task');
    samples.push(value.ms);
  }
  const listed = await page.evaluate(() => document.querySelectorAll('#notifyList [data-entry]').length);
  console.log(`approval arrival to card shown, list open with ${listed} entries: median ${median(samples).toFixed(2)} ms, `
    + `worst ${Math.max(...samples).toFixed(2)} ms (${runs} runs)`);
} finally {
  await browser.close();
  await velka.stop();
}
