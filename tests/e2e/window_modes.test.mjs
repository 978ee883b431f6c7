// The window modes against the web shell: fullscreen, the normal window and
// the mini window, with the test entries standing in for what a desktop does
// (monitors, maximise, minimise, moves, refused window functions).
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, presetStorage } from './support/browser.mjs';
import { answerFrom, pendingAgentAnswers } from './support/pending-agents.mjs';
import { recordToasts } from './support/toasts.mjs';
import { startVelka } from './support/velka.mjs';
import { pauseClock } from './support/clocked.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The sky draws into a tenth of the pixels at a few frames a second: these
// tests are about the window, and CI has two cores.
function quietSky() {
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 120);
  window.__minis = [];
  window.addEventListener('velka:mini', (e) => window.__minis.push(e.detail));
}

// A stand-in for the left bar until it lands: fixed chats, calls recorded.
function standInSidebar() {
  const calls = [];
  window.__sidebarCalls = calls;
  window.__recent = [];
  // The page's own bar assigns itself later; the stand-in stays.
  const standIn = {
    generalPath: '/home/u/Velka',
    current: () => { calls.push(['current']); return window.__current || null; },
    recent: () => window.__recent,
    openThread: (item) => calls.push(['openThread', item.id]),
    newChat: () => calls.push(['newChat']),
    setView: (v) => calls.push(['setView', v]),
    ensureLoaded: () => calls.push(['ensureLoaded']),
  };
  Object.defineProperty(window, 'VelkaSidebar', { get: () => standIn, set: () => {}, configurable: true });
}

// A test that fails before its own close still ends its program.
const running = new Set();
afterEach(async () => {
  for (const close of [...running]) await close();
});

// A program of its own (its origin gives the page a fresh storage) and its
// main page, ready once the window modes have started.
async function openApp({ storage = null, clock = false, sidebar = false, monitors = null } = {}) {
  const velka = await startVelka();
  if (monitors) await velka.test({ test: 'monitors', monitors });
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  const calls = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/__velka/ipc')) calls.push(decodeURIComponent(req.headers()['x-velka-cmd'] || ''));
  });
  if (clock) await page.clock.install();
  await page.addInitScript(quietSky);
  await page.addInitScript(recordToasts);
  if (sidebar) await page.addInitScript(standInSidebar);
  // The chat workspace starts as it will with the agents (see pending-agents.mjs).
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (!(await answerFrom(pending, r))) await r.continue();
  });
  await page.addInitScript(() => {
    document.addEventListener('velka-projects-loaded', () => { window.__projectsLoaded = true; });
  });
  if (storage) await presetStorage(page, velka.url, storage);
  await page.goto(velka.url);
  await page.waitForFunction(() => window.VelkaWindow && window.__minis.length > 0 && window.__projectsLoaded === true);
  const state = () => velka.test({ test: 'window_state', window: 'main' });
  const store = () => page.evaluate(() => JSON.parse(localStorage.getItem('velka-window') || '{}'));
  // Waits until the stored window state holds these fields (nested objects in part).
  const untilStore = (want) => page.waitForFunction((w) => {
    const match = (have, part) => Object.entries(part).every(([k, v]) => (v !== null && typeof v === 'object'
      ? have && typeof have[k] === 'object' && match(have[k], v) : have && have[k] === v));
    return match(JSON.parse(localStorage.getItem('velka-window') || '{}'), w);
  }, want);
  // The window follows the page's calls a moment later.
  const untilState = async (check) => {
    for (let i = 0; i < 100; i++) {
      if (check(await state())) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('window state not reached');
  };
  const close = async () => {
    if (!running.delete(close)) return;
    await page.close();
    await velka.stop();
  };
  running.add(close);
  return { velka, page, logs, calls, state, untilState, store, untilStore, close };
}

const tooltip = (page, id) => page.evaluate((i) => document.getElementById(i).dataset.velkaTooltip, id);
const toasts = (page) => page.evaluate(() => window.__toasts);
const names = (calls, name) => calls.filter((c) => c.name === name);

