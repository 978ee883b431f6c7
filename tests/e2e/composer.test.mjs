// The composer against the web shell and the real core: Enter and line
// breaks, the multi-line layout, the slash menu, and attachments by paste,
// file dialog and drop with their chips. The harness agent is ready through
// a dummy key; the agent discovery the core does not offer yet is answered
// on the page's channel.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { startVelka } from './support/velka.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, 'artifacts');
const XSS = '<img src=x onerror=alert(1)>';
const TOO_MANY = 'Höchstens 4 Dateien pro Nachricht.';
// A PNG of one pixel.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');

let velka;
let browser;
let project;
let files;

before(async () => {
  const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  // A folder name that a URI component encoder changes.
  project = join(home, 'Projekt äö #1');
  mkdirSync(project);
  files = join(home, 'Dateien');
  mkdirSync(files);
  for (const name of ['bild.png', 'zwei.png', 'drei.png']) writeFileSync(join(files, name), PIXEL);
  for (const name of ['notizen.pdf', 'README', `${XSS}.txt`, 'a.txt', 'b.txt']) writeFileSync(join(files, name), 'Text');
  // The page plays the desktop face: the file dialog and the drops are the
  // desktop's, played through the test entries.
  velka = await startVelka({ home, env: { OPENAI_API_KEY: 'dummy-key', VELKA_TEST_PAGE_FACE: 'desktop' } });
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.goto(velka.url);
  await page.evaluate(async (path) => window.__VELKA_SHELL__.invoke('project_add', { path }), project);
  await page.close();
});

// A page left open by a failed test would take the next test's drops.
const pages = [];
afterEach(async () => {
  for (const page of pages.splice(0)) await page.close().catch(() => {});
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

// Before the page's own scripts: what the tests count, a device pixel ratio
// the test sets (the sky draws into a tenth of the pixels until then) and a
// slower sky.
function recorders() {
  window.__seen = { loaded: 0, sends: 0, dialogs: 0 };
  window.__dpr = 0.1;
  document.addEventListener('velka-projects-loaded', () => { window.__seen.loaded += 1; });
  document.addEventListener('click', (e) => {
    if (e.target && e.target.id === 'chatSendBtn') window.__seen.sends += 1;
  }, true);
  window.alert = () => { window.__seen.dialogs += 1; };
  Object.defineProperty(window, 'devicePixelRatio', { get: () => window.__dpr, configurable: true });
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 60);
}

// Opens the main page with the harness agent and the project; `hold` keeps
// back a command's request until the test lets it go.
async function openComposer({ hold = null } = {}) {
  const page = await browser.context.newPage();
  pages.push(page);
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const calls = [];
  // The harness agent's key and chats are the core's own; a turn does not
  // start here (no model service), its text comes back.
  const { harness_api_key_status: _key, harness_thread_list: _list, harness_thread_read: _read, ...pending } = pendingAgentAnswers();
  const answers = { ...pending, harness_turn_start: () => ({ error: 'Kein Auftrag in diesem Test.' }) };
  await page.addInitScript(recorders);
  // The left bar stays closed: at this width it would cover the composer's left edge.
  await presetStorage(page, velka.url, {
    'velka-theme': 'orx', 'velka-agent': 'harness', 'velka-project': project, 'velka-sidebar': '{"open":false}',
  });
  await page.route('**/__velka/ipc', async (route) => {
    const request = route.request();
    const cmd = commandOf(request);
    calls.push({ cmd, headers: request.headers() });
    if (hold && hold.when(cmd)) await hold.wait();
    if (!(await answerFrom(answers, route, {}))) await route.continue();
  });
  // Drops reach the page once its listener is registered with the core.
  const dropListener = page.waitForResponse((r) => commandOf(r.request()) === 'plugin:event|listen' &&
    (r.request().postData() || '').includes('velka-shell://drag-drop'));
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__seen.loaded > 0 && !chatInput.disabled && !chatSendBtn.disabled);
  await dropListener;
  return { page, calls, problems };
}

const errors = (page) => page.evaluate(() => Array.from(chatMessages.querySelectorAll('.chat-message--error .chat-message__body'), (b) => b.textContent));
// How many copies of a picked file the project holds.
const copies = (name) => {
  const folder = join(project, '.velka', 'anhaenge');
  return existsSync(folder) ? readdirSync(folder).filter((n) => n.endsWith(`-${name}`)).length : 0;
};
const chips = (page) => page.evaluate(() => Array.from(chatAttachments.querySelectorAll('.chat-attachment'), (chip) => {
  const thumb = chip.querySelector('.chat-attachment__thumb');
  return {
    name: chip.querySelector('.chat-attachment__name').textContent,
    thumb: thumb ? thumb.getAttribute('aria-label') : null,
    tooltip: thumb ? (thumb.dataset.velkaTooltip || thumb.title) : null,
    loaded: thumb ? (thumb.querySelector('img')?.naturalWidth ?? 0) : null,
    doc: !!chip.querySelector('svg.chat-attachment__doc'),
    remove: chip.querySelector('.chat-attachment__remove').getAttribute('aria-label'),
    removeText: chip.querySelector('.chat-attachment__remove').textContent,
  };
}));

