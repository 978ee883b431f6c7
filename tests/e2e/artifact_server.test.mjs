// An artifact page served by the program's own artifact server, in Chromium:
// the page API saves through the data endpoint with its revision check, the
// toolbar's comment reaches the queue the main window reads, and no request
// leaves the loopback host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { dataDir, startVelka } from './support/velka.mjs';

const SENT = 'In Velka unter „Artifact-Kommentare“ bereit. Dort in den Chat übernehmen und senden.';
const CONFLICT = 'Daten inzwischen geändert. Neu laden und zusammenführen.';
const ID = 'plan-abc123';

let velka;
let browser;
let main;
let project;

const invoke = (cmd, args = {}) => main.evaluate(([c, a]) => window.__VELKA_SHELL__.invoke(c, a), [cmd, args]);

before(async () => {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'velka-home-')));
  project = join(home, 'App');
  mkdirSync(project);
  const folder = join(dataDir(home), '.velka', 'artifacts', ID);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'meta.json'),
    JSON.stringify({ id: ID, title: 'Plan', kind: 'html', versions: [{ n: 1, created: 5 }] }));
  writeFileSync(join(folder, 'v1.html'),
    '<!doctype html><html><head><title>Plan</title></head><body><p id="p">Absatz</p></body></html>');
  velka = await startVelka({ home });
  browser = await launchBrowser();
  main = await browser.context.newPage();
  await main.goto(velka.url);
  await main.waitForFunction(() => !!window.__VELKA_SHELL__);
  await invoke('project_add', { path: project });
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

test('a served page saves its data, sends a comment and stays on the loopback host', async () => {
  const served = await invoke('ai_artifact_url', { project, id: ID });
  assert.match(served.url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f-]{36}\/a\/[0-9a-f-]{36}\/$/);
  const page = await browser.context.newPage();
  const outside = [];
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1' && url.origin === served.origin) return route.continue();
    outside.push(url.href);
    return route.abort();
  });
  await page.goto(served.url);

  assert.equal((await page.evaluate(() => window.velkaArtifact.save({ n: 1 }, 0))).revision, 1);
  const refused = await page.evaluate(() => window.velkaArtifact.save({ n: 2 }, 0)
    .then(() => null, (e) => ({ conflict: e.conflict, message: e.message })));
  assert.deepEqual(refused, { conflict: true, message: CONFLICT });
  assert.deepEqual(await page.evaluate(() => window.velkaArtifact.load()), { data: { n: 1 }, revision: 1 });

  await page.locator('#toggle').click();
  await page.click('#p');
  await page.locator('#comment').fill('Kürzer fassen');
  await page.locator('#send').click();
  await page.locator('#status').filter({ hasText: SENT }).waitFor();
  const comments = await invoke('ai_artifact_comments');
  assert.equal(comments.length, 1);
  const { id, ...record } = comments[0];
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(record, {
    artifactId: ID, comment: 'Kürzer fassen', project, selector: '#p', text: 'Absatz', title: 'Plan', version: 1,
  });
  assert.deepEqual(outside, []);
  await page.close();
});
