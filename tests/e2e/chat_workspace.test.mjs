// The chat workspace against the web shell and the real core: start-up
// choice of agent and project, chat lists and opening, new chats, readiness,
// the rendered history with its navigation rail, and outside text shown as
// text. Codex runs as the scripted fake app server; the commands of agents
// that are not built yet are answered by the test on the page's channel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage } from './support/browser.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { startVelka } from './support/velka.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, 'artifacts');
const XSS = '<img src=x onerror=alert(1)>';
const EMPTY_CHATS = 'Dieser Chatordner ist leer. Für bestehende Codex- oder Claude-Chats den Projektordner wählen oder hinzufügen.';

let velka;
let browser;
let project;
let chats;
let general;

function turns(cwd) {
  const first = {
    id: 'turn-1',
    items: [
      {
        type: 'userMessage',
        id: 'u1',
        content: [
          { type: 'text', text: 'Bitte den Bericht prüfen' },
          { type: 'localImage', path: join(cwd, '.velka', 'anhaenge', 'skizze.png') },
        ],
      },
      { type: 'reasoning', id: 'r1', summary: [] },
      {
        type: 'agentMessage',
        id: 'a1',
        text: '\n\nHier ist **der** [Bericht](out/bericht.pdf) ✅\n\n```html\n<script>window.__ran = 1</script>\n```\n[böse](javascript:alert(1))',
      },
      { type: 'imageView', id: 'i1', path: join(cwd, 'bild.png') },
    ],
  };
  const more = Array.from({ length: 8 }, (_, i) => ({
    id: `turn-${i + 2}`,
    items: [
      { type: 'userMessage', id: `u${i + 2}`, content: [{ type: 'text', text: `Frage ${i + 2}\n mit  Details` }] },
      { type: 'agentMessage', id: `a${i + 2}`, text: `Antwort ${i + 2}\n\n${'Ein längerer Absatz. '.repeat(30)}` },
    ],
  }));
  return [first, ...more];
}

before(async () => {
  const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(home, 'Projekt');
  mkdirSync(project);
  chats = join(home, 'Documents', 'Velka', 'Chats');
  const thread = (id, name, preview) => ({ id, cwd: project, name, preview, createdAt: 1, updatedAt: 1 });
  const script = join(home, 'codex-script.json');
  writeFileSync(script, JSON.stringify({
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [thread('t-neu', null, XSS), thread('t-alt', 'Alter Chat', 'x')], nextCursor: null } }] },
      { method: 'thread/read', actions: [{ reply: { thread: { ...thread('$params.threadId', null, XSS), turns: turns(project) } } }] },
      { method: 'thread/start', actions: [{ reply: { thread: thread('t-frisch', null, '') } }] },
    ],
    unmatched: 'null',
  }));
  velka = await startVelka({ home, fakes: { codex: { script } } });
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.goto(velka.url);
  general = await page.evaluate(async (path) => {
    await window.__VELKA_SHELL__.invoke('project_add', { path });
    return (await window.__VELKA_SHELL__.invoke('general_workspace')).path;
  }, project);
  await page.close();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

// Records, from before the page's own scripts, what the tests look at.
function recorders() {
  window.__seen = { threads: [], opened: [], errors: [], renamed: 0, loaded: 0, dialogs: 0 };
  window.addEventListener('velka:threads', (e) => window.__seen.threads.push(e.detail));
  window.addEventListener('velka:chat-opened', (e) => window.__seen.opened.push(e.detail));
  window.addEventListener('velka:dream-error', (e) => window.__seen.errors.push(e.detail));
  window.addEventListener('velka:chat-renamed', () => { window.__seen.renamed += 1; });
  document.addEventListener('velka-projects-loaded', () => { window.__seen.loaded += 1; });
  window.alert = () => { window.__seen.dialogs += 1; };
  // The sky draws into a tenth of the pixels at about eight frames a second.
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 120);
}

const sessions = (n) => Array.from({ length: n }, (_, i) => ({ id: `s${i}`, title: `Sitzung ${i}` }));

function defaultStubs() {
  return {
    ...pendingAgentAnswers(),
    claude_thread_list: () => ({ sessions: sessions(50) }),
    claude_thread_read: () => ({ messages: [{ role: 'user', text: 'Hallo Claude' }, { role: 'assistant', text: 'Hallo!' }] }),
  };
}

