// The left bar against the web shell and the real core: chat mode over ten
// projects (at most four list requests at once, paging, failures, marks),
// opening chats, the projects tree with its groups and menus, and the keys.
// Codex is the scripted fake app server, Claude's chats are session files
// read by our bridge, harness chats are made through the core.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { recordToasts } from './support/toasts.mjs';
import { startVelka } from './support/velka.mjs';

const XSS = '<img src=x onerror=alert(1)>';
const BUSY_TEXT = 'Velka arbeitet noch – warte, bis der Auftrag fertig ist, oder drück Stop.';
const PREFIX = 'profile:arbeit:';
const LIST_COMMANDS = ['codex_thread_list', 'claude_thread_list', 'harness_thread_list'];

let velka;
let browser;
let chats;
let general;
const projects = [];
// The first page, shared by the tests in order.
let main;

const sessionId = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;

before(async () => {
  const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  chats = join(home, 'Documents', 'Velka', 'Chats');
  for (let i = 0; i < 10; i += 1) {
    projects.push(join(home, `Projekt ${i}`));
    mkdirSync(projects[i]);
  }
  // 55 Claude chats in the first project: a full first page and five more.
  const claudeFolder = join(home, '.claude', 'projects', projects[0].replace(/[^a-zA-Z0-9]/g, '-'));
  mkdirSync(claudeFolder, { recursive: true });
  for (let i = 0; i < 55; i += 1) {
    const line = { type: 'user', message: { role: 'user', content: `Claude Frage ${i}` } };
    const file = join(claudeFolder, `${sessionId(i)}.jsonl`);
    writeFileSync(file, `${JSON.stringify(line)}\n`);
    // Older than anything made by the test, newer than the Codex chats.
    const when = new Date(Date.UTC(2020, 0, 1) - i * 1000);
    utimesSync(file, when, when);
  }
  const thread = (id, cwd, name, updatedAt) => ({ id, cwd, name, preview: '', createdAt: 1, updatedAt });
  const list = (data, nextCursor = null) => [{ reply: { data, nextCursor } }];
  const script = join(home, 'codex-script.json');
  writeFileSync(script, JSON.stringify({
    rules: [
      { method: 'thread/list', when: { cwd: projects[0], cursor: 'c2' }, actions: list([thread('c-spaet', projects[0], 'Codex später', 10)]) },
      {
        method: 'thread/list',
        when: { cwd: projects[0] },
        actions: list(Array.from({ length: 50 }, (_, i) => thread(`c${i}`, projects[0], `Codex ${i}`, 1000 + i)), 'c2'),
      },
      { method: 'thread/list', when: { cwd: projects[1] }, actions: list([thread('x1', projects[1], XSS, 2000)]) },
      { method: 'thread/list', actions: list([]) },
    ],
    unmatched: 'null',
  }));
  velka = await startVelka({ home, fakes: { codex: { script }, claude: true } });
  for (const path of projects) await velka.call('project_add', { path });
  general = (await velka.call('general_workspace')).path;
  await velka.call('harness_thread_create', { cwd: projects[3], title: 'Harness Eintrag' });
  await velka.call('harness_thread_create', { cwd: general, title: 'Allgemein Fund' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

function recorders() {
  window.__seen = { opened: [], openChat: [], general: 0, views: [], changed: 0, loaded: 0, dialogs: 0 };
  window.addEventListener('velka:chat-opened', (e) => window.__seen.opened.push(e.detail));
  window.addEventListener('velka:open-chat', (e) => window.__seen.openChat.push(e.detail));
  window.addEventListener('velka:open-general-chat', () => { window.__seen.general += 1; });
  window.addEventListener('velka:view', (e) => window.__seen.views.push(e.detail));
  window.addEventListener('velka:sidebar-changed', () => { window.__seen.changed += 1; });
  document.addEventListener('velka-projects-loaded', () => { window.__seen.loaded += 1; });
  window.alert = () => { window.__seen.dialogs += 1; };
  // The sky draws into a tenth of the pixels at about eight frames a second.
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 120);
}

// Opens the main page. `hold(cmd, args)` may return { wait, answer, finish }:
// the request waits for `wait`, is answered by `answer` or the core, and
// `finish` runs before the page gets the reply. `table` answers commands on
// the page's channel and may be changed later.
async function openMain({ storage = {}, hold = null } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const calls = [];
  // The page runs in a second profile, so its storage keys carry the profile's prefix.
  const table = {
    ...pendingAgentAnswers(),
    claude_thread_list: undefined,
    harness_thread_list: undefined,
    velka_profiles: () => ({ active: 'arbeit', items: [{ id: 'default', name: 'Standard' }, { id: 'arbeit', name: 'Arbeit' }] }),
  };
  for (const key of Object.keys(table)) if (!table[key]) delete table[key];
  await page.addInitScript(recorders);
  await page.addInitScript(recordToasts);
  const prefixed = Object.fromEntries(Object.entries({ 'velka-theme': 'orx', ...storage }).map(([k, v]) => [`${PREFIX}${k}`, v]));
  await presetStorage(page, velka.url, prefixed);
  await page.route('**/__velka/ipc', async (route) => {
    const request = route.request();
    const cmd = commandOf(request);
    const args = argsOf(request);
    if (cmd !== 'app_control_pending') calls.push({ cmd, args });
    const done = hold ? hold(cmd, args) : null;
    if (done) {
      await done.wait;
      if (done.answer) {
        done.finish();
        await answerFrom({ [cmd]: done.answer }, route, args);
        return;
      }
      const response = await route.fetch();
      done.finish();
      await route.fulfill({ response });
      return;
    }
    if (!(await answerFrom(table, route, args))) await route.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__seen.loaded > 0 && window.VelkaSidebar);
  return { page, calls, problems, table };
}

const bar = (page) => page.locator('#sidebar');
const barText = (page) => page.evaluate(() => document.querySelector('.sidebar__list').textContent);
const stored = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), `${PREFIX}velka-sidebar`);
// A group's name in editing has the focus.
const nameField = (page) => page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Name der Gruppe');
const listCalls = (calls) => calls.filter((c) => LIST_COMMANDS.includes(c.cmd));
const settled = (page) => page.waitForFunction(() => !document.querySelector('.sidebar__list').textContent.includes('Chats werden geladen'));

test('chat mode: ten projects load four lists at a time; paging, failures, marks, search, general chat', async () => {
  const held = [];
  let inFlight = 0;
  let most = 0;
  let holding = true;
  let failed = false;
  // Every list of the general workspace and the projects (the chat workspace
  // lists only the chats folder itself) waits until the test lets it go.
  // Codex fails once for the third project; Claude's files are read for the
  // first project only, the others have no Claude chats.
  const hold = (cmd, args) => {
    if (!holding || !LIST_COMMANDS.includes(cmd) || !args || args.cwd === chats) return null;
    inFlight += 1;
    most = Math.max(most, inFlight);
    let release;
    const wait = new Promise((resolve) => { release = resolve; });
    held.push(release);
    let answer = null;
    if (cmd === 'codex_thread_list' && args.cwd === projects[2] && !failed) {
      failed = true;
      answer = () => ({ error: 'kaputt' });
    } else if (cmd === 'claude_thread_list' && args.cwd !== projects[0]) {
      answer = () => ({ sessions: [] });
    }
    return { wait, answer, finish: () => { inFlight -= 1; } };
  };
  const storage = {
    'velka-sidebar': JSON.stringify({
      starred: [
        { agent: 'harness', threadId: 'gone', cwd: projects[4] },
        { agent: 'claude', threadId: 'kept', cwd: projects[0] },
      ],
    }),
  };
  main = await openMain({ storage, hold });
  const { page, calls } = main;
  const total = 11 * 3;
  let released = 0;
  while (released < total) {
    await until(() => held.length === Math.min(4, total - released), 20000);
    assert.ok(most <= 4, `in flight: ${most}`);
    released += held.length;
    held.splice(0).forEach((go) => go());
  }
  holding = false;
  assert.equal(most, 4);
  await settled(page);

  const text = await barText(page);
  assert.ok(text.startsWith('ZuletztVelka Chat'), text.slice(0, 40));
  const generalButton = page.getByRole('button', { name: 'Velka Chat' });
  // Titles become the page's own tooltips.
  assert.equal(await generalButton.getAttribute('data-velka-tooltip'), 'Allgemeinen Chat öffnen');
  await generalButton.click();
  await page.waitForFunction(() => window.__seen.general === 1);

  // Outside text stays text, in the entry and its tooltip.
  const xss = page.locator('.sidebar-chat', { hasText: XSS });
  assert.equal(await xss.getAttribute('data-velka-tooltip'), `${XSS} · Velka`);
  assert.equal(await page.locator('#sidebar img').count(), 0);
  // Newest first: the harness chat made now, then Claude's files, then Codex's seconds.
  const titles = await page.$$eval('.sidebar-chat__title', (n) => n.map((t) => t.textContent));
  assert.ok(titles.indexOf('Harness Eintrag') < titles.indexOf('Claude Frage 0'));
  assert.ok(titles.indexOf('Claude Frage 0') < titles.indexOf(XSS));
  assert.ok(titles.indexOf(XSS) < titles.indexOf('Codex 49'));
  assert.equal(titles.includes('Allgemein Fund'), false);

  // A failing list, and its retry.
  const failure = 'Projekt 2 · Velka: Chats konnten nicht geladen werden.';
  assert.ok(text.includes(`${failure} Erneut versuchen`), text);
  // Marks: one of a complete list whose chat is gone leaves, one of an incomplete list stays.
  assert.deepEqual((await stored(page)).starred, [{ agent: 'claude', threadId: 'kept', cwd: projects[0] }]);
  const before = listCalls(calls).length;
  await page.getByRole('button', { name: 'Erneut versuchen' }).click();
  await page.waitForFunction((t) => !document.querySelector('.sidebar__list').textContent.includes(t), failure);
  // (A refresh of the general workspace's lists may land here on a loaded
  // machine; the retry is about the projects.)
  assert.deepEqual(listCalls(calls).slice(before).filter((c) => c.args?.cwd !== general).map((c) => [c.cmd, c.args]),
    [['codex_thread_list', { cwd: projects[2] }]]);
  // "Mehr laden": the next page of Codex by cursor, of Claude at offset 50, none for the harness.
  const beforeMore = listCalls(calls).length;
  await page.getByRole('button', { name: 'Mehr laden' }).click();
  await page.waitForFunction(() => !document.querySelector('.sidebar__more'));
  await settled(page);
  assert.deepEqual(listCalls(calls).slice(beforeMore).map((c) => [c.cmd, c.args]).sort(), [
    ['claude_thread_list', { cwd: projects[0], offset: 50 }],
    ['codex_thread_list', { cwd: projects[0], cursor: 'c2' }],
  ]);
  const more = await page.$$eval('.sidebar-chat__title', (n) => n.map((t) => t.textContent));
  assert.ok(more.includes('Codex später') && more.includes('Claude Frage 54'));
  // Claude's list is complete now: its gone mark leaves too.
  assert.deepEqual((await stored(page)).starred, []);
  // "Markieren" through the entry's menu.
  await page.locator('.sidebar-chat', { hasText: 'Codex 7' }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Markieren' }).click();
  await page.waitForFunction(() => document.querySelector('.sidebar__section')?.textContent === 'Markiert');
  assert.equal(await page.evaluate(() => document.querySelector('.sidebar__section').nextElementSibling.textContent), 'Codex 7');
  assert.deepEqual((await stored(page)).starred, [{ agent: 'codex', threadId: 'c7', cwd: projects[0] }]);
  await page.locator('.sidebar-chat', { hasText: 'Codex 7' }).first().click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Markierung entfernen' }).click();
  await page.waitForFunction(() => !document.querySelector('.sidebar__section'));

  // Search: the general workspace's chats show only while searching.
  await page.fill('.sidebar__search', '  ALLGEMEIN ');
  await page.waitForFunction(() => document.querySelector('.sidebar__list').textContent.includes('Allgemein Fund'));
  await page.fill('.sidebar__search', 'gibt es nicht');
  await page.waitForFunction(() => document.querySelector('.sidebar__list').textContent.includes('Kein Chat gefunden.'));
  await page.fill('.sidebar__search', '');
});

test('entries open chats and mark the shown one; a busy selector refuses; the workspace\'s lists replace the bar\'s', async () => {
  const { page, calls } = main;
  await page.evaluate(() => { window.__seen.openChat = []; });
  const entry = page.locator('.sidebar-chat', { hasText: 'Harness Eintrag' });
  await entry.click();
  const opened = await page.evaluate(() => window.__seen.openChat);
  assert.equal(opened.length, 1);
  assert.deepEqual({ ...opened[0], threadId: undefined }, { agent: 'harness', cwd: projects[3], threadId: undefined });
  await page.waitForFunction(() => document.querySelector('.sidebar-chat[aria-current="true"]')?.textContent === 'Harness Eintrag');
  assert.equal(await page.evaluate(() => document.body.dataset.view), 'chat');
  assert.deepEqual(await page.evaluate(() => window.VelkaSidebar.current()), { agent: 'harness', cwd: projects[3], threadId: opened[0].threadId });

  // Another project's chat while the project selector is disabled: the busy text.
  await page.evaluate(() => { projectSelect.disabled = true; });
  await page.locator('.sidebar-chat', { hasText: 'Codex 3' }).first().click();
  await page.waitForFunction((t) => window.__toasts.includes(t), BUSY_TEXT);
  assert.equal(await page.evaluate(() => window.__seen.openChat.length), 1);
  await page.evaluate(() => { projectSelect.disabled = false; });

  // A list the chat workspace loaded stands for the bar's own, without a list command.
  const before = listCalls(calls).length;
  const changed = await page.evaluate(() => window.__seen.changed);
  await page.evaluate((cwd) => window.dispatchEvent(new CustomEvent('velka:threads', {
    detail: { agent: 'harness', cwd, threads: [{ id: 'ev', name: 'Aus dem Ereignis', updatedAt: Date.now() + 1e7 }], nextCursor: null },
  })), projects[5]);
  await page.waitForFunction((n) => window.__seen.changed > n, changed);
  assert.equal(await page.locator('.sidebar-chat__title').first().textContent(), 'Aus dem Ereignis');
  assert.equal(listCalls(calls).length, before);
  assert.ok((await page.evaluate(() => window.VelkaSidebar.recent())).some((e) => e.id === 'ev' && e.cwd === projects[5]));
  assert.deepEqual(main.problems, []);
});

test('projects mode: tree, toggles, groups and their menus, search, new chat', async () => {
  const { page } = main;
  await page.getByRole('tab', { name: 'Projekte' }).click();
  await page.waitForFunction(() => document.querySelector('.sidebar__title')?.textContent === 'Projekte');
  assert.equal(await page.getByRole('button', { name: 'Neues Projekt' }).textContent(), '+');
  const names = () => page.$$eval('#projectTree .sidebar-project__name, #projectTree .sidebar-group__name, #projectTree .sidebar-group__field',
    (n) => n.map((e) => (e.tagName === 'INPUT' ? e.value : e.textContent)));
  assert.deepEqual(await names(), projects.map((_, i) => `Projekt ${i}`));

  // A new group from the empty list area: id, name in editing, typed text kept across a redraw, Enter saves.
  const start = Date.now();
  const area = await page.locator('.sidebar__list').boundingBox();
  await page.mouse.click(area.x + 40, area.y + area.height - 10, { button: 'right' });
  await page.getByRole('menuitem', { name: 'Neue Gruppe' }).click();
  const field = page.getByRole('textbox', { name: 'Name der Gruppe' });
  await nameField(page);
  assert.deepEqual(await field.evaluate((f) => [f.value, f.selectionStart, f.selectionEnd, f.maxLength]), ['Neue Gruppe', 0, 11, 60]);
  const [group] = (await stored(page)).groups;
  assert.match(group.id, /^g[0-9a-z]+[0-9a-z]{4}$/);
  const time = parseInt(group.id.slice(1, -4), 36);
  assert.ok(time >= start - 1000 && time <= Date.now(), group.id);
  await page.keyboard.type('Kun');
  const changed = await page.evaluate(() => window.__seen.changed);
  await page.evaluate(() => window.dispatchEvent(new Event('velka:chat-renamed')));
  await page.waitForFunction((n) => window.__seen.changed > n, changed);
  assert.deepEqual(await field.evaluate((f) => [f.value, document.activeElement === f, f.selectionStart]), ['Kun', true, 3]);
  await page.keyboard.type('den');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('.sidebar-group__field'));
  assert.deepEqual((await names())[0], 'Kunden');

  // Rename, then Escape: the name stays.
  await page.locator('.sidebar-group__name').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Gruppe umbenennen' }).click();
  await nameField(page);
  await page.keyboard.type('Weg damit');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('.sidebar-group__name')?.textContent === 'Kunden');

  // The project menu: a group with the project, move to another, take out.
  const project = (i) => page.locator('.sidebar-project__name', { hasText: `Projekt ${i}` });
  await project(1).click({ button: 'right' });
  assert.deepEqual(await page.$$eval('.sidebar-menu > *', (n) => n.map((e) => e.textContent)),
    ['Neue Gruppe', 'Neue Gruppe mit „Projekt 1“', 'Verschieben nach', 'Kunden']);
  await page.getByRole('menuitem', { name: 'Neue Gruppe mit „Projekt 1“' }).click();
  await nameField(page);
  await page.keyboard.type(XSS);
  await page.keyboard.press('Enter');
  await page.waitForFunction((x) => document.querySelector('#projectTree').textContent.includes(x), XSS);
  assert.equal(await page.locator('#sidebar img').count(), 0);
  await project(1).click({ button: 'right' });
  assert.deepEqual(await page.$$eval('.sidebar-menu > *', (n) => n.map((e) => e.textContent)),
    ['Neue Gruppe', 'Neue Gruppe mit „Projekt 1“', 'Verschieben nach', 'Kunden', 'Aus Gruppe nehmen']);
  await page.getByRole('menuitem', { name: 'Kunden' }).click();
  await page.waitForFunction(() => document.querySelector('#projectTree .sidebar-group').textContent.includes('Projekt 1'));
  assert.deepEqual((await names()).slice(0, 3), ['Kunden', 'Projekt 1', XSS]);
  assert.deepEqual((await stored(page)).groups.map((g) => g.projects), [[projects[1]], []]);
  await page.getByRole('button', { name: 'Gruppe Kunden zuklappen' }).click();
  await page.getByRole('button', { name: 'Gruppe Kunden aufklappen' }).waitFor();
  assert.deepEqual((await names()).slice(0, 2), ['Kunden', XSS]);
  await page.getByRole('button', { name: 'Gruppe Kunden aufklappen' }).click();
  await project(1).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Aus Gruppe nehmen' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#projectTree > .sidebar-project').length === 10);
  await page.locator('.sidebar-group__name', { hasText: XSS }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Gruppe auflösen' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#projectTree .sidebar-group').length === 1);

  // A project opens with its chats; its name shows the project page.
  await page.getByRole('button', { name: 'Projekt 3 aufklappen' }).click();
  await page.getByRole('button', { name: 'Projekt 3 zuklappen' }).waitFor();
  await page.locator('.sidebar-project', { hasText: 'Projekt 3' }).locator('.sidebar-chat', { hasText: 'Harness Eintrag' }).waitFor();
  assert.equal(await project(3).getAttribute('data-velka-tooltip'), projects[3]);
  await project(4).click();
  await page.waitForFunction((p) => projectSelect.value === p && document.body.dataset.view === 'project', projects[4]);
  assert.equal(await page.evaluate(() => window.__seen.views.at(-1)), 'project');

  // Search: a group's name shows the group alone; nothing found.
  await page.fill('.sidebar__search', 'kunden');
  await page.waitForFunction(() => document.querySelector('#projectTree').textContent === '▾Kunden');
  await page.fill('.sidebar__search', 'nirgends');
  await page.waitForFunction(() => document.querySelector('.sidebar__list').textContent.endsWith('Nichts gefunden.'));
  await page.fill('.sidebar__search', '');

  // A menu opened by keyboard: below the element, 12 px in; arrows cycle; Escape gives the focus back.
  await project(5).focus();
  await page.keyboard.press('Shift+F10');
  const placed = await page.evaluate(() => {
    const owner = document.activeElement.closest('.sidebar-menu') ? null : document.activeElement;
    const menu = document.querySelector('.sidebar-menu').getBoundingClientRect();
    const name = Array.from(document.querySelectorAll('.sidebar-project__name')).find((n) => n.textContent === 'Projekt 5').getBoundingClientRect();
    return { owner, dx: menu.left - name.left, dy: menu.top - name.bottom, focused: document.activeElement.textContent };
  });
  assert.deepEqual(placed, { owner: null, dx: 12, dy: 0, focused: 'Neue Gruppe' });
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Kunden');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Neue Gruppe');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Projekt 5');
  // By pointer near the window's corner: 8 px inside.
  await page.evaluate(() => document.querySelector('.sidebar__list').dispatchEvent(new MouseEvent('contextmenu',
    { bubbles: true, cancelable: true, clientX: 1275, clientY: 855 })));
  const corner = await page.evaluate(() => {
    const box = document.querySelector('.sidebar-menu').getBoundingClientRect();
    return [box.right, box.bottom];
  });
  assert.deepEqual(corner, [1280 - 8, 860 - 8]);
  await page.keyboard.press('Escape');

  // "Neuer Chat" with the chats folder selected.
  await page.evaluate((c) => {
    projectSelect.value = c;
    projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
  }, chats);
  await page.getByRole('button', { name: 'Neuer Chat', exact: true }).click();
  await page.waitForFunction(() => window.__toasts.includes('Wähle zuerst links unter „Projekte“ ein Projekt.'));
  assert.equal((await stored(page)).mode, 'projects');
  await page.getByRole('tab', { name: 'Chat' }).click();
  assert.deepEqual(main.problems, []);
});

