// The image viewer and the chat's images against the web shell and the real
// core: images read through image_read, dropped, chosen with Ctrl+O and named
// in a Codex answer (the scripted fake app server); web images answered by
// the test's request routing, so nothing leaves the machine. One program and
// one page serve every check.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { png } from './support/png.mjs';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { startVelka } from './support/velka.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, 'artifacts');
const WEB_IMAGE = 'https://bilder.example.com/foto.png?groesse=2';
const WEB_PAGE = 'https://example.org/seite';

let velka;
let browser;
let page;
let project;
let file;
const calls = [];
const opened = [];
const notes = () => page.evaluate(() => window.__notes.splice(0).map((n) => n.text));
// Answers the page asks of the test (a held read, a reveal that fails).
const table = {
  ...pendingAgentAnswers(),
  'plugin:opener|reveal_item_in_dir': () => ({ error: 'kein Dateimanager' }),
  harness_thread_list: () => ({ data: [{ id: 'h1', title: 'Bilder' }, { id: 'h2', title: 'Anderer' }] }),
  harness_thread_read: () => ({ messages: harnessMessages, thread: { name: null, provider: null, model: null } }),
};
let harnessMessages = [];
let holdRead = null;

let answers = 0;
function answer(text) {
  answers += 1;
  return { type: 'agentMessage', id: `a${answers}`, text };
}

function turns(cwd) {
  const user = (id, text) => ({ type: 'userMessage', id, content: [{ type: 'text', text }] });
  const first = {
    id: 'turn-1',
    items: [
      user('u1', 'Zeig mir die Bilder'),
      answer(`Hier ist der Screenshot: shot.png\n\nUnd ein Foto: ${WEB_IMAGE}\n\nMehr auf [der Seite](${WEB_PAGE}).\n\n\`\`\`sh\nls -la\n\`\`\``),
      { type: 'imageView', id: 'i1', path: join(cwd, 'shot.png') },
    ],
  };
  const second = { id: 'turn-2', items: [user('u2', 'Und das?'), answer('Das hier ist keines: kaputt.png')] };
  const filler = Array.from({ length: 6 }, (_, i) => ({
    id: `turn-${i + 3}`,
    items: [user(`u${i + 3}`, `Frage ${i + 3}`), answer(`Antwort ${i + 3}\n\n${'Ein längerer Absatz. '.repeat(40)}`)],
  }));
  const last = { id: 'turn-9', items: [user('u9', 'Zuletzt'), answer('Das kleine Bild: zwei.png')] };
  return [first, second, ...filler, last];
}

before(async () => {
  const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(home, 'Projekt');
  mkdirSync(project);
  file = (name) => join(project, name);
  writeFileSync(file('shot.png'), png(1280, 800));
  writeFileSync(file('zwei.png'), png(20, 10));
  writeFileSync(file('plan.svg'), '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#c33"/></svg>');
  writeFileSync(file('kaputt.png'), 'kein Bild');
  writeFileSync(file('notizen.txt'), 'Text');
  const thread = (id) => ({ id, cwd: project, name: 'Bilder', preview: '', createdAt: 1, updatedAt: 1 });
  const script = join(home, 'codex-script.json');
  writeFileSync(script, JSON.stringify({
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [thread('t-bilder')], nextCursor: null } }] },
      { method: 'thread/read', actions: [{ reply: { thread: { ...thread('t-bilder'), turns: turns(project) } } }] },
    ],
    unmatched: 'null',
  }));
  // The page plays the desktop face: its dialog, drops and opener.
  velka = await startVelka({ home, fakes: { codex: { script } }, env: { VELKA_TEST_PAGE_FACE: 'desktop' } });
  browser = await launchBrowser();
  const setup = await browser.context.newPage();
  await setup.goto(velka.url);
  await setup.evaluate(async (path) => window.__VELKA_SHELL__.invoke('project_add', { path }), project);
  await setup.close();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: velka.origin });

  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.clock.install();
  await page.addInitScript(recorders);
  await presetStorage(page, velka.url, { 'velka-theme': 'velka', 'velka-agent': 'codex', 'velka-project': project });
  await page.route('https://bilder.example.com/**', (route) => (route.request().url().includes('fehlt')
    ? route.fulfill({ status: 404, body: 'nicht da' })
    : route.fulfill({ status: 200, contentType: 'image/png', body: png(64, 48) })));
  await page.route('**/__velka/ipc', async (route) => {
    const request = route.request();
    const cmd = commandOf(request);
    const args = request.postDataJSON();
    calls.push({ cmd, args });
    if (cmd === 'plugin:opener|open_url') {
      opened.push(args.url);
      await route.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'json' }, body: 'null' });
      return;
    }
    if (cmd === 'image_read' && holdRead && holdRead.when(args)) await holdRead.wait();
    if (!(await answerFrom(table, route, args))) await route.continue();
  });
  const dropListener = page.waitForResponse((r) => commandOf(r.request()) === 'plugin:event|listen' &&
    (r.request().postData() || '').includes('velka-shell://drag-drop'));
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__seen.loaded > 0 && !!window.VelkaViewer &&
    document.querySelectorAll('#chatMessages .chat-message--agent').length === 9);
  await dropListener;
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