// Opens the main page; `stubs` answer commands on the page's channel (a
// function's value, or { error } for a failure), everything else goes to
// the core. `calls` lists every command the page sent, in order.
async function openMain({ storage = {}, stubs = {}, hold = null } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  const table = { ...defaultStubs(), ...stubs };
  const calls = [];
  await page.addInitScript(recorders);
  await presetStorage(page, velka.url, { 'velka-theme': 'velka', ...storage });
  await page.route('**/__velka/ipc', async (route) => {
    const request = route.request();
    const cmd = commandOf(request);
    const args = argsOf(request);
    // App control lists its requests on a timer of its own; the checks here
    // look at what the chat workspace calls.
    if (cmd !== 'app_control_pending') calls.push({ cmd, args });
    if (hold && hold.when(cmd, args)) await hold.wait();
    if (!(await answerFrom(table, route, args))) await route.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__seen.loaded > 0);
  return { page, calls, table, problems };
}

const seen = (page) => page.evaluate(() => window.__seen);
const dock = (page) => page.evaluate(() => ({
  agent: agentSelect.value,
  project: projectSelect.value,
  options: Array.from(projectSelect.options, (o) => o.value),
  title: chatTitle.textContent,
  path: chatPath.textContent,
  status: chatStatus.textContent,
  current: window.VelkaChat.current(),
}));

async function choose(page, id, value) {
  await page.evaluate(([select, v]) => {
    const el = document.getElementById(select);
    el.value = v;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, [id, value]);
}

// Calls apart from the run-mode badge's reads, which every readiness change
// brings, and the artifact comments panel's poll, which runs all the time.
// The knowledge view refreshes after every project or agent change and every 5 s.
// Reads the page makes on its own clock; the MCP drafts are looked for every 2 s.
// The project page's MCP card reads the servers and the shared templates after
// every project change, late on a loaded machine.
const BACKGROUND_READS = new Set(['auto_run_get', 'codex_auto_run_availability', 'ai_artifact_comments', 'learning_list',
  'learning_conflicts', 'mcp_setup_is_open', 'mcp_chat_drafts', 'mcp_server_list', 'shared_sync_status']);
const callsSince = (calls, before) => calls.slice(before).filter((c) => !BACKGROUND_READS.has(c.cmd));
const waitStatus = (page, text) => page.waitForFunction((t) => chatStatus.textContent === t, text);

test('start: the profile chooses the agent and its look; an unknown stored project falls back to the chats folder', async () => {
  const storage = { 'velka-profile-settings-default': '{"agent":"claude"}', 'velka-project': '/nicht/mehr/registriert' };
  const { page, problems } = await openMain({ storage });
  await waitStatus(page, '50 Chats geladen');
  const state = await dock(page);
  assert.deepEqual([state.agent, await page.evaluate(() => Velka.getTheme())], ['claude', 'opus']);
  assert.deepEqual(state.options, [chats, general, project]);
  assert.equal(state.project, chats);
  assert.equal(await page.evaluate(() => window.VelkaChat.chatPath()), chats);
  const { threads, opened } = await seen(page);
  assert.equal(threads.at(-1).nextCursor, '50');
  assert.equal(threads.at(-1).threads.length, 50);
  assert.deepEqual(opened.at(-1), { agent: 'claude', cwd: chats, threadId: 's0' });
  assert.equal(state.title, 'Sitzung 0');
  assert.deepEqual(problems, []);
  await page.close();

  const without = await openMain({
    storage,
    stubs: { agent_availability: () => ({ codex: true, claude: false }), claude_thread_list: () => ({ sessions: sessions(49) }) },
  });
  assert.deepEqual([(await dock(without.page)).agent, await without.page.evaluate(() => Velka.getTheme())], ['harness', 'orx']);
  assert.equal(await without.page.evaluate(() => themeOpus.hidden), true);
  await without.page.close();

  const fortyNine = await openMain({ storage, stubs: { claude_thread_list: () => ({ sessions: sessions(49) }) } });
  await waitStatus(fortyNine.page, '49 Chats geladen');
  assert.equal((await seen(fortyNine.page)).threads.at(-1).nextCursor, null);
  await fortyNine.page.close();
});

test('Codex: the newest chat opens with its history, the rail and outside text as text', async () => {
  const { page, calls, problems } = await openMain({ storage: { 'velka-agent': 'codex', 'velka-project': project } });
  await waitStatus(page, '2 Chats geladen');
  const state = await dock(page);
  assert.deepEqual(state.current, { agent: 'codex', threadId: 't-neu', cwd: project });
  assert.equal(state.title, XSS);
  assert.equal(state.path, project);
  assert.equal(await page.evaluate(() => chatTitle.querySelector('img')), null);
  assert.deepEqual(calls.filter((c) => c.cmd === 'codex_thread_read').map((c) => c.args), [{ cwd: project, threadId: 't-neu' }]);

  const history = await page.evaluate(() => {
    const user = chatMessages.querySelector('.chat-message--user');
    const agent = chatMessages.querySelector('.chat-message--agent .chat-message__body');
    return {
      user: user.querySelector('.chat-message__body').textContent,
      attachments: Array.from(user.querySelectorAll('[aria-label="Anhänge"] li'), (li) => [li.textContent, li.dataset.velkaTooltip || li.title]),
      agentText: agent.dataset.text,
      strong: agent.querySelector('strong')?.textContent,
      links: Array.from(agent.querySelectorAll('a'), (a) => a.href),
      scripts: chatMessages.querySelectorAll('script').length,
      code: agent.querySelector('pre code')?.textContent,
      viewed: chatMessages.querySelector('.chat-viewed .chat-viewed__line')?.textContent,
      last: chatMessages.lastElementChild.id,
      ran: window.__ran ?? null,
    };
  });
  assert.equal(history.user, 'Bitte den Bericht prüfen');
  assert.deepEqual(history.attachments, [['📎 skizze.png', '.velka/anhaenge/skizze.png']]);
  assert.ok(history.agentText.startsWith('Hier ist **der** [Bericht](out/bericht.pdf) \n'), history.agentText);
  assert.equal(history.strong, 'der');
  assert.deepEqual(history.links, []);
  assert.equal(history.scripts, 0);
  assert.equal(history.code, '<script>window.__ran = 1</script>');
  assert.equal(history.viewed, 'Codex hat sich bild.png angesehen');
  assert.equal(history.last, 'chatApprovals');
  assert.equal(history.ran, null);

  await page.waitForFunction(() => chatMessageNav.querySelectorAll('button').length === 11);
  const labels = await page.evaluate(() => Array.from(chatMessageNav.querySelectorAll('button'), (b) => b.getAttribute('aria-label')));
  assert.deepEqual(labels.slice(0, 4), ['1. Bitte den Bericht prüfen', 'Hochgeladen: .velka/anhaenge/skizze.png', 'Dokument: out/bericht.pdf', '2. Frage 2 mit Details']);
  assert.equal(labels.at(-1), '9. Frage 9 mit Details');
  // At the end the last entry is current; a marker click puts its node 12 px below the list's top.
  assert.equal(await page.evaluate(() => chatMessageNav.querySelector('[aria-current="true"]').getAttribute('aria-label')), labels.at(-1));
  await page.evaluate(() => chatMessageNav.querySelectorAll('button')[5].click());
  await page.waitForFunction(() => {
    const node = chatMessages.querySelectorAll('.chat-message--user')[3];
    return Math.abs(node.getBoundingClientRect().top - chatMessages.getBoundingClientRect().top - 12) < 1;
  });
  await page.waitForFunction(() => chatMessageNav.querySelector('[aria-current="true"]')?.getAttribute('aria-label') === '4. Frage 4 mit Details');
  assert.equal(await page.evaluate(() => chatJumpBottom.hidden), false);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'chat-dock-history.png') });
  await page.hover('#chatMessageNav button:nth-child(6)');
  await page.screenshot({ path: join(artifacts, 'chat-dock-rail-pointer.png') });

  // A name the user gave wins over the agent's title.
  const stored = await page.evaluate(([cwd]) => window.VelkaChat.renameChat('codex', cwd, 't-neu', '  Mein Bericht  '), [project]);
  assert.equal(stored, 'Mein Bericht');
  await page.reload();
  await page.waitForFunction(() => window.__seen.loaded > 0 && chatTitle.textContent === 'Mein Bericht');
  assert.equal(await page.evaluate(([cwd]) => localStorage.getItem(`velka-chat-name:codex:${cwd}:t-neu`), [project]), 'Mein Bericht');
  assert.equal((await seen(page)).dialogs, 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test('status lines, folder line, a late answer and opening a chat of another folder', async () => {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let held;
  const heldSeen = new Promise((resolve) => { held = resolve; });
  const hold = {
    when: (cmd, args) => cmd === 'codex_thread_read' && args.threadId === 't-alt' && !hold.done,
    wait: () => {
      hold.done = true;
      held();
      return released;
    },
  };
  const { page, calls } = await openMain({ storage: { 'velka-agent': 'codex', 'velka-project': chats }, hold });
  await waitStatus(page, EMPTY_CHATS);
  await choose(page, 'projectSelect', general);
  await waitStatus(page, 'Keine Chats in diesem Projekt gefunden.');
  assert.equal((await dock(page)).path, '');

  // Another folder's chat: the dock switches and opens that chat, not the newest.
  await page.evaluate(([cwd]) => window.dispatchEvent(new CustomEvent('velka:open-chat', { detail: { agent: 'codex', cwd, threadId: 't-alt' } })), [project]);
  await heldSeen;
  // While its read is held back, the user goes back to the chats folder.
  await choose(page, 'projectSelect', chats);
  await waitStatus(page, EMPTY_CHATS);
  const answered = page.waitForResponse((r) => r.url().endsWith('/__velka/ipc') && r.request().headers()['x-velka-cmd'] === 'codex_thread_read');
  release();
  await answered;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  let state = await dock(page);
  assert.deepEqual([state.project, state.current.threadId, state.title], [chats, null, 'Codex']);
  assert.equal(await page.evaluate(() => chatMessages.querySelectorAll('.chat-message').length), 0);

  const before = calls.length;
  await page.evaluate(([cwd]) => window.dispatchEvent(new CustomEvent('velka:open-chat', { detail: { agent: 'codex', cwd, threadId: 't-alt' } })), [project]);
  await page.waitForFunction(() => window.VelkaChat.current().threadId === 't-alt');
  state = await dock(page);
  assert.deepEqual([state.project, state.title], [project, XSS]);
  assert.deepEqual(calls.slice(before).filter((c) => c.cmd === 'codex_thread_read').map((c) => c.args.threadId), ['t-alt']);
  assert.equal(await page.evaluate(() => window.VelkaChat.cwdFor('codex', 't-alt')), project);

  // The open chat is only announced again.
  const again = calls.length;
  const opened = (await seen(page)).opened.length;
  await page.evaluate(([cwd]) => window.dispatchEvent(new CustomEvent('velka:open-chat', { detail: { agent: 'codex', cwd, threadId: 't-alt' } })), [project]);
  await page.waitForFunction((n) => window.__seen.opened.length === n + 1, opened);
  assert.deepEqual(callsSince(calls, again), []);
  assert.deepEqual((await seen(page)).opened.at(-1), { agent: 'codex', cwd: project, threadId: 't-alt' });
  // The held answer never opened its chat in the chats folder.
  assert.deepEqual((await seen(page)).opened.filter((o) => o.cwd === chats), []);
  await page.close();
});

test('a newer status written while the panels still load is not replaced by the list\'s', async () => {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let held;
  const heldSeen = new Promise((resolve) => { held = resolve; });
  const hold = {
    armed: false,
    when: (cmd) => cmd === 'memory_list' && hold.armed && !hold.done,
    wait: () => {
      hold.done = true;
      held();
      return released;
    },
  };
  const { page } = await openMain({ storage: { 'velka-agent': 'codex', 'velka-project': chats }, hold });
  await waitStatus(page, EMPTY_CHATS);
  // The chat list of the general workspace is in; its memory card's list is held.
  hold.armed = true;
  await choose(page, 'projectSelect', general);
  await heldSeen;
  await page.evaluate((cwd) => window.dispatchEvent(new CustomEvent('velka:mcp-saved',
    { detail: { project: cwd, agent: 'codex', name: 'docs', tools: 2 } })), general);
  const saved = 'MCP docs: 2 Werkzeuge verbunden. Für die nächste Nachricht bereit.';
  await waitStatus(page, saved);
  const ipc = (request, cmd) => request.url().endsWith('/__velka/ipc') && request.headers()['x-velka-cmd'] === cmd;
  const synced = page.waitForResponse((r) => ipc(r.request(), 'harness_sync_status'));
  release();
  // The sync section loads after the memory card; the knowledge list is
  // asked for once the change has set (or kept) the status.
  await synced;
  await page.waitForRequest((r) => ipc(r, 'learning_list'));
  assert.equal((await dock(page)).status, saved);

  // Without a newer status the list's status comes after the panels.
  await choose(page, 'projectSelect', chats);
  await waitStatus(page, EMPTY_CHATS);
  await page.close();
});

test('new chats: Claude and the harness call nothing, Codex creates one or says why not', async () => {
  const { page, calls, table } = await openMain({ storage: { 'velka-agent': 'codex', 'velka-project': project } });
  await waitStatus(page, '2 Chats geladen');
  assert.equal(await page.evaluate(() => window.VelkaChat.newChat()), true);
  let state = await dock(page);
  assert.deepEqual([state.current.threadId, state.title], ['t-frisch', 'Codex-Chat']);
  assert.ok(calls.some((c) => c.cmd === 'codex_thread_new' && c.args.cwd === project));

  table.codex_thread_new = () => ({ thread: { preview: XSS } });
  assert.equal(await page.evaluate(() => window.VelkaChat.newChat()), false);
  const error = await page.evaluate(() => {
    const last = Array.from(chatMessages.querySelectorAll('.chat-message--error')).at(-1);
    return { role: last.getAttribute('role'), label: last.querySelector('.chat-message__label').textContent, text: last.querySelector('.chat-message__body').textContent };
  });
  assert.deepEqual(error, { role: 'alert', label: 'Fehler', text: 'Codex hat keinen Chat erstellt.' });
  assert.deepEqual((await seen(page)).errors.at(-1), { cwd: project, text: 'Codex hat keinen Chat erstellt.' });

  for (const [agent, title] of [['claude', 'Neuer Claude-Chat'], ['harness', 'Neuer DeepSeek Harness-Chat']]) {
    await choose(page, 'agentSelect', agent);
    await page.waitForFunction(() => chatStatus.textContent.endsWith('geladen') || chatStatus.textContent.startsWith('Keine'));
    const before = calls.length;
    assert.equal(await page.evaluate(() => window.VelkaChat.newChat()), true);
    state = await dock(page);
    assert.equal(state.title, title);
    assert.deepEqual((await seen(page)).opened.at(-1), { agent, cwd: state.project, threadId: null });
    assert.deepEqual(callsSince(calls, before), []);
  }
  await page.close();
});

test('readiness: Codex not logged in disables the composer until the set-up status says otherwise', async () => {
  const notLoggedIn = () => ({ codex: { installed: true, logged_in: false }, claude: { installed: true, logged_in: true } });
  const { page, calls, table } = await openMain({ storage: { 'velka-agent': 'codex', 'velka-project': project }, stubs: { agent_setup_status: notLoggedIn } });
  await waitStatus(page, '2 Chats geladen');
  const controls = () => page.evaluate(() => [chatSendBtn.disabled, chatAttachBtn.disabled, chatInput.disabled]);
  await page.waitForFunction(() => chatSendBtn.disabled);
  assert.deepEqual(await controls(), [true, true, true]);
  const before = calls.length;
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('velka:agent-setup-status', {
    detail: { codex: { installed: true, logged_in: true }, claude: { installed: true, logged_in: true } },
  })));
  assert.deepEqual(await controls(), [false, false, false]);
  assert.deepEqual(callsSince(calls, before), []);

  // A failing key status after a good set-up check leaves Codex and Claude not ready.
  table.agent_setup_status = defaultStubs().agent_setup_status;
  table.harness_api_key_status = () => ({ error: 'poisoned lock: another task failed inside' });
  await choose(page, 'projectSelect', general);
  await page.waitForFunction(() => chatSendBtn.disabled);
  await choose(page, 'agentSelect', 'claude');
  await page.waitForFunction(() => chatStatus.textContent !== 'Chats werden geladen …');
  await page.waitForFunction(() => chatSendBtn.disabled && chatInput.disabled);
  await page.close();
});