test('first start is fullscreen; F11 gives a centred, framed 1100 x 760 window', async () => {
  const app = await openApp();
  const { page } = app;
  await app.untilStore({ mode: 'fullscreen' });
  assert.equal(await page.isVisible('#miniModeBtn'), true);
  await page.waitForFunction(() => windowModeBtn.dataset.velkaTooltip === 'Als Fenster anzeigen (F11)');
  let s = await app.state();
  assert.equal(s.fullscreen, true);

  const fitsBefore = app.calls.filter((c) => c === 'window_fit_main').length;
  await page.evaluate(() => { window.__minis = []; });
  await page.keyboard.press('F11');
  await app.untilStore({ mode: 'window' });
  s = await app.state();
  assert.deepEqual([s.fullscreen, s.decorated, s.width, s.height, s.x, s.y], [false, true, 1100, 760, 410, 140]);
  const stored = await app.store();
  assert.deepEqual([stored.mode, stored.fullscreen], ['window', false]);
  assert.equal(app.calls.filter((c) => c === 'window_fit_main').length - fitsBefore, 1);
  assert.deepEqual(await page.evaluate(() => window.__minis), [false]);
  assert.equal(await tooltip(page, 'windowModeBtn'), 'Vollbild (F11)');
  await app.close();
});

test('fullscreen to mini and back; a maximised window returns to window mode', async () => {
  const app = await openApp();
  const { page, velka } = app;
  await app.untilStore({ mode: 'fullscreen' });
  await page.click('#miniModeBtn');
  await app.untilStore({ mode: 'mini' });
  let s = await app.state();
  assert.deepEqual([s.alwaysOnTop, s.decorated, s.fullscreen, s.width, s.height], [true, false, false, 540, 480]);
  assert.deepEqual(s.minSize, { width: 360, height: 380 });
  assert.equal(await page.evaluate(() => document.body.classList.contains('is-mini')), true);
  await page.click('#miniExitBtn');
  await app.untilStore({ mode: 'fullscreen' });
  s = await app.state();
  assert.deepEqual([s.alwaysOnTop, s.fullscreen, s.resizable, s.minSize], [false, true, true, null]);
  assert.equal(await page.evaluate(() => document.body.classList.contains('is-mini')), false);
  assert.deepEqual(await toasts(page), []);

  // A maximised normal window.
  await page.keyboard.press('F11');
  await app.untilStore({ mode: 'window' });
  await velka.test({ test: 'maximize', window: 'main' });
  s = await app.state();
  assert.deepEqual([s.maximized, s.width, s.height, s.x, s.y], [true, 1920, 1040, 0, 0]);
  await page.keyboard.press('Control+Shift+M');
  await app.untilStore({ mode: 'mini' });
  s = await app.state();
  assert.deepEqual([s.maximized, s.width, s.height], [false, 540, 480]);
  await page.keyboard.press('Control+Shift+M');
  await app.untilStore({ mode: 'window' });
  assert.equal((await app.state()).fullscreen, false);
  await app.close();
});

test('each mode keeps its own geometry, also across a reload and a minimised save', async () => {
  const app = await openApp({ storage: { 'velka-window': JSON.stringify({ mode: 'window', fullscreen: false, width: 1200, height: 850 }) } });
  const { page, velka } = app;
  await app.untilStore({ mode: 'window' });
  let s = await app.state();
  assert.deepEqual([s.width, s.height], [1200, 850]);
  await page.evaluate(() => window.VelkaWindow.enterMini());
  await app.untilStore({ mode: 'mini' });
  await velka.test({ test: 'move', window: 'main', x: 100, y: 80 });
  await velka.test({ test: 'resize', window: 'main', width: 680, height: 620 });
  await app.untilStore({ mini: { width: 680 } });
  await page.evaluate(() => window.VelkaWindow.exitMini());
  await app.untilStore({ mode: 'window' });
  let stored = await app.store();
  assert.deepEqual(stored.mini, { x: 100, y: 80, width: 680, height: 620 });
  assert.equal(stored.width, 1200);

  await page.evaluate(() => window.VelkaWindow.enterMini());
  await app.untilStore({ mode: 'mini' });
  s = await app.state();
  assert.deepEqual([s.width, s.height, s.x, s.y], [680, 620, 100, 80]);
  await page.addInitScript(() => {
    window.addEventListener('velka:window-mode-done', () => { window.__modeDone = true; }, { once: true });
  });
  await page.reload();
  await page.waitForFunction(() => window.__modeDone === true && window.VelkaWindow.mode() === 'mini');
  await app.untilStore({ mode: 'mini' });
  s = await app.state();
  assert.deepEqual([s.width, s.height], [680, 620]);
  assert.equal(await page.evaluate(() => document.body.classList.contains('is-mini')), true);

  // A native resize in mini mode is kept at once; a minimised window keeps it.
  await velka.test({ test: 'resize', window: 'main', width: 720, height: 620 });
  await app.untilStore({ mini: { width: 720 } });
  await velka.test({ test: 'minimize', window: 'main' });
  s = await app.state();
  assert.deepEqual([s.minimized, s.width, s.height, s.x < -10000], [true, 0, 0, true]);
  await page.evaluate(() => window.VelkaWindow.saveGeometry());
  stored = await app.store();
  assert.deepEqual(stored.mini, { x: 100, y: 80, width: 720, height: 620 });
  await app.close();
});

