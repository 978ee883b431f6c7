// The artifact windows view of the main page and the toolbar page of an
// artifact window, against the real core on the web shell. One program runs
// in one HOME on one port throughout; it is quit and started again (or
// restarted by a profile switch) on the same port, so that the browser's
// storage for the page's origin survives like the desktop's does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, until } from './support/browser.mjs';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { recordToasts } from './support/toasts.mjs';
import { dataDir, startVelka, VELKA_EXE } from './support/velka.mjs';
import { storeFolder, writeArtifact } from '../fakes/write-artifact.mjs';

const ADDRESS = /Velka: Hauptfenster unter (\S+)/g;
const SESSION_KEY = 'velka-artifact-open-windows';
const STORE_KEY = 'velka-artifact-windows';
const RESTORED = 'velka-artifact-windows-restored';
const PROFILE = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const shots = join(VELKA_EXE, '..', 'screenshots');

let home;
let project;
let port;
let velka;
let mainUrl;
let browser;
// The main page the tests share; each start of the page replaces it.
let main;

const key = (id, p = project) => `${p}\n${id}`;

async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port: free } = server.address();
  await new Promise((r) => server.close(r));
  return free;
}

// The main page's address printed last (a profile switch restarts the
// program in place, which prints a new one).
const addresses = () => [...velka.output().matchAll(ADDRESS)].map((m) => m[1]);

async function start() {
  // The page plays the desktop face, whose artifact windows these are.
  velka = await startVelka({ home, args: ['--port', String(port)], env: { VELKA_TEST_PAGE_FACE: 'desktop' } });
  mainUrl = velka.url;
}

async function quit() {
  velka.child.kill('SIGTERM');
  await velka.exited;
}

// Test entries with the current main page token.
async function hook(entry) {
  const res = await fetch(new URL(mainUrl).origin + '/__velka/test', {
    method: 'POST',
    headers: { 'X-Velka-Token': new URL(mainUrl).searchParams.get('velka') },
    body: JSON.stringify(entry),
  });
  return res.json();
}

// Every call the page makes, with its arguments.
function recordCalls(page) {
  const calls = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/__velka/ipc')) calls.push({ cmd: commandOf(req), args: req.postDataJSON() });
  });
  return calls;
}

// The sky draws into few pixels at a few frames a second: this file is about
// the windows, and the sky in software would take the machine's cores.
function quietSky() {
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 120);
}

// The main page after its artifact windows' restore; agent commands whose
// answer depends on the machine are answered on the page.
async function mainPage() {
  const page = await browser.context.newPage();
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (!(await answerFrom(pending, r))) await r.continue();
  });
  await page.addInitScript(quietSky);
  await page.addInitScript(recordToasts);
  const calls = recordCalls(page);
  await page.goto(mainUrl);
  await page.waitForFunction((mark) => performance.getEntriesByName(mark).length > 0, RESTORED);
  const opens = () => calls.filter((c) => c.cmd === 'artifact_window_open').map((c) => c.args);
  return { page, calls, opens };
}

const stored = (page, name) => page.evaluate((n) => JSON.parse(localStorage.getItem(n)), name);
const facade = (page, member, ...args) => page.evaluate(([m, a]) => window.VelkaArtifactWindows[m](...a), [member, args]);

// The toolbar page of artifact window n at the address the core gave it.
async function toolbar(n) {
  const state = await hook({ test: 'window_state', window: `artifact-${n}` });
  const bar = state.webviews.find((v) => v.label === `artifact-bar-${n}`);
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 900, height: 52 });
  const actions = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/__velka/ipc') && commandOf(req) === 'artifact_window_control') actions.push(req.postDataJSON().action);
  });
  await page.goto(bar.url);
  await until(() => actions.includes('status'), 10000);
  return { page, actions, url: bar.url };
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(realpathSync(home), 'App');
  mkdirSync(project);
  mkdirSync(`${project}2`);
  const root = storeFolder(dataDir(home));
  for (const n of [1, 2, 3, 4]) await writeArtifact({ root, id: 'plan-abc123', title: 'Plan', kind: 'markdown', version: n, created: n });
  for (const n of [1, 2, 3]) {
    await writeArtifact({ root, id: 'bild-abc123', title: 'Skizze', kind: 'svg', version: n, created: n,
      content: '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>' });
  }
  port = await freePort();
  await start();
  browser = await launchBrowser();
});

after(async () => {
  await main?.page.close();
  await browser?.close();
  await velka?.stop();
  rmSync(home, { recursive: true, force: true });
});

