// The left bar with a long chat list against the web shell and the real
// core: only the rows around the view are in the page and spacers keep the
// list's height; scrolling, paging, the keyboard across the drawn rows'
// edge, the shown chat's mark and the menus of rows drawn after scrolling.
// The chats folder's Codex list is answered on the page's channel: 2,000
// chats in two pages, newest first.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { answerFrom, pendingAgentAnswers } from './support/pending-agents.mjs';
import { startVelka } from './support/velka.mjs';
import { ROW_HEIGHT, WINDOW_MARGIN } from '../../ui/sidebar-core.mjs';

const FIRST = 1500;
const ALL = 2000;

let velka;
let browser;
let page;
let chats;
let project;
// The project's chats, answered once its test asks for them.
let projectChats = 0;
const problems = [];

const thread = (i) => ({ id: `c${i}`, name: `Chat ${i}`, preview: '', createdAt: 1, updatedAt: 1e6 - i });

before(async () => {
  const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(home, 'Projekt');
  mkdirSync(project);
  velka = await startVelka({ home });
  await velka.call('project_add', { path: project });
  chats = (await velka.call('chat_workspace')).path;
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  page.on('pageerror', (e) => problems.push(e.message));
  const answers = {
    ...pendingAgentAnswers(),
    codex_thread_list: (args) => {
      if (args && args.cwd === project) {
        return { data: Array.from({ length: projectChats }, (_, i) => ({ ...thread(i), id: `p${i}`, name: `Projektchat ${i}` })), nextCursor: null };
      }
      if (!args || args.cwd !== chats) return { data: [], nextCursor: null };
      if (args.cursor === 'p2') return { data: Array.from({ length: ALL - FIRST }, (_, i) => thread(FIRST + i)), nextCursor: null };
      return { data: Array.from({ length: FIRST }, (_, i) => thread(i)), nextCursor: 'p2' };
    },
  };
  await page.route('**/__velka/ipc', async (route) => {
    if (!(await answerFrom(answers, route, JSON.parse(route.request().postData() || '{}')))) await route.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.VelkaSidebar && document.querySelector('.sidebar__more'));
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

// The drawn chat rows: their numbers, and whether each stands where its
// number puts it in the list of fixed-height rows.
function drawn() {
  return page.evaluate((rowHeight) => {
    const box = document.querySelector('.sidebar__rows');
    const rows = Array.from(box.querySelectorAll('.sidebar-chat'));
    const numbers = rows.map((r) => Number(r.textContent.replace('Chat ', '')));
    const misplaced = rows.filter((r, i) => r.offsetTop - box.offsetTop !== numbers[i] * rowHeight || r.offsetHeight !== rowHeight)
      .map((r) => r.textContent);
    const list = document.querySelector('.sidebar__list');
    return { numbers, misplaced, height: box.offsetHeight, top: list.scrollTop - box.offsetTop, view: list.clientHeight };
  }, ROW_HEIGHT);
}

// Every row meeting the view and the margin around it is drawn; the rest
// are not, apart from `kept`.
function checkWindow(seen, count, kept = []) {
  assert.deepEqual(seen.misplaced, []);
  assert.equal(seen.height, count * ROW_HEIGHT);
  const first = Math.max(0, Math.floor((seen.top - WINDOW_MARGIN) / ROW_HEIGHT));
  const last = Math.min(count - 1, Math.ceil((seen.top + seen.view + WINDOW_MARGIN) / ROW_HEIGHT) - 1);
  const expected = new Set(kept);
  for (let i = first; i <= last; i += 1) expected.add(i);
  assert.deepEqual(seen.numbers, [...expected].sort((a, b) => a - b));
}

// Scrolls the list and waits until the row `n` is drawn.
async function scrollTo(top, n) {
  await page.evaluate((y) => { document.querySelector('.sidebar__list').scrollTop = y; }, top);
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('.sidebar-chat')).some((r) => r.textContent === t), `Chat ${n}`);
}

const row = (n) => page.locator('.sidebar-chat', { hasText: new RegExp(`^Chat ${n}$`) });

test('a long list draws the rows around the view; scrolling and paging reach the last one; the shown chat stays marked', async () => {
  const first = await drawn();
  assert.ok(first.numbers.length < FIRST / 4, `${first.numbers.length} rows drawn`);
  checkWindow(first, FIRST);

  // The shown chat lies out of view: its row is marked once scrolled there.
  await page.evaluate((cwd) => window.dispatchEvent(new CustomEvent('velka:chat-opened',
    { detail: { agent: 'codex', cwd, threadId: 'c1200' } })), chats);
  await scrollTo(1200 * ROW_HEIGHT, 1200);
  await page.waitForFunction(() => document.querySelector('.sidebar-chat[aria-current="true"]')?.textContent === 'Chat 1200');
  checkWindow(await drawn(), FIRST);

  // The end of the first page, then the next page through "Mehr laden".
  await scrollTo(FIRST * ROW_HEIGHT, FIRST - 1);
  await page.getByRole('button', { name: 'Mehr laden' }).click();
  await page.waitForFunction(() => !document.querySelector('.sidebar__more'));
  await page.waitForFunction((n) => document.querySelector('.sidebar__rows').offsetHeight === n, ALL * ROW_HEIGHT);
  await scrollTo(ALL * ROW_HEIGHT, ALL - 1);
  const end = await drawn();
  checkWindow(end, ALL);
  assert.equal(end.numbers.includes(0), false);
  const box = await row(ALL - 1).boundingBox();
  const list = await page.locator('.sidebar__list').boundingBox();
  assert.ok(box.y >= list.y && box.y + box.height <= list.y + list.height + 1, JSON.stringify({ box, list }));
  assert.deepEqual(problems, []);
});

test('the keyboard crosses the drawn rows\' edge: Tab and Shift+Tab reach the next row, which scrolls into view and keeps the focus', async () => {
  await scrollTo(0, 0);
  let seen = await drawn();
  const edge = seen.numbers.at(-1);
  assert.ok(edge < ALL - 1);
  // The last drawn row gets the focus without scrolling; Tab goes on to the one after it.
  await row(edge).evaluate((r) => r.focus({ preventScroll: true }));
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), `Chat ${edge + 1}`);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), `Chat ${edge + 2}`);
  // The focused row was scrolled into view and the window followed it.
  await page.waitForFunction((n) => {
    const list = document.querySelector('.sidebar__list').getBoundingClientRect();
    const focused = document.activeElement.getBoundingClientRect();
    return document.activeElement.textContent === `Chat ${n}` && focused.top >= list.top && focused.bottom <= list.bottom + 1
      && Array.from(document.querySelectorAll('.sidebar-chat')).some((r) => r.textContent === `Chat ${n + 20}`);
  }, edge + 2);
  checkWindow(await drawn(), ALL);

  // Scrolled far away, the focused row stays in the page with the focus.
  const focused = edge + 2;
  await scrollTo(1700 * ROW_HEIGHT, 1700);
  seen = await drawn();
  checkWindow(seen, ALL, [focused - 1, focused, focused + 1]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), `Chat ${focused}`);

  // Shift+Tab from the first drawn row of the window goes to the row above it.
  const top = seen.numbers.find((n) => n > focused + 1);
  await row(top).evaluate((r) => r.focus({ preventScroll: true }));
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), `Chat ${top - 1}`);
  assert.deepEqual(problems, []);
});