// A paste of files (each {name, type, size}) and text, as the clipboard
// hands it to the field; answers whether the page kept the ordinary paste.
function paste(page, entries, text = '') {
  return page.evaluate(([list, plain]) => {
    const data = new DataTransfer();
    for (const e of list) data.items.add(new File([new Uint8Array(e.size)], e.name, { type: e.type }));
    if (plain) data.setData('text/plain', plain);
    const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
    chatInput.dispatchEvent(event);
    return !event.defaultPrevented;
  }, [entries, text]);
}

async function clearTray(page) {
  await page.evaluate(() => window.VelkaAttach.clear());
  await page.evaluate(() => chatMessages.querySelectorAll('.chat-message--error').forEach((m) => m.remove()));
}

test('Enter sends through the enabled button, with a modifier it breaks the line', async () => {
  const { page, problems } = await openComposer();
  await page.evaluate(() => {
    window.__inputs = 0;
    chatInput.addEventListener('input', () => { window.__inputs += 1; });
  });
  await page.fill('#chatInput', 'abcdef');
  await page.evaluate(() => chatInput.setSelectionRange(2, 4));
  await page.keyboard.press('Shift+Enter');
  assert.deepEqual(await page.evaluate(() => [chatInput.value, chatInput.selectionStart, chatInput.selectionEnd, window.__inputs]), ['ab\nef', 3, 3, 2]);
  await page.keyboard.press('Control+Enter');
  assert.deepEqual(await page.evaluate(() => [chatInput.value, chatInput.selectionStart, window.__inputs]), ['ab\n\nef', 4, 3]);

  await page.keyboard.press('Enter');
  await page.waitForFunction(() => chatMessages.textContent.includes('Kein Auftrag in diesem Test.'));
  assert.deepEqual(await page.evaluate(() => [chatInput.value, window.__seen.sends]), ['ab\n\nef', 1]);
  await page.evaluate(() => { chatSendBtn.disabled = true; });
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => [chatInput.value, window.__seen.sends]), ['ab\n\nef', 1]);
  await page.evaluate(() => { chatSendBtn.disabled = false; });

  // A composition keeps Enter to itself; an auto-repeated Enter does nothing.
  const untouched = await page.evaluate(() => ['isComposing', 'repeat'].map((flag) => {
    const event = new KeyboardEvent('keydown', { key: 'Enter', [flag]: true, bubbles: true, cancelable: true });
    chatInput.dispatchEvent(event);
    return event.defaultPrevented;
  }));
  assert.deepEqual(untouched, [false, false]);
  assert.equal(await page.evaluate(() => window.__seen.sends), 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the composer grows to several rows and keeps them while a long line remains', async () => {
  const { page } = await openComposer();
  const layout = async (text) => {
    await page.fill('#chatInput', text);
    // Two frames later the layout has run.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return page.evaluate(() => document.querySelector('.chat-composer').classList.contains('is-multiline'));
  };
  assert.equal(await layout('Kurz'), false);
  assert.equal(await layout('Zeile 1\nZeile 2'), true);
  assert.equal(await layout('x'.repeat(45)), true);
  assert.equal(await layout('x'.repeat(44)), false);
  assert.equal(await layout('x'.repeat(45)), false);
  assert.equal(await layout('Ein langer Satz ohne Umbruch, '.repeat(12)), true);
  assert.equal(await layout(''), false);

  // Ten inputs within one task are laid out once.
  const passes = await page.evaluate(async () => {
    let count = 0;
    const original = window.getComputedStyle;
    window.getComputedStyle = (el, ...rest) => {
      if (el === chatInput) count += 1;
      return original.call(window, el, ...rest);
    };
    for (let i = 0; i < 10; i += 1) {
      chatInput.value += 'a\n';
      chatInput.dispatchEvent(new Event('input', { bubbles: true }));
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    window.getComputedStyle = original;
    return count;
  });
  assert.equal(passes, 1);
  await page.close();
});