test('a remembered window comes back after a restart at its version and geometry; closed, it stays closed', async () => {
  main = await mainPage();
  for (const path of [project, `${project}2`]) await main.page.evaluate((p) => window.__VELKA_SHELL__.invoke('project_add', { path: p }), path);
  assert.deepEqual(await facade(main.page, 'open', project, 'plan-abc123', 2), { ok: true });
  const bar = await toolbar(1);
  await bar.page.click('#pin');
  await bar.page.waitForFunction(() => document.getElementById('pin').getAttribute('aria-pressed') === 'true');
  await hook({ test: 'move', window: 'artifact-1', x: 22, y: 33 });
  await hook({ test: 'resize', window: 'artifact-1', width: 810, height: 640 });
  await main.page.waitForFunction(([k, name]) => JSON.parse(localStorage.getItem(name) || '{}')[k]?.width === 810,
    [key('plan-abc123'), STORE_KEY]);
  await bar.page.close();
  await main.page.close();
  await quit();

  await start();
  main = await mainPage();
  assert.deepEqual(main.opens(), [{ project, id: 'plan-abc123', version: 2,
    geometry: { x: 22, y: 33, width: 810, height: 640, pinned: true } }]);
  const again = await toolbar(1);
  await again.page.click('#close');
  await main.page.waitForFunction((name) => localStorage.getItem(name) === '[]', SESSION_KEY);
  await again.page.close();
  await main.page.close();

  // The next start of the page opens nothing; the geometry stays.
  main = await mainPage();
  assert.deepEqual(main.opens(), []);
  assert.equal((await stored(main.page, STORE_KEY))[key('plan-abc123')].height, 640);
});

// Windows of this start from here on: 2 Plan in the project, 3 Skizze in the
// second project, 4 Skizze in the project (window 1 was closed above).
test('windows still open in the core are kept, a failing one waits for the next start; the facade', async () => {
  await facade(main.page, 'open', project, 'plan-abc123', 4);
  await hook({ test: 'resize', window: 'artifact-2', width: 900, height: 700 });
  await main.page.waitForFunction(([k, name]) => JSON.parse(localStorage.getItem(name) || '{}')[k]?.width === 900,
    [key('plan-abc123'), STORE_KEY]);
  await main.page.evaluate(([name, p]) => {
    const session = JSON.parse(localStorage.getItem(name));
    localStorage.setItem(name, JSON.stringify([...session, { project: p, id: 'weg-abcdef', version: 1 }]));
  }, [SESSION_KEY, project]);
  await main.page.close();

  // A new main page finds the window open in the core and opens only the
  // remembered one that is not, which fails.
  main = await mainPage();
  assert.deepEqual(main.opens().map((a) => a.id), ['weg-abcdef']);
  await main.page.waitForFunction(() => window.__toasts.includes('Artifact nicht gefunden.'));
  assert.deepEqual(await stored(main.page, SESSION_KEY), [
    { project, id: 'plan-abc123', version: 4 }, { project, id: 'weg-abcdef', version: 1 }]);

  // saveSession writes the window's geometry, also into a damaged text.
  await hook({ test: 'resize', window: 'artifact-2', width: 950, height: 700 });
  await main.page.waitForFunction(([k, name]) => JSON.parse(localStorage.getItem(name) || '{}')[k]?.width === 950,
    [key('plan-abc123'), STORE_KEY]);
  await main.page.evaluate((name) => localStorage.setItem(name, '{kaputt'), STORE_KEY);
  await facade(main.page, 'saveSession');
  assert.deepEqual(Object.keys(await stored(main.page, STORE_KEY)), [key('plan-abc123')]);
  assert.equal((await stored(main.page, STORE_KEY))[key('plan-abc123')].width, 950);

  // update: no window, no call; a failing load counts as taken and shows in
  // the window's toolbar.
  const bar = await toolbar(2);
  const before = main.calls.length;
  assert.equal(await facade(main.page, 'update', project, 'bild-abc123'), false);
  assert.deepEqual(main.calls.slice(before).filter((c) => c.cmd === 'artifact_window_update'), []);
  const meta = join(storeFolder(dataDir(home)), 'plan-abc123', 'meta.json');
  const good = readFileSync(meta, 'utf8');
  writeFileSync(meta, '{kaputt');
  assert.equal(await facade(main.page, 'update', project, 'plan-abc123'), true);
  await bar.page.waitForFunction(() => document.getElementById('note').textContent === 'Artifact ist beschädigt.');
  writeFileSync(meta, good);

  // open without an id: the app's message, no toast.
  const toasts = await main.page.evaluate(() => window.__toasts.length);
  assert.deepEqual(await facade(main.page, 'open', project, ''), { ok: false, error: 'Nur in der Velka-App verfügbar.' });
  assert.equal(await main.page.evaluate(() => window.__toasts.length), toasts);

  // singleOpen counts the windows of exactly that project.
  assert.deepEqual(await facade(main.page, 'open', `${project}2`, 'bild-abc123', 3), { ok: true });
  assert.deepEqual(await facade(main.page, 'singleOpen', project), { project, id: 'plan-abc123' });
  assert.deepEqual(await facade(main.page, 'open', project, 'bild-abc123'), { ok: true });
  assert.equal(await facade(main.page, 'singleOpen', project), null);

  // "In Velka öffnen" in a toolbar: the main page's viewer shows that version.
  const other = await toolbar(3);
  await other.page.click('#toVelka');
  await until(() => main.calls.some((c) => c.cmd === 'ai_artifact_url'));
  assert.deepEqual(main.calls.find((c) => c.cmd === 'ai_artifact_url').args,
    { project: `${project}2`, id: 'bild-abc123', version: 3 });
  await main.page.waitForFunction((id) => !window.VelkaArtifactWindows.isOpen(id[0], id[1]), [`${project}2`, 'bild-abc123']);
  await other.page.close();
  await bar.page.close();
});