test('a refused window function, quick double clicks and the mini shortcut', async () => {
  const app = await openApp();
  const { page, velka } = app;
  await app.untilStore({ mode: 'fullscreen' });
  await velka.test({ test: 'fail_window_call', window: 'main', name: 'set_resizable' });
  await page.click('#miniModeBtn');
  await page.waitForFunction(() => window.__toasts.length === 1);
  assert.deepEqual(await toasts(page), ['Mini-Modus konnte nicht vollständig aktiviert werden. Bitte Velka aktualisieren.']);
  assert.ok(app.logs.some((l) => l.startsWith('Velka: Mini-Modus lässt sich nicht einschalten')), app.logs.join('\n'));
  assert.equal((await app.store()).mode, 'fullscreen');
  assert.equal(await page.evaluate(() => document.body.classList.contains('is-mini')), true);
  await page.evaluate(() => { window.__toasts = []; });
  await page.click('#miniExitBtn');
  await page.waitForFunction(() => window.__toasts.length > 0);
  assert.match((await toasts(page)).join('\n'), /Fensterwechsel fehlgeschlagen/);
  await velka.test({ test: 'fail_window_call', window: 'main', name: 'set_resizable', clear: true });
  await page.keyboard.press('F11');
  await app.untilStore({ mode: 'fullscreen', fullscreen: true });
  await page.waitForFunction(() => !document.body.classList.contains('is-mini'));

  // Two quick clicks: one transition.
  await app.state();
  await page.click('#miniModeBtn', { clickCount: 2 });
  await app.untilStore({ mode: 'mini' });
  assert.equal(names((await app.state()).calls, 'set_size').length, 1);
  await page.keyboard.press('F11');
  await app.untilStore({ mode: 'fullscreen' });

  // Ctrl+Shift+M: not in a text field, but in the chat input; a held key never.
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'renameProbe';
    document.body.append(input);
  });
  await page.focus('#renameProbe');
  await page.keyboard.press('Control+Shift+M');
  await page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown',
    { key: 'M', code: 'KeyM', ctrlKey: true, shiftKey: true, repeat: true, bubbles: true })));
  await page.focus('#chatInput');
  await page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown',
    { key: 'M', code: 'KeyM', ctrlKey: true, shiftKey: true, repeat: true, bubbles: true })));
  await app.state();
  assert.equal(await page.evaluate(() => window.VelkaWindow.mode()), 'fullscreen');
  await page.keyboard.press('Control+Shift+M');
  await app.untilStore({ mode: 'mini' });
  await app.close();
});

test('placement: 24 from the corner of the primary work area, also at scale 2', async () => {
  const hiDpi = [{ x: 0, y: 0, width: 3840, height: 2160, scale: 2, primary: true,
    workArea: { x: 0, y: 0, width: 3840, height: 2080 } }];
  for (const monitors of [null, hiDpi]) {
    const app = await openApp({ monitors, storage: { 'velka-window': JSON.stringify({ mini: { x: 5000, y: 80 } }) } });
    await app.page.evaluate(() => window.VelkaWindow.enterMini());
    await app.untilStore({ mode: 'mini' });
    const s = await app.state();
    const setPosition = names(s.calls, 'set_position');
    assert.deepEqual(setPosition.at(-1).value, { type: 'Logical', x: 1356, y: 536 }, JSON.stringify(monitors));
    assert.deepEqual([s.x / s.scale, s.y / s.scale], [1356, 536]);
    await app.close();
  }

  // A move followed at once by a close request: kept, then the program ends.
  const app = await openApp();
  await app.page.evaluate(() => window.VelkaWindow.enterMini());
  await app.untilStore({ mode: 'mini' });
  await app.velka.test({ test: 'move', window: 'main', x: 300, y: 200 });
  await app.velka.test({ test: 'close_requested', window: 'main' });
  const exit = await app.velka.exited;
  assert.equal(exit.code, 0);
  const stored = await app.store();
  assert.deepEqual([stored.mini.x, stored.mini.y], [300, 200]);
  await app.close();
});

