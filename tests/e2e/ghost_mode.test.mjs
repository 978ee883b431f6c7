// Ghost mode against the web shell, the real core and the fake model service:
// entering and leaving the mode, a question and its answer, a failure,
// "/NEW", the images a question carries, and an answer that comes after the
// mode was left. The agent discovery the core does not offer yet is answered
// on the page's channel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { png } from './support/png.mjs';
import { launchBrowser, presetStorage } from './support/browser.mjs';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { startVelka } from './support/velka.mjs';

const XSS = '<img src=x onerror=alert(1)>';
const BLOCKED = 'Bitte Aufnahme, Aufgabe oder Nachrichtentwurf zuerst abschließen.';
const NOTE = 'Ghost-Modus · Verlauf wird beim Verlassen verworfen. Kein Gedächtnis, Sync oder Werkzeugzugriff. ORX kann serverseitig protokollieren.';
const FAILED = 'Keine Antwort erhalten. ORX-Verbindung und API-Schlüssel prüfen; eventuell ist der Verlauf zu lang.';

let modelBase;
let velka;
let browser;
let project;
let files;
let main;

before(async () => {
  const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(home, 'Projekt');
  mkdirSync(project);
  files = join(home, 'Dateien');
  mkdirSync(files);
  writeFileSync(join(files, 'bild.bmp'), 'BM');
  // The page plays the desktop face (its file dialog, drops and windows).
  velka = await startVelka({ home, fakes: { model: true },
    env: { OPENAI_API_KEY: 'sk-ghost-e2e', VELKA_TEST_PAGE_FACE: 'desktop' } });
  modelBase = velka.fakes.model.base;
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.goto(velka.url);
  await page.evaluate(async (path) => window.__VELKA_SHELL__.invoke('project_add', { path }), project);
  await page.close();
  main = await openMain();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

const control = async (path, body) => (await fetch(modelBase + path, { method: body === undefined ? 'GET' : 'POST', body })).json();
const script = (answers) => control('/__script', JSON.stringify(answers));
const requests = () => control('/__log');

function recorders() {
  window.__seen = { loaded: 0, dialogs: 0, changes: 0 };
  document.addEventListener('velka-projects-loaded', () => { window.__seen.loaded += 1; });
  document.addEventListener('velka:ghost-change', () => { window.__seen.changes += 1; });
  window.alert = () => { window.__seen.dialogs += 1; };
}

// The main page with the project; `gate.held` keeps `ghost_ask` back until
// `gate.release()`.
async function openMain() {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const calls = [];
  const gate = { held: null, release: () => {} };
  const { harness_api_key_status: _key, harness_thread_list: _list, harness_thread_read: _read, ...answers } = pendingAgentAnswers();
  await page.addInitScript(recorders);
  await presetStorage(page, velka.url, { 'velka-theme': 'orx', 'velka-agent': 'harness', 'velka-project': project });
  await page.route('**/__velka/ipc', async (route) => {
    const request = route.request();
    const cmd = commandOf(request);
    calls.push({ cmd, body: request.postData() });
    if (cmd === 'ghost_ask' && gate.held) await gate.held;
    if (!(await answerFrom(answers, route, {}))) await route.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__seen.loaded > 0 && !chatInput.disabled);
  return { page, calls, problems, gate };
}

function hold(gate) {
  gate.held = new Promise((resolve) => {
    gate.release = () => {
      gate.held = null;
      resolve();
    };
  });
}

const pauses = (calls) => calls.filter((c) => c.cmd === 'wake_set_paused').map((c) => JSON.parse(c.body).paused);
const bubbles = (page) => page.evaluate(() => Array.from(chatMessages.querySelectorAll('.chat-message'), (m) => ({
  role: m.className.replace(/^.*chat-message--/, ''),
  text: m.querySelector('.chat-message__body').textContent,
  elements: m.querySelector('.chat-message__body').children.length,
  images: m.querySelectorAll('.chat-message__image').length,
})));
const errors = async (page) => (await bubbles(page)).filter((b) => b.role === 'error').map((b) => b.text);

// The width and height written in a JPEG data URL's frame header.
function jpegSize(url) {
  assert.ok(url.startsWith('data:image/jpeg;base64,'), url.slice(0, 40));
  const b = Buffer.from(url.slice(url.indexOf(',') + 1), 'base64');
  for (let i = 2; i + 9 < b.length; i += 2 + b.readUInt16BE(i + 2)) {
    const marker = b[i + 1];
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return [b.readUInt16BE(i + 7), b.readUInt16BE(i + 5)];
    }
  }
  return null;
}

// Pastes PNG pictures of these sizes into the message field.
function pastePictures(page, sizes) {
  const pictures = sizes.map(([w, h]) => ({ name: `bild-${w}.png`, base64: png(w, h).toString('base64') }));
  return page.evaluate((list) => {
    const data = new DataTransfer();
    for (const { name, base64 } of list) {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      data.items.add(new File([bytes], name, { type: 'image/png' }));
    }
    chatInput.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, pictures);
}

async function ask(page, text) {
  const answered = page.waitForResponse((r) => commandOf(r.request()) === 'ghost_ask');
  await page.fill('#chatInput', text);
  await page.press('#chatInput', 'Enter');
  await answered;
  await page.waitForFunction(() => !chatMessages.querySelector('.chat-message--note'));
}

test('entering, asking, a failure, /NEW and leaving', async () => {
  const { page, calls, problems, gate } = main;
  await page.evaluate(() => window.VelkaChat.addMessage('user', 'Normale Nachricht'));
  await page.fill('#chatInput', 'Entwurf');
  assert.equal(await page.evaluate(() => window.VelkaGhost.enter().then(() => 'entered', String)), BLOCKED);
  assert.equal(await page.evaluate(() => window.VelkaGhost.active), false);
  await page.fill('#chatInput', '');

  await page.evaluate(() => window.VelkaGhost.enter());
  const view = await page.evaluate(() => ({
    ghost: document.body.classList.contains('is-ghost'),
    placeholder: chatInput.placeholder,
    note: chatStatus.textContent,
    changes: window.__seen.changes,
    title: chatTitle.textContent,
    messages: chatMessages.querySelectorAll('.chat-message').length,
    locked: ['voiceRecordBtn', 'voiceAutoSend', 'agentSelect', 'computerUseBadge', 'chatPreviewBtn'].map((id) => document.getElementById(id).disabled),
    attach: chatAttachBtn.disabled,
    send: chatSendBtn.disabled,
    stopHidden: chatStopBtn.hidden,
    focus: document.activeElement.id,
  }));
  assert.deepEqual(view, {
    ghost: true, placeholder: 'Vorübergehende Frage an ORX …', note: NOTE, changes: 1, title: 'Ghost-Modus · ORX',
    messages: 0, locked: [true, true, true, true, true], attach: false, send: false, stopHidden: true, focus: 'chatInput',
  });
  assert.deepEqual(pauses(calls), [true]);

  // The question waits for its answer; the answer is text, never markup.
  await script([{ text: XSS }]);
  hold(gate);
  await page.fill('#chatInput', '  Hallo  ');
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => chatMessages.querySelector('.chat-message--note'));
  assert.deepEqual(await page.evaluate(() => [chatSendBtn.disabled, chatAttachBtn.disabled, chatInput.value]), [true, true, '']);
  assert.deepEqual((await bubbles(page)).map((b) => [b.role, b.text]), [['user', 'Hallo'], ['note', 'Velka denkt nach …']]);
  const answered = page.waitForResponse((r) => commandOf(r.request()) === 'ghost_ask');
  gate.release();
  await answered;
  await page.waitForFunction(() => chatMessages.querySelector('.chat-message--agent'));
  const agent = (await bubbles(page)).find((b) => b.role === 'agent');
  assert.deepEqual([agent.text, agent.elements], [XSS, 0]);
  assert.equal(await page.evaluate(() => chatMessages.querySelectorAll('img').length), 0);
  assert.deepEqual(await page.evaluate(() => [chatSendBtn.disabled, !!chatMessages.querySelector('.chat-message--note')]), [false, false]);

  // A failure shows the view's own text; the kept history stays as it was.
  await script([{ status: 500, message: 'kaputt' }]);
  await ask(page, 'Scheitert');
  assert.deepEqual(await errors(page), [FAILED]);
  await script([{ text: 'Zweite Antwort' }]);
  await ask(page, 'Weiter');
  const log = await requests();
  assert.deepEqual(log.at(-1).body.messages.slice(1).map((m) => [m.role, m.content]),
    [['user', 'Hallo'], ['assistant', XSS], ['user', 'Weiter']]);
  assert.equal(log.at(-1).headers.authorization, 'Bearer sk-ghost-e2e');

  // "/NEW" clears and asks nothing.
  const before = (await requests()).length;
  // The button, as the slash menu takes Enter for its own choice.
  await page.fill('#chatInput', '/NEW');
  await page.click('#chatSendBtn');
  await page.waitForFunction(() => chatMessages.querySelectorAll('.chat-message').length === 0);
  assert.equal((await requests()).length, before);

  // Leaving while an answer is awaited drops the answer.
  await script([{ text: 'Zu spät' }]);
  hold(gate);
  await page.fill('#chatInput', 'Offen');
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => chatMessages.querySelector('.chat-message--note'));
  await page.evaluate(() => window.VelkaGhost.leave());
  const late = page.waitForResponse((r) => commandOf(r.request()) === 'ghost_ask');
  gate.release();
  await late;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  const back = await page.evaluate(() => ({
    ghost: document.body.classList.contains('is-ghost'),
    active: window.VelkaGhost.active,
    placeholder: chatInput.placeholder,
    changes: window.__seen.changes,
    title: chatTitle.textContent,
    texts: Array.from(chatMessages.querySelectorAll('.chat-message__body'), (b) => b.textContent),
    locked: ['voiceAutoSend', 'computerUseBadge', 'chatPreviewBtn'].map((id) => document.getElementById(id).disabled),
    tray: chatAttachments.hidden,
  }));
  assert.deepEqual(back, {
    ghost: false, active: false, placeholder: 'Auftrag an Velka …', changes: 2, title: back.title,
    texts: ['Normale Nachricht'], locked: [false, false, false], tray: true,
  });
  assert.notEqual(back.title, 'Ghost-Modus · ORX');
  assert.deepEqual(pauses(calls), [true, false]);
  assert.deepEqual([problems, await page.evaluate(() => window.__seen.dialogs)], [[], 0]);
});

test('images: their sent size, the refusals, old images not sent again, and the viewer', async () => {
  const { page, problems } = main;
  await page.evaluate(() => window.VelkaGhost.enter());
  assert.deepEqual(await bubbles(page), []);

  await pastePictures(page, [[4000, 3000], [1920, 1080]]);
  await page.waitForFunction(() => chatAttachments.querySelectorAll('.chat-attachment').length === 2);
  assert.equal(await page.evaluate(() => chatAttachments.hidden), false);
  await ask(page, 'Eins');
  let log = await requests();
  const first = log.at(-1).body.messages.at(-1).content;
  assert.deepEqual(first[0], { type: 'text', text: 'Eins' });
  assert.deepEqual(first.slice(1).map((p) => jpegSize(p.image_url.url)), [[1773, 1330], [1920, 1080]]);
  assert.equal(await page.evaluate(() => chatAttachments.hidden), true);

  for (const text of ['Zwei', 'Drei']) {
    await pastePictures(page, [[64, 48]]);
    await page.waitForFunction(() => chatAttachments.querySelectorAll('.chat-attachment').length === 1);
    await ask(page, text);
  }
  log = await requests();
  const users = log.at(-1).body.messages.filter((m) => m.role === 'user').map((m) => m.content);
  assert.deepEqual(users[0], [{ type: 'text', text: 'Eins' },
    { type: 'text', text: '[2 Bilder aus einer früheren Nachricht, nicht erneut gesendet]' }]);
  assert.deepEqual(users.slice(1).map((c) => c.map((p) => p.type)), [['text', 'image_url'], ['text', 'image_url']]);

  // A fifth image, a BMP through the paperclip and an image above 20 MiB.
  await pastePictures(page, [[8, 8], [8, 8], [8, 8], [8, 8], [8, 8]]);
  await page.waitForFunction(() => chatMessages.querySelectorAll('.chat-message--error').length === 1);
  assert.equal(await page.evaluate(() => chatAttachments.querySelectorAll('.chat-attachment').length), 4);
  await velka.test({ test: 'file_dialog', window: 'main', answer: [join(files, 'bild.bmp')] });
  await page.click('#chatAttachBtn');
  await page.waitForFunction(() => chatMessages.querySelectorAll('.chat-message--error').length === 2);
  await page.evaluate(() => chatAttachments.querySelector('.chat-attachment__remove').click());
  await page.evaluate(() => window.VelkaGhost.attachBlobs([new File([new Uint8Array(20971521)], 'gross.png', { type: 'image/png' })]));
  assert.deepEqual(await errors(page), ['Höchstens 4 Bilder pro Nachricht.', 'Nur PNG, JPG, GIF und WebP lassen sich anhängen.', 'Das Bild ist größer als 20 MB.']);

  // A message's image opens in the viewer, marked as not stored.
  const opened = await page.evaluate(() => {
    const seen = [];
    window.VelkaViewer = { openData: (...args) => seen.push(args) };
    chatMessages.querySelector('.chat-message__image').click();
    return seen.map(([url, name, label]) => [url.slice(0, 23), name, label]);
  });
  assert.deepEqual(opened, [['data:image/jpeg;base64,', 'bild-4000.png', 'Ghost · nicht gespeichert']]);

  const folder = join(project, '.velka', 'anhaenge');
  assert.deepEqual(existsSync(folder) ? readdirSync(folder) : [], []);
  await page.evaluate(() => window.VelkaGhost.leave());
  assert.deepEqual(problems, []);
});
