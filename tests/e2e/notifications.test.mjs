// The notification centre against the web shell: events of the agents sent
// through the `emit` test entry become cards, list entries, activity marks,
// announcements and system notifications. Page timers run on Playwright's
// clock; the chat workspace's view (`VelkaChat`) is a stand-in the tests set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { presetStorage } from './support/browser.mjs';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { clockedShell, pauseClock } from './support/clocked.mjs';

const shell = clockedShell();

const COMMAND = 'item/commandExecution/requestApproval';
const approval = (threadId, requestId, command) => ({
  kind: 'approval', threadId, requestId, method: COMMAND, params: { command },
});
const turnCompleted = (threadId, status) => ({
  kind: 'notification', method: 'turn/completed', params: { threadId, turn: { id: 'u1', status } },
});
const emit = (channel, payload) => shell.velka.test({ test: 'emit', event: `velka://${channel}`, payload });

// From before the page's own scripts: the chat requests the page sends (the
// chat workspace does not act on them here), a quiet sky, and page focus and
// visibility that the tests set.
function standIns() {
  window.__openChats = [];
  window.addEventListener('velka:open-chat', (e) => {
    window.__openChats.push(e.detail);
    e.stopImmediatePropagation();
  });
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 120);
  window.__page = { visible: true, focused: true };
  Object.defineProperty(document, 'visibilityState', { get: () => (window.__page.visible ? 'visible' : 'hidden'), configurable: true });
  document.hasFocus = () => window.__page.focused;
  document.addEventListener('velka-projects-loaded', () => { window.__projectsLoaded = true; });
}

// The chat workspace's view as the notification centre reads it.
function standInChat() {
  window.__shown = { agent: 'codex', threadId: null, cwd: '/home/u/projekt-a' };
  window.__folders = {};
  window.VelkaChat = {
    current: () => ({ ...window.__shown }),
    cwdFor: (agent, id) => window.__folders[`${agent}:${id}`] ?? null,
    pendingOpen: false,
  };
}

async function openMain({ storage = null } = {}) {
  const page = await shell.browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  await page.addInitScript(standIns);
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (!(await answerFrom(pending, r))) await r.continue();
  });
  await presetStorage(page, shell.velka.url, storage || {});
  await page.goto(shell.velka.url);
  await page.waitForFunction(() => window.VelkaNotify && window.VelkaWindow && window.__projectsLoaded === true);
  await page.evaluate(standInChat);
  // Only the page's clock moves its timers from here on.
  await pauseClock(page);
  return { page, logs };
}