test('menus of rows drawn after scrolling act on their own chat', async () => {
  // Down to the end, back to the top and down again: the row is drawn anew.
  await scrollTo(ALL * ROW_HEIGHT, ALL - 1);
  await scrollTo(0, 0);
  await scrollTo(ALL * ROW_HEIGHT, ALL - 1);
  await row(1990).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Markieren' }).click();
  await page.waitForFunction(() => document.querySelector('.sidebar__section')?.textContent === 'Markiert');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('velka-sidebar'))).starred,
    [{ agent: 'codex', threadId: 'c1990', cwd: chats }]);
  // The marked row heads the list; the other rows keep their order below.
  await scrollTo(0, 0);
  assert.equal(await page.evaluate(() => document.querySelector('.sidebar__section').nextElementSibling.textContent), 'Chat 1990');
  // By keyboard on the marked row: the menu takes the mark away again.
  await page.locator('.sidebar__section + .sidebar-chat').focus();
  await page.keyboard.press('Shift+F10');
  await page.getByRole('menuitem', { name: 'Markierung entfernen' }).click();
  await page.waitForFunction(() => !document.querySelector('.sidebar__section'));
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('velka-sidebar'))).starred, []);
  // The focus went back to the row, which stays in the page far below the view.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Chat 1990');
  checkWindow(await drawn(), ALL, [1989, 1990, 1991]);
  assert.deepEqual(problems, []);
});