test('stored state at start, and what entering mini closes', async () => {
  const rows = [
    [JSON.stringify({ fullscreen: false }), 'window', [1100, 760]],
    ['{nicht json', 'fullscreen', null],
    [JSON.stringify({ mode: 'window', width: 300, height: 900 }), 'window', [1100, 760]],
  ];
  for (const [text, mode, size] of rows) {
    const app = await openApp({ storage: { 'velka-window': text } });
    await app.untilStore({ mode });
    const s = await app.state();
    assert.equal(s.fullscreen, mode === 'fullscreen', text);
    if (size) assert.deepEqual([s.width, s.height], size, text);
    await app.close();
  }

  const app = await openApp();
  const { page } = app;
  await app.untilStore({ mode: 'fullscreen' });
  await page.evaluate(() => {
    const menu = document.createElement('div');
    menu.className = 'sidebar-menu';
    document.body.append(menu);
    projectDialog.hidden = false;
    window.__closedBy = [];
    speechCloseBtn.addEventListener('click', () => window.__closedBy.push('button'));
  });
  await page.evaluate(() => settingsBtn.click());
  await page.waitForFunction(() => speechPanel.classList.contains('is-open'));
  await page.evaluate(() => window.VelkaWindow.enterMini());
  await app.untilStore({ mode: 'mini' });
  assert.deepEqual(await page.evaluate(() => [speechPanel.classList.contains('is-open'), window.__closedBy,
    document.querySelector('.sidebar-menu').hidden, projectDialog.hidden]), [false, ['button'], true, true]);
  await page.evaluate(() => window.VelkaWindow.exitMini());
  await app.untilStore({ mode: 'fullscreen' });
  assert.equal(await page.evaluate(() => speechPanel.classList.contains('is-open')), false);
  await app.close();
});

test('the mini list, the title and the settings of the window', async () => {
  const app = await openApp({ sidebar: true });
  const { page } = app;
  await app.untilStore({ mode: 'fullscreen' });
  // The shown chat's title is mirrored; an empty one reads "Velka Chat".
  await page.evaluate(() => { chatTitle.textContent = ''; });
  await page.waitForFunction(() => activeChatLabel.textContent === 'Velka Chat');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.mini-bar__title').textContent,
    activeChatLabel.textContent]), ['Velka Chat', 'Velka Chat']);
  await page.evaluate(() => { localStorage.setItem('velka-mini-side', 'open'); });
  await page.evaluate(() => window.VelkaWindow.enterMini());
  await app.untilStore({ mode: 'mini' });
  const empty = await page.evaluate(() => [miniSide.querySelector('.mini-side__label').textContent,
    miniSide.querySelector('.mini-chat--general').textContent, miniSide.querySelector('.mini-side__empty')?.textContent]);
  assert.deepEqual(empty, ['Zuletzt', 'Velka Chat', 'Noch keine Chats.']);
  assert.deepEqual(await page.evaluate(() => window.__sidebarCalls.filter((c) => c[0] !== 'current')),
    [['setView', 'chat'], ['ensureLoaded']]);

  await page.evaluate(() => {
    const items = [{ agent: 'claude', cwd: '/home/u/Velka', id: 'g', title: 'Allgemein', time: 99 }];
    for (let i = 0; i < 45; i++) items.push({ agent: 'claude', cwd: '/p', id: `t${i}`, title: i === 0 ? 'Erster' : `Chat ${i}`, time: 50 - i });
    window.__recent = items;
    window.dispatchEvent(new CustomEvent('velka:sidebar-changed'));
  });
  const list = await page.evaluate(() => Array.from(miniSide.querySelectorAll('.mini-side__list .mini-chat'))
    .map((b) => b.dataset.velkaTooltip || b.title));
  assert.equal(list.length, 40);
  assert.equal(list[0], 'Erster · Claude');
  await page.click('.mini-side__list .mini-chat');
  assert.equal(await page.evaluate(() => localStorage.getItem('velka-mini-side')), 'closed');
  assert.deepEqual(await page.evaluate(() => window.__sidebarCalls.filter((c) => c[0] === 'openThread')), [['openThread', 't0']]);
  assert.equal(await page.isVisible('#miniSide'), false);
  assert.equal(await page.isVisible('#chatDock'), true);

  // The resting visibility and the on-top switch.
  await page.evaluate(() => {
    miniRestRange.value = '35';
    miniRestRange.dispatchEvent(new Event('input', { bubbles: true }));
  });
  assert.deepEqual(await page.evaluate(() => [miniRestValue.textContent,
    document.body.style.getPropertyValue('--mini-rest'), localStorage.getItem('velka-mini-rest')]), ['35 %', '0.35', '35']);
  assert.equal((await app.state()).alwaysOnTop, true);
  await page.evaluate(() => {
    miniOnTopToggle.checked = false;
    miniOnTopToggle.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await app.untilStore({ miniOnTop: false });
  await app.untilState((s) => s.alwaysOnTop === false);
  await app.close();
});

