// The main page against the web shell: its skeleton and load order, the
// profile-scoped storage, the tooltip, the settings frame and the page-wide
// wiring of looks, chats and the context menu.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { answerFrom, pendingAgentAnswers } from './support/pending-agents.mjs';
import { recordToasts } from './support/toasts.mjs';
import { dataDir, startVelka, startVelkaInProfile } from './support/velka.mjs';
import { pauseClock } from './support/clocked.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const artifacts = join(here, 'artifacts');
const BUSY_TEXT = 'Velka arbeitet noch – warte, bis der Auftrag fertig ist, oder drück Stop.';
const WORK = '7c9e6679-7425-40de-944b-e07fc1f90ae7';

let velka;
let browser;
// A second browser whose page timers run on Playwright's clock, for the tests
// about durations; started by the first of them.
let clocked;

before(async () => {
  velka = await startVelka();
  browser = await launchBrowser();
});

after(async () => {
  await clocked?.close();
  await browser?.close();
  await velka?.stop();
});

async function clockedBrowser() {
  if (!clocked) {
    clocked = await launchBrowser();
    await clocked.context.clock.install();
  }
  return clocked;
}


// Records, from before the page's own scripts, what the tests look at.
function recorders() {
  window.__seen = { pages: [], agents: [], openChats: [], menus: [], projectsLoaded: false };
  document.addEventListener('velka-projects-loaded', () => { window.__seen.projectsLoaded = true; });
  document.addEventListener('velka:settings-page', (e) => window.__seen.pages.push(e.detail.page));
  document.addEventListener('change', (e) => {
    if (e.target && e.target.id === 'agentSelect') window.__seen.agents.push(e.target.value);
  }, true);
  window.addEventListener('velka:open-chat', (e) => window.__seen.openChats.push(e.detail));
  window.addEventListener('contextmenu', (e) => window.__seen.menus.push(e.defaultPrevented));
}

// These tests are about the page around the sky. Drawn in software, the
// sky's frames would take both processor cores of CI and upset the timing
// checks, so here it draws into a tenth of the pixels and at about eight
// frames a second; the sky's own tests draw it in full.
function quietSky() {
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 120);
}

// Opens the main page with the given local storage and waits until every
// module has run. `problems` collects console errors and uncaught errors.
async function openMain({ url = velka.url, storage = null, viewport = { width: 1280, height: 860 }, route, clock = false } = {}) {
  const page = await (clock ? await clockedBrowser() : browser).context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  await page.addInitScript(recorders);
  await page.addInitScript(quietSky);
  await page.addInitScript(recordToasts);
  if (storage) await presetStorage(page, url, storage);
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (await answerFrom(pending, r)) return;
    if (route) await route(r);
    else await r.continue();
  });
  await page.goto(url);
  await ready(page);
  return { page, problems };
}

// In the app the chat workspace has also loaded its projects and first chat.
const ready = (page) => page.waitForFunction(() => !!(window.Velka && document.getElementById('velkaTooltip') &&
  document.querySelector('#settingsNav button[aria-current="true"]') &&
  (window.__seen.projectsLoaded || !window.__VELKA_SHELL__?.label)));

async function reload(page) {
  await page.reload();
  await ready(page);
}


const storageOf = (page) => page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));

function ipcCalls(page) {
  const calls = [];
  page.on('request', (req) => {
    if (!req.url().endsWith('/__velka/ipc')) return;
    calls.push({ cmd: decodeURIComponent(req.headers()['x-velka-cmd'] || ''), args: req.postDataJSON() });
  });
  return calls;
}