test('agent switch returns to the agent\'s last project and brings back its draft', async () => {
  const { page } = await openMain({ storage: { 'velka-profile-settings-default': '{"agent":"claude"}', 'velka-project': chats } });
  await waitStatus(page, '50 Chats geladen');
  await choose(page, 'agentSelect', 'codex');
  await waitStatus(page, EMPTY_CHATS);
  assert.equal((await dock(page)).project, chats);
  await choose(page, 'projectSelect', project);
  await waitStatus(page, '2 Chats geladen');
  await page.fill('#chatInput', 'Entwurf für Codex');
  await choose(page, 'agentSelect', 'claude');
  await waitStatus(page, '50 Chats geladen');
  assert.deepEqual([(await dock(page)).project, await page.inputValue('#chatInput')], [chats, '']);
  await choose(page, 'agentSelect', 'codex');
  await waitStatus(page, '2 Chats geladen');
  assert.deepEqual([(await dock(page)).project, await page.inputValue('#chatInput')], [project, 'Entwurf für Codex']);
  await page.close();
});

test('chat names are checked, stored trimmed and announced; errors show as text', async () => {
  const { page } = await openMain({ storage: { 'velka-agent': 'codex', 'velka-project': project } });
  await waitStatus(page, '2 Chats geladen');
  const refused = await page.evaluate(() => ['x'.repeat(121), '   ', 42].map((name) => {
    try {
      window.VelkaChat.renameChat('codex', '/p', 't', name);
      return 'angenommen';
    } catch (e) {
      return e.message;
    }
  }));
  assert.deepEqual(refused, Array(3).fill('Chatname muss 1–120 Zeichen enthalten.'));
  assert.equal(await page.evaluate(() => window.__seen.renamed), 0);
  await page.evaluate(() => window.VelkaChat.renameChat('claude', '/p', 't', ` ${'y'.repeat(118)} `));
  assert.equal(await page.evaluate(() => localStorage.getItem('velka-chat-name:claude:/p:t')), 'y'.repeat(118));
  assert.equal(await page.evaluate(() => window.__seen.renamed), 1);

  await page.evaluate((text) => window.VelkaChat.showError(new Error(text)), XSS);
  const shown = await page.evaluate(() => {
    const last = Array.from(chatMessages.querySelectorAll('.chat-message--error')).at(-1);
    // Images of the history's cards aside, no image is in the list.
    const images = Array.from(chatMessages.querySelectorAll('img')).filter((img) => !img.closest('.chat-image'));
    return { text: last.querySelector('.chat-message__body').textContent, images: images.length };
  });
  assert.deepEqual(shown, { text: XSS, images: 0 });
  assert.deepEqual((await seen(page)).errors.at(-1), { cwd: project, text: XSS });
  assert.equal((await seen(page)).dialogs, 0);
  await page.close();
});