// Before the page's own scripts: what the viewer asks the notification
// centre, every object URL made and revoked, and navigations of the page.
function recorders() {
  window.__seen = { loaded: 0 };
  document.addEventListener('velka-projects-loaded', () => { window.__seen.loaded += 1; });
  window.__notes = [];
  let centre = { show: () => {} };
  Object.defineProperty(window, 'VelkaNotify', {
    configurable: true,
    get: () => ({ ...centre, show: (n) => { window.__notes.push(n); return centre.show(n); } }),
    set: (value) => { centre = value; },
  });
  window.__urls = { made: [], revoked: [] };
  const create = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (blob) => {
    const url = create(blob);
    window.__urls.made.push(url);
    return url;
  };
  URL.revokeObjectURL = (url) => {
    window.__urls.revoked.push(url);
    revoke(url);
  };
  // The sky draws into a tenth of the pixels.
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
}

const viewer = () => page.evaluate(() => ({
  open: viewerPanel.classList.contains('is-open'),
  name: viewerName.textContent,
  meta: viewerMeta.textContent,
  zoom: viewerZoomReset.textContent,
  size: [viewerImage.style.width, viewerImage.style.height],
  transform: viewerImage.style.transform,
  reveal: !viewerReveal.hidden,
  src: viewerImage.getAttribute('src') || '',
  web: viewerStage.classList.contains('is-web'),
}));
const shownName = (name) => page.waitForFunction((n) => viewerName.textContent === n && viewerPanel.classList.contains('is-open'), name);
// The zoom that fits the shown image, as the page's percentage text.
const fitText = (w, h) => page.evaluate(([iw, ih]) => `${Math.round(Math.min(1, viewerStage.clientWidth / iw, viewerStage.clientHeight / ih) * 100)} %`, [w, h]);
// The image's offset from the stage centre, from its transform (the page
// writes "calc(-50% + -25px)" as "calc(-50% - 25px)").
const offset = (transform) => Array.from(transform.matchAll(/calc\(-50% ([+-]) ([\d.]+)px\)/g), (m) => Number(m[1] + m[2]) || 0);
const reads = (name) => calls.filter((c) => c.cmd === 'image_read' && c.args.path.endsWith(name)).length;
const urls = () => page.evaluate(() => window.__urls);

