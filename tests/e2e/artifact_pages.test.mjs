// Artifact pages in Chromium: the core renders them (through a small helper
// program), Playwright's routing serves them under a page URL of the artifact
// server's form with the page policy and a comment endpoint. The libraries
// come from a plain local server on the same origin: megabytes through the
// routing take many seconds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { VELKA_EXE } from './support/velka.mjs';

const HELPER = join(VELKA_EXE, '..', 'velka_render_artifact_page');
const KEY = 'k3y0000000000000000000000000000a';
let ORIGIN;
let PAGE_URL;
const FAILED = 'Übergabe fehlgeschlagen. Bitte erneut versuchen oder offene Kommentare in Velka prüfen.';
const SENT = 'In Velka unter „Artifact-Kommentare“ bereit. Dort in den Chat übernehmen und senden.';

const helper = (args, input) => execFileSync(HELPER, args, { input, maxBuffer: 64 << 20 });
const policy = helper(['policy']).toString();
const libraries = {
  'marked.min.js': helper(['lib', 'marked.min.js']),
  'mermaid.min.js': helper(['lib', 'mermaid.min.js']),
};

let browser;
let server;
before(async () => {
  server = createServer((req, res) => {
    const lib = req.url.match(new RegExp(`^/${KEY}/lib/(.+)$`));
    if (!lib || !libraries[lib[1]]) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' }).end(libraries[lib[1]]);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  ORIGIN = `http://127.0.0.1:${server.address().port}`;
  PAGE_URL = `${ORIGIN}/${KEY}/a/t0ken/`;
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.close();
});

// Opens the rendered page; `comment` answers the comment endpoint.
async function open(kind, content, { globals = false, comment = () => ({ status: 200, body: '{"ok":true}' }) } = {}) {
  const html = helper(['page', kind, 'Seite', KEY], content);
  const page = await browser.context.newPage();
  const comments = [];
  await page.addInitScript((withGlobals) => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
    window.__reports = [];
    if (withGlobals) {
      window.__VELKA_COMMENT_TOOLBAR__ = true;
      window.__VELKA_REPORT_COMMENT__ = (active) => window.__reports.push(active);
    }
  }, globals);
  await page.route(`${ORIGIN}/${KEY}/a/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === `/${KEY}/a/t0ken/`) {
      return route.fulfill({
        status: 200,
        headers: { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': policy },
        body: html,
      });
    }
    if (url.pathname === `/${KEY}/a/t0ken/comment` && route.request().method() === 'POST') {
      comments.push({ headers: route.request().headers(), body: JSON.parse(route.request().postData()) });
      const reply = comment();
      return route.fulfill({ status: reply.status, contentType: 'application/json', body: reply.body });
    }
    return route.fulfill({ status: 404, body: '' });
  });
  await page.goto(PAGE_URL);
  await page.locator('#toggle').waitFor({ state: 'attached' });
  return { page, comments };
}

test('markdown with a mermaid fence and a mermaid page show diagrams within the policy', async () => {
  const md = await open('markdown', '# Plan\n\nVor </script> nach.\n\n```mermaid\ngraph TD; A-->B\n```\n\nEnde.\n');
  await md.page.locator('#doc .mermaid svg').waitFor();
  assert.equal(await md.page.locator('#doc h1').textContent(), 'Plan');
  // The closing script tag in the source did not cut the page off.
  assert.equal(await md.page.locator('#doc p').last().textContent(), 'Ende.');
  assert.deepEqual(await md.page.evaluate(() => window.__violations), []);
  await md.page.locator('#toggle').click();
  const shots = join(VELKA_EXE, '..', 'screenshots');
  mkdirSync(shots, { recursive: true });
  await md.page.screenshot({ path: join(shots, 'artifact-markdown-panel.png') });
  await md.page.close();

  const mm = await open('mermaid', 'graph LR; X-->Y');
  await mm.page.locator('#doc .mermaid svg').waitFor();
  assert.deepEqual(await mm.page.evaluate(() => window.__violations), []);
  await mm.page.close();
});

test('the window drives the toolbar through its globals; Escape leaves the mode', async () => {
  const { page } = await open('html', '<html><head></head><body><p id="p">Absatz</p></body></html>', { globals: true });
  assert.equal(await page.locator('#toggle').isHidden(), true);
  await page.evaluate(() => window.dispatchEvent(new Event('velka:comment-toggle')));
  assert.deepEqual(await page.evaluate(() => window.__reports), [true]);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('velka-comment-selecting')), true);

  await page.hover('#p');
  const p = await page.locator('#p').boundingBox();
  const hover = await page.locator('#hover').boundingBox();
  assert.deepEqual([hover.width, hover.height], [p.width, p.height]);
  assert.equal(await page.locator('#box').isHidden(), true);
  await page.click('#p');
  assert.equal(await page.locator('#box').isVisible(), true);
  // Over the toolbar the hover outline goes and the chosen one stays.
  await page.hover('#comment');
  assert.equal(await page.locator('#hover').isHidden(), true);
  assert.equal(await page.locator('#box').isVisible(), true);

  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => window.__reports), [true, false]);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('velka-comment-selecting')), false);
  assert.equal(await page.locator('#box').isHidden(), true);
  assert.equal(await page.locator('#hover').isHidden(), true);
  await page.close();
});

test('choosing: links stay, password inputs are never chosen, selectors name the place', async () => {
  const { page } = await open('html', `<!doctype html><html><head></head><body>
    <a id="link" href="#elsewhere">Weiter</a><input id="pw" type="password">
    <div id="box"><span>eins</span><span>zwei</span></div></body></html>`);
  await page.locator('#toggle').click();
  assert.equal(await page.locator('#toggle').textContent(), 'Kommentieren beenden');
  await page.click('#link');
  assert.equal(page.url(), PAGE_URL);
  assert.equal(await page.locator('#selection').textContent(), 'Weiter');
  await page.click('#pw');
  assert.equal(await page.locator('#selection').textContent(), 'Weiter');
  await page.click('#box > span:nth-of-type(2)');
  assert.equal(await page.locator('#selection').textContent(), 'zwei');
  assert.equal(await page.locator('#help').textContent(), 'Markierte Stelle');
  assert.equal(await page.evaluate(() => window.velkaArtifact !== undefined), true);
  await page.close();
});

test('sending a comment, and a refused one keeps it', async () => {
  let status = 200;
  const { page, comments } = await open('html', '<body><div id="box"><span>a</span><span>b</span></div></body>', {
    comment: () => ({ status, body: status === 200 ? '{"ok":true}' : '{"error":"voll"}' }),
  });
  await page.locator('#toggle').click();
  await page.click('#box > span:nth-of-type(2)');
  assert.equal(await page.locator('#send').isDisabled(), true);
  await page.locator('#comment').fill('  Größer machen  ');
  await page.locator('#send').click();
  await page.locator('#status').filter({ hasText: SENT }).waitFor();
  assert.equal(comments.length, 1);
  assert.equal(comments[0].headers['content-type'], 'application/json');
  assert.equal(comments[0].headers['x-velka-artifact'], '1');
  assert.deepEqual(comments[0].body, { text: 'b', selector: '#box > span:nth-of-type(2)', comment: 'Größer machen' });
  assert.equal(await page.locator('#comment').inputValue(), '');

  status = 429;
  await page.locator('#comment').fill('Noch einmal');
  await page.locator('#send').click();
  await page.locator('#status').filter({ hasText: FAILED }).waitFor();
  assert.equal(await page.locator('#comment').inputValue(), 'Noch einmal');
  assert.equal(await page.locator('#send').isEnabled(), true);
  await page.close();
});