test('slash menu: choosing, wrapping, Escape, the pointer and losing the focus', async () => {
  const { page, calls, problems } = await openComposer();
  const menu = () => page.evaluate(() => ({
    hidden: slashMenu.hidden,
    options: Array.from(slashMenu.querySelectorAll('[role="option"]'), (o) => o.textContent),
    active: slashMenu.querySelector('[aria-selected="true"]')?.textContent ?? null,
    expanded: chatInput.getAttribute('aria-expanded'),
    descendant: chatInput.getAttribute('aria-activedescendant'),
    activeId: slashMenu.querySelector('[aria-selected="true"]')?.id ?? null,
    value: chatInput.value,
  }));
  await page.click('#chatInput');
  await page.keyboard.type('/c');
  let state = await menu();
  assert.deepEqual(state.options, ['/clear — Ansicht und Kontext durch einen neuen Chat zurücksetzen', '/compact — Bisherigen Kontext verdichten (Codex und Claude)']);
  assert.deepEqual([state.hidden, state.expanded, state.active], [false, 'true', state.options[0]]);
  assert.equal(state.descendant, state.activeId);
  mkdirSync(artifacts, { recursive: true });
  await page.keyboard.press('ArrowDown');
  await page.screenshot({ path: join(artifacts, 'composer-slash-menu.png') });
  assert.equal((await menu()).active, state.options[1]);
  await page.keyboard.press('ArrowDown');
  assert.equal((await menu()).active, state.options[0]);
  await page.keyboard.press('ArrowUp');
  state = await menu();
  assert.equal(state.active, state.options[1]);
  assert.equal(state.descendant, state.activeId);

  const before = calls.length;
  await page.keyboard.press('Enter');
  state = await menu();
  assert.deepEqual([state.value, state.hidden, state.expanded, state.descendant], ['/compact', true, 'false', null]);
  assert.equal(await page.evaluate(() => [chatInput.selectionStart, window.__seen.sends].join()), '8,0');
  // Enter on the complete command goes on to the composer, which sends.
  await page.keyboard.press('Enter');
  assert.deepEqual([(await menu()).value, await page.evaluate(() => window.__seen.sends)], ['/compact', 1]);
  await page.fill('#chatInput', '');
  await page.keyboard.type('/compact');
  assert.equal((await menu()).hidden, false);
  await page.keyboard.press('Enter');
  assert.deepEqual([(await menu()).hidden, await page.evaluate(() => window.__seen.sends)], [true, 2]);
  assert.deepEqual(calls.slice(before).filter((c) => /turn|compact/.test(c.cmd)), []);

  // Escape closes the menu and leaves the text; Tab chooses.
  await page.fill('#chatInput', '');
  await page.keyboard.type('/');
  assert.equal((await menu()).options.length, 4);
  await page.keyboard.press('Escape');
  assert.deepEqual([(await menu()).hidden, (await menu()).value], [true, '/']);
  await page.keyboard.type('m');
  await page.keyboard.press('Tab');
  assert.deepEqual([(await menu()).value, (await menu()).hidden, await page.evaluate(() => document.activeElement.id)], ['/mcp', true, 'chatInput']);

  // A press on an option keeps the focus in the field; the click chooses.
  await page.fill('#chatInput', '');
  await page.keyboard.type('/');
  const option = await page.$('#slashMenu [role="option"]:nth-child(2)');
  const box = await option.boundingBox();
  await page.mouse.move(box.x + 10, box.y + box.height / 2);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chatInput');
  await page.mouse.up();
  assert.deepEqual([(await menu()).value, (await menu()).hidden], ['/new', true]);

  // Losing the focus closes the menu a moment later.
  await page.fill('#chatInput', '');
  await page.keyboard.type('/');
  assert.equal(await page.evaluate(() => {
    chatInput.blur();
    return slashMenu.hidden;
  }), false);
  await page.waitForFunction(() => slashMenu.hidden && chatInput.getAttribute('aria-expanded') === 'false');
  assert.equal((await menu()).value, '/');
  assert.deepEqual(problems, []);
  await page.close();
});

