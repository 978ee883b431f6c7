// Voice failures end, in German: a microphone the browser cannot open ends
// the recording's "Mikrofon wird geöffnet …" with the failure's own message
// (known kinds in German, another by its kind's name, never the browser's
// English text); a wake word whose scripted microphone fails ends its switch,
// the speech page's status and the wake-word test with the core's message;
// and a wake word without its model says, on the speech page, where the
// model belongs. Chromium without a microphone, with one it may not use, and
// with failures the tests put in its place; the real core with the scripted
// microphone and the stand-in speech library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { launchBrowser, presetStorage } from './support/browser.mjs';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { VELKA_EXE, startVelka } from './support/velka.mjs';
import { silentWav } from './support/wav.mjs';


// Waits until an asynchronous check holds; fails after `timeout` ms.
async function eventually(check, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 25));
  }
}

const MODEL_MISSING = 'Das lokale Weckwort-Modell fehlt.';


let failing;
let modelless;
let micScript;
let project;
const browsers = {};

async function startWithWake(home, { withModel }) {
  const folder = join(home, 'Projekt');
  mkdirSync(folder);
  writeFileSync(join(home, 'vosk.json'), JSON.stringify({ grammar: [], free: [] }));
  // The stand-in wake-word library, with its model folder or without one.
  const velka = withModel
    ? await startVelka({ home, fakes: { wake: true } })
    : await startVelka({
      home,
      resources: { 'wake/bin/libvosk.so': join(dirname(VELKA_EXE), 'tests', 'fakes', 'vosk', 'libvosk.so') },
      env: { VELKA_AUDIO_SOURCE: join(home, 'microphone.json'), VELKA_FAKE_VOSK_SCRIPT: join(home, 'vosk.json') },
    });
  await velka.call('project_add', { path: folder });
  return { velka, folder };
}

before(async () => {
  const one = mkdtempSync(join(tmpdir(), 'velka-home-'));
  micScript = join(one, 'microphone.json');
  writeFileSync(micScript, JSON.stringify({ device: null }));
  ({ velka: failing, folder: project } = await startWithWake(one, { withModel: true }));
  const two = mkdtempSync(join(tmpdir(), 'velka-home-'));
  writeFileSync(join(two, 'microphone.json'), JSON.stringify({ device: { id: 'test/mic', name: 'Testmikrofon' } }));
  ({ velka: modelless } = await startWithWake(two, { withModel: false }));
  // No microphone at all; one the user does not let the page use.
  browsers.none = await launchBrowser(['--use-fake-ui-for-media-stream']);
  browsers.denied = await launchBrowser(['--use-fake-device-for-media-stream', '--deny-permission-prompts']);
});

after(async () => {
  for (const b of Object.values(browsers)) await b?.close();
  await failing?.stop();
  await modelless?.stop();
});

