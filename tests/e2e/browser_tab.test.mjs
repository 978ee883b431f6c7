// The main page in a browser tab (the web face) where the desktop has its own
// dialog, drop, browser view, windows and tray: files come through the
// browser's file chooser and the page's drop and reach the project as an
// import would; artifact pages and a project's local preview show in a frame
// (the artifact server lets this tab's origin alone frame its pages); "Im
// eigenen Fenster" and "Im Browser" open windows and tabs of the browser; any
// other page says where it can be seen; the speech page says nothing of a
// tray. The real core with its real artifact server; the agent discovery is
// answered on the page's channel.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, presetStorage } from './support/browser.mjs';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { dataDir, startVelka } from './support/velka.mjs';

// A PNG of one pixel.

// Waits until an asynchronous check holds; fails after `timeout` ms.
async function eventually(check, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 25));
  }
}

const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
const ID = 'plan-tab123';

let velka;
let browser;
let project;
let files;
let local;

before(async () => {
  const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(home, 'Projekt äö #1');
  mkdirSync(project);
  files = join(home, 'Dateien');
  mkdirSync(files);
  writeFileSync(join(files, 'bild.png'), PIXEL);
  writeFileSync(join(files, 'Angebot 1.pdf'), Buffer.alloc(300 * 1024, 7));
  writeFileSync(join(files, 'groß.bin'), Buffer.alloc(20 * 1024 * 1024 + 1));
  const store = join(dataDir(home), '.velka', 'artifacts', ID);
  mkdirSync(store, { recursive: true });
  writeFileSync(join(store, 'meta.json'), JSON.stringify({
    id: ID, title: 'Plan', kind: 'markdown', versions: [{ n: 1, created: 1, note: 'Erste' }, { n: 2, created: 2, note: 'Zweite' }],
  }));
  writeFileSync(join(store, 'v1.md'), '# Fassung eins');
  writeFileSync(join(store, 'v2.md'), '# Fassung zwei');
  // A project's development server on this machine, and a page of another
  // loopback origin that tries to frame an artifact page.
  local = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    const framed = new URL(req.url, 'http://x').searchParams.get('frame');
    res.end(framed ? `<!doctype html><iframe src="${framed}"></iframe>` : '<!doctype html><h1>Meine Vorschau</h1>');
  });
  await new Promise((resolve) => local.listen(0, '127.0.0.1', resolve));
  velka = await startVelka({ home, env: { OPENAI_API_KEY: 'dummy-key' } });
  await velka.call('project_add', { path: project });
  browser = await launchBrowser();
});

const pages = [];
afterEach(async () => {
  for (const page of pages.splice(0)) await page.close().catch(() => {});
});

after(async () => {
  await browser?.close();
  await velka?.stop();
  local?.close();
});

function recorders() {
  window.__seen = { loaded: 0 };
  document.addEventListener('velka-projects-loaded', () => { window.__seen.loaded += 1; });
}

// The main page with the local agent and the project chosen.
// The file choosers a page opens. The listener goes on when the page is made:
// the browser intercepts choosers only once one exists, and that switch travels
// apart from a later click or key press, which a loaded machine can let win.
function watchChoosers(page) {
  const seen = [];
  page.on('filechooser', (chooser) => seen.push(chooser));
  let taken = 0;
  return async () => {
    await eventually(async () => seen.length > taken, 30000);
    return seen[taken++];
  };
}