test('the toolbar page of a real window', async () => {
  // The fourth window of this start: Skizze in the project.
  const { page, actions, url } = await toolbar(4);
  const shown = () => page.evaluate(() => ({
    icon: document.getElementById('icon').textContent,
    title: document.getElementById('title').textContent,
    version: document.getElementById('vtext').textContent,
    note: document.getElementById('note').hidden ? null : document.getElementById('note').textContent,
    titleShown: getComputedStyle(document.getElementById('title')).display !== 'none',
    document: document.title,
  }));
  await page.waitForFunction(() => document.getElementById('vtext').textContent !== '');
  assert.deepEqual(await shown(), { icon: '◇', title: 'Skizze', version: 'v3', note: null, titleShown: true, document: 'Skizze · Velka' });
  await page.screenshot({ path: join(shots, 'artifact-window-bar.png') });

  // Comment mode comes back from the page view's title.
  await hook({ test: 'webview_input', webview: 'artifact-view-4', action: 'title', value: '[velka-comment:1]Skizze' });
  const comment = () => page.evaluate(() => [document.getElementById('comment').getAttribute('aria-pressed'),
    document.getElementById('comment').getAttribute('aria-label')]);
  await page.waitForFunction(() => document.getElementById('comment').getAttribute('aria-pressed') === 'true');
  assert.deepEqual(await comment(), ['true', 'Kommentieren beenden']);

  // "Im Browser öffnen" sends the link an "external" event announced, and
  // none before it or after the next info.
  const browserUrls = [];
  await page.route('**/__velka/ipc', async (r) => {
    if (commandOf(r.request()) !== 'artifact_window_browser') return r.continue();
    browserUrls.push(r.request().postDataJSON().url);
    return r.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'json' }, body: 'null' });
  });
  await page.click('#browser');
  await until(() => browserUrls.length === 1);
  await hook({ test: 'webview_input', webview: 'artifact-view-4', action: 'new_window', value: 'https://example.org/neu' });
  await page.waitForFunction(() => !document.getElementById('note').hidden);
  assert.deepEqual(await shown(), { icon: '◇', title: 'Skizze', version: 'v3', titleShown: false,
    note: 'Link außerhalb des Artifacts – „Im Browser“ öffnet ihn.', document: 'Skizze · Velka' });
  await page.screenshot({ path: join(shots, 'artifact-window-bar-note.png') });
  await page.click('#browser');
  await until(() => browserUrls.length === 2);
  await page.click('#reload');
  await page.waitForFunction(() => document.getElementById('note').hidden);
  await page.click('#browser');
  await until(() => browserUrls.length === 3);
  assert.deepEqual(browserUrls, [null, 'https://example.org/neu', null]);

  // A failed command shows its text; an unknown kind shows the fallback icon.
  const meta = join(storeFolder(dataDir(home)), 'bild-abc123', 'meta.json');
  const good = readFileSync(meta, 'utf8');
  writeFileSync(meta, '{kaputt');
  await page.click('#reload');
  await page.waitForFunction(() => document.getElementById('note').textContent === 'Artifact ist beschädigt.');
  writeFileSync(meta, good);
  await page.route('**/__velka/ipc', async (r) => {
    if (commandOf(r.request()) !== 'artifact_window_info') return r.fallback();
    return r.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'json' },
      body: JSON.stringify({ title: 'Fremd', kind: 'pdf', version: 1, pinned: false }) });
  });
  await page.click('#reload');
  await page.waitForFunction(() => document.getElementById('title').textContent === 'Fremd');
  assert.equal((await shown()).icon, '▣');

  // Narrow: no icon, no version, smaller buttons.
  await page.setViewportSize({ width: 480, height: 52 });
  await page.waitForFunction(() => getComputedStyle(document.getElementById('icon')).display === 'none');
  assert.deepEqual(await page.evaluate(() => [getComputedStyle(document.getElementById('vtext')).display,
    document.getElementById('close').getBoundingClientRect().width]), ['none', 28]);
  await page.setViewportSize({ width: 900, height: 52 });
  await until(() => actions.filter((a) => a === 'status').length >= 3, 15000);

  // The window buttons and the title area.
  actions.length = 0;
  const maximize = () => page.evaluate(() => [document.getElementById('maximize').getAttribute('aria-label'),
    document.getElementById('maximize-path').getAttribute('d')]);
  await page.click('#maximize');
  await page.waitForFunction(() => document.getElementById('maximize').getAttribute('aria-label') === 'Wiederherstellen');
  assert.deepEqual(await maximize(), ['Wiederherstellen', 'M8 5V3h13v13h-2M3 8h13v13H3z']);
  await page.screenshot({ path: join(shots, 'artifact-window-bar-maximized.png') });
  await page.click('#maximize');
  await page.waitForFunction(() => document.getElementById('maximize').getAttribute('aria-label') === 'Maximieren');
  assert.deepEqual(await maximize(), ['Maximieren', 'M5 5h14v14H5z']);
  await page.click('#drag', { button: 'right' });
  await page.dblclick('#drag');
  await page.click('#minimize');
  await until(() => actions.length === 5);
  await page.click('#close');
  await until(() => actions.length === 6);
  assert.deepEqual(actions, ['toggle_maximize', 'toggle_maximize', 'drag', 'toggle_maximize', 'minimize', 'close']);
  await main.page.waitForFunction((p) => !window.VelkaArtifactWindows.isOpen(p, 'bild-abc123'), project);
  await page.close();

  // Inside a frame (served here without the policy that keeps browsers from
  // framing it at all) the page shows nothing and calls nothing.
  const framed = await browser.context.newPage();
  const frameCalls = recordCalls(framed);
  await framed.route((u) => u.href === url, async (r) => {
    const response = await r.fetch();
    const headers = { ...response.headers() };
    delete headers['content-security-policy'];
    await r.fulfill({ response, headers });
  });
  await framed.route(`${new URL(url).origin}/gast.html`, (r) => r.fulfill({
    status: 200, contentType: 'text/html', body: `<!doctype html><title>Gast</title><iframe src="${url}"></iframe>`,
  }));
  await framed.goto(`${new URL(url).origin}/gast.html`);
  const frame = framed.frames().find((f) => f !== framed.mainFrame());
  await frame.waitForFunction(() => document.documentElement.children.length === 0);
  assert.deepEqual(frameCalls, []);
  await framed.close();
});

