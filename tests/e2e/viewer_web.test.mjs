// The viewer panel's web mode against the web shell: the core's browser view
// (`velka-web`, a recorded view in this shell) as window_state shows it, the
// real artifact server with a three-version artifact, and the view's engine
// reports played in with webview_input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { dataDir, startVelka } from './support/velka.mjs';

const ID = 'plan-web123';
let velka;
let browser;
let clocked;
let project;

before(async () => {
  // The page plays the desktop face: the native browser view, the artifact
  // windows and the desktop's opener.
  velka = await startVelka({ env: { VELKA_TEST_PAGE_FACE: 'desktop' } });
  project = join(velka.home, 'Projekt');
  mkdirSync(project, { recursive: true });
  const store = join(dataDir(velka.home), '.velka', 'artifacts', ID);
  mkdirSync(store, { recursive: true });
  writeFileSync(join(store, 'meta.json'), JSON.stringify({
    id: ID, title: 'Plan', kind: 'markdown',
    versions: [1, 2, 3].map((n) => ({ n, created: n, note: `Fassung ${n}` })),
  }));
  for (const n of [1, 2, 3]) writeFileSync(join(store, `v${n}.md`), `# Fassung ${n}`);
  browser = await launchBrowser();
});

after(async () => {
  await clocked?.close();
  await browser?.close();
  await velka?.stop();
});

// Stand-ins for the facades of other modules, and a record of what the page
// asked of them, set before the page's own scripts.
function recorders() {
  // The page's tooltip module takes every title over into this attribute.
  window.tooltipOf = (selector) => {
    const el = document.querySelector(selector);
    return el.getAttribute('data-velka-tooltip') ?? el.title;
  };
  window.__notes = [];
  // The page's notification centre comes later; what it is asked to show is
  // recorded on its way there.
  let centre = { show: () => {} };
  Object.defineProperty(window, 'VelkaNotify', {
    configurable: true,
    get: () => ({ ...centre, show: (n) => { window.__notes.push(n); return centre.show(n); } }),
    set: (value) => { centre = value; },
  });
}

async function openMain({ clock = false, viewport = { width: 1280, height: 860 }, hold } = {}) {
  if (clock && !clocked) {
    clocked = await launchBrowser();
    await clocked.context.clock.install();
  }
  const page = await (clock ? clocked : browser).context.newPage();
  await page.setViewportSize(viewport);
  await page.addInitScript(recorders);
  const calls = [];
  const opened = [];
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    const args = route.request().postDataJSON();
    calls.push({ cmd, args });
    // The desktop's browser is not started from a test.
    if (cmd === 'plugin:opener|open_url') {
      opened.push(args.url);
      await route.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'json' }, body: 'null' });
      return;
    }
    if (await answerFrom(pending, route)) return;
    if (hold && (await hold(cmd, route))) return;
    await route.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => !!(window.VelkaViewer && window.VelkaPreview && window.__VELKA_SHELL__?.label));
  return { page, calls, opened, count: (cmd) => calls.filter((c) => c.cmd === cmd).length };
}

// The browser view's row of window_state (null when there is none).
async function webView() {
  const state = await velka.test({ test: 'window_state', window: 'main' });
  return state.webviews.find((v) => v.label === 'velka-web') || null;
}