test('project hooks: a created or added project is stored and selected', async () => {
  const { page } = await openMain({ storage: { 'velka-agent': 'codex', 'velka-project': project } });
  await waitStatus(page, '2 Chats geladen');
  const parent = dirname(project);
  const hooks = await page.evaluate(([cwd]) => ({
    parent: window.VelkaProjectWizard.defaultParent(),
    preview: window.VelkaProjectWizard.pathPreview(`${cwd}/`, 'Neu'),
    none: window.VelkaProjectWizard.pathPreview('', 'Neu'),
  }), [parent]);
  assert.deepEqual(hooks, { parent, preview: `Ziel: ${parent}/Neu`, none: 'Zielpfad wählen' });

  const created = await page.evaluate(([cwd]) => window.VelkaProjectWizard.create({ parent: cwd, name: 'Neues Projekt' }), [parent]);
  const path = join(parent, 'Neues Projekt');
  assert.equal(created.path, path);
  await waitStatus(page, 'Projekt erstellt. Du kannst jetzt einen Codex-Chat starten.');
  assert.deepEqual([(await dock(page)).project, await page.evaluate(() => localStorage.getItem('velka-project'))], [path, path]);

  const refused = await page.evaluate(([cwd]) => window.VelkaProjectWizard.create({ parent: cwd, name: 'a/b' }).then(() => 'angenommen', (e) => String(e)), [parent]);
  assert.notEqual(refused, 'angenommen');
  assert.equal((await dock(page)).status, 'Projekt konnte nicht erstellt werden.');

  const other = join(parent, 'Zweites');
  mkdirSync(other);
  await page.evaluate(([p]) => window.VelkaProjectWizard.add(`  ${p}  `), [other]);
  await page.waitForFunction((p) => projectSelect.value === p, other);
  assert.equal(await page.evaluate(() => localStorage.getItem('velka-project')), other);
  await page.close();
});