test('the page loads its skeleton in order, without a console error', async () => {
  const { page, problems } = await openMain({ storage: {} });
  // Every module has run and the sky has drawn its first frame.
  await page.waitForFunction(() => performance.getEntriesByName('velka-first-frame').length > 0);
  assert.deepEqual(problems, []);
  // The glass blurs from the page's second frame on.
  await page.waitForFunction(() => document.documentElement.classList.contains('glass-ready'));
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('sidebarBtn')).backdropFilter),
    'blur(6px)');

  // The page's own head, as written: the guard first, the import map last.
  const source = readFileSync(join(root, 'ui', 'index.html'), 'utf8');
  const head = await page.evaluate((html) => {
    const doc = new DOMParser().parseFromString(html, 'text/html');
    return Array.from(doc.head.children).map((el) => {
      if (el.tagName === 'SCRIPT') {
        if (el.type) return `script:${el.type}`;
        if (el.textContent.includes('Velka läuft nicht eingebettet.')) return 'script:guard';
        return el.textContent.includes('glass-ready') ? 'script:glass' : 'script:other';
      }
      if (el.tagName === 'META') return el.getAttribute('charset') ? 'charset' : `meta:${el.name}:${el.content}`;
      if (el.tagName === 'LINK') return `link:${el.getAttribute('href')}`;
      if (el.tagName === 'STYLE') return el.textContent.includes('[hidden]') && el.textContent.length < 60 ? 'style:hidden' : 'style:base';
      return `${el.tagName.toLowerCase()}:${el.textContent}`;
    });
  }, source);
  assert.deepEqual(head, [
    'script:guard', 'charset', 'meta:viewport:width=device-width, initial-scale=1, viewport-fit=cover',
    'style:hidden', 'meta:theme-color:#03040a', 'title:Velka Sternenhimmel', 'style:base', 'script:glass',
    'link:star-ui.css', 'link:navigation.css', 'link:dropdowns.css', 'link:tooltips.css', 'link:dialogs.css',
    'script:importmap',
  ]);
  const live = await page.evaluate(() => {
    const scripts = Array.from(document.scripts);
    const map = scripts.findIndex((s) => s.type === 'importmap');
    return {
      lang: document.documentElement.lang,
      title: document.title,
      importMap: JSON.parse(scripts[map].textContent),
      mapBeforeModules: scripts.findIndex((s) => s.type === 'module') > map,
      body: Array.from(document.body.querySelectorAll(':scope > script'))
        .map((s) => (s.src ? `${s.type || 'classic'}:${new URL(s.src).pathname.slice(1)}` : `${s.type}:inline`)),
      marked: typeof window.marked?.parse,
    };
  });
  assert.equal(live.lang, 'de');
  assert.equal(live.title, 'Velka Sternenhimmel');
  assert.deepEqual(live.importMap, { imports: { three: './vendor/three.module.js', 'three/addons/': './vendor/' } });
  assert.ok(live.mapBeforeModules);
  assert.equal(live.marked, 'function');
  const modules = ['page-start.mjs', 'index.mjs', 'chat-attach.mjs', 'vendor/marked.js', 'chat-images.mjs',
    'artifact-windows.mjs', 'artifact-comments.mjs', 'artifacts.mjs', 'chat.js', 'agent-setup.mjs', 'sidebar.mjs', 'project-page.mjs',
    'desktop-controls.mjs', 'settings-page.mjs', 'app-control.mjs', 'usage.mjs', 'wake-calibration.mjs',
    'settings-sync.mjs', 'secret-sync.mjs', 'scheduled-tasks.mjs', 'shared-sync.mjs', 'workspace.mjs',
    'mcp-overview.mjs', 'profiles.mjs', 'ghost.mjs', 'mcp-chat.mjs', 'updates.mjs', 'notify.mjs',
    'mini-mode.mjs', 'chat-navigation.mjs', 'shell.mjs', 'viewer.mjs', 'web-preview.mjs', 'tooltips.mjs'];
  assert.deepEqual(live.body, modules.map((m) => (m === 'vendor/marked.js' ? `classic:${m}` : `module:${m}`)));
  assert.ok(await page.evaluate(() => document.querySelector('script[src="page-start.mjs"]').async));
  // Every module of the tags has started, in their order.
  const states = () => page.evaluate(async () => (await import('./page-start.mjs')).moduleStates());
  let started = await states();
  for (const end = Date.now() + 30000; started.some(([, state]) => state !== 'started') && Date.now() < end;) {
    started = await states();
  }
  assert.deepEqual(started, modules.filter((m) => m.endsWith('.mjs') || m === 'chat.js')
    .filter((m) => m !== 'page-start.mjs').map((name) => [name, 'started']));

  // Regions in document order, with their starting states.
  const regions = await page.evaluate(() => {
    const order = ['#scene', '.vignette', '.hint', '.theme-switch', '.topbar', '#chat-selectors', '.controls',
      '#chatDock', '#backdrop', '#sidebar', '#updateOffer', '#projectDialog', '#projectPage', '#miniBar',
      '#miniSide', '#speechPanel', '#toast', '#fallback', '#runModeDialog'];
    const els = order.map((s) => document.querySelector(s));
    const missing = order.filter((s, i) => !els[i]);
    const inOrder = els.every((el, i) => i === 0 || !el ||
      (els[i - 1] && (els[i - 1].compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING)));
    const ids = ['themeVelka', 'themeOpus', 'themeOrx', 'activeChatLabel', 'sidebarBtn', 'computerUseBadge',
      'profileSwitch', 'newChatBtn', 'miniModeBtn', 'windowModeBtn', 'settingsBtn', 'projectSelect', 'agentSelect',
      'chatMessages', 'chatApprovals', 'chatMessageNav', 'chatStatus', 'voiceStatus', 'chatAttachments',
      'wakeFeedback', 'chatJumpBottom', 'slashMenu', 'chatInput', 'chatAttachBtn', 'voiceRecordBtn', 'chatSendBtn',
      'chatStopBtn', 'chatTitle', 'autoRunChatStatus', 'chatPath', 'voiceAutoSend', 'chatPreviewBtn',
      'dialogModeBtn', 'ttsStopBtn', 'sidebarVersion', 'sidebarSettings', 'computerUseMiniStop',
      'miniProfileSwitch', 'settingsNav', 'speechOffline', 'speechBody', 'speechCloseBtn', 'settingsPageTitle',
      'settingsPageDescription', 'notifySystemToggle', 'programmeEmpty', 'profileSettings', 'mcpOverview',
      'computerUseSettings', 'agentSetup', 'learningPanel', 'harnessRoute', 'harnessSyncPanel'];
    // The mini button shows once the window interface exists, as it does here.
    const hidden = ['newChatBtn', 'settingsBtn', 'chat-selectors',
      'updateOffer', 'projectDialog', 'projectPage', 'miniBar', 'miniSide', 'fallback'];
    const floating = ['.theme-switch', '.topbar__group--left', '.topbar__group--right', '.controls', '#chatDock',
      '#backdrop', '#sidebar', '#updateOffer', '#projectDialog', '#projectPage', '#miniBar', '#miniSide',
      '#speechPanel'];
    return {
      missing,
      inOrder,
      missingIds: ids.filter((id) => !document.getElementById(id)),
      notHidden: hidden.filter((id) => !document.getElementById(id).hidden),
      miniShown: !miniModeBtn.hidden,
      withoutDataUi: floating.filter((s) => !document.querySelector(s).hasAttribute('data-ui')),
      inert: [sidebar.inert, speechPanel.inert],
      canvas: document.getElementById('scene').tagName,
      switchLabel: document.querySelector('.theme-switch').getAttribute('aria-label'),
      looks: ['themeVelka', 'themeOpus', 'themeOrx'].map((id) => document.getElementById(id).textContent),
      agents: Array.from(agentSelect.options).map((o) => [o.value, o.textContent]),
      fallback: fallback.textContent,
      runMode: runModeDialog.tagName + ':' + runModeDialog.textContent.includes('Ausführungsmodus'),
      dialog: [speechPanel.getAttribute('role'), speechPanel.getAttribute('aria-modal'),
        document.getElementById(speechPanel.getAttribute('aria-labelledby')).textContent],
    };
  });
  assert.deepEqual(regions.missing, []);
  assert.ok(regions.inOrder);
  assert.deepEqual(regions.missingIds, []);
  assert.deepEqual(regions.notHidden, []);
  assert.equal(regions.miniShown, true);
  // The looks of Codex and Claude show because both agents are installed.
  assert.deepEqual(await page.evaluate(() => [themeVelka.hidden, themeOpus.hidden]), [false, false]);
  assert.deepEqual(regions.withoutDataUi, []);
  // The left bar starts open; the settings dialog closed.
  assert.deepEqual(regions.inert, [false, true]);
  assert.equal(regions.canvas, 'CANVAS');
  assert.equal(regions.switchLabel, 'Look wählen');
  assert.deepEqual(regions.looks, ['Velka', 'Opus', 'ORX']);
  // The chat workspace fills the project choice: the chats folder and the general workspace first.
  await page.waitForFunction(() => projectSelect.options.length >= 2);
  assert.deepEqual(await page.evaluate(() => Array.from(projectSelect.options).slice(0, 2).map((o) => o.textContent)),
    ['Chats', 'Velka Chat']);
  assert.deepEqual(regions.agents, [['codex', 'Codex'], ['claude', 'Claude'], ['harness', 'DeepSeek Harness']]);
  assert.equal(regions.fallback, 'WebGL wird von diesem Browser nicht unterstützt.');
  assert.equal(regions.runMode, 'DIALOG:true');
  assert.deepEqual(regions.dialog, ['dialog', 'true', 'Einstellungen']);

  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'main-page.png') });
  await page.close();
});