async function eventually(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('not reached: ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

const input = (action, value = '') => velka.test({ test: 'webview_input', webview: 'velka-web', action, value });
const panelOpen = (page) => page.evaluate(() => document.getElementById('viewerPanel').classList.contains('is-open'));
const headerText = (page) => page.evaluate(() => {
  const bar = document.querySelector('.star-viewer__bar--web');
  return [bar.querySelector('.star-viewer__artifact-title').textContent, bar.querySelector('.star-viewer__version').textContent];
});
const button = (page, name) => page.getByRole('button', { name, exact: true });

async function addProject(page) {
  await page.evaluate((path) => window.__VELKA_SHELL__.invoke('project_add', { path }), project);
}

async function closePanel(page) {
  await page.evaluate(() => document.getElementById('viewerClose').click());
  await eventually(async () => (await webView()) === null, 'the view closed');
}

test('an artifact at version 2: header, lock, "Im Browser" and a failed version change', async () => {
  const { page, calls, opened } = await openMain();
  await addProject(page);
  await page.evaluate(() => window.VelkaViewer.openWeb('example.org/vorher'));
  await page.waitForFunction(() => document.querySelector('.star-viewer__address input').value === 'https://example.org/vorher');
  // The core makes the browser view a moment after the address shows.
  assert.equal((await eventually(webView, 'the browser view')).url, 'https://example.org/vorher');
  // The address shows at once; the page places the view only once its
  // web_open has answered, and only then is the next address a navigation.
  await eventually(() => calls.some((c) => c.cmd === 'web_bounds'), 'the view placed');

  const result = await page.evaluate(([p, id]) => window.VelkaViewer.openAiArtifact(p, id, 2), [project, ID]);
  assert.deepEqual(result, { ok: true });
  assert.deepEqual(await headerText(page), ['Plan', 'v2 von 3']);
  const navigate = calls.filter((c) => c.cmd === 'web_navigate' || c.cmd === 'web_open').at(-1);
  assert.equal(navigate.cmd, 'web_navigate');
  assert.equal(navigate.args.lockOrigin, true);
  const artifactUrl = navigate.args.url;
  assert.match(artifactUrl, /^http:\/\/127\.0\.0\.1:\d+\//);
  assert.equal((await webView()).url, artifactUrl);
  assert.deepEqual(await page.evaluate(() => window.VelkaViewer.currentArtifact()), { project, id: ID, title: 'Plan' });

  await button(page, 'Im Browser').click();
  assert.deepEqual(opened, [artifactUrl]);

  // A version that does not exist: the old page and header stay.
  const failed = await page.evaluate(([p, id]) => window.VelkaViewer.openAiArtifact(p, id, 9), [project, ID]);
  assert.equal(failed.ok, false);
  assert.ok(await panelOpen(page));
  assert.deepEqual(await headerText(page), ['Plan', 'v2 von 3']);
  assert.equal((await webView()).url, artifactUrl);
  const note = await page.evaluate(() => window.__notes.at(-1));
  assert.equal(note.title, 'Artifact');
  assert.ok(note.text.startsWith('Artifact konnte nicht geöffnet werden: '), note.text);

  // A link out of the artifact.
  await eventually(async () => (await webView())?.visible, 'the view shown');
  assert.equal((await input('navigate', 'https://example.org/raus')).allowed, false);
  await page.waitForFunction(() => window.__notes.some((n) => n.text === 'Links aus Artifacts öffnen sich im Browser.'));
  await button(page, '↗ Im Browser').click();
  await eventually(() => opened.length === 2, 'the link given to the opener');
  assert.deepEqual(opened, [artifactUrl, 'https://example.org/raus']);

  // In its own window.
  await button(page, 'Im eigenen Fenster').click();
  assert.equal(await panelOpen(page), false);
  await eventually(() => calls.some((c) => c.cmd === 'artifact_window_open'), 'the artifact window opened');
  assert.deepEqual(calls.find((c) => c.cmd === 'artifact_window_open').args, { project, id: ID, version: 2, geometry: null });
  await eventually(async () => (await webView()) === null, 'the view closed');
  await page.close();
});

test('a failed first artifact open hides the panel', async () => {
  const { page, count } = await openMain();
  await addProject(page);
  const result = await page.evaluate((p) => window.VelkaViewer.openAiArtifact(p, 'fehlt-000', 1), project);
  assert.equal(result.ok, false);
  assert.equal(await panelOpen(page), false);
  const note = await page.evaluate(() => window.__notes.at(-1));
  assert.ok(note.text.startsWith('Artifact konnte nicht geöffnet werden: '), note.text);
  assert.equal(count('web_open'), 0);
  await page.close();
});

test('the view is placed and shown only on a change, and hides under other panels', async () => {
  const { page, count } = await openMain();
  await page.evaluate(() => window.VelkaViewer.openWeb('https://example.org/'));
  // Once the panel has bloomed, the view lies over the stage.
  await eventually(async () => {
    const v = await webView();
    const stage = await page.evaluate(() => {
      const r = document.getElementById('viewerStage').getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    });
    return v && v.visible && JSON.stringify({ x: v.x, y: v.y, width: v.width, height: v.height }) === JSON.stringify(stage);
  }, 'the view placed over the stage and shown');
  assert.ok(await page.evaluate(() => document.body.classList.contains('has-web-view')));

  // A late layout pass of the page at load (its notification bell) may move
  // the stage once more: the counts start once ten frames pass without a call
  // (a loaded machine draws few frames a second, so this may take a while).
  await eventually(async () => {
    const n = count('web_bounds');
    await page.evaluate(async () => {
      for (let i = 0; i < 10; ++i) await new Promise((r) => requestAnimationFrame(r));
    });
    return count('web_bounds') === n;
  }, 'the view settled', 30000);
  const before = [count('web_bounds'), count('web_visible')];
  // Many page changes that move nothing.
  await page.evaluate(async () => {
    for (let i = 0; i < 20; ++i) {
      document.body.classList.toggle('test-flicker');
      await new Promise((r) => requestAnimationFrame(r));
    }
  });
  assert.deepEqual([count('web_bounds'), count('web_visible')], before);

  const overlays = [
    'document.querySelector("#projectDialog").hidden = false',
    'document.querySelector("#speechPanel").classList.add("is-open")',
    'document.body.append(Object.assign(document.createElement("div"), { className: "sidebar-menu" }))',
    'document.body.append(Object.assign(document.createElement("div"), { id: "testList", className: "star-notify-list is-open" }))',
    'document.querySelector(".star-drop").hidden = false',
  ];
  const undo = [
    'document.querySelector("#projectDialog").hidden = true',
    'document.querySelector("#speechPanel").classList.remove("is-open")',
    'document.querySelector(".sidebar-menu").remove()',
    'document.getElementById("testList").remove()',
    'document.querySelector(".star-drop").hidden = true',
  ];
  for (let i = 0; i < overlays.length; ++i) {
    await page.evaluate(overlays[i]);
    await eventually(async () => (await webView()).visible === false, 'hidden under ' + overlays[i]);
    await page.evaluate(undo[i]);
    await eventually(async () => (await webView()).visible === true, 'back after ' + undo[i]);
  }

  // Notification cards cover the view only in a narrow window.
  await page.evaluate(() => {
    const stack = document.querySelector('.star-notify') ??
      document.body.appendChild(Object.assign(document.createElement('div'), { className: 'star-notify' }));
    stack.append(Object.assign(document.createElement('article'), { id: 'testCard' }));
  });
  await new Promise((r) => setTimeout(r, 100));
  assert.equal((await webView()).visible, true);
  await page.setViewportSize({ width: 880, height: 800 });
  await eventually(async () => (await webView()).visible === false, 'hidden under cards');
  await page.evaluate(() => document.getElementById('testCard').remove());
  await eventually(async () => (await webView()).visible === true, 'back without cards');

  await closePanel(page);
  await page.close();
});

test('closing while web_open runs closes the view once it exists', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const { page, count } = await openMain({
    hold: async (cmd, route) => {
      if (cmd !== 'web_open') return false;
      await held;
      await route.continue();
      return true;
    },
  });
  await page.evaluate(() => window.VelkaViewer.openWeb('https://example.org/langsam'));
  await page.waitForFunction(() => document.getElementById('viewerPanel').classList.contains('is-open'));
  await page.keyboard.press('Escape');
  assert.equal(await panelOpen(page), false);
  release();
  // The close sent at once found no view; the one after the late reply closes it.
  await eventually(async () => count('web_close') >= 2 && (await webView()) === null, 'the late view closed');
  assert.equal(count('web_open'), 1);
  await page.close();
});

test('an address entered while the first one is still opening wins', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  let first = true;
  const { page, calls } = await openMain({
    hold: async (cmd, route) => {
      if (cmd !== 'web_open' || !first) return false;
      first = false;
      await held;
      await route.continue();
      return true;
    },
  });
  await page.evaluate(() => window.VelkaViewer.openWeb('https://example.org/erste'));
  await page.waitForFunction(() => document.getElementById('viewerPanel').classList.contains('is-open'));
  await page.fill('.star-viewer__address input', 'https://example.org/zweite');
  await page.press('.star-viewer__address input', 'Enter');
  release();
  await eventually(async () => (await webView())?.url === 'https://example.org/zweite', 'the second page');
  await page.waitForFunction(() => document.querySelector('.star-viewer__address input').value === 'https://example.org/zweite');
  const loads = calls.filter((c) => c.cmd === 'web_open' || c.cmd === 'web_navigate');
  assert.deepEqual(loads.map((c) => [c.cmd, c.args.url]), [
    ['web_open', 'https://example.org/erste'],
    ['web_navigate', 'https://example.org/zweite'],
  ]);
  await closePanel(page);
  await page.close();
});

test('notices: a repeated "blocked" within 3 s shows once, downloads offer the browser', async () => {
  const { page } = await openMain({ clock: true });
  // The page's time stands still (its timers run on) until the test moves it.
  const now = Date.parse('2026-12-16T12:00:00Z');
  await page.clock.setFixedTime(now);
  await page.evaluate(() => window.VelkaViewer.openWeb('https://example.org/'));
  await eventually(async () => (await webView()) !== null, 'the view made');
  const notes = () => page.evaluate(() => window.__notes.map((n) => n.text));
  const blocked = async () => (await notes()).filter((t) => t === 'Diese Adresse kann Velka nicht öffnen.').length;
  await input('navigate', 'ftp://example.org/');
  await eventually(async () => (await blocked()) === 1, 'the first notice');
  await input('navigate', 'ftp://example.org/');
  // The second event has arrived once a later one has.
  await input('title', 'T');
  await eventually(() => page.evaluate(() => tooltipOf('.star-viewer__address input') === 'T'), 'the title');
  await page.clock.setFixedTime(now + 2000);
  await input('navigate', 'ftp://example.org/');
  await input('title', 'U');
  await eventually(() => page.evaluate(() => tooltipOf('.star-viewer__address input') === 'U'), 'the title');
  assert.equal(await blocked(), 1);
  await page.clock.setFixedTime(now + 3100);
  await input('navigate', 'ftp://example.org/');
  await eventually(async () => (await blocked()) === 2, 'the notice after 3 s');

  await input('download', 'https://example.org/a.zip');
  await eventually(async () => (await notes()).includes('Downloads bitte im Browser öffnen.'), 'the download notice');
  assert.ok(await button(page, '⬇ Im Browser').isVisible());
  await page.evaluate(() => document.getElementById('viewerClose').click());
  await page.close();
});

test('the first Escape closes only the panel', async () => {
  const { page } = await openMain();
  await page.evaluate(() => document.getElementById('speechPanel').classList.add('is-open'));
  let escapes = 0;
  await page.exposeFunction('__escapeSeen', () => { escapes += 1; });
  await page.evaluate(() => document.addEventListener('keydown', (e) => { if (e.key === 'Escape') window.__escapeSeen(); }));
  await page.evaluate(() => window.VelkaViewer.openWeb(''));
  await page.waitForFunction(() => document.getElementById('viewerPanel').classList.contains('is-open'));
  await page.evaluate(() => document.body.focus());
  await page.keyboard.press('Escape');
  assert.equal(await panelOpen(page), false);
  assert.equal(escapes, 0);
  await page.keyboard.press('Escape');
  await eventually(async () => escapes === 1, 'the second Escape passed on');
  await page.close();
});

test('preview button: disabled without a project; later only loopback addresses are remembered', async () => {
  const { page } = await openMain();
  await page.evaluate(() => {
    const select = document.getElementById('projectSelect');
    select.replaceChildren(new Option('', ''));
    select.value = '';
    select.dispatchEvent(new Event('change'));
  });
  assert.ok(await page.evaluate(() => document.getElementById('chatPreviewBtn').disabled));
  await page.evaluate((p) => {
    const select = document.getElementById('projectSelect');
    select.append(new Option('Projekt', p));
    select.value = p;
    select.dispatchEvent(new Event('change'));
  }, project);
  assert.equal(await page.evaluate(() => document.getElementById('chatPreviewBtn').disabled), false);
  assert.equal(await page.getAttribute('#chatPreviewBtn', 'aria-label'), 'Projektvorschau öffnen');

  // The button first opens the remembered address; the typed one comes after
  // that page is there, so the late load cannot overwrite the field. The
  // panel is closed first: with the remembered page still open, its address
  // would count as there before the button's own load had run.
  const openPreview = async (address) => {
    if (await webView()) await closePanel(page);
    const shown = await page.evaluate(() => window.VelkaPreview.saved());
    await page.evaluate(() => document.getElementById('chatPreviewBtn').click());
    if (shown) await eventually(async () => (await webView())?.url === shown, 'the remembered page');
    await page.fill('.star-viewer__address input', address);
    await page.press('.star-viewer__address input', 'Enter');
  };
  await openPreview('example.org/zuerst');
  await page.waitForFunction(() => window.VelkaPreview.saved() === 'https://example.org/zuerst');
  await openPreview('https://example.org/danach');
  await eventually(async () => (await webView())?.url === 'https://example.org/danach', 'the second page');
  assert.equal(await page.evaluate(() => window.VelkaPreview.saved()), 'https://example.org/zuerst');
  await openPreview('localhost:5173');
  await page.waitForFunction(() => window.VelkaPreview.saved() === 'http://localhost:5173/');
  // The button opens the remembered address.
  await page.evaluate(() => document.getElementById('chatPreviewBtn').click());
  await page.waitForFunction(() => document.querySelector('.star-viewer__address input').value === 'http://localhost:5173/');
  await closePanel(page);
  await page.close();
});
