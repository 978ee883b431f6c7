// The update panel against the real core and the fake release feed (HTTPS on
// 127.0.0.1 with a throwaway authority, reached as `localhost`): the quiet
// check at load, the offer card, "Später", the manual check, an install that
// the signature check refuses, the failures and results of the status line,
// the page outside the app, and the card in the desktop shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir, machine } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './support/browser.mjs';
import { commandOf } from './support/pending-agents.mjs';
import { startVelka } from './support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const LATEST = '/api/v1/repos/o/r/releases/latest';
const NOTES = 'a\nb <img src=x onerror=alert(1)>';

let dir;
let feed;
let feedPort;
let controlPort;
let pubkey;
let velka;
let browser;

function run(cmd, args) {
  const r = spawnSync(cmd, args, { cwd: dir, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
}

// A throwaway authority, a `localhost` certificate from it, and a minisign key.
function makeKeys() {
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Velka Test CA']);
  writeFileSync(join(dir, 'ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', 'srv.key', '-out', 'srv.csr', '-subj', '/CN=localhost']);
  run('openssl', ['x509', '-req', '-in', 'srv.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'srv.pem', '-days', '2', '-extfile', 'ext']);
  run('minisign', ['-G', '-W', '-p', 'key.pub', '-s', 'key.sec']);
  pubkey = readFileSync(join(dir, 'key.pub')).toString('base64');
}

async function startFeed() {
  feed = spawn('node', [join(root, 'tests/fakes/release-server.mjs'), '--tls', join(dir, 'srv.pem'),
    join(dir, 'srv.key'), '--dir', dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => createInterface({ input: feed.stdout }).once('line', resolve));
  ({ port: feedPort, control: controlPort } = JSON.parse(line));
}

const origin = () => `https://localhost:${feedPort}`;

async function routes(table) {
  await fetch(`http://127.0.0.1:${controlPort}/__script`, { method: 'POST', body: JSON.stringify(table) });
}

// The feed's newest release with a manifest of `version`; the package is a
// file whose signature (made by the test's key) does not match it.
async function offer(version, notes) {
  writeFileSync(join(dir, 'signed.bin'), 'signed bytes');
  writeFileSync(join(dir, 'pkg.tar.gz'), 'other bytes');
  run('minisign', ['-S', '-s', 'key.sec', '-m', 'signed.bin', '-x', 'signed.sig']);
  const signature = readFileSync(join(dir, 'signed.sig')).toString('base64');
  const manifest = { version, platforms: { [`linux-${machine()}`]: { url: `${origin()}/dl/pkg.tar.gz`, signature } } };
  if (notes !== undefined) manifest.notes = notes;
  await routes({
    [LATEST]: { body: JSON.stringify({ assets: [{ name: 'latest.json', browser_download_url: `${origin()}/dl/latest.json` }] }) },
    '/dl/latest.json': { body: JSON.stringify(manifest) },
    '/dl/pkg.tar.gz': { file: 'pkg.tar.gz' },
  });
}

const feedEnv = () => ({
  VELKA_RELEASE_SERVER: origin(),
  VELKA_RELEASE_OWNER: 'o',
  VELKA_RELEASE_REPOSITORY: 'r',
  VELKA_UPDATER_PUBKEY: pubkey,
  SSL_CERT_FILE: join(dir, 'ca.pem'),
  VELKA_TEST_UPDATE_LIMIT_MS: '3000',
});

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velka-feed-'));
  makeKeys();
  await startFeed();
  await offer('0.4.33', NOTES);
  // A program copy (any resource makes one) that carries the package marker,
  // so that an install goes as far as the signature check.
  velka = await startVelka({ resources: { 'marker-dir': null }, env: feedEnv() });
  writeFileSync(join(velka.home, 'program', '.velka-program'), '');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
  feed?.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
});

// A page of the app that records the commands it sends.
async function openApp(width = 1100) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height: 760 });
  const sent = [];
  page.on('request', (r) => {
    const cmd = commandOf(r);
    if (cmd) sent.push(cmd);
  });
  await page.goto(velka.url);
  return { page, sent };
}