test('the hidden attribute wins over every class of the stylesheets', async () => {
  const { page } = await openMain();
  const shown = await page.evaluate(() => {
    const classes = new Set();
    const walk = (rules) => {
      for (const rule of rules) {
        if (rule.selectorText) for (const m of rule.selectorText.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) classes.add(m[1]);
        if (rule.cssRules) walk(rule.cssRules);
      }
    };
    for (const sheet of document.styleSheets) walk(sheet.cssRules);
    const leaks = [];
    for (const cls of classes) {
      for (const tag of ['div', 'button', 'section', 'details']) {
        const el = document.createElement(tag);
        el.className = cls;
        el.hidden = true;
        document.body.append(el);
        if (getComputedStyle(el).display !== 'none') leaks.push(`${tag}.${cls}`);
        el.remove();
      }
    }
    // Every element hidden in the page itself, whatever its classes.
    for (const el of document.querySelectorAll('[hidden]')) {
      if (getComputedStyle(el).display !== 'none') leaks.push(el.id || el.className);
    }
    return { leaks, count: classes.size };
  });
  assert.ok(shown.count > 50, `only ${shown.count} classes found`);
  assert.deepEqual(shown.leaks, []);
  await page.close();
});

test('inside a frame of another page the app page is not shown', async () => {
  const host = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><title>Gast</title><iframe src="${velka.url}"></iframe>`);
  });
  await new Promise((r) => host.listen(0, '127.0.0.1', r));
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${host.address().port}/`);
  const frame = page.frames().find((f) => f !== page.mainFrame());
  // The page's policy (frame-ancestors 'none') keeps the browser from showing
  // it in the frame at all: the frame holds the browser's error page, and the
  // page's own frame guard never had to run.
  const refused = (f) => f === frame && f.url().startsWith('chrome-error:');
  if (!refused(frame)) await page.waitForEvent('framenavigated', refused);
  const inside = await frame.evaluate(() => ({
    velka: typeof window.Velka,
    tooltip: !!document.getElementById('velkaTooltip'),
  }));
  assert.deepEqual(inside, { velka: 'undefined', tooltip: false });
  assert.deepEqual(errors, []);
  await page.close();
  host.close();
});