async function openMain() {
  const page = await browser.context.newPage();
  pages.push(page);
  const nextChooser = watchChoosers(page);
  await page.setViewportSize({ width: 1280, height: 860 });
  const calls = [];
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const { harness_api_key_status: _key, harness_thread_list: _list, harness_thread_read: _read, ...answers } = pendingAgentAnswers();
  await page.addInitScript(recorders);
  await presetStorage(page, velka.url, {
    'velka-theme': 'orx', 'velka-agent': 'harness', 'velka-project': project, 'velka-sidebar': '{"open":false}',
  });
  await page.route('**/__velka/ipc', async (route) => {
    const request = route.request();
    calls.push({ cmd: commandOf(request), headers: request.headers() });
    if (!(await answerFrom(answers, route, {}))) await route.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__seen.loaded > 0 && !chatInput.disabled && !!window.VelkaViewer, null,
    { timeout: 30000 });
  return { page, calls, problems, nextChooser, count: (cmd) => calls.filter((c) => c.cmd === cmd).length };
}

const stored = () => {
  const folder = join(project, '.velka', 'anhaenge');
  return existsSync(folder) ? readdirSync(folder).filter((n) => n !== '.gitignore').sort() : [];
};
const chips = (page) => page.evaluate(() => Array.from(chatAttachments.querySelectorAll('.chat-attachment'), (chip) => ({
  name: chip.querySelector('.chat-attachment__name').textContent,
  doc: !!chip.querySelector('svg.chat-attachment__doc'),
  loaded: chip.querySelector('.chat-attachment__thumb img')?.naturalWidth ?? null,
})));
const errors = (page) => page.evaluate(() => Array.from(chatMessages.querySelectorAll('.chat-message--error .chat-message__body'), (b) => b.textContent));

// Files dropped on the page at (x, y) as a browser hands them over.
function drop(page, entries, x, y) {
  return page.evaluate(([list, px, py]) => {
    const data = new DataTransfer();
    for (const e of list) data.items.add(new File([new Uint8Array(e.bytes)], e.name, { type: e.type || '' }));
    const fire = (type, target) => {
      const event = new DragEvent(type, { dataTransfer: data, clientX: px, clientY: py, bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const target = document.elementFromPoint(px, py) || document.body;
    return { enter: fire('dragenter', target), over: fire('dragover', target), drop: fire('drop', target) };
  }, [entries, x, y]);
}

test('the paperclip opens the browser\'s file chooser and a drop takes the files; both are stored as an import would store them', async () => {
  const { page, calls, count, problems, nextChooser } = await openMain();
  await page.click('#chatAttachBtn');
  const picked = await nextChooser();
  assert.equal(picked.isMultiple(), true);
  await picked.setFiles([join(files, 'Angebot 1.pdf'), join(files, 'bild.png')]);
  const shown = [{ name: 'Angebot 1.pdf', doc: true, loaded: null }, { name: 'bild.png', doc: false, loaded: 1 }];
  await eventually(async () => JSON.stringify(await chips(page)) === JSON.stringify(shown), 15000)
    .catch(async (error) => assert.fail(`${error.message}: ${JSON.stringify(await chips(page))} ${await errors(page)}`));
  // Kept under the chosen file's own name, with its bytes, as an import does.
  const names = stored();
  assert.equal(names.length, 2, JSON.stringify(names));
  assert.match(names[0], /^\d{4}-\d\d-\d\d_\d{6}-\d+-Angebot 1\.pdf$/);
  assert.match(names[1], /^\d{4}-\d\d-\d\d_\d{6}-\d+-bild\.png$/);
  const folder = join(project, '.velka', 'anhaenge');
  assert.deepEqual(readFileSync(join(folder, names[0])), readFileSync(join(files, 'Angebot 1.pdf')));
  assert.deepEqual(readFileSync(join(folder, names[1])), PIXEL);
  const saves = calls.filter((c) => c.cmd === 'attachment_save');
  assert.equal(saves.length, 2);
  assert.deepEqual(JSON.parse(saves[0].headers['x-velka-headers']),
    { 'x-velka-cwd': encodeURIComponent(project), 'x-velka-name': encodeURIComponent('Angebot 1.pdf') });
  assert.equal(count('attachment_import'), 0);
  assert.equal(count('plugin:dialog|open'), 0);

  // A drop on the chat: the browser neither opens the file nor ignores it.
  const dropped = await drop(page, [{ name: 'skizze.txt', bytes: [104, 105] }], 640, 700);
  assert.deepEqual(dropped, { enter: true, over: true, drop: true });
  await eventually(async () => (await chips(page)).length === 3, 15000);
  assert.deepEqual((await chips(page)).map((c) => c.name), ['Angebot 1.pdf', 'bild.png', 'skizze.txt']);
  assert.equal(readFileSync(join(folder, stored().find((n) => n.endsWith('-skizze.txt'))), 'utf8'), 'hi');

  // Too large for an attachment: the core's text, and nothing is sent.
  const before = count('attachment_save');
  await page.click('#chatAttachBtn');
  await (await nextChooser()).setFiles(join(files, 'groß.bin'));
  await eventually(async () => (await errors(page)).includes('Die Datei ist größer als 20 MB.'), 15000);
  assert.equal(count('attachment_save'), before);

  // The fifth file finds no room.
  await drop(page, [{ name: 'a.txt', bytes: [1] }, { name: 'b.txt', bytes: [2] }], 640, 700);
  await eventually(async () => (await errors(page)).includes('Höchstens 4 Dateien pro Nachricht.'), 15000);
  assert.equal((await chips(page)).length, 4);
  // Removing a chip deletes its copy.
  await page.click('.chat-attachment:first-child .chat-attachment__remove');
  await eventually(() => !stored().some((n) => n.endsWith('-Angebot 1.pdf')), 15000);
  assert.deepEqual(problems, []);
});

// The frames of the viewer's stage.
const stageFrame = (page) => page.evaluate(() => {
  const frame = document.querySelector('#viewerStage .star-viewer__frame');
  const line = document.querySelector('#viewerStage .star-viewer__desktop-only');
  const r = frame.getBoundingClientRect();
  return {
    frame: frame.hidden ? null : frame.getAttribute('src'),
    sandbox: frame.getAttribute('sandbox'),
    size: frame.hidden ? 0 : Math.round(r.width * r.height),
    line: line.hidden ? null : line.textContent,
  };
});
// An artifact page loads its libraries (some megabytes) before it shows its text.
const frameText = async (page, prefix, selector) => {
  let text = null;
  await eventually(async () => {
    const frame = page.frames().find((f) => f.url().startsWith(prefix));
    text = frame ? await frame.locator(selector).textContent({ timeout: 1000 }).catch(() => null) : null;
    return !!text;
  }, 60000);
  return text;
};

test('artifact pages and a local preview show in a sandboxed frame; other pages say where they show; the window and browser buttons open the browser\'s', async () => {
  const { page, count, problems } = await openMain();
  await page.evaluate(([p, id]) => window.VelkaViewer.openAiArtifact(p, id), [project, ID]);
  await eventually(async () => !!(await stageFrame(page)).frame, 15000);
  const shown = await stageFrame(page);
  assert.match(shown.frame, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f-]{36}\/a\/[0-9a-f-]{36}\/$/);
  assert.equal(shown.sandbox, 'allow-scripts allow-same-origin allow-forms');
  assert.ok(shown.size > 10000, JSON.stringify(shown));
  assert.equal(shown.line, null);
  const artifactOrigin = new URL(shown.frame).origin;
  assert.equal(await frameText(page, artifactOrigin, 'h1'), 'Fassung zwei');
  // The artifact server lets this tab's origin frame its pages, and no other.
  const policy = (await fetch(shown.frame)).headers.get('content-security-policy');
  assert.ok(policy.endsWith(`; frame-ancestors ${velka.origin}`), policy);
  const other = await browser.context.newPage();
  pages.push(other);
  await other.goto(`http://127.0.0.1:${local.address().port}/?frame=${encodeURIComponent(shown.frame)}`);
  const framedElsewhere = other.frames().find((f) => f !== other.mainFrame());
  const refused = (f) => f === framedElsewhere && f.url().startsWith('chrome-error:');
  if (!refused(framedElsewhere)) await other.waitForEvent('framenavigated', refused);

  // "Im Browser" opens the artifact in a tab of this browser, "Im eigenen
  // Fenster" in a window of its own; neither asks the desktop.
  const tab = browser.context.waitForEvent('page');
  await page.getByRole('button', { name: 'Im Browser', exact: true }).click();
  const opened = await tab;
  pages.push(opened);
  await opened.waitForURL(shown.frame);
  assert.equal(await opened.locator('h1').textContent(), 'Fassung zwei');
  const popup = browser.context.waitForEvent('page');
  await page.getByRole('button', { name: 'Im eigenen Fenster', exact: true }).click();
  const own = await popup;
  pages.push(own);
  await own.waitForURL(new RegExp(`^${artifactOrigin}/[0-9a-f-]{36}/a/[0-9a-f-]{36}/$`));
  assert.equal(await own.locator('h1').textContent(), 'Fassung zwei');
  assert.equal(await own.evaluate(() => window.opener), null);
  assert.equal(await page.evaluate(() => viewerPanel.classList.contains('is-open')), false);
  assert.equal(count('artifact_window_open'), 0);
  assert.equal(count('plugin:opener|open_url'), 0);

  // A project's preview on this machine shows in the frame.
  const preview = `http://localhost:${local.address().port}/`;
  await page.evaluate((u) => window.VelkaViewer.openWeb(u, { preview: true }), preview);
  await eventually(async () => (await stageFrame(page)).frame === preview, 15000);
  assert.equal(await frameText(page, preview, 'h1'), 'Meine Vorschau');
  assert.equal(await page.evaluate(() => window.VelkaPreview.saved()), preview);
  // Any other page: one line in place of a blank panel, and "Im Browser" still opens it.
  await page.evaluate(() => window.VelkaViewer.openWeb('https://example.org/seite'));
  await eventually(async () => (await stageFrame(page)).line !== null, 15000);
  assert.deepEqual(await stageFrame(page), { frame: null, sandbox: 'allow-scripts allow-same-origin allow-forms', size: 0,
    line: 'Nur in der Desktop-App verfügbar.' });
  assert.equal(await page.evaluate(() => document.querySelector('.star-viewer__bar--web .star-viewer__address input').value),
    'https://example.org/seite');
  const opens = await page.evaluate(async () => {
    const seen = [];
    window.open = (...args) => { seen.push(args); return null; };
    document.querySelector('.star-viewer__bar--web .star-viewer__external').click();
    await new Promise((r) => setTimeout(r, 100));
    return seen;
  });
  assert.deepEqual(opens, [['https://example.org/seite', '_blank', 'noopener,noreferrer']]);
  // The native browser view of the desktop is never asked for.
  for (const cmd of ['web_open', 'web_navigate', 'web_bounds', 'web_visible']) assert.equal(count(cmd), 0, cmd);
  const state = await velka.test({ test: 'window_state', window: 'main' });
  assert.equal(state.webviews.find((v) => v.label === 'velka-web'), undefined);
  assert.deepEqual(problems, []);
});

test('with no project chosen, a dropped image and one picked with Ctrl+O show in the viewer', async () => {
  const page = await browser.context.newPage();
  pages.push(page);
  const nextChooser = watchChoosers(page);
  await page.setViewportSize({ width: 1280, height: 860 });
  await presetStorage(page, velka.url, { 'velka-project': '', 'velka-sidebar': '{"open":false}' });
  await page.goto(velka.url);
  await page.waitForFunction(() => !!window.VelkaViewer && !!window.VelkaAttach, null, { timeout: 30000 });
  assert.equal(await page.evaluate(() => window.VelkaAttach.wantsDrop({ x: 640, y: 400 })), false);
  const viewed = () => page.evaluate(() => ({
    open: viewerPanel.classList.contains('is-open'),
    name: document.getElementById('viewerName').textContent,
    width: document.getElementById('viewerImage').naturalWidth,
  }));
  await drop(page, [{ name: 'skizze.png', type: 'image/png', bytes: [...PIXEL] }], 640, 400);
  await eventually(async () => (await viewed()).open, 15000);
  assert.deepEqual(await viewed(), { open: true, name: 'skizze.png', width: 1 });
  await page.evaluate(() => document.getElementById('viewerClose').click());
  await eventually(async () => !(await viewed()).open, 5000);
  // The tab has the focus, as when the user presses the keys.
  await page.bringToFront();
  await page.keyboard.press('Control+o');
  await (await nextChooser()).setFiles(join(files, 'bild.png'));
  await eventually(async () => (await viewed()).name === 'bild.png', 15000);
  assert.deepEqual(await viewed(), { open: true, name: 'bild.png', width: 1 });
});

test('the speech page claims no tray in a browser tab, and follows the tray host where one is', async () => {
  const tray = async (page) => {
    await page.evaluate(() => settingsBtn.click());
    await page.click('#settingsNav button[data-page="sprache"]');
    await eventually(async () => (await page.textContent('#wakeTrayNote')) !== 'Beim Schließen läuft Velka im Tray weiter.', 5000)
      .catch(() => {});
    return page.textContent('#wakeTrayNote');
  };
  const { page, count } = await openMain();
  assert.equal(await tray(page), '');
  assert.equal(count('plugin:tray|get_by_id'), 1);
  assert.equal(await page.evaluate(() => window.__VELKA_SHELL__.tray.getById('main')), null);
  // Where the shell shows the icon the line says so.
  const shown = await browser.context.newPage();
  pages.push(shown);
  let asked = 0;
  await shown.route('**/__velka/ipc', async (route) => {
    if (commandOf(route.request()) === 'plugin:tray|get_by_id') {
      asked += 1;
      await route.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'json' }, body: '"main"' });
    } else {
      await route.continue();
    }
  });
  await shown.goto(velka.url);
  await shown.waitForFunction(() => !!document.getElementById('wakeTrayNote') && !!window.VelkaChat, null, { timeout: 30000 });
  await shown.evaluate(() => { wakeTrayNote.textContent = ''; });
  await shown.evaluate(() => settingsBtn.click());
  await shown.click('#settingsNav button[data-page="sprache"]');
  await eventually(() => asked === 1, 5000);
  await eventually(async () => (await shown.textContent('#wakeTrayNote')) === 'Beim Schließen läuft Velka im Tray weiter.', 5000);
});
