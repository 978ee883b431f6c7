// The usage view in Chromium: it fills its empty settings section, loads when
// its page is shown, redraws on a period change without loading, and reloads
// on new usage only while its page is shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './support/browser.mjs';

const usageModule = readFileSync(fileURLToPath(new URL('../../ui/usage.mjs', import.meta.url)));

// A settings body with the usage section on another page and, when `shell`
// is set, a stand-in for the shell's command bridge that counts its calls.
function pageHtml(shell) {
  const standIn = shell ? `<script>
    window.calls = [];
    const now = Date.now();
    window.__VELKA_SHELL__ = { invoke(cmd, args) {
      window.calls.push([cmd, args]);
      return Promise.resolve([
        { provider: 'codex', createdAt: now, inputTokens: 1200, outputTokens: 34, totalTokens: 1234 },
        { provider: 'claude', createdAt: now - 40 * 86400000, inputTokens: 5, outputTokens: 5, totalTokens: 10 },
        { provider: '<b>x</b>', createdAt: now, inputTokens: 1, outputTokens: 1, totalTokens: 2 },
      ]);
    } };
  </script>` : '';
  return `<!doctype html><meta charset="utf-8"><title>Nutzung</title>
    <nav id="settingsNav"><button data-page="nutzung">Nutzung</button></nav>
    <div id="speechBody">
      <section data-page="allgemein"></section>
      <section data-page="nutzung" class="is-other-page"></section>
    </div>
    ${standIn}
    <script type="module" src="/usage.mjs"></script>`;
}

async function withPage(shell, body) {
  const server = createServer((req, res) => {
    if (req.url === '/usage.mjs') {
      res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8' });
      res.end(usageModule);
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(pageHtml(shell));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { context, close } = await launchBrowser();
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForSelector('#usageCards .usage-panel__card', { state: 'attached' });
    await body(page);
  } finally {
    await close();
    server.close();
  }
}

const show = (page, name) => page.evaluate((p) => {
  for (const s of document.querySelectorAll('#speechBody > section')) {
    s.classList.toggle('is-other-page', s.dataset.page !== p);
  }
  document.dispatchEvent(new CustomEvent('velka:settings-page', { detail: { page: p } }));
}, name);

const cards = (page) => page.$$eval('#usageCards > *', (els) => els.map((el) => [
  el.className, ...Array.from(el.children, (c) => c.textContent)]));

test('the usage section loads when shown and sums the chosen period', async () => {
  await withPage(true, async (page) => {
    assert.equal(await page.textContent('[data-page="nutzung"] h3'), 'Modellnutzung');
    assert.deepEqual(await page.$$eval('[data-usage-period]', (bs) => bs.map((b) =>
      [b.dataset.usagePeriod, b.textContent, b.getAttribute('aria-pressed')])), [
      ['today', 'Heute', 'false'], ['week', 'Diese Woche', 'true'], ['month', 'Dieser Monat', 'false'],
    ]);
    // Hidden: new usage does not load.
    await page.evaluate(() => document.dispatchEvent(new Event('velka:usage-changed')));
    assert.equal(await page.evaluate(() => window.calls.length), 0);

    await show(page, 'nutzung');
    await page.waitForFunction(() => document.getElementById('usageStatus').textContent
      === 'Lokal in Velka erfasst; fehlende Anbieterwerte werden nicht geschätzt.');
    assert.deepEqual(await page.evaluate(() => window.calls), [['usage_since', { sinceMs: 0 }]]);
    assert.deepEqual(await cards(page), [
      ['usage-panel__card usage-panel__card--codex', 'Velka', '1.234 Token',
        '1.200 Eingabe · 34 Ausgabe · 1 Modellanfragen', 'Anbieter-Kontingent: derzeit nicht abrufbar'],
      ['usage-panel__card usage-panel__card--claude', 'Claude', 'Noch keine erfasste Nutzung',
        '0 Eingabe · 0 Ausgabe · 0 Modellanfragen', 'Anbieter-Kontingent: derzeit nicht abrufbar'],
      ['usage-panel__card usage-panel__card--harness', 'ORX', 'Noch keine erfasste Nutzung',
        '0 Eingabe · 0 Ausgabe · 0 Modellanfragen', 'Anbieter-Kontingent: derzeit nicht abrufbar'],
    ]);
    assert.equal(await page.$$eval('#usageCards b', (bs) => bs.length), 0);

    await page.click('[data-usage-period="today"]');
    assert.deepEqual(await page.$$eval('[data-usage-period]', (bs) =>
      bs.map((b) => b.getAttribute('aria-pressed'))), ['true', 'false', 'false']);
    assert.equal(await page.evaluate(() => window.calls.length), 1);

    // Shown: new usage loads again.
    await page.evaluate(() => document.dispatchEvent(new Event('velka:usage-changed')));
    await page.waitForFunction(() => window.calls.length === 2);
    await show(page, 'allgemein');
    await page.evaluate(() => document.dispatchEvent(new Event('velka:usage-changed')));
    assert.equal(await page.evaluate(() => window.calls.length), 2);
  });
});

test('outside the desktop app the section says where usage is shown', async () => {
  await withPage(false, async (page) => {
    await show(page, 'nutzung');
    assert.equal(await page.textContent('#usageStatus'), 'Nutzung ist in der Desktop-App verfügbar.');
    assert.equal((await cards(page)).length, 3);
  });
});