test('a look selects its agent, also at load, and a busy agent keeps its look', async () => {
  // The page reports its stored look once it has the core's snapshot; that
  // report is answered before the looks below change, so the core takes the
  // reports in the order they were made.
  let loadReports = 0;
  const route = async (r) => {
    if (decodeURIComponent(r.request().headers()['x-velka-cmd'] || '') !== 'velka_ui_changed') return r.continue();
    await r.fulfill({ response: await r.fetch() });
    loadReports += 1;
  };
  const { page, problems } = await openMain({ storage: { 'velka-theme': 'opus' }, route });
  await until(() => loadReports >= 1);
  // The stored look chose its agent before anything else.
  assert.deepEqual(await page.evaluate(() => [Velka.getTheme(), agentSelect.value, window.__seen.agents]),
    ['opus', 'claude', ['claude']]);

  for (const [look, agent] of [['orx', 'harness'], ['velka', 'codex'], ['opus', 'claude'], ['orx', 'harness']]) {
    await page.evaluate((l) => Velka.setTheme(l), look);
    assert.equal(await page.evaluate(() => agentSelect.value), agent);
  }
  assert.deepEqual(await page.evaluate(() => window.__seen.agents), ['claude', 'harness', 'codex', 'claude', 'harness']);

  // A task runs: the switch is refused, the scene, the storage and the core
  // keep the look of the selected agent, and the busy text shows.
  const calls = ipcCalls(page);
  // The chat workspace keeps the selector enabled while nothing runs; the
  // task is played by a selector that stays disabled.
  await page.evaluate(() => {
    Object.defineProperty(agentSelect, 'disabled', { get: () => true, set: () => {}, configurable: true });
    themeOpus.hidden = false;
  });
  const toastsBefore = await page.evaluate(() => window.__toasts.length);
  await page.click('#themeOpus');
  await page.waitForFunction((n) => window.__toasts.length > n, toastsBefore);
  const state = await page.evaluate(() => ({
    look: Velka.getTheme(),
    agent: agentSelect.value,
    stored: localStorage.getItem('velka-theme'),
    toast: window.__toasts.at(-1),
    pressed: themeOrx.getAttribute('aria-pressed'),
    changes: window.__seen.agents.length,
  }));
  assert.deepEqual(state, { look: 'orx', agent: 'harness', stored: 'orx', toast: BUSY_TEXT, pressed: 'true', changes: 5 });
  await until(() => calls.some((c) => c.cmd === 'velka_ui_changed'));
  const reports = calls.filter((c) => c.cmd === 'velka_ui_changed').map((c) => c.args.change);
  assert.ok(reports.length >= 1);
  for (const change of reports) assert.deepEqual(change, { kind: 'theme', value: 'orx' });
  const snapshot = await page.evaluate(() => window.__VELKA_SHELL__.invoke('velka_snapshot'));
  assert.equal(snapshot.theme, 'orx');
  assert.deepEqual(problems, []);
  await page.close();
});

test('an open-chat request for another agent is made once more after the switch', async () => {
  // A stored look wins over the look the core kept from earlier tests.
  const { page } = await openMain({ storage: { 'velka-theme': 'velka' }, clock: true });
  await page.evaluate(() => { window.VelkaChat = { pendingOpen: false }; });
  assert.equal(await page.evaluate(() => agentSelect.value), 'codex');
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('velka:open-chat',
    { detail: { agent: 'claude', threadId: 't-42', cwd: '/p' } })));
  // The request made once more is the switch's last step.
  await page.waitForFunction(() => window.__seen.openChats.length >= 2);
  const seen = await page.evaluate(() => ({
    chats: window.__seen.openChats, look: Velka.getTheme(), agent: agentSelect.value, pending: VelkaChat.pendingOpen,
  }));
  assert.deepEqual(seen.chats, [
    { agent: 'claude', threadId: 't-42', cwd: '/p' },
    { agent: 'claude', threadId: 't-42', cwd: '/p', retried: true },
  ]);
  assert.equal(seen.look, 'opus');
  assert.equal(seen.agent, 'claude');
  // The chat workspace took the flag with the agent change and cleared it.
  assert.equal(seen.pending, false);

  // A retry, or a request for the selected agent, is left to the chat workspace.
  await page.evaluate(() => {
    window.dispatchEvent(new CustomEvent('velka:open-chat', { detail: { agent: 'codex', threadId: 't-1', retried: true } }));
    window.dispatchEvent(new CustomEvent('velka:open-chat', { detail: { agent: 'claude', threadId: 't-2' } }));
    window.dispatchEvent(new CustomEvent('velka:open-chat', { detail: { agent: 'codex' } }));
  });
  // Left alone means no switch was started and nothing waits to be sent again.
  assert.equal(await page.evaluate(() => window.__seen.openChats.length), 5);
  assert.equal(await page.evaluate(() => Velka.getTheme()), 'opus');

  // While a task runs the request is refused with the busy text. The chat
  // workspace enables the selector whenever it finds nothing running, so the
  // task is played by a selector that stays disabled.
  await page.evaluate(() => {
    Object.defineProperty(agentSelect, 'disabled', { get: () => true, set: () => {}, configurable: true });
  });
  const toastsBefore = await page.evaluate(() => window.__toasts.length);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('velka:open-chat',
    { detail: { agent: 'harness', threadId: 't-3' } })));
  await page.waitForFunction((n) => window.__toasts.length > n, toastsBefore);
  assert.deepEqual(await page.evaluate(() => [Velka.getTheme(), window.__toasts.at(-1),
    window.__seen.openChats.length]), ['opus', BUSY_TEXT, 6]);

  // A switch that does not finish within 3 s drops the request.
  await pauseClock(page);
  await page.evaluate(() => {
    delete agentSelect.disabled;
    agentSelect.disabled = false;
    agentSelect.querySelector('option[value="harness"]').remove();
    window.dispatchEvent(new CustomEvent('velka:open-chat', { detail: { agent: 'harness', threadId: 't-4' } }));
  });
  await page.clock.runFor(3300);
  await page.evaluate(() => {
    agentSelect.add(new Option('DeepSeek Harness', 'harness'));
    agentSelect.value = 'harness';
  });
  await page.clock.runFor(400);
  const late = await page.evaluate(() => window.__seen.openChats.slice(6));
  assert.deepEqual(late, [{ agent: 'harness', threadId: 't-4' }]);
  await page.clock.resume();
  await page.close();
});