test('keys and the bar: Ctrl+B, Ctrl+K, Ctrl+N, Escape, focus, foot', async () => {
  const { page } = main;
  const shown = () => page.evaluate(() => [sidebar.classList.contains('is-open'), document.body.classList.contains('sidebar-open'),
    sidebarBtn.hidden, sidebar.inert]);
  await page.evaluate(() => {
    window.__started = [];
    window.VelkaChat.startChat = (folder) => window.__started.push(folder);
  });
  assert.equal(await page.locator('#sidebarVersion').textContent(), 'Velka 0.4.32');
  assert.deepEqual(await shown(), [true, true, true, false]);

  await page.getByRole('button', { name: 'Leiste einfahren' }).click();
  assert.deepEqual(await shown(), [false, false, false, true]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sidebarBtn');
  assert.equal((await stored(page)).open, false);
  await page.getByRole('button', { name: 'Leiste öffnen' }).click();
  assert.deepEqual(await shown(), [true, true, true, false]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sidebarCloseBtn');
  // Closed by Ctrl+B while it had the focus: the focus goes to the top-bar button.
  await page.keyboard.press('Control+b');
  assert.deepEqual(await shown(), [false, false, false, true]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sidebarBtn');
  // From the chat input too, not from another text field.
  await page.evaluate(() => { chatInput.disabled = false; chatInput.focus(); });
  await page.keyboard.press('Control+b');
  assert.equal((await shown())[0], true);
  await page.focus('.sidebar__search');
  await page.keyboard.press('Control+b');
  assert.equal((await shown())[0], true);

  // Escape in the search: clears, then closes.
  await page.fill('.sidebar__search', 'abc');
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('.sidebar__search'), '');
  await page.keyboard.press('Escape');
  assert.equal((await shown())[0], false);
  // Ctrl+K opens with the search focused; Ctrl+N starts a chat in the chats folder.
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Control+k');
  assert.deepEqual([(await shown())[0], await page.evaluate(() => document.activeElement.className)], [true, 'sidebar__search star-field']);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Control+n');
  assert.deepEqual(await page.evaluate(() => window.__started), [chats]);

  // Not while the settings or the project dialog is open, nothing in mini mode.
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  await page.waitForFunction(() => speechPanel.classList.contains('is-open'));
  await page.keyboard.press('Control+n');
  await page.keyboard.press('Control+k');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('sidebar__search')), false);
  await page.keyboard.press('Escape');
  await page.evaluate(() => { projectDialog.hidden = false; document.activeElement.blur(); });
  await page.keyboard.press('Control+n');
  await page.evaluate(() => { projectDialog.hidden = true; document.body.classList.add('is-mini'); });
  await page.keyboard.press('Control+n');
  await page.keyboard.press('Control+b');
  assert.equal((await shown())[0], true);
  await page.evaluate(() => document.body.classList.remove('is-mini'));
  assert.deepEqual(await page.evaluate(() => window.__started), [chats]);

  // No chats anywhere.
  const empty = { codex_thread_list: { data: [] }, claude_thread_list: { sessions: [] }, harness_thread_list: { data: [] } };
  for (const [cmd, reply] of Object.entries(empty)) main.table[cmd] = () => reply;
  await page.evaluate(() => window.dispatchEvent(new Event('velka:app-chat-created')));
  await page.waitForFunction(() => document.querySelector('.sidebar__list').textContent.endsWith('Noch keine Chats.'));
  assert.deepEqual(main.problems, []);
  assert.equal(await page.evaluate(() => window.__seen.dialogs), 0);
  await page.close();
});