test('paste: room, image types and sizes, text beside an image, no project', async () => {
  let release = null;
  const hold = {
    when: (cmd) => cmd === 'image_read' && hold.armed,
    wait: () => new Promise((resolve) => {
      hold.armed = false;
      release = resolve;
    }),
  };
  const { page, calls } = await openComposer({ hold });
  await velka.test({ test: 'file_dialog', answer: [join(files, 'notizen.pdf'), join(files, 'README')] });
  await page.click('#chatAttachBtn');
  await page.waitForFunction(() => chatAttachments.querySelectorAll('.chat-attachment').length === 2);

  // Three images with two places left: two are stored, one message.
  hold.armed = true;
  const png = { name: 'bild.png', type: 'image/png', size: 68 };
  assert.equal(await paste(page, [png, png, png]), false);
  await until(() => release !== null, 20000);
  // While the thumbnail's read is held back, the save is the core's last call.
  const last = await velka.test({ test: 'last_call' });
  assert.equal(last.cmd, 'attachment_save');
  assert.equal(last.headers['x-velka-cwd'], encodeURIComponent(project));
  assert.equal(last.headers['x-velka-ext'], 'png');
  release();
  await page.waitForFunction(() => chatAttachments.querySelectorAll('.chat-attachment').length === 4);
  await page.waitForFunction((t) => Array.from(chatMessages.querySelectorAll('.chat-message--error')).some((m) => m.textContent.includes(t)), TOO_MANY);
  assert.equal(calls.filter((c) => c.cmd === 'attachment_save').length, 2);
  assert.deepEqual((await errors(page)).filter((t) => t === TOO_MANY).length, 1);
  // A pasted image's chip shows the stored file's name.
  const shown = await chips(page);
  assert.match(shown[2].name, /^\d{4}-\d\d-\d\d_\d{6}-\d+\.png$/);
  assert.equal(shown[2].thumb, `${shown[2].name} ansehen`);
  // A full tray: one message, nothing stored.
  await paste(page, [png]);
  assert.deepEqual((await errors(page)).filter((t) => t === TOO_MANY).length, 2);
  assert.equal(calls.filter((c) => c.cmd === 'attachment_save').length, 2);
  await clearTray(page);

  // An image beside copied text: the text is pasted, nothing attached.
  assert.equal(await paste(page, [png], 'Zeile aus dem Bericht'), true);
  assert.equal(await paste(page, [{ name: 'b.png', type: 'image/png', size: 5242881 }]), false);
  assert.equal(await paste(page, [{ name: 'b.svg', type: 'image/svg+xml', size: 10 }]), false);
  await page.waitForFunction(() => chatMessages.querySelectorAll('.chat-message--error').length === 2);
  assert.deepEqual(await errors(page), ['Das Bild ist größer als 5 MB.', 'Die Datei kann nicht angehängt werden.']);
  assert.equal(calls.filter((c) => c.cmd === 'attachment_save').length, 2);
  await clearTray(page);

  // Without a project only that is said.
  await page.evaluate(() => {
    projectSelect.add(new Option('Projekt wählen', ''));
    projectSelect.value = '';
    projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.waitForFunction(() => chatInput.disabled);
  await paste(page, [png, png]);
  assert.deepEqual(await errors(page), ['Wähle zuerst ein Projekt.']);
  await page.close();
});

test('file dialog and drop: several files, the limit, and drops outside the window', async () => {
  const { page, problems } = await openComposer();
  const names = ['bild.png', 'zwei.png', 'drei.png', 'notizen.pdf', 'a.txt', 'b.txt'];
  const count = () => names.map(copies);
  const before = count();
  const plus = (added) => before.map((n, i) => n + added[i]);
  await velka.test({ test: 'file_dialog', answer: [join(files, 'bild.png'), join(files, 'notizen.pdf')] });
  await page.click('#chatAttachBtn');
  await page.waitForFunction(() => chatAttachments.querySelectorAll('.chat-attachment').length === 2);
  const dialog = await velka.test({ test: 'file_dialog' });
  assert.deepEqual(dialog.opened.map((o) => [o.multiple, o.directory, o.filters]), [[true, false, []]]);
  assert.deepEqual(count(), plus([1, 0, 0, 1, 0, 0]));
  await clearTray(page);

  // Six files on an empty tray: four are imported, one message.
  await page.evaluate(() => { window.__dpr = 2; });
  const six = names.map((n) => join(files, n));
  await velka.test({ test: 'drag_drop', type: 'drop', paths: six, x: 2500, y: 1700 });
  await page.waitForFunction(() => chatAttachments.querySelectorAll('.chat-attachment').length === 4);
  await page.waitForFunction((t) => Array.from(chatMessages.querySelectorAll('.chat-message--error')).some((m) => m.textContent.includes(t)), TOO_MANY);
  assert.deepEqual((await chips(page)).map((c) => c.name), names.slice(0, 4));
  assert.deepEqual(count(), plus([2, 1, 1, 2, 0, 0]));
  // A full tray: one message and nothing imported.
  await velka.test({ test: 'drag_drop', type: 'drop', paths: six.slice(4), x: 10, y: 10 });
  await page.waitForFunction((t) => Array.from(chatMessages.querySelectorAll('.chat-message--error')).filter((m) => m.textContent.includes(t)).length === 2, TOO_MANY);
  assert.deepEqual(await errors(page), [TOO_MANY, TOO_MANY]);
  await clearTray(page);

  // Outside the window's inner size after the ratio, or another phase: nothing.
  const wanted = await page.evaluate(() => [
    window.VelkaAttach.wantsDrop({ x: 2560, y: 1720 }),
    window.VelkaAttach.wantsDrop({ x: 2562, y: 300 }),
    window.VelkaAttach.wantsDrop({ x: 300, y: 1722 }),
  ]);
  assert.deepEqual(wanted, [true, false, false]);
  await velka.test({ test: 'drag_drop', type: 'drop', paths: [join(files, 'a.txt')], x: 2600, y: 300 });
  await velka.test({ test: 'drag_drop', type: 'over', paths: [join(files, 'a.txt')], x: 100, y: 100 });
  await velka.test({ test: 'drag_drop', type: 'drop', paths: [join(files, 'b.txt')], x: 100, y: 100 });
  await page.waitForFunction(() => chatAttachments.querySelectorAll('.chat-attachment').length === 1);
  assert.deepEqual((await chips(page)).map((c) => c.name), ['b.txt']);
  assert.deepEqual(count(), plus([2, 1, 1, 2, 0, 1]));
  assert.deepEqual(await errors(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('chips: thumbnails, names as text, removal, project changes and parking', async () => {
  const { page, problems } = await openComposer();
  const picked = [join(files, 'bild.png'), join(files, 'notizen.pdf'), join(files, `${XSS}.txt`)];
  await velka.test({ test: 'file_dialog', answer: picked });
  await page.click('#chatAttachBtn');
  await page.waitForFunction(() => chatAttachments.querySelectorAll('.chat-attachment').length === 3 &&
    chatAttachments.querySelector('.chat-attachment__thumb img')?.naturalWidth > 0);
  const all = await page.evaluate(() => window.VelkaAttach.all());
  const shown = await chips(page);
  assert.deepEqual(shown[0], {
    name: 'bild.png', thumb: 'bild.png ansehen', tooltip: all[0], loaded: 1, doc: false, remove: 'bild.png entfernen', removeText: '✕',
  });
  assert.deepEqual([shown[1].name, shown[1].thumb, shown[1].doc, shown[1].remove], ['notizen.pdf', null, true, 'notizen.pdf entfernen']);
  assert.deepEqual([shown[2].name, shown[2].remove], [`${XSS}.txt`, `${XSS}.txt entfernen`]);
  assert.equal(await page.evaluate(() => chatAttachments.querySelectorAll('img').length), 1);
  assert.deepEqual(await page.evaluate(() => [window.VelkaAttach.list(), window.VelkaAttach.files()]), [[all[0]], all.slice(1)]);
  assert.equal(await page.evaluate(() => chatAttachments.getAttribute('aria-label')), 'Angehängte Dateien');
  assert.deepEqual(await page.evaluate(() => [chatAttachBtn.getAttribute('aria-label'), chatAttachBtn.dataset.velkaTooltip || chatAttachBtn.title]),
    ['Datei anhängen', 'Datei anhängen – auch durch Ziehen auf den Chat']);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'composer-attachments.png') });

  // Parking gives the same chips back; clearing with paths removes only those.
  const parked = await page.evaluate(() => {
    const items = window.VelkaAttach.take();
    const empty = chatAttachments.hidden && window.VelkaAttach.all().length === 0;
    window.VelkaAttach.restore(items);
    return empty;
  });
  assert.equal(parked, true);
  assert.deepEqual(await chips(page), shown);
  await page.evaluate((path) => window.VelkaAttach.clear([path]), all[1]);
  assert.deepEqual((await chips(page)).map((c) => c.name), ['bild.png', `${XSS}.txt`]);
  assert.ok(existsSync(all[1]));

  // Removing a chip deletes its copy.
  await page.click('[aria-label="bild.png entfernen"]');
  assert.deepEqual((await chips(page)).map((c) => c.name), [`${XSS}.txt`]);
  await until(() => !existsSync(all[0]));

  // Another agent empties the tray at once; the copies stay.
  const emptied = await page.evaluate(() => {
    agentSelect.value = 'claude';
    agentSelect.dispatchEvent(new Event('change', { bubbles: true }));
    return [chatAttachments.hidden, window.VelkaAttach.all().length];
  });
  assert.deepEqual(emptied, [true, 0]);
  assert.ok(existsSync(all[2]));
  assert.equal(await page.evaluate(() => window.__seen.dialogs), 0);
  assert.deepEqual(problems, []);
  await page.close();
});