test('the sky shows no context menu; messages, fields and selected text keep it', async () => {
  const { page } = await openMain();
  await page.evaluate(() => {
    const msg = document.createElement('div');
    msg.className = 'chat-message';
    msg.id = 'probeMessage';
    msg.textContent = 'Eine Nachricht zum Markieren';
    chatMessages.append(msg);
  });
  const menu = async (selector) => {
    const before = await page.evaluate(() => window.__seen.menus.length);
    if (selector) await page.click(selector, { button: 'right' });
    else await page.mouse.click(640, 420, { button: 'right' });
    return page.evaluate((n) => window.__seen.menus[n], before);
  };
  assert.equal(await menu(null), true, 'sky');
  assert.equal(await menu('#probeMessage'), false, 'message');
  assert.equal(await menu('#chatInput'), false, 'input');
  await page.evaluate(() => {
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('probeMessage'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  assert.equal(await menu(null), false, 'selected text');
  await page.close();
});

test('profile storage: plain keys for the default profile, and an import applied once', async () => {
  const importFile = join(dataDir(velka.home), 'profile-ui-import.json');
  const writeImport = (value) => writeFileSync(importFile, typeof value === 'string' ? value : JSON.stringify(value));
  writeImport({
    id: 'merge-1',
    source: {
      'velka-theme': 'orx',
      'velka-settings-section': 'mcp',
      'velka-artifact-windows': '{"a":{"x":1},"b":{"x":2}}',
      'profile:abc:velka-theme': 'opus',
      'velka-odd': 7,
    },
  });
  try {
    const { page, problems } = await openMain({ storage: { 'velka-artifact-windows': '{"a":{"x":100}}' } });
    let stored = await storageOf(page);
    assert.equal(stored['velka-profile-import-done'], 'merge-1');
    assert.equal(stored['velka-theme'], 'orx');
    assert.deepEqual(JSON.parse(stored['velka-artifact-windows']), { a: { x: 100 }, b: { x: 2 } });
    assert.equal(stored['profile:abc:velka-theme'], undefined);
    assert.equal(stored['velka-odd'], undefined);
    // The merged state was there before the modules read it.
    assert.deepEqual(await page.evaluate(() => [Velka.getTheme(), agentSelect.value, window.__seen.pages]),
      ['orx', 'harness', ['mcp']]);
    assert.ok(Object.keys(stored).every((k) => !k.startsWith('profile:')));

    // Applied once: a later change stays. (Not the look: without a stored
    // look the page stores the core's look at load.)
    await page.evaluate(() => { localStorage.removeItem('velka-artifact-windows'); });
    await reload(page);
    stored = await storageOf(page);
    assert.equal(stored['velka-artifact-windows'], undefined);

    // A damaged import is skipped and stays pending.
    writeImport('{"id":"merge-2",');
    await reload(page);
    assert.equal((await storageOf(page))['velka-profile-import-done'], 'merge-1');
    writeImport({ id: 'merge-2', source: { 'velka-artifact-windows': '{"c":{"x":3}}' } });
    await reload(page);
    stored = await storageOf(page);
    assert.equal(stored['velka-profile-import-done'], 'merge-2');
    assert.equal(stored['velka-artifact-windows'], '{"c":{"x":3}}');
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    rmSync(importFile, { force: true });
  }
});

test('profile storage: another profile prefixes its keys and never sees the default state', async () => {
  const other = await startVelkaInProfile(WORK);
  try {
    const { page, problems } = await openMain({
      url: other.url,
      storage: {
        'velka-theme': 'orx',
        'velka-settings-section': 'sync',
        [`profile:${WORK}:velka-theme`]: 'opus',
        [`profile:${WORK}:velka-profile-settings-${WORK}`]: '{"agent":"claude"}',
      },
    });
    assert.deepEqual(await page.evaluate(() => [Velka.getTheme(), window.__seen.pages]), ['opus', ['allgemein']]);
    await page.evaluate(() => { settingsBtn.click(); });
    await page.click('#notifySystemToggle');
    await page.click('#settingsNav button[data-page="profile"]');
    const stored = await storageOf(page);
    assert.deepEqual(stored, {
      'velka-theme': 'orx',
      'velka-settings-section': 'sync',
      [`profile:${WORK}:velka-theme`]: 'opus',
      [`profile:${WORK}:velka-profile-settings-${WORK}`]: '{"agent":"claude"}',
      [`profile:${WORK}:velka-agent`]: 'claude',
      [`profile:${WORK}:velka-settings-section`]: 'profile',
      [`profile:${WORK}:velka-notify-system`]: 'off',
      [`profile:${WORK}:velka-window`]: '{"mode":"fullscreen","fullscreen":true}',
    });
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await other.stop();
  }
});

test('without the profile the page keeps its state in memory and says so', async () => {
  // Without the profile's storage the page takes the core's look at load;
  // the core gets the default look first.
  const { page: first } = await openMain({ storage: { 'velka-theme': 'velka' } });
  await first.evaluate(() => window.__VELKA_SHELL__.invoke('velka_ui_changed', { change: { kind: 'theme', value: 'velka' } }));
  await first.close();
  for (const failing of ['velka_profiles', 'velka_profile_ui_import']) {
    const route = (r) => {
      if (r.request().headers()['x-velka-cmd'] === failing) {
        return r.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'error' }, body: 'poisoned lock: another task failed inside' });
      }
      return r.continue();
    };
    const { page, problems } = await openMain({ storage: { 'velka-theme': 'orx', 'velka-settings-section': 'sync' }, route });
    const state = await page.evaluate(() => ({
      note: document.getElementById('storageNote')?.textContent ?? null,
      look: Velka.getTheme(),
      page: window.__seen.pages,
    }));
    if (failing === 'velka_profiles') {
      assert.equal(state.note, 'Profil nicht geladen – Einstellungen gelten nur bis zum nächsten Laden: poisoned lock: another task failed inside');
      // Without the profile the chat workspace falls back to the harness and its look.
      assert.deepEqual([state.look, state.page], ['orx', ['allgemein']]);
      // Changes stay in memory; the page's storage is untouched.
      await page.evaluate(() => { settingsBtn.click(); });
      await page.click('#settingsNav button[data-page="lernen"]');
      assert.deepEqual(await storageOf(page), { 'velka-theme': 'orx', 'velka-settings-section': 'sync' });
      assert.equal(await page.evaluate(() => document.querySelector('#settingsNav [aria-current="true"]').dataset.page), 'lernen');
    } else {
      // A failed import alone changes nothing but the import.
      assert.deepEqual(state, { note: null, look: 'orx', page: ['sync'] });
      assert.equal((await storageOf(page))['velka-profile-import-done'], undefined);
    }
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test('tooltips: titles become the page tooltip, shown after 350 ms as text', async () => {
  const { page } = await openMain({ clock: true });
  const adopted = await page.evaluate(() => ({
    title: sidebarBtn.getAttribute('title'),
    tip: sidebarBtn.dataset.velkaTooltip,
    label: sidebarBtn.getAttribute('aria-label'),
  }));
  assert.deepEqual(adopted, { title: null, tip: 'Leiste öffnen (Strg+B)', label: 'Leiste öffnen' });

  // Added later, and changed later.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'probeBtn';
    b.style.cssText = 'position:fixed;left:400px;top:300px;width:60px;height:40px';
    b.title = '  <b>fett</b> & mehr  ';
    document.body.append(b);
    const t = document.createElement('span');
    t.id = 'probeText';
    t.textContent = 'Text';
    t.style.cssText = 'position:fixed;left:600px;top:300px';
    document.body.append(t);
  });
  await page.waitForFunction(() => !document.getElementById('probeBtn').hasAttribute('title'));
  await page.evaluate(() => { probeText.title = 'Erklärung'; });
  await page.waitForFunction(() => probeText.dataset.velkaTooltip === 'Erklärung');
  assert.deepEqual(await page.evaluate(() => [probeBtn.dataset.velkaTooltip, probeBtn.getAttribute('aria-label'),
    probeText.hasAttribute('aria-label')]), ['<b>fett</b> & mehr', '<b>fett</b> & mehr', false]);

  // Timing, on the page's clock. A move inside the element does not restart the delay.
  await pauseClock(page);
  await page.mouse.move(10, 400);
  await page.mouse.move(420, 310);
  await page.clock.runFor(250);
  await page.mouse.move(440, 325);
  await page.clock.runFor(99);
  assert.equal(await page.evaluate(() => velkaTooltip.hidden), true);
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => velkaTooltip.hidden), false);
  const shown = await page.evaluate(() => ({
    text: velkaTooltip.textContent,
    children: velkaTooltip.children.length,
    describedBy: probeBtn.getAttribute('aria-describedby'),
    role: velkaTooltip.getAttribute('role'),
    cls: velkaTooltip.className,
  }));
  assert.deepEqual(shown, { text: '<b>fett</b> & mehr', children: 0, describedBy: 'velkaTooltip', role: 'tooltip', cls: 'velka-tooltip' });

  // Leaving before 350 ms shows nothing.
  await page.mouse.move(10, 400);
  assert.equal(await page.evaluate(() => velkaTooltip.hidden), true);
  assert.equal(await page.evaluate(() => probeBtn.hasAttribute('aria-describedby')), false);
  await page.mouse.move(610, 305);
  await page.clock.runFor(150);
  await page.mouse.move(10, 400);
  await page.clock.runFor(450);
  assert.equal(await page.evaluate(() => velkaTooltip.hidden), true);
  await page.clock.resume();

  // Escape, a press and a scroll hide it.
  const showOn = async (x, y) => {
    await page.mouse.move(10, 400);
    await page.mouse.move(x, y);
    await page.waitForFunction(() => !velkaTooltip.hidden);
  };
  await showOn(610, 305);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => velkaTooltip.hidden), true);
  await showOn(420, 310);
  await page.evaluate(() => document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
  assert.equal(await page.evaluate(() => velkaTooltip.hidden), true);
  await showOn(610, 305);
  await page.evaluate(() => chatMessages.dispatchEvent(new Event('scroll')));
  assert.equal(await page.evaluate(() => velkaTooltip.hidden), true);

  // An element removed while its tooltip shows takes it along.
  await showOn(420, 310);
  await page.evaluate(() => probeBtn.remove());
  await page.waitForFunction(() => velkaTooltip.hidden);

  // Keyboard focus shows it at once and leaving with the focus hides it; the
  // focus a click gives does not bring back what the press hid.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'focusBtn';
    b.textContent = 'Fokus';
    b.style.cssText = 'position:fixed;left:400px;top:500px';
    b.title = 'Per Tastatur erreicht';
    document.body.append(b);
  });
  await page.waitForFunction(() => focusBtn.dataset.velkaTooltip);
  await page.mouse.move(10, 400);
  await page.keyboard.press('Shift');
  await page.evaluate(() => focusBtn.focus());
  assert.deepEqual(await page.evaluate(() => [velkaTooltip.hidden, velkaTooltip.textContent]), [false, 'Per Tastatur erreicht']);
  await page.evaluate(() => chatInput.focus());
  assert.equal(await page.evaluate(() => velkaTooltip.hidden), true);
  await page.click('#focusBtn');
  assert.deepEqual(await page.evaluate(() => [document.activeElement.id, velkaTooltip.hidden]), ['focusBtn', true]);
  await page.mouse.move(10, 400);

  // At the top right corner: below the element, 10 px inside the window.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'cornerBtn';
    b.style.cssText = 'position:fixed;right:0;top:0;width:30px;height:30px;z-index:99';
    b.title = 'Ein recht langer Hinweis, der mehr Platz braucht als der Knopf';
    document.body.append(b);
  });
  await page.waitForFunction(() => cornerBtn.dataset.velkaTooltip);
  await showOn(1265, 15);
  const corner = await page.evaluate(() => {
    const r = velkaTooltip.getBoundingClientRect();
    return { right: Math.round(document.documentElement.clientWidth - r.right), top: Math.round(r.top) };
  });
  assert.deepEqual(corner, { right: 10, top: 38 });

  // An empty title removes the tooltip.
  await page.evaluate(() => { cornerBtn.title = ' '; });
  await page.waitForFunction(() => velkaTooltip.hidden && !cornerBtn.hasAttribute('data-velka-tooltip'));
  assert.equal(await page.evaluate(() => cornerBtn.hasAttribute('aria-label')), false);
  await page.close();
});