// A list drawn before it was laid out gets its window in a following frame:
// waits until the drawn rows are the window for the view.
async function windowSettles(read) {
  const end = Date.now() + 30000;
  for (;;) {
    const seen = { ...(await read()), height: 3000 * ROW_HEIGHT };
    try {
      checkWindow(seen, 3000);
      return;
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  }
}

test('projects mode: an open project\'s long list is drawn around the view, folding it leaves no rows', async () => {
  projectChats = 3000;
  await page.evaluate(() => window.dispatchEvent(new Event('velka:app-chat-created')));
  await page.getByRole('tab', { name: 'Projekte' }).click();
  await page.getByRole('button', { name: 'Projekt aufklappen' }).click();
  await page.waitForFunction(() => document.querySelector('.sidebar-project .sidebar__rows')?.offsetHeight === 3000 * 30);
  const rowsOf = () => page.evaluate((rowHeight) => {
    const box = document.querySelector('.sidebar-project .sidebar__rows');
    const rows = Array.from(box.querySelectorAll('.sidebar-chat'));
    const numbers = rows.map((r) => Number(r.textContent.replace('Projektchat ', '')));
    return {
      numbers,
      misplaced: rows.filter((r, i) => r.offsetTop - box.offsetTop !== numbers[i] * rowHeight).map((r) => r.textContent),
      top: document.querySelector('.sidebar__list').scrollTop - box.offsetTop,
      view: document.querySelector('.sidebar__list').clientHeight,
    };
  }, ROW_HEIGHT);
  await windowSettles(rowsOf);
  // Scrolled to the end of the project's chats: the last one, in view.
  await page.evaluate(() => { const list = document.querySelector('.sidebar__list'); list.scrollTop = list.scrollHeight; });
  await page.waitForFunction(() => Array.from(document.querySelectorAll('.sidebar-project .sidebar-chat')).some((r) => r.textContent === 'Projektchat 2999'));
  const end = await rowsOf();
  checkWindow({ ...end, height: 3000 * ROW_HEIGHT }, 3000);
  assert.equal(end.numbers.includes(0), false);
  const last = await page.locator('.sidebar-chat', { hasText: /^Projektchat 2999$/ }).boundingBox();
  const list = await page.locator('.sidebar__list').boundingBox();
  assert.ok(last.y >= list.y - 1 && last.y + last.height <= list.y + list.height + 1, JSON.stringify({ last, list }));
  // Folded: no chat row of the project is left; opened again, its rows come back.
  await page.getByRole('button', { name: 'Projekt zuklappen' }).click();
  await page.waitForFunction(() => !document.querySelector('.sidebar-project .sidebar-chat'));
  await page.getByRole('button', { name: 'Projekt aufklappen' }).click();
  await page.waitForFunction(() => document.querySelector('.sidebar-project .sidebar__rows')?.offsetHeight === 3000 * 30);
  await windowSettles(rowsOf);
  await page.getByRole('tab', { name: 'Chat' }).click();
  assert.deepEqual(problems, []);
});