const text = (page, id) => page.$eval(`#${id}`, (el) => el.textContent);
const hidden = (page, id) => page.$eval(`#${id}`, (el) => el.hidden);
const disabled = (page, id) => page.$eval(`#${id}`, (el) => el.disabled);
const waitText = (page, id, want) => page.waitForFunction(([i, w]) =>
  (w instanceof RegExp ? w.test(document.getElementById(i).textContent) : document.getElementById(i).textContent === w),
[id, want], { timeout: 30000 });
const click = (page, id) => page.evaluate((i) => document.getElementById(i).click(), id);

test('a newer version is offered once at load and installs only on a click', async () => {
  const { page, sent } = await openApp();
  await page.waitForSelector('#updateOffer:not([hidden])', { timeout: 30000 });
  assert.equal(await text(page, 'updateVersion'), 'Installiert: 0.4.32');
  assert.equal(await page.$eval('#updateOffer .update-offer__kicker', (el) => el.textContent), 'Velka-Update');
  assert.equal(await text(page, 'updateOfferTitle'), 'Neue Version verfügbar');
  assert.equal(await text(page, 'updateOfferVersion'), 'Version 0.4.33');
  assert.equal(await text(page, 'updateOfferNotes'), NOTES);
  assert.deepEqual(await page.$eval('#updateOfferNotes', (el) => el.innerText.split('\n')), NOTES.split('\n'));
  assert.equal(await page.$$eval('#updateOffer img', (els) => els.length), 0);
  assert.equal(await text(page, 'updateStatus'), `Version 0.4.33 ist verfügbar. ${NOTES}`);
  const box = await page.$eval('#updateOffer', (el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, right: window.innerWidth - r.right };
  });
  assert.deepEqual(box, { top: 66, right: 16 });
  await page.setViewportSize({ width: 500, height: 760 });
  assert.equal(await page.$eval('#updateOffer', (el) => el.getBoundingClientRect().top), 116);
  await page.setViewportSize({ width: 1100, height: 760 });
  assert.equal(sent.filter((c) => c === 'update_check').length, 1);
  assert.equal(sent.filter((c) => c === 'update_install').length, 0);

  // "Später", then a manual check that finds the same version: no card.
  await click(page, 'updateOfferLaterBtn');
  assert.equal(await hidden(page, 'updateOffer'), true);
  const during = await page.evaluate(() => {
    document.getElementById('updateCheckBtn').click();
    return [document.getElementById('updateStatus').textContent, document.getElementById('updateCheckBtn').disabled];
  });
  assert.deepEqual(during, ['Gitea-Release wird geprüft …', true]);
  await waitText(page, 'updateStatus', /^Version 0\.4\.33 ist verfügbar\./);
  assert.equal(await hidden(page, 'updateOffer'), true);
  assert.equal(await hidden(page, 'updateInstallBtn'), false);
  assert.equal(await disabled(page, 'updateCheckBtn'), false);

  // The click awaits the window's geometry, then the artifact windows'
  // session, and only then calls update_install.
  await page.evaluate(() => {
    window.__saves = [];
    const hold = (name) => () => new Promise((resolve) => { window.__saves.push(name); window[`__release_${name}`] = resolve; });
    window.VelkaWindow = { saveGeometry: hold('geometry') };
    window.VelkaArtifactWindows = { saveSession: hold('session') };
  });
  await click(page, 'updateInstallBtn');
  assert.equal(await text(page, 'updateStatus'),
    'Velka sichert deine Daten und lädt das signierte Update. Die App startet anschließend neu.');
  assert.deepEqual(await page.evaluate(() => window.__saves), ['geometry']);
  await page.evaluate(() => window.__release_geometry());
  await page.waitForFunction(() => window.__saves.length === 2);
  assert.equal(sent.filter((c) => c === 'update_install').length, 0);
  await page.evaluate(() => window.__release_session());
  await waitText(page, 'updateStatus', /^Update konnte nicht installiert werden: .+ Bitte erneut nach einem Update suchen\.$/);
  assert.equal(sent.filter((c) => c === 'update_install').length, 1);
  assert.match(await text(page, 'updateStatus'), /Signatur/);
  assert.equal(await hidden(page, 'updateInstallBtn'), true);
  assert.equal(await disabled(page, 'updateInstallBtn'), true);
  assert.equal(await disabled(page, 'updateCheckBtn'), false);

  // A manual check that finds it again brings the button back, enabled.
  await click(page, 'updateCheckBtn');
  await waitText(page, 'updateStatus', /^Version 0\.4\.33 ist verfügbar\./);
  assert.equal(await hidden(page, 'updateInstallBtn'), false);
  assert.equal(await disabled(page, 'updateInstallBtn'), false);
  assert.equal(sent.filter((c) => c === 'update_check').length, 3);
  await page.close();
});