test('profiles keep their windows apart', async () => {
  // One window under the default profile, with its geometry, and the entry
  // whose open failed.
  await hook({ test: 'move', window: 'artifact-2', x: 111, y: 222 });
  await hook({ test: 'resize', window: 'artifact-2', width: 810, height: 640 });
  await main.page.waitForFunction(([k, name]) => JSON.parse(localStorage.getItem(name) || '{}')[k]?.x === 111,
    [key('plan-abc123'), STORE_KEY]);
  await main.page.evaluate((id) => window.__VELKA_SHELL__.invoke('velka_profile_save', { id, name: 'Arbeit', abbreviation: null, icon: null }), PROFILE);

  const switchTo = async (page, id) => {
    const seen = addresses().length;
    await facade(page, 'saveSession');
    await page.evaluate((p) => window.__VELKA_SHELL__.invoke('velka_profile_switch', { id: p }), id);
    await page.close();
    await until(() => addresses().length > seen, 30000);
    mainUrl = addresses().at(-1);
  };
  await switchTo(main.page, PROFILE);
  main = await mainPage();
  assert.deepEqual(main.opens(), []);
  assert.deepEqual(await main.page.evaluate((id) => Object.keys(localStorage).filter((k) => k.startsWith(`profile:${id}:velka-artifact`)), PROFILE), []);

  await switchTo(main.page, 'default');
  main = await mainPage();
  assert.deepEqual(main.opens(), [
    { project, id: 'plan-abc123', version: 4, geometry: { x: 111, y: 222, width: 810, height: 640, pinned: true } },
    { project, id: 'weg-abcdef', version: 1, geometry: null }]);
  await main.page.close();
});