// Waits for a state of the page without the page's own timers, which stand still.
async function until(page, fn, arg) {
  const end = Date.now() + 15000;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) assert.fail(`not reached: ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const cards = (page) => page.evaluate(() => [...document.querySelectorAll('.star-notify__card')].map((c) => ({
  kind: c.dataset.kind,
  title: c.querySelector('.star-notify__title').textContent,
  text: c.querySelector('.star-notify__text').textContent,
  open: c.classList.contains('is-open'),
  buttons: [...c.querySelectorAll('button')].map((b) => b.textContent),
})));
// Clicks go through the page: with its clock standing still, no frame comes
// that Playwright's own checks before a click would wait for.
const clickButton = (page, card, text) => page.evaluate(([i, t]) => [...document.querySelectorAll('.star-notify__card')[i]
  .querySelectorAll('button')].find((b) => b.textContent === t).click(), [card, text]);
const cardCount = (page) => page.evaluate(() => document.querySelectorAll('.star-notify__card').length);
const bell = (page) => page.evaluate(() => {
  const b = document.getElementById('notifyBtn');
  return { hidden: b.hidden, badge: b.querySelector('.notify-bell__badge').textContent, label: b.getAttribute('aria-label') };
});
const listEntries = (page) => page.evaluate(() => [...document.querySelectorAll('#notifyList [data-entry]')].map((e) => ({
  title: e.querySelector('.star-notify-list__title').textContent,
  time: e.querySelector('.star-notify-list__time').textContent,
  unread: e.classList.contains('is-unread'),
})));
const liveText = (page, politeness) => page.evaluate((p) => document.querySelector(`[data-live="${p}"]`).textContent, politeness);

test('a Codex approval: card, announcement, bell, "Ansehen" with its project, and its resolution', async () => {
  const { page } = await openMain();
  await emit('codex', approval('t1', 7, 'npm run build'));
  await until(page, () => document.querySelectorAll('.star-notify__card').length === 1);
  assert.deepEqual(await cards(page), [{
    kind: 'approval', title: 'Freigabe nötig', text: 'Codex möchte einen Befehl ausführen: npm run build', open: true,
    buttons: ['Ansehen', 'Später', '✕'],
  }]);
  // The assertive region is emptied and filled 50 ms later.
  assert.equal(await liveText(page, 'assertive'), '');
  await page.clock.runFor(49);
  assert.equal(await liveText(page, 'assertive'), '');
  await page.clock.runFor(1);
  assert.equal(await liveText(page, 'assertive'), 'Freigabe nötig: Codex möchte einen Befehl ausführen: npm run build');
  assert.equal(await liveText(page, 'polite'), '');

  assert.deepEqual(await bell(page), { hidden: false, badge: '1', label: 'Benachrichtigungen (1 ungelesen)' });
  assert.equal(await page.evaluate(() => document.getElementById('notifyBtn').nextElementSibling.id), 'newChatBtn');
  assert.equal(await page.evaluate(() => themeVelka.getAttribute('aria-label')), 'Velka, 1 neue Benachrichtigungen');

  // The chat workspace changed project since: "Ansehen" still opens the
  // chat in the project known when the approval arrived, and the card stays.
  await page.evaluate(() => { window.__shown = { agent: 'codex', threadId: 't0', cwd: '/home/u/projekt-b' }; });
  await clickButton(page, 0, 'Ansehen');
  assert.deepEqual(await page.evaluate(() => window.__openChats), [{ agent: 'codex', threadId: 't1', cwd: '/home/u/projekt-a' }]);
  assert.equal(await cardCount(page), 1);

  // A chat whose folder the workspace remembers opens there.
  await page.evaluate(() => { window.__folders['codex:t2'] = '/home/u/projekt-c'; });
  await emit('codex', approval('t2', 'a', 'ls'));
  await until(page, () => document.querySelectorAll('.star-notify__card').length === 2);
  await clickButton(page, 1, 'Ansehen');
  assert.deepEqual((await page.evaluate(() => window.__openChats))[1], { agent: 'codex', threadId: 't2', cwd: '/home/u/projekt-c' });
  // "Später" removes that card; its entry stays open in the list.
  await clickButton(page, 1, 'Später');
  await page.clock.runFor(650);
  assert.equal(await cardCount(page), 1);

  // Resolved: the card leaves, the list says "erledigt".
  await emit('codex', { kind: 'approvalResolved', threadId: 't1', requestId: 7 });
  await until(page, () => !document.querySelector('.star-notify__card').classList.contains('is-open'));
  await page.clock.runFor(650);
  assert.equal(await cardCount(page), 0);
  assert.deepEqual(await bell(page), { hidden: false, badge: '2', label: 'Benachrichtigungen (2 ungelesen)' });
  await page.evaluate(() => notifyBtn.click());
  assert.deepEqual(await listEntries(page), [
    { title: 'Freigabe nötig', time: 'jetzt', unread: true },
    { title: 'Freigabe nötig', time: 'erledigt', unread: true },
  ]);
  assert.deepEqual(await bell(page), { hidden: false, badge: '', label: 'Benachrichtigungen' });
  assert.equal(await page.evaluate(() => themeVelka.getAttribute('aria-label')), 'Velka');
  await page.close();
});

test('display times, repeated errors, toasts, suppressed cards, activity marks and outside text', async () => {
  const { page } = await openMain();
  // Outside text shows as text.
  await emit('codex', { kind: 'error', message: '<img src=x onerror=alert(1)>' });
  await until(page, () => document.querySelectorAll('.star-notify__card').length === 1);
  assert.equal((await cards(page))[0].text, '<img src=x onerror=alert(1)>');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.star-notify img').length), 0);
  // The same error within 10 s adds nothing; the list holds it once.
  await page.clock.runFor(9000);
  await emit('codex', { kind: 'error', message: '<img src=x onerror=alert(1)>' });
  await emit('claude', { runId: 'r1', event: { kind: 'error', message: 'Abbruch' } });
  await until(page, () => document.querySelectorAll('.star-notify__card').length === 2);
  assert.deepEqual((await cards(page)).map((c) => c.title), ['Fehler bei Codex', 'Fehler bei Claude']);
  assert.equal((await bell(page)).badge, '2');
  // Shown from its arrival while the page is seen: gone 12 s later.
  await page.clock.runFor(2999);
  assert.equal((await cards(page))[0].open, true);
  await page.clock.runFor(1);
  assert.equal((await cards(page))[0].open, false);
  await page.clock.runFor(650);
  assert.deepEqual((await cards(page)).map((c) => c.title), ['Fehler bei Claude']);
  await page.clock.runFor(10000);
  assert.equal(await cardCount(page), 0);

  // An error that arrives while the page is hidden waits until it is seen again.
  await page.evaluate(() => { window.__page.visible = false; document.dispatchEvent(new Event('visibilitychange')); });
  await emit('codex', { kind: 'error', message: 'im Hintergrund' });
  await until(page, () => document.querySelectorAll('.star-notify__card').length === 1);
  assert.deepEqual((await cards(page)).map((c) => [c.kind, c.text]), [['error', 'im Hintergrund']]);
  await page.clock.runFor(30000);
  assert.equal(await cardCount(page), 1);
  await page.evaluate(() => { window.__page.visible = true; document.dispatchEvent(new Event('visibilitychange')); });
  await page.clock.runFor(11999);
  assert.equal((await cards(page))[0].open, true);
  await page.clock.runFor(651);
  assert.equal(await cardCount(page), 0);

  // A toast: a polite pill for 2 s, not in the list and no card.
  await page.evaluate(() => window.VelkaNotify.toast('Gespeichert'));
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.star-notify__toast.is-open')].map((t) => t.textContent)), ['Gespeichert']);
  await page.clock.runFor(50);
  assert.equal(await liveText(page, 'polite'), 'Gespeichert');
  await page.clock.runFor(1950);
  assert.equal(await page.evaluate(() => document.querySelector('.star-notify__toast').classList.contains('is-open')), false);
  await page.clock.runFor(650);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.star-notify__toast').length), 0);

  // A failed turn of the chat that is shown while the page is seen: only a read entry.
  await page.evaluate(() => { window.__shown = { agent: 'codex', threadId: 't5', cwd: '/home/u/projekt-a' }; });
  const badge = (await bell(page)).badge;
  await emit('codex', turnCompleted('t5', 'failed'));
  await emit('claude', { runId: 'r2', event: { kind: 'error', message: 'danach' } });
  await until(page, () => document.querySelectorAll('.star-notify__card').length === 1);
  assert.deepEqual((await cards(page)).map((c) => c.text), ['danach']);
  assert.equal((await bell(page)).badge, String(Number(badge) + 1));
  await page.evaluate(() => notifyBtn.click());
  assert.deepEqual((await listEntries(page)).slice(0, 2).map((e) => [e.title, e.unread]),
    [['Fehler bei Claude', true], ['Aufgabe fehlgeschlagen', false]]);
  await page.keyboard.press('Escape');
  // The look buttons: working while a Codex turn runs, done once it has ended.
  assert.equal(await page.evaluate(() => {
    document.dispatchEvent(new CustomEvent('velka:provider-activity', { detail: { codex: true, claude: false, harness: false } }));
    return themeVelka.getAttribute('aria-label');
  }), 'Velka, arbeitet');
  assert.equal(await page.evaluate(() => themeVelka.querySelector('.theme-switch__indicator').textContent), '↻');
  await emit('codex', turnCompleted('t5', 'completed'));
  await emit('claude', { runId: 'r3', event: { kind: 'error', message: 'Marke' } });
  await until(page, () => [...document.querySelectorAll('.star-notify__text')].some((t) => t.textContent === 'Marke'));
  assert.deepEqual(await page.evaluate(() => {
    document.dispatchEvent(new CustomEvent('velka:provider-activity', { detail: { codex: false, claude: false, harness: false } }));
    return [themeVelka.getAttribute('aria-label'), themeVelka.querySelector('.theme-switch__indicator').textContent,
      themeOpus.getAttribute('aria-label')];
  }), ['Velka, fertig', '✓', 'Opus, 1 neue Benachrichtigungen']);
  // A new run takes the finished mark away.
  assert.equal(await page.evaluate(() => {
    document.dispatchEvent(new CustomEvent('velka:provider-activity', { detail: { codex: true } }));
    document.dispatchEvent(new CustomEvent('velka:provider-activity', { detail: { codex: false } }));
    return themeVelka.getAttribute('aria-label');
  }), 'Velka');
  await page.close();
});

test('the list: Escape, a press outside, and the focus through a new arrival', async () => {
  const { page } = await openMain();
  await page.evaluate(() => {
    window.VelkaNotify.show({ kind: 'error', title: 'Anhang', text: 'Datei zu groß', agent: null });
    window.VelkaNotify.show({ kind: 'error', title: 'Bild', text: 'nicht lesbar', agent: 'claude', threadId: 's1' });
  });
  await page.evaluate(() => notifyBtn.click());
  assert.equal(await page.evaluate(() => [notifyList.classList.contains('is-open'), notifyList.inert].join()), 'true,false');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.entry), '2');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.entry), '1');
  await emit('codex', { kind: 'error', message: 'neu' });
  await until(page, () => document.querySelectorAll('#notifyList [data-entry]').length === 3);
  assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.entry, document.activeElement.textContent.includes('Anhang')]),
    ['1', true]);
  // Arrived while the list is open: already read.
  assert.equal((await bell(page)).badge, '');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [notifyList.classList.contains('is-open'), notifyList.inert, document.activeElement.id]),
    [false, true, 'notifyBtn']);
  await page.evaluate(() => notifyBtn.click());
  assert.equal(await page.evaluate(() => notifyList.classList.contains('is-open')), true);
  await page.mouse.click(640, 780);
  assert.equal(await page.evaluate(() => notifyList.classList.contains('is-open')), false);
  // An entry with a chat opens it and closes the list.
  await page.evaluate(() => notifyBtn.click());
  await page.evaluate(() => notifyList.querySelector('[data-entry="2"]').click());
  assert.deepEqual(await page.evaluate(() => [window.__openChats.at(-1), notifyList.classList.contains('is-open')]),
    [{ agent: 'claude', threadId: 's1', cwd: null }, false]);
  await page.close();
});

// The page calls of the notification plugin, answered or not.
function pluginCalls(page) {
  const seen = [];
  page.on('requestfinished', (req) => {
    const cmd = commandOf(req);
    if (cmd.startsWith('plugin:notification|') || cmd === 'plugin:window|is_fullscreen') seen.push(cmd);
  });
  return seen;
}

test('system notifications: only in the background, outside fullscreen, switch on and permitted', async () => {
  const { page, logs } = await openMain({ storage: { 'velka-window': JSON.stringify({ mode: 'window', fullscreen: false }) } });
  await until(page, () => window.VelkaWindow.mode() === 'window');
  const calls = pluginCalls(page);
  await shell.velka.test({ test: 'notifications' });
  await page.evaluate(() => { window.__page.focused = false; });
  const record = () => shell.velka.test({ test: 'notifications' });
  const untilCalls = async (cmd, count) => {
    const end = Date.now() + 15000;
    while (calls.filter((c) => c === cmd).length < count) {
      if (Date.now() > end) assert.fail(`${cmd} not called ${count} times: ${calls}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };

  // Window mode, no focus, switch on: one send and one attention request.
  await emit('codex', approval('t1', 7, 'npm run build'));
  await untilCalls('plugin:notification|notify', 1);
  await until(page, () => document.querySelectorAll('.star-notify__card').length === 1);
  const sent = await record();
  assert.deepEqual(sent.sends, [{ title: 'Freigabe nötig', body: 'Codex möchte einen Befehl ausführen: npm run build' }]);
  // The attention request follows the send.
  const end = Date.now() + 15000;
  while (sent.attention.length === 0 && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 20));
    sent.attention.push(...(await record()).attention);
  }
  assert.deepEqual(sent.attention, [{ kind: 'informational', window: 'main' }]);

  // Switch off: the card, nothing sent; nothing asked of the window either.
  await page.evaluate(() => localStorage.setItem('velka-notify-system', 'off'));
  await emit('codex', { kind: 'error', message: 'aus' });
  await until(page, () => document.querySelectorAll('.star-notify__card').length === 2);
  // Permission to be asked for: asked, then sent.
  await page.evaluate(() => localStorage.setItem('velka-notify-system', 'on'));
  await shell.velka.test({ test: 'notification_permission', state: 'prompt' });
  await emit('codex', { kind: 'error', message: 'gefragt' });
  await untilCalls('plugin:notification|notify', 2);
  assert.equal(calls.filter((c) => c === 'plugin:notification|request_permission').length, 1);
  assert.deepEqual((await record()).sends, [{ title: 'Fehler bei Codex', body: 'gefragt' }]);
  // The window mode's own geometry saves ask too, so only a lower bound here:
  // the send with the switch off above asked nothing that sent.
  assert.ok(calls.filter((c) => c === 'plugin:window|is_fullscreen').length >= 2);

  // Denied: asked, nothing sent.
  await shell.velka.test({ test: 'notification_permission', state: 'denied' });
  await emit('codex', { kind: 'error', message: 'verweigert' });
  await untilCalls('plugin:notification|request_permission', 2);
  await shell.velka.test({ test: 'notification_permission', state: 'granted' });
  assert.equal(calls.filter((c) => c === 'plugin:notification|notify').length, 2);

  // A failing send is logged; the card stays.
  await shell.velka.test({ test: 'notify_fail' });
  await emit('codex', { kind: 'error', message: 'scheitert' });
  await until(page, () => [...document.querySelectorAll('.star-notify__text')].some((t) => t.textContent === 'scheitert'));
  const logged = Date.now() + 15000;
  while (!logs.some((l) => l.startsWith('Velka: Windows-Benachrichtigung nicht möglich'))) {
    if (Date.now() > logged) assert.fail(logs.join('\n'));
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok([...await cards(page)].some((c) => c.text === 'scheitert' && c.open));
  await shell.velka.test({ test: 'notify_fail', clear: true });

  // Fullscreen: the card only.
  await page.keyboard.press('F11');
  await until(page, () => window.VelkaWindow.mode() === 'fullscreen');
  const before = calls.filter((c) => c === 'plugin:window|is_fullscreen').length;
  await emit('codex', approval('t9', 1, 'make'));
  await untilCalls('plugin:window|is_fullscreen', before + 1);
  await until(page, () => [...document.querySelectorAll('.star-notify__text')].some((t) => t.textContent.endsWith('make')));
  assert.deepEqual(await record(), { attention: [], sends: [], test: 'notifications' });
  assert.equal(calls.filter((c) => c === 'plugin:notification|is_permission_granted').length, 4);
  await page.close();
});