test('chat images: cards, links, copy, viewed rows, harness rows and released URLs', async () => {
  const list = () => page.evaluate(() => {
    const first = chatMessages.querySelector('.chat-message--agent .chat-message__body');
    return {
      cards: Array.from(first.querySelectorAll('.chat-image'), (c) => c.getAttribute('aria-label')),
      links: Array.from(first.querySelectorAll('.chat-link'), (a) => [a.textContent, a.getAttribute('href'), a.rel]),
      text: first.dataset.text,
    };
  });
  const first = await list();
  assert.deepEqual(first.cards, ['Bild shot.png öffnen', 'Bild foto.png öffnen']);
  assert.deepEqual(first.links, [['der Seite', WEB_PAGE, 'noreferrer noopener']]);
  assert.match(first.text, /^Hier ist der Screenshot: shot\.png/);

  // Only the cards near the visible end are read; the first answer's when scrolled to.
  await page.waitForFunction(() => {
    const last = Array.from(chatMessages.querySelectorAll('.chat-image')).at(-1);
    return last && !last.classList.contains('is-loading') && last.querySelector('img').naturalWidth === 20;
  });
  assert.equal(reads('zwei.png'), 1);
  assert.equal(reads('shot.png'), 0);
  await page.evaluate(() => { chatMessages.scrollTop = 0; });
  await page.waitForFunction(() => Array.from(chatMessages.querySelectorAll('.chat-image')).filter((c) => !c.classList.contains('is-loading')).length >= 4);
  assert.equal(reads('shot.png'), 2);
  // The answer naming a file that is no image shows its text again.
  await page.waitForFunction(() => {
    const body = chatMessages.querySelectorAll('.chat-message--agent .chat-message__body')[1];
    return body.textContent === 'Das hier ist keines: kaputt.png' && !body.querySelector('.chat-image');
  });
  // The viewed row of the Codex item.
  const viewed = await page.evaluate(() => {
    const row = chatMessages.querySelector('.chat-viewed');
    return [row.querySelector('.chat-viewed__line').textContent, row.querySelector('.chat-image')?.getAttribute('aria-label')];
  });
  assert.deepEqual(viewed, ['Codex hat sich shot.png angesehen', 'Bild shot.png öffnen']);
  await page.evaluate(() => chatMessages.querySelector('.chat-image').scrollIntoView());
  await page.screenshot({ path: join(artifacts, 'chat-images.png') });

  // A card opens the viewer with the source "Chat"; a web card by its address.
  await page.click('.chat-message--agent .chat-image >> nth=0');
  await shownName('shot.png');
  assert.equal((await viewer()).meta, '1280 × 800 · Chat');
  await page.keyboard.press('Escape');
  await page.locator('.chat-message--agent .chat-image >> nth=1').focus();
  await page.keyboard.press('Enter');
  await shownName('foto.png');
  assert.equal((await viewer()).meta, '64 × 48 · Web · bilder.example.com');
  await page.keyboard.press('Escape');

  // A link opens the web mode; Ctrl or the middle button the system browser.
  const address = page.url();
  let navigated = 0;
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navigated += 1; });
  const opens = calls.filter((c) => c.cmd === 'web_open' || c.cmd === 'web_navigate').length;
  await page.click('.chat-link');
  await page.waitForFunction(() => viewerStage.classList.contains('is-web'));
  await until(() => calls.filter((c) => c.cmd === 'web_open' || c.cmd === 'web_navigate').length > opens);
  assert.equal(calls.filter((c) => c.cmd === 'web_open' || c.cmd === 'web_navigate').at(-1).args.url, WEB_PAGE);
  await page.keyboard.press('Escape');
  await page.click('.chat-link', { button: 'middle' });
  await page.click('.chat-link', { modifiers: ['Control'] });
  await until(() => opened.length === 2);
  assert.deepEqual(opened, [WEB_PAGE, WEB_PAGE]);
  assert.deepEqual([page.url(), navigated], [address, 0]);

  // "Code kopieren" turns to "Kopiert" and back after 1,800 ms.
  const copy = page.locator('.chat-code-block__copy').first();
  const label = () => copy.evaluate((b) => [b.getAttribute('aria-label'), b.getAttribute('data-velka-tooltip'), b.dataset.state ?? '']);
  assert.deepEqual(await label(), ['Code kopieren', 'Code kopieren', '']);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await copy.click();
  await page.waitForFunction(() => document.querySelector('.chat-code-block__copy').dataset.state === 'copied');
  assert.deepEqual(await label(), ['Kopiert', 'Kopiert', 'copied']);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ls -la');
  await page.clock.runFor(1799);
  assert.equal((await label())[0], 'Kopiert');
  await page.clock.runFor(1);
  assert.deepEqual(await label(), ['Code kopieren', 'Code kopieren', '']);
  await page.clock.resume();

  // Harness chats: the remembered rows stand behind their turn when the chat
  // is loaded again, at most 30 of them.
  const shot = file('shot.png');
  harnessMessages = [{ role: 'user', text: 'Frage 1' }, { role: 'assistant', text: 'Antwort 1' }];
  const openHarness = async (id) => {
    await page.evaluate((t) => window.dispatchEvent(new CustomEvent('velka:open-chat', { detail: { agent: 'harness', threadId: t } })), id);
    await page.waitForFunction((t) => window.VelkaChat.current().threadId === t, id);
  };
  await page.evaluate(() => {
    agentSelect.value = 'harness';
    agentSelect.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.waitForFunction(() => window.VelkaChat.current().threadId === 'h1' && chatMessages.querySelectorAll('.chat-message--user').length === 1);
  const remember = (path) => page.evaluate(([p]) => window.VelkaChatImages.rememberViewed(chatMessages, 'h1', p), [path]);
  await remember(shot);
  harnessMessages = [...harnessMessages, { role: 'user', text: 'Frage 2' }, { role: 'assistant', text: 'Antwort 2' }];
  await openHarness('h2');
  await openHarness('h1');
  await remember(file('zwei.png'));
  await remember(file('b.png'));
  await openHarness('h2');
  await openHarness('h1');
  const order = () => page.evaluate(() => Array.from(chatMessages.children, (el) => {
    if (el.classList.contains('chat-viewed')) return el.querySelector('code').textContent;
    if (el.classList.contains('chat-message')) return el.querySelector('.chat-message__body').textContent;
    return null;
  }).filter((t) => t !== null));
  assert.deepEqual(await order(), ['Frage 1', 'shot.png', 'Antwort 1', 'Frage 2', 'zwei.png', 'b.png', 'Antwort 2']);
  assert.match(await page.evaluate(() => chatMessages.querySelector('.chat-viewed__line').textContent), /^DeepSeek Harness hat sich shot\.png angesehen$/);
  for (let i = 0; i < 29; i += 1) await remember(file(`n${i}.png`));
  await openHarness('h2');
  await openHarness('h1');
  const rows = (await order()).filter((t) => t.endsWith('.png'));
  assert.equal(rows.length, 30);
  assert.deepEqual(rows.slice(0, 2), ['b.png', 'n0.png']);

  // Every object URL the viewer and the cards made has been given back once
  // their images left (cards of failed reads, cards of chats left behind).
  await page.evaluate(() => window.VelkaChat.renderTurns([]));
  await page.waitForFunction(() => {
    const { made, revoked } = window.__urls;
    return made.length > 0 && made.every((u) => revoked.includes(u));
  });
});