test('a failed install from the open card shows its error there', async () => {
  await offer('0.4.33', NOTES);
  const { page } = await openApp();
  await page.waitForSelector('#updateOffer:not([hidden])', { timeout: 30000 });
  await click(page, 'updateOfferInstallBtn');
  await waitText(page, 'updateOfferError', /^Update konnte nicht installiert werden: .+ Bitte erneut nach einem Update suchen\.$/);
  assert.equal(await hidden(page, 'updateOfferError'), false);
  assert.equal(await hidden(page, 'updateOffer'), false);
  assert.equal(await hidden(page, 'updateOfferInstallBtn'), true);
  assert.equal(await disabled(page, 'updateOfferLaterBtn'), false);
  assert.equal(await text(page, 'updateStatus'), await text(page, 'updateOfferError'));
  await page.close();
});

test('the status line tells each result of the automatic check', async () => {
  const cases = [
    { what: 'feed down', set: () => routes({ [LATEST]: { stall: true } }),
      want: /^Automatische Updateprüfung fehlgeschlagen: Gitea ist nicht erreichbar: ./ },
    { what: 'no release', set: () => routes({ [LATEST]: { status: 404, body: '{}' } }), want: 'Noch kein Demo-Release vorhanden.' },
    { what: 'none newer', set: () => offer('0.4.32', 'alt'), want: 'Velka ist aktuell.' },
    { what: 'no notes', set: () => offer('0.4.33'), want: 'Version 0.4.33 ist verfügbar.' },
  ];
  for (const c of cases) {
    await c.set();
    const { page } = await openApp();
    await waitText(page, 'updateStatus', c.want);
    const offered = c.what === 'no notes';
    assert.equal(await hidden(page, 'updateOffer'), !offered, c.what);
    assert.equal(await hidden(page, 'updateInstallBtn'), !offered, c.what);
    if (offered) assert.equal(await hidden(page, 'updateOfferNotes'), true);
    await page.close();
  }
});

test('outside the app the section says where updates are and sends nothing', async () => {
  const files = { '/updates.mjs': 'ui/updates.mjs', '/velka-shell.mjs': 'ui/velka-shell.mjs' };
  const server = createServer((req, res) => {
    if (files[req.url]) {
      res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8' });
      res.end(readFileSync(join(root, files[req.url])));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><meta charset="utf-8">
      <p id="updateVersion">Version wird gelesen …</p><button id="updateCheckBtn">Nach Update suchen</button>
      <button id="updateInstallBtn" hidden></button><p id="updateStatus"></p>
      <script type="module" src="/updates.mjs"></script>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const page = await browser.context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  try {
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await waitText(page, 'updateVersion', 'Updates gibt es in der Desktop-App.');
    assert.equal(await disabled(page, 'updateCheckBtn'), true);
    assert.deepEqual(requests.map((u) => new URL(u).pathname).sort(), ['/', '/updates.mjs', '/velka-shell.mjs']);
  } finally {
    await page.close();
    server.close();
  }
});

test('the desktop shell shows the offer card', async () => {
  await offer('0.4.33', NOTES);
  const desktop = await startVelka({ shell: 'gtk', env: feedEnv() });
  try {
    await desktop.until('return !document.getElementById("updateOffer").hidden');
    assert.equal(await desktop.eval('return document.getElementById("updateOfferVersion").textContent'), 'Version 0.4.33');
    assert.equal(await desktop.eval('return document.getElementById("updateOfferNotes").textContent'), NOTES);
    await desktop.until('return document.getElementById("updateVersion").textContent === "Installiert: 0.4.32"');
    await desktop.eval('document.getElementById("updateOfferLaterBtn").click(); return true');
    assert.equal(await desktop.eval('return document.getElementById("updateOffer").hidden'), true);
  } finally {
    await desktop.stop();
  }
});
