// Proves the browser runner: Chromium loads a page from a local server and the
// test reads what the page's script wrote.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { launchBrowser } from './support/browser.mjs';

test('chromium loads a page from a loopback server', async () => {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>Probe</title><p id="out"></p>' +
            '<script>document.getElementById("out").textContent = "Velka " + (6 * 7);</script>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const { context, close } = await launchBrowser();
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${port}/`);
    assert.equal(await page.title(), 'Probe');
    assert.equal(await page.textContent('#out'), 'Velka 42');
  } finally {
    await close();
    server.close();
  }
});