// The main page with Codex ready in the project; `init` runs before the
// page's own scripts.
async function openPage(velka, { browser = browsers.none, init = null, folder = project } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript(() => {
    window.__loaded = 0;
    document.addEventListener('velka-projects-loaded', () => { window.__loaded += 1; });
    // Each text the status line shows, once when it changes: the observer
    // fires for every change anywhere in the page.
    window.__statuses = [];
    let shown = '';
    new MutationObserver(() => {
      const line = document.getElementById('voiceStatus');
      const text = line ? line.textContent : '';
      if (text && text !== shown) window.__statuses.push(text);
      shown = text;
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  if (init) await page.addInitScript(init);
  await presetStorage(page, velka.url, { 'velka-theme': 'velka', 'velka-agent': 'codex', 'velka-project': folder,
    'velka-sidebar': '{"open":false}' });
  const answers = {
    ...pendingAgentAnswers(),
    codex_thread_list: () => ({ data: [], nextCursor: null }),
  };
  await page.route('**/__velka/ipc', async (route) => {
    if (!(await answerFrom(answers, route, {}))) await route.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__loaded > 0 && !chatInput.disabled && !voiceRecordBtn.disabled, null,
    { timeout: 30000 });
  return { page, problems };
}

const errors = (page) => page.evaluate(() => Array.from(
  document.querySelectorAll('#chatMessages .chat-message--error .chat-message__body'), (e) => e.textContent));

// A recording whose microphone cannot be opened: the phase ends with the
// message, the error list shows it, and the dock is free again.
async function failedRecording(page, message) {
  await page.click('#voiceRecordBtn');
  await eventually(async () => (await page.textContent('#voiceStatus')) === message, 15000);
  assert.ok((await errors(page)).includes(message), JSON.stringify(await errors(page)));
  const statuses = await page.evaluate(() => window.__statuses);
  assert.equal(statuses[0], 'Mikrofon wird geöffnet …');
  assert.equal(statuses.at(-1), message);
  assert.equal(await page.getAttribute('#voiceRecordBtn', 'aria-pressed'), 'false');
  assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /Requested device|Permission denied|Could not start|aborted/);
}

test('a microphone the browser cannot open ends the recording with a German message of its kind', async () => {
  const none = await openPage(failing);
  await failedRecording(none.page, 'Mikrofon nicht verfügbar: Kein Mikrofon gefunden.');
  // The dock is free: a second try fails the same way instead of hanging.
  await none.page.evaluate(() => { window.__statuses = []; });
  await failedRecording(none.page, 'Mikrofon nicht verfügbar: Kein Mikrofon gefunden.');
  await none.page.close();

  const denied = await openPage(failing, { browser: browsers.denied });
  await failedRecording(denied.page, 'Mikrofon nicht verfügbar: Der Zugriff auf das Mikrofon wurde verweigert.');
  await denied.page.close();

  // What this machine cannot bring about: a microphone another program holds,
  // and a failure of a kind without a text of its own.
  for (const [name, browserText, message] of [
    ['NotReadableError', 'Could not start audio source', 'Mikrofon nicht verfügbar: Das Mikrofon wird gerade von einem anderen Programm benutzt.'],
    ['AbortError', 'The operation was aborted.', 'Mikrofon nicht verfügbar: AbortError'],
  ]) {
    const stub = await openPage(failing, {
      init: `navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException(${JSON.stringify(browserText)}, ${JSON.stringify(name)}));`,
    });
    await failedRecording(stub.page, message);
    assert.deepEqual(stub.problems, []);
    await stub.page.close();
  }
});

test('a wake word whose microphone fails ends the switch, the speech page\'s status and the wake-word test with the core\'s message', async () => {
  const { page, problems } = await openPage(failing);
  // The chat's "Hey Velka" switch: no microphone at all.
  await page.click('#voiceAutoSend');
  await eventually(async () => (await errors(page)).includes('Kein Mikrofon gefunden.'), 15000);
  assert.equal(await page.getAttribute('#voiceAutoSend', 'aria-pressed'), 'false');
  await eventually(async () => !(await page.isDisabled('#voiceAutoSend')), 5000);

  // The speech page: a microphone that fails as it starts.
  writeFileSync(join(dirname(micScript), 'still.wav'), silentWav(1600));
  writeFileSync(micScript, JSON.stringify({ device: { id: 'test/mic', name: 'Testmikrofon' }, files: ['still.wav'],
    fail: { step: 'start', text: 'Gerät belegt' } }));
  await page.evaluate(() => settingsBtn.click());
  await page.click('#settingsNav button[data-page="sprache"]');
  await page.click('#wakeEnabled', { force: true });
  await eventually(async () => !(await page.isDisabled('#wakeEnabled')), 15000);
  assert.equal(await page.isChecked('#wakeEnabled'), false);
  assert.equal(await page.textContent('#wakeStatus'), 'Mikrofon konnte nicht gestartet werden: Gerät belegt');
  // The wake-word test ends its "Mikrofon wird vorbereitet …" with the message.
  await page.click('#wakeCalibrationStart');
  await eventually(async () => (await page.textContent('#wakeCalibrationMessage')) ===
    'Mikrofon konnte nicht gestartet werden: Gerät belegt', 15000)
    .catch(async (e) => assert.fail(`${e.message}: ${await page.textContent('#wakeCalibrationMessage')}`));
  assert.equal(await page.isHidden('#wakeCalibrationStop'), true);
  assert.equal(await page.isHidden('#wakeModelHint'), true, 'the model is there');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a wake word without its model says on the speech page where the model belongs', async () => {
  const { page } = await openPage(modelless, { folder: join(modelless.home, 'Projekt') });
  // Switched on in the chat, the failure is shown there …
  await page.click('#voiceAutoSend');
  await eventually(async () => (await errors(page)).includes(MODEL_MISSING), 15000);
  // … and the speech page says where the model goes.
  await page.evaluate(() => settingsBtn.click());
  await page.click('#settingsNav button[data-page="sprache"]');
  assert.equal(await page.isVisible('#wakeModelHint'), true);
  const hint = await page.textContent('#wakeModelHint');
  assert.match(hint, /„vosk-model-small-de-0\.15“/);
  assert.match(hint, /„resources\/wake\/model“ neben dem Programm/);
  await page.close();

  // On the speech page itself, from its own switch.
  const again = await openPage(modelless, { folder: join(modelless.home, 'Projekt') });
  await again.page.evaluate(() => settingsBtn.click());
  await again.page.click('#settingsNav button[data-page="sprache"]');
  assert.equal(await again.page.isHidden('#wakeModelHint'), true);
  await again.page.click('#wakeEnabled', { force: true });
  await eventually(() => again.page.isVisible('#wakeModelHint'), 15000);
  assert.equal(await again.page.isChecked('#wakeEnabled'), false);
  await again.page.close();
});