test('settings: trigger, pages, keys, focus and the notification switch', async () => {
  const { page, problems } = await openMain({ storage: { 'velka-settings-section': 'gibtsnicht', 'velka-sidebar': '{"open":false}' } });
  const openState = () => page.evaluate(() => [speechPanel.classList.contains('is-open'), speechPanel.inert,
    settingsBtn.getAttribute('aria-expanded'), backdrop.classList.contains('is-open')]);

  const nav = await page.evaluate(() => Array.from(settingsNav.children).map((el) =>
    (el.tagName === 'BUTTON' ? `${el.dataset.page}:${el.textContent}:${el.dataset.velkaTooltip}` : `# ${el.textContent}:${el.className}`)));
  assert.deepEqual(nav, [
    '# Dein Velka:settings-nav__group',
    'allgemein:Allgemein:Fenster, Benachrichtigungen und Updates.',
    'profile:Profile:Eigene Bereiche anlegen, gestalten und synchronisieren.',
    'sprache:Sprache:Weckwort erkennen, Gesprochenes verstehen und Antworten vorlesen.',
    'darstellung:Darstellung:Gestalte den Sternenhimmel und seine Bewegung.',
    '# Assistent:settings-nav__group',
    'programme:KI & Anbindungen:Verbinde deine Anbieter und wähle das passende Modell.',
    'mcp:MCP & Skills:Verbindungen, Verfügbarkeit und Anleitungen für deine Werkzeuge.',
    'nutzung:Nutzung:In Velka erfasste Modellanfragen und Token.',
    'computer:PC-Steuerung:Programme und Fenster auf diesem PC mit Velka bedienen.',
    'lernen:Gedächtnis & Lernen:Erfahrungen sammeln und gespeichertes Wissen verwalten.',
    'aufgaben:Aufgaben:Wiederkehrende Aufträge auf diesem PC organisieren.',
    '# Deine Geräte:settings-nav__group',
    'sync:Synchronisierung:Velka auf deinen Geräten auf demselben Stand halten.',
  ]);
  // An unknown stored page shows the first; the event fired once at load.
  assert.deepEqual(await page.evaluate(() => [window.__seen.pages, settingsPageTitle.textContent,
    settingsPageDescription.textContent, speechOffline.hidden, speechBody.hidden]),
  [['allgemein'], 'Allgemein', 'Fenster, Benachrichtigungen und Updates.', true, false]);

  // The trigger opens and closes; the focus goes to the current page's button.
  assert.deepEqual(await openState(), [false, true, 'false', false]);
  await page.evaluate(() => settingsBtn.click());
  assert.deepEqual(await openState(), [true, false, 'true', true]);
  await page.waitForFunction(() => document.activeElement?.dataset.page === 'allgemein');
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  await page.screenshot({ path: join(artifacts, 'settings-dialog.png') });
  await page.evaluate(() => settingsBtn.click());
  assert.deepEqual(await openState(), [false, true, 'false', false]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sidebarBtn');

  // Arrow keys wrap and show the page at once.
  await page.evaluate(() => settingsBtn.click());
  await page.waitForFunction(() => document.activeElement?.dataset.page === 'allgemein');
  await page.keyboard.press('ArrowUp');
  const afterUp = await page.evaluate(() => [document.activeElement.dataset.page, settingsPageTitle.textContent,
    localStorage.getItem('velka-settings-section'), document.querySelector('#settingsNav [aria-current="true"]').dataset.page]);
  assert.deepEqual(afterUp, ['sync', 'Synchronisierung', 'sync', 'sync']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.page), 'profile');
  assert.deepEqual(await page.evaluate(() => window.__seen.pages), ['allgemein', 'sync', 'allgemein', 'profile']);

  // Sections of other pages are out of sight: the page "profile" shows its own alone.
  const visible = await page.evaluate(() => Array.from(speechBody.querySelectorAll(':scope > [data-page]'))
    .filter((el) => el.checkVisibility()).map((el) => el.id || el.querySelector('summary')?.textContent));
  assert.deepEqual(visible, ['profileSettings']);
  await page.click('#settingsNav button[data-page="allgemein"]');
  assert.deepEqual(await page.evaluate(() => Array.from(speechBody.querySelectorAll(':scope > [data-page]'))
    .filter((el) => el.checkVisibility()).map((el) => el.querySelector('summary').textContent)),
  ['Benachrichtigungen', 'Velka-Updates', 'Fenster']);
  // The sections start open; a folded part inside one (the profiles view's
  // sync and merge area) stays as its page made it.
  assert.equal(await page.evaluate(() => Array.from(speechBody.querySelectorAll(':scope > details')).every((d) => d.open)), true);

  // Tab wraps inside the dialog; the last control of the shown page leads to the close button.
  await page.focus('#miniRestRange');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'speechCloseBtn');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'miniRestRange');
  // A click on a summary does not fold its card.
  await page.evaluate(() => speechBody.querySelector('details[data-page="allgemein"] summary').click());
  assert.equal(await page.evaluate(() => Array.from(speechBody.querySelectorAll(':scope > details')).every((d) => d.open)), true);

  // The notification switch stores "off" and "on".
  await page.click('#notifySystemToggle');
  assert.equal(await page.evaluate(() => localStorage.getItem('velka-notify-system')), 'off');
  await page.click('#notifySystemToggle');
  assert.equal(await page.evaluate(() => localStorage.getItem('velka-notify-system')), 'on');

  // The programme page's note stands in only while all its sections are hidden.
  await page.click('#settingsNav button[data-page="programme"]');
  assert.equal(await page.evaluate(() => programmeEmpty.hidden), true);
  // (The key and model section shows with the harness agent: hidden here too.)
  await page.evaluate(() => { agentSetup.hidden = true; harnessRoute.hidden = true; });
  await page.waitForFunction(() => !programmeEmpty.hidden);
  await page.evaluate(() => { harnessRoute.hidden = false; });
  await page.waitForFunction(() => programmeEmpty.hidden);
  await page.evaluate(() => { harnessRoute.hidden = true; });
  await page.waitForFunction(() => !programmeEmpty.hidden);
  await page.click('#settingsNav button[data-page="mcp"]');
  assert.equal(await page.evaluate(() => programmeEmpty.hidden), true);

  // Escape closes: focus to the left bar's toggle while it is closed ...
  await page.keyboard.press('Escape');
  assert.deepEqual(await openState(), [false, true, 'false', false]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sidebarBtn');
  // ... and to its settings link while it is open.
  await page.evaluate(() => { sidebar.inert = false; sidebar.classList.add('is-open'); document.body.classList.add('sidebar-open'); });
  await page.evaluate(() => settingsBtn.click());
  await page.waitForFunction(() => document.activeElement?.dataset.page === 'mcp');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sidebarSettings');
  // A click on the backdrop closes too.
  await page.evaluate(() => settingsBtn.click());
  await page.mouse.click(1260, 840);
  assert.deepEqual(await openState(), [false, true, 'false', false]);

  // The stored page and switch state come back at the next load.
  await page.evaluate(() => localStorage.setItem('velka-notify-system', 'off'));
  await reload(page);
  assert.deepEqual(await page.evaluate(() => [window.__seen.pages, notifySystemToggle.checked]), [['mcp'], false]);
  assert.deepEqual(problems, []);
  await page.close();
});

test('outside the app the settings show their note and the navigation still works', async () => {
  const { page, problems } = await openMain({ url: velka.origin + '/', storage: {} });
  assert.deepEqual(await page.evaluate(() => [speechOffline.hidden, speechBody.hidden, speechOffline.textContent]),
    [false, true, 'Diese Einstellungen gibt es nur in der Desktop-App.']);
  await page.evaluate(() => settingsBtn.click());
  await page.waitForFunction(() => document.activeElement?.dataset.page === 'allgemein');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await page.evaluate(() => [window.__seen.pages, localStorage.getItem('velka-settings-section')]),
    [['allgemein', 'profile'], 'profile']);
  assert.deepEqual(problems, []);
  await page.close();
});
