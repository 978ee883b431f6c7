// The chat in the desktop window (GTK and WebKitGTK under the virtual
// display), driven as a person drives it: keys typed with xdotool into the
// real window, clicks of the pointer on the page's buttons. The three agents
// are the scripted Codex app server, Claude Code's stand-in behind our
// bridge, and our harness bridge and engine against the fake model service.
// The web face (Chromium) runs beside it for what both faces must share.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { haveDisplay } from './support/display.mjs';
import { clientWindows } from './support/gtk.mjs';
import { sleep } from './support/processes.mjs';
import { freshHome, startVelka } from './support/velka.mjs';
import { growthProbe, longAnswer } from './support/long-answer.mjs';
import { agentMessageText } from '../../ui/message-display.mjs';

const skip = haveDisplay() ? false : 'needs the virtual display of scripts/test';
const APPROVAL_ID = 900;
// The running turn's answer: a first line, then some 1,800 deltas at once.
const LONG = longAnswer(300);

let model;
let desktop;
let web;
let browser;
let home;
const logs = {};

const note = (method, params) => ({ send: { method, params } });

function codexScript() {
  // The chats folder, where the chat column starts.
  const thread = (id) => ({ id, cwd: join(realpathSync(home), 'Documents', 'Velka', 'Chats'), name: null, preview: '', createdAt: 1, updatedAt: 1 });
  const started = (turn, threadId) => note('turn/started', { threadId, turn: { id: turn, status: 'inProgress', items: [] } });
  const completed = (turn, status, threadId) => note('turn/completed', { threadId, turn: { id: turn, status, items: [] } });
  const delta = (text, threadId) => note('item/agentMessage/delta', { threadId, turnId: 'x', itemId: 'a', delta: text });
  return {
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'thread/start', times: 1, actions: [{ reply: { thread: thread('t1') } }] },
      { method: 'thread/start', actions: [{ reply: { thread: thread('t2') } }] },
      { method: 'thread/read', actions: [{ reply: { thread: { ...thread('$params.threadId'), turns: [] } } }] },
      { method: 'thread/resume', actions: [{ reply: { thread: thread('$params.threadId') } }] },
      // A streamed answer, an answer held by an approval, a turn that runs until stopped.
      { method: 'turn/start', times: 1, actions: [{ reply: { turn: { id: 'turn-1' } } }, started('turn-1', 't1'),
        delta('Hallo ', 't1'), delta('aus Codex', 't1'), completed('turn-1', 'completed', 't1')] },
      { method: 'turn/start', times: 1, actions: [{ reply: { turn: { id: 'turn-2' } } }, started('turn-2', 't1'),
        { send: { id: APPROVAL_ID, method: 'item/commandExecution/requestApproval',
          params: { threadId: 't1', turnId: 'turn-2', itemId: 'c1', command: 'ls' } } }] },
      { response: APPROVAL_ID, actions: [delta('Erlaubt und erledigt', 't1'), completed('turn-2', 'completed', 't1')] },
      { method: 'turn/start', times: 1, actions: [{ reply: { turn: { id: 'turn-3' } } }, started('turn-3', 't1'),
        delta('Ich arbeite noch\n\n', 't1'), ...LONG.deltas.map((text) => delta(text, 't1'))] },
      { method: 'turn/interrupt', actions: [{ reply: {} }, completed('turn-3', 'interrupted', 't1')] },
    ],
    unmatched: 'null',
  };
}

// The three agents' stand-ins: the scripted Codex app server, Claude Code's
// stand-in and the model service of our harness bridge, each with its log.
function agentFakes(dir) {
  const script = join(dir, 'codex-script.json');
  writeFileSync(script, JSON.stringify(codexScript()));
  for (const name of ['codex', 'claude']) logs[name] = join(dir, `${name}.log`);
  return { codex: { script, log: logs.codex }, claude: { log: logs.claude }, model: true };
}