test('viewer: local, dropped, chosen and web images; zoom, pan, keys, failures and Escape', async () => {
  await page.evaluate((path) => window.VelkaViewer.openPath(path), file('shot.png'));
  await shownName('shot.png');
  await page.waitForFunction(() => viewerZoomReset.textContent !== '100 %');
  let state = await viewer();
  assert.deepEqual([state.meta, state.size, state.reveal, state.zoom], ['1280 × 800 · Datei', ['1280px', '800px'], true, await fitText(1280, 800)]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'viewerClose');
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'viewer-image.png') });

  // Keys zoom around the centre; in a text field they type.
  const fit = state.zoom;
  for (const [key, zoom] of [['1', '100 %'], ['+', '125 %'], ['=', '156 %'], ['-', '125 %'], ['0', fit]]) {
    await page.keyboard.press(key);
    assert.equal((await viewer()).zoom, zoom, key);
  }
  await page.focus('#chatInput');
  await page.keyboard.press('1');
  assert.equal((await viewer()).zoom, fit);
  assert.equal(await page.evaluate(() => chatInput.value), '1');
  await page.fill('#chatInput', '');

  // The wheel zooms around the pointer, a drag pans, a double click fits and
  // goes back to 100 %.
  const box = await page.locator('#viewerStage').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await page.mouse.move(cx + 100, cy + 60);
  await page.mouse.wheel(0, -100);
  await page.waitForFunction((f) => viewerZoomReset.textContent !== f, fit);
  state = await viewer();
  // The image is wider than the stage at this zoom, not taller: it moves sideways only.
  const [x1, y1] = offset(state.transform);
  assert.ok(x1 < 0 && y1 === 0, state.transform);
  await page.mouse.down();
  await page.mouse.move(cx + 60, cy + 40, { steps: 4 });
  assert.equal(await page.evaluate(() => viewerStage.classList.contains('is-dragging')), true);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => viewerStage.classList.contains('is-dragging')), false);
  const [x2, y2] = offset((await viewer()).transform);
  assert.deepEqual([Math.round(x2 - x1), y2], [-40, 0]);
  await page.mouse.dblclick(cx, cy);
  assert.deepEqual([(await viewer()).zoom, offset((await viewer()).transform)], [fit, [0, 0]]);
  await page.mouse.dblclick(cx, cy);
  assert.equal((await viewer()).zoom, '100 %');
  await page.mouse.wheel(0, 100);
  assert.equal((await viewer()).zoom, '80 %');

  // "Im Ordner" asks the file manager; its failure is said.
  await page.click('#viewerReveal');
  await until(() => calls.some((c) => c.cmd === 'plugin:opener|reveal_item_in_dir'));
  assert.deepEqual(calls.find((c) => c.cmd === 'plugin:opener|reveal_item_in_dir').args.paths, [file('shot.png')]);
  await page.waitForFunction(() => window.__notes.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__notes.splice(0)), [{ kind: 'error', title: 'Bild', text: 'Ordner konnte nicht geöffnet werden: kein Dateimanager' }]);

  // Failed opens say why and leave the panel as it was.
  const before = await viewer();
  const artifactError = await page.evaluate(() => window.__VELKA_SHELL__.invoke('artifact_image_path', { id: 'x' }).catch((e) => String(e)));
  for (const [open, arg] of [
    ['openPath', file('notizen.txt')], ['openPath', file('kaputt.png')], ['openPath', file('fehlt.png')],
    ['openUrl', 'http://bilder.example.com/a.png'], ['openUrl', 'https://192.168.0.2/a.png'], ['openUrl', 'https://bilder.example.com/fehlt.png'],
    ['openData', 'data:text/plain;base64,QQ=='], ['openArtifact', 'x'],
  ]) await page.evaluate(([o, a]) => window.VelkaViewer[o](a), [open, arg]);
  assert.deepEqual(await notes(), [
    'Keine unterstützte Bilddatei.', 'Bild konnte nicht angezeigt werden.', 'Datei nicht gefunden.',
    'Keine unterstützte Bildadresse.', 'Keine unterstützte Bildadresse.', 'Bild konnte nicht geladen werden.',
    'Keine unterstützte Bildadresse.', artifactError,
  ]);
  assert.deepEqual(await viewer(), before);

  // A web image: no "Im Ordner"; the local image's URL is given back.
  const localUrl = before.src;
  await page.evaluate((u) => window.VelkaViewer.openUrl(u), WEB_IMAGE);
  await shownName('foto.png');
  state = await viewer();
  assert.deepEqual([state.meta, state.reveal, state.src], ['64 × 48 · Web · bilder.example.com', false, WEB_IMAGE]);
  assert.ok((await urls()).revoked.includes(localUrl));

  // Of two quick opens only the second shows, whichever read ends first.
  for (const first of ['shot.png', 'zwei.png']) {
    let release;
    const held = new Promise((r) => { release = r; });
    holdRead = { when: (args) => args.path.endsWith(first), wait: () => held };
    const other = first === 'shot.png' ? 'zwei.png' : 'shot.png';
    const done = page.evaluate(([a, b]) => {
      const one = window.VelkaViewer.openPath(a);
      const two = window.VelkaViewer.openPath(b);
      return Promise.all([one, two]);
    }, [file(first), file(other)]);
    await shownName(other);
    release();
    await done;
    holdRead = null;
    assert.equal((await viewer()).name, other);
  }

  // A page in the web mode, then an image: the web mode ends.
  await page.evaluate((u) => window.VelkaViewer.openWeb(u), WEB_PAGE);
  await page.waitForFunction(() => viewerStage.classList.contains('is-web'));
  await page.evaluate((path) => window.VelkaViewer.openPath(path, 'Anhang'), file('zwei.png'));
  await shownName('zwei.png');
  state = await viewer();
  assert.deepEqual([state.web, state.meta], [false, '20 × 10 · Anhang']);
  assert.equal(await page.evaluate(() => document.querySelector('.star-viewer__bar--web').hidden), true);
  await until(() => calls.some((c) => c.cmd === 'web_close'));

  // Drops (positions in physical pixels at the page's ratio of 0.1): over the
  // chat the overlay says so; outside it an image opens, an SVG without size
  // as 512 x 512, and anything else is refused.
  await velka.test({ test: 'drag_drop', type: 'over', paths: [file('plan.svg')], x: 100, y: 40 });
  await page.waitForFunction(() => !document.querySelector('.star-drop').hidden);
  assert.equal(await page.evaluate(() => document.querySelector('.star-drop').textContent), 'Datei loslassen, um sie anzuhängen');
  await velka.test({ test: 'drag_drop', type: 'over', paths: [file('plan.svg')], x: 5000, y: 400 });
  await page.waitForFunction(() => document.querySelector('.star-drop').textContent === 'Datei loslassen, um sie anzuzeigen');
  await velka.test({ test: 'drag_drop', type: 'leave', paths: [], x: 0, y: 0 });
  await page.waitForFunction(() => document.querySelector('.star-drop').hidden);
  await velka.test({ test: 'drag_drop', type: 'drop', paths: [file('notizen.txt'), file('plan.svg')], x: 5000, y: 400 });
  await shownName('plan.svg');
  state = await viewer();
  assert.deepEqual([state.meta, state.size], ['SVG · Datei', ['512px', '512px']]);
  await velka.test({ test: 'drag_drop', type: 'drop', paths: [file('notizen.txt')], x: 5000, y: 400 });
  await page.waitForFunction(() => window.__notes.length === 1);
  assert.deepEqual(await notes(), ['Wähle zuerst einen Chat oder ein Projekt, um die Datei anzuhängen.']);

  // Ctrl+O: one file, "Bilder" over the eight extensions; a repeat opens no second dialog.
  await velka.test({ test: 'file_dialog', answer: [file('shot.png')] });
  await page.locator('#viewerClose').focus();
  await page.keyboard.press('Control+o');
  await shownName('shot.png');
  const repeated = await page.evaluate(() => {
    const e = new KeyboardEvent('keydown', { key: 'o', ctrlKey: true, repeat: true, bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(repeated, true);
  const dialogs = await velka.test({ test: 'file_dialog' });
  assert.deepEqual(dialogs.opened.map((o) => [o.multiple, o.directory, o.filters]),
    [[false, false, [{ name: 'Bilder', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico'] }]]]);
  assert.equal((await viewer()).meta, '1280 × 800 · Datei');

  // The first Escape closes only the panel; the second the settings behind it.
  await page.evaluate(() => settingsBtn.click());
  await page.waitForFunction(() => speechPanel.classList.contains('is-open'));
  await page.evaluate((path) => window.VelkaViewer.openPath(path), file('zwei.png'));
  await shownName('zwei.png');
  await page.locator('#viewerClose').focus();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [viewerPanel.classList.contains('is-open'), speechPanel.classList.contains('is-open')]), [false, true]);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !speechPanel.classList.contains('is-open'));

  // 650 ms after closing the image and its URL are given up.
  const shown = (await viewer()).src;
  assert.ok(shown.startsWith('blob:'));
  await page.clock.runFor(649);
  assert.equal((await urls()).revoked.includes(shown), false);
  await page.clock.runFor(1);
  await page.waitForFunction(() => !viewerImage.getAttribute('src'));
  assert.ok((await urls()).revoked.includes(shown));
  await page.clock.resume();
  assert.deepEqual(await notes(), []);
  const { made, revoked } = await urls();
  assert.deepEqual(made.filter((u) => !revoked.includes(u)), []);
});