test('bubbles fade: awake after input, fresh answers for 30 s, wake listening clears', async () => {
  const app = await openApp({ clock: true, sidebar: true });
  const { page } = app;
  await app.untilStore({ mode: 'fullscreen' });
  await page.evaluate(() => window.VelkaWindow.enterMini());
  await app.untilStore({ mode: 'mini' });
  // From here the page's time moves only as the test says.
  await pauseClock(page);
  const awake = () => page.evaluate(() => document.body.classList.contains('mini-awake'));
  await page.clock.runFor(6000);
  assert.equal(await awake(), false);
  await page.mouse.move(200, 200);
  await page.mouse.move(210, 220);
  assert.equal(await awake(), true);
  await page.clock.runFor(4900);
  assert.equal(await awake(), true);
  await page.clock.runFor(200);
  assert.equal(await awake(), false);

  const addAnswer = (text) => page.evaluate((t) => {
    const m = document.createElement('div');
    m.className = 'chat-message chat-message--agent';
    m.textContent = t;
    chatMessages.append(m);
  }, text);
  const fresh = () => page.evaluate(() => Array.from(chatMessages.querySelectorAll('.chat-message--agent'))
    .map((m) => m.classList.contains('is-fresh')));
  await addAnswer('Antwort eins');
  await page.clock.runFor(100);
  assert.deepEqual(await fresh(), [true]);
  await page.clock.runFor(28900);
  assert.deepEqual(await fresh(), [true]);
  await page.clock.runFor(1100);
  assert.deepEqual(await fresh(), [false]);

  // A re-render with the same text marks nothing and leaves the list open.
  await page.evaluate(() => { localStorage.setItem('velka-mini-side', 'open'); miniListBtn.click(); miniListBtn.click(); });
  const side = await page.evaluate(() => localStorage.getItem('velka-mini-side'));
  await page.evaluate(() => {
    const text = chatMessages.lastElementChild.textContent;
    chatMessages.replaceChildren();
    const m = document.createElement('div');
    m.className = 'chat-message chat-message--agent';
    m.textContent = text;
    chatMessages.append(m);
  });
  await page.clock.runFor(100);
  assert.deepEqual(await fresh(), [false]);
  assert.equal(await page.evaluate(() => localStorage.getItem('velka-mini-side')), side);

  // Completion reveals the last answer, closes the list and scrolls down.
  await page.evaluate(() => { localStorage.setItem('velka-mini-side', 'open'); });
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('velka:answer-completed')));
  assert.deepEqual(await fresh(), [true]);
  assert.equal(await page.evaluate(() => localStorage.getItem('velka-mini-side')), 'closed');
  assert.equal(await awake(), false);
  await page.clock.runFor(29000);
  assert.deepEqual(await fresh(), [true]);

  // Wake listening clears every fresh mark.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('velka:wake-listening', { detail: true })));
  assert.deepEqual(await fresh(), [false]);
  await app.close();
});