const lines = (name) => (existsSync(logs[name]) ? readFileSync(logs[name], 'utf8').split('\n').filter(Boolean) : []);
const codexSent = (method) => lines('codex').map((l) => JSON.parse(l)).filter((m) => m.method === method);
const modelRequests = async () => (await (await fetch(`${model.base}/__log`)).json())
  .filter((r) => r.url === '/v1/chat/completions');

before(async () => {
  if (skip) return;
  home = freshHome('velka-desktop-chat-');
  desktop = await startVelka({
    shell: 'gtk',
    home,
    fakes: agentFakes(home),
    env: { OPENAI_API_KEY: 'sk-desktop-chat', VELKA_TEST_CODEX_REPLY_MS: '5000' },
  });
  model = desktop.fakes.model;
});

after(async () => {
  await browser?.close();
  await web?.stop();
  await desktop?.stop();
});

// --- The desktop window, driven from outside ---------------------------------

const mainWindow = () => {
  const main = clientWindows().find((w) => w.name === 'Velka');
  assert.ok(main, 'no main window');
  return main;
};

// The centre of the element in the page, once it is shown, in the window's
// pixels (the page fills the window at scale 1).
async function centreOf(selector) {
  return desktop.until(`const el = document.querySelector(${JSON.stringify(selector)});
    if (!el || el.closest('[hidden]')) return null;
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return null;
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, 'main', 30000);
}

// A click of the pointer on the element; resolves once the page has seen the
// press land on that element (not on something lying above it).
async function click(selector) {
  const { x, y } = await centreOf(selector);
  // The element is kept: a button that does its work at once may be gone
  // from the page when the press is looked at.
  await desktop.eval(`window.__pressed = null;
    window.__target = document.querySelector(${JSON.stringify(selector)});
    addEventListener('pointerdown', (e) => { window.__pressed = e.target; }, { capture: true, once: true });
    return true`);
  const main = mainWindow();
  execFileSync('xdotool', ['windowactivate', '--sync', main.id]);
  execFileSync('xdotool', ['mousemove', '--window', main.id, String(x), String(y), 'click', '1']);
  const landed = await desktop.until(`const pressed = window.__pressed;
    if (!pressed) return null;
    return window.__target.contains(pressed) ? 'on it' : pressed.outerHTML.slice(0, 200);`);
  assert.equal(landed, 'on it', `the click on ${selector} landed elsewhere`);
}

// Types the text into the composer with the keyboard and sends it with Enter.
async function sendWithEnter(text) {
  await click('#chatInput');
  await desktop.until('return document.activeElement === document.getElementById("chatInput")');
  execFileSync('xdotool', ['type', '--delay', '10', '--', text]);
  await desktop.until(`return document.getElementById('chatInput').value === ${JSON.stringify(text)}`);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'Return']);
}

// The agent's answers as the list showed them, streamed pieces included: a
// finished turn's chat is read again from the agent, which may show it anew.
const SEEN_ANSWERS = `
  if (!window.__answersSeen) {
    window.__answersSeen = [];
    const list = document.getElementById('chatMessages');
    const look = () => {
      for (const m of list.querySelectorAll('.chat-message--agent')) window.__answersSeen.push(m.textContent);
    };
    new MutationObserver(look).observe(list, { childList: true, characterData: true, subtree: true });
  }
  return true;`;

async function untilAnswer(text) {
  try {
    await desktop.until(`return window.__answersSeen.some((t) => t.includes(${JSON.stringify(text)}))`, 'main', 60000);
  } catch (error) {
    const shown = await desktop.eval(`return { status: document.getElementById('chatStatus').textContent,
      messages: Array.from(document.querySelectorAll('#chatMessages .chat-message')).map((m) => m.textContent) }`);
    throw new Error(`${error.message}\npage: ${JSON.stringify(shown)}\ncodex: ${lines('codex').join('\n')}`);
  }
}

async function selectAgent(look, agent) {
  await desktop.until(`return !document.getElementById('${look}').hidden && !!window.VelkaChat &&
    Array.from(document.getElementById('agentSelect').options).some((o) => o.value === '${agent}' && !o.disabled)`,
    'main', 60000);
  await click(`#${look}`);
  await desktop.until(`const chat = window.VelkaChat.current();
    return chat.agent === '${agent}' && !document.getElementById('chatInput').disabled`, 'main', 30000);
}

// Every part of the chat column and of the notification cards that is shown,
// with the part of it that lies under the open left bar.
const COLUMN_UNDER_BAR = `
  const bar = document.getElementById('sidebar').getBoundingClientRect();
  const parts = ['#chatDock', '#chatMessages', '.chat-composer', '#chatApprovals', '.chat-approval', '.star-notify > *'];
  const under = [];
  let seen = 0;
  for (const selector of parts) {
    for (const el of document.querySelectorAll(selector)) {
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1 || getComputedStyle(el).visibility === 'hidden') continue;
      seen += 1;
      if (r.left < bar.right && r.right > bar.left && r.top < bar.bottom && r.bottom > bar.top) {
        under.push({ selector, left: Math.round(r.left), barRight: Math.round(bar.right) });
      }
    }
  }
  return { open: document.body.classList.contains('sidebar-open'), width: innerWidth, height: innerHeight, seen, under };`;

// The main page's modules and the globals they set, once every start is over.
const PAGE_START = `
  const { moduleStates } = await import('./page-start.mjs');
  const states = moduleStates();
  if (document.readyState !== 'complete' || states.length === 0 ||
      states.some(([, state]) => state === 'waiting' || state === 'loading')) return null;
  return { modules: states, globals: Object.keys(window).filter((k) => /^Velka/.test(k)).sort() };`;

test('the main page starts every module and global in the desktop face as in the web face', { skip }, async () => {
  const inDesktop = await desktop.until(PAGE_START, 'main', 60000);
  web = await startVelka();
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.goto(web.url);
  const settled = new Function(`return (async () => {${PAGE_START}})()`);
  let inWeb = null;
  for (const end = Date.now() + 60000; !inWeb && Date.now() < end;) inWeb = await page.evaluate(settled);
  assert.ok(inWeb, 'the web face did not finish its start');
  await page.close();

  assert.deepEqual(inDesktop.modules, inWeb.modules);
  assert.deepEqual(inDesktop.globals, inWeb.globals);
  // Every module the page's tags list has started, in their order.
  const listed = await desktop.eval(`return Array.from(document.querySelectorAll('script[type="module"][src]'),
    (tag) => tag.getAttribute('src')).filter((name) => name !== 'page-start.mjs')`);
  assert.equal(listed.length, 32);
  assert.deepEqual(inDesktop.modules.map(([name]) => name), listed);
  assert.deepEqual(inDesktop.modules.filter(([, state]) => state !== 'started'), []);
  for (const name of ['Velka', 'VelkaChat', 'VelkaProjectWizard', 'VelkaTaskRunner', 'VelkaSidebar', 'VelkaWindow',
    'VelkaNotify', 'VelkaAttach', 'VelkaGhost', 'VelkaViewer', 'VelkaPreview', 'VelkaArtifacts',
    'VelkaArtifactWindows', 'VelkaArtifactComments', 'VelkaChatImages']) {
    assert.ok(inDesktop.globals.includes(name), `${name} is missing`);
  }
  // No script of the page failed (a start that is only slow on a busy machine
  // is reported too, but is no failure).
  assert.doesNotMatch(desktop.errors(), /Velka: (Seitenfehler|Unbehandelter Fehler|Modul .* konnte nicht starten)/);

  // A failure in the desktop window's page reaches standard error, with its stack.
  await desktop.eval(`setTimeout(function probe() { throw new TypeError('Probe im Fenster'); }); return true`);
  for (const end = Date.now() + 15000; !/Probe im Fenster/.test(desktop.errors()) && Date.now() < end;) await sleep(25);
  assert.match(desktop.errors(), /^Velka: Seitenfehler in unbekannt \(main\): TypeError: Probe im Fenster\nVelka: {5}probe@/m);
});

test('in the web face at 1280 x 900, nothing of the chat lies under the open left bar', { skip }, async () => {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(web.url);
  await page.waitForFunction(() => !!window.VelkaSidebar && !!window.VelkaNotify, null, { timeout: 60000 });
  // The left bar starts open; its button shows only while it is closed.
  if (!(await page.evaluate(() => document.body.classList.contains('sidebar-open')))) await page.click('#sidebarBtn');
  await page.waitForFunction(() => document.body.classList.contains('sidebar-open'));
  await page.evaluate(() => window.VelkaNotify.toast('Hinweis für die Prüfung'));
  await page.waitForFunction(() => !!document.querySelector('.star-notify > *'));
  const layout = await page.evaluate(new Function(COLUMN_UNDER_BAR));
  assert.equal(layout.width, 1280);
  assert.deepEqual(layout.under, [], JSON.stringify(layout));
  assert.ok(layout.seen >= 4, JSON.stringify(layout));
  await page.close();
});

test('a message sent with Enter reaches Codex and its streamed answer appears; an approval is clicked with the left bar open', { skip }, async () => {
  await desktop.eval(SEEN_ANSWERS);
  await selectAgent('themeVelka', 'codex');
  await sendWithEnter('Hallo Codex');
  await untilAnswer('Hallo aus Codex');
  const turns = codexSent('turn/start');
  assert.equal(turns.length, 1);
  assert.match(JSON.stringify(turns[0].params.input), /Hallo Codex/);

  // The left bar opens beside the chat at the window size of a laptop.
  if (!(await desktop.eval('return document.body.classList.contains("sidebar-open")'))) await click('#sidebarBtn');
  await desktop.until('return document.body.classList.contains("sidebar-open") && document.getElementById("sidebar").getBoundingClientRect().left >= 0');
  await sendWithEnter('Bitte ls');
  await desktop.until('return !!document.querySelector("#chatApprovals .chat-approval button")', 'main', 30000);
  await desktop.eval('window.VelkaNotify.toast("Hinweis für die Prüfung"); return true');
  const layout = await desktop.until(`${COLUMN_UNDER_BAR.replace('return {', 'const result = {')}
    return result.open && document.querySelector('.star-notify > *') ? result : null;`);
  assert.deepEqual(layout.under, [], JSON.stringify(layout));
  assert.ok(layout.seen >= 5, JSON.stringify(layout));

  const allow = await desktop.eval(`const b = Array.from(document.querySelectorAll('#chatApprovals .chat-approval button'))
    .find((x) => x.textContent === 'Erlauben'); b.id = 'probeAllow'; return !!b`);
  assert.ok(allow);
  await click('#probeAllow');
  await untilAnswer('Erlaubt und erledigt');
  const responses = lines('codex').map((l) => JSON.parse(l)).filter((m) => m.id === APPROVAL_ID && m.result);
  assert.deepEqual(responses.map((m) => m.result), [{ decision: 'accept' }]);
  await desktop.until('return !document.querySelector("#chatApprovals .chat-approval")');
});

test('a long answer streams in whole and in order, drawn as its full render; "Stopp" ends the running turn; "Neuer Chat" opens a new chat', { skip }, async () => {
  await desktop.eval(`window.__firstBlock = null;
    const list = document.getElementById('chatMessages');
    new MutationObserver(() => {
      const bodies = list.querySelectorAll('.chat-message--agent .chat-message__body');
      const body = bodies[bodies.length - 1];
      if (!window.__firstBlock && body && body.textContent.startsWith('Ich arbeite noch') && body.children.length >= 2) {
        window.__firstBlock = body.firstElementChild;
      }
    }).observe(list, { childList: true, subtree: true });
    (${growthProbe})();
    return true`);
  await sendWithEnter('Lange Arbeit');
  await untilAnswer('Ich arbeite noch');
  const expected = agentMessageText(`Ich arbeite noch\n\n${LONG.text}`);
  const body = `Array.from(document.querySelectorAll('#chatMessages .chat-message--agent .chat-message__body')).at(-1)`;
  await desktop.until(`const body = ${body};
    return !!body && (body.dataset.text || '').length >= ${expected.length}`, 'main', 60000);
  // Drawn whole beside it, where the page's observers see it as they saw the
  // streamed answer.
  const drawn = await desktop.eval(`const body = ${body};
    const { markdownNodes } = await import('./chat-markdown.mjs');
    const message = document.createElement('div');
    message.className = 'chat-message chat-message--agent';
    const whole = document.createElement('div');
    message.append(whole);
    document.getElementById('chatMessages').append(message);
    whole.append(...markdownNodes(body.dataset.text, window.VelkaChatImages.markdownOptions()));
    await new Promise((resolve) => requestAnimationFrame(resolve));
    message.remove();
    return { text: body.dataset.text, same: body.innerHTML === whole.innerHTML,
      kept: !!window.__firstBlock && body.firstElementChild === window.__firstBlock };`);
  assert.equal(drawn.text, expected);
  assert.ok(drawn.same, 'the streamed answer differs from its full render');
  assert.ok(drawn.kept, 'the first block was drawn anew');
  // While it grew, the bubble's gradient reached past its end in every frame.
  const growth = await desktop.eval('return window.__growth');
  assert.ok(growth.growing > 0);
  assert.deepEqual(growth.short, []);
  await click('#chatStopBtn');
  await desktop.until(`return document.getElementById('chatStopBtn').hidden`, 'main', 30000);
  assert.equal(codexSent('turn/interrupt').length, 1);
  assert.equal(codexSent('turn/interrupt')[0].params.turnId, 'turn-3');

  const before = codexSent('thread/start').length;
  await click('#sidebar .sidebar__new');
  await desktop.until(`return window.VelkaChat.current().threadId === 't2' &&
    document.querySelectorAll('#chatMessages .chat-message').length === 0`, 'main', 30000);
  assert.equal(codexSent('thread/start').length, before + 1);
  assert.doesNotMatch(desktop.errors(), /lädt noch/);
});

test('Claude and the local agent each answer a message sent with Enter', { skip }, async () => {
  await selectAgent('themeOpus', 'claude');
  await sendWithEnter('Hallo Claude');
  // Claude's stand-in asks before its tool runs; the pointer allows it.
  await desktop.until('return !!document.querySelector("#chatApprovals .chat-approval button")', 'main', 60000);
  await desktop.eval(`Array.from(document.querySelectorAll('#chatApprovals .chat-approval button'))
    .find((x) => x.textContent === 'Erlauben').id = 'probeAllowClaude'; return true`);
  await click('#probeAllowClaude');
  await untilAnswer('Fertig.');
  const inputs = lines('claude').map((l) => JSON.parse(l)).filter((e) => e.input).map((e) => JSON.parse(e.input));
  assert.ok(inputs.some((m) => m.type === 'user' && JSON.stringify(m.message).includes('Hallo Claude')));
  assert.ok(inputs.some((m) => m.type === 'control_response' && m.response.request_id === 'perm-1'));

  await selectAgent('themeOrx', 'harness');
  await sendWithEnter('Hallo Engine');
  await untilAnswer('Hallo zurück.');
  const asked = await modelRequests();
  assert.ok(asked.some((r) => JSON.stringify(r.body).includes('Hallo Engine')), JSON.stringify(asked).slice(0, 2000));
});

test('at 1100 x 760 in a window, nothing of the chat lies under the open left bar', { skip }, async () => {
  await click('#windowModeBtn');
  await desktop.until('return window.VelkaWindow.mode() === "window"');
  execFileSync('xdotool', ['windowsize', '--sync', mainWindow().id, '1100', '760']);
  await desktop.until('return innerWidth === 1100 && innerHeight === 760');
  await desktop.eval('window.VelkaNotify.toast("Hinweis im Fenster"); return true');
  const layout = await desktop.until(`${COLUMN_UNDER_BAR.replace('return {', 'const result = {')}
    return result.open && result.width === 1100 && document.querySelector('.star-notify > *') ? result : null;`);
  assert.deepEqual(layout.under, [], JSON.stringify(layout));
});
