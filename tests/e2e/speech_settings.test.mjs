// The settings page "Sprache" against the web shell: loading (a damaged
// settings file announced once), storing each field, the keys in a keyring
// of the test's own, the server test against the fake speech server, the wake
// switch and its status texts, and the wake-word test's panel with the
// calibration commands answered on the page's channel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { recordToasts } from './support/toasts.mjs';
import { startKeyring } from './support/keyring.mjs';
import { dataDir, startVelka } from './support/velka.mjs';
import { silentWav } from './support/wav.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const artifacts = join(here, 'artifacts');

let keyring;
let speechServer;
let velka;
let browser;

const firstLine = (stream) => new Promise((resolve, reject) => {
  const lines = createInterface({ input: stream });
  lines.once('line', (line) => { lines.close(); resolve(line); });
  stream.once('end', () => reject(new Error('ended without a line')));
});

before(async () => {
  keyring = await startKeyring();
  speechServer = spawn('node', [join(root, 'tests', 'fakes', 'speech-server.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  speechServer.port = JSON.parse(await firstLine(speechServer.stdout)).port;
  // A damaged settings file: the first opening of the dialog says it was reset.
  const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  mkdirSync(dataDir(home), { recursive: true });
  writeFileSync(join(dataDir(home), 'speech.json'), '{"language": ');
  // A copy of the program whose wake-word engine is the stand-in library, and
  // a scripted microphone playing silence at ten times real time.
  writeFileSync(join(home, 'silence.wav'), silentWav(16000 * 60, 16000));
  writeFileSync(join(home, 'microphone.json'), JSON.stringify({
    device: { id: 'test/mic', name: 'Testmikrofon' }, files: ['silence.wav'], pace: 10 }));
  writeFileSync(join(home, 'vosk.json'), '{}');
  velka = await startVelka({
    home,
    fakes: {
      wake: { log: join(home, 'vosk.log') },
    },
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.address },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
  speechServer?.kill();
  await keyring?.stop();
});

// The page is tested around the sky, which draws into a tenth of the pixels.
function quietSky() {
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  window.__wakeStates = [];
  document.addEventListener('velka:wake-state', (e) => window.__wakeStates.push(e.detail));
}

// The main page on the page "Sprache", opened once for the file's checks,
// with the wake switch's and the calibration's answers below and the pending
// agents' answers on its channel; every command is recorded.
let wakeAnswer = () => ({ enabled: true, phase: 'armed', captureId: null, error: null });
let current = null;
// The calibration commands are answered here until the checks against the
// core's own run.
let scriptedCalibration = true;
const calibrationAnswers = {
  wake_calibration_start: () => { current = calibration({}); return current; },
  wake_calibration_status: () => current,
  wake_calibration_finish: ({ save }) => {
    current = { ...current, active: false, canSave: false, saved: save, phase: save ? 'saved' : 'stopped',
      message: save ? 'Einstellung für dieses Mikrofon gespeichert. Die Gegenprüfung bleibt aktiv.'
        : 'Test beendet. Es wurde nichts gespeichert.' };
    return current;
  },
};
let opened = null;
async function speechPage() {
  if (opened) return opened;
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  const calls = [];
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript(quietSky);
  await page.addInitScript(recordToasts);
  await presetStorage(page, velka.url, { 'velka-settings-section': 'sprache', 'velka-sidebar': '{"open":false}' });
  const answers = { ...pendingAgentAnswers(), wake_set_enabled: (args) => wakeAnswer(args) };
  await page.route('**/__velka/ipc', async (route) => {
    const args = argsOf(route.request());
    calls.push([commandOf(route.request()), args]);
    const scripted = scriptedCalibration ? { ...answers, ...calibrationAnswers } : answers;
    if (!(await answerFrom(scripted, route, args))) await route.continue();
  });
  await page.goto(velka.url);
  // Every module has run and the wake status asked for at start is shown.
  await page.waitForFunction(() => document.readyState === 'complete' && window.__wakeStates.length > 0 &&
    !!(window.Velka && document.querySelector('#settingsNav button[aria-current="true"]')));
  opened = { page, calls, problems, sent: (cmd) => calls.filter(([c]) => c === cmd).map(([, a]) => a) };
  return opened;
}

const settingsFile = () => {
  try {
    return JSON.parse(readFileSync(join(dataDir(velka.home), 'speech.json'), 'utf8'));
  } catch (_) {
    return null;
  }
};
const stored = async (pick, expected) => {
  await until(() => JSON.stringify(pick(settingsFile())) === JSON.stringify(expected), 10000);
};

// Types a value and leaves the field, as the user does.
const enter = async (page, id, value) => {
  await page.fill(`#${id}`, value);
  await page.evaluate((i) => document.getElementById(i).dispatchEvent(new Event('change')), id);
};
const toastCount = (page, text) => page.evaluate((t) => window.__toasts.filter((x) => x === t).length, text);
const openDialog = (page) => page.evaluate(() => settingsBtn.click());
const closeDialog = (page) => page.evaluate(() => speechCloseBtn.click());
const loaded = (page) => page.waitForFunction(() => !speechTestBtn.disabled);

test('the page "Sprache": loading, fields, keys, the server test and the wake switch', async () => {
  const fake = `http://127.0.0.1:${speechServer.port}`;
  const { page, sent, problems } = await speechPage();
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('details[data-page="sprache"] > summary'),
    (s) => s.textContent)), ['Weckwort & Mikrofon', 'Spracherkennung', 'Vorlesen']);
  assert.equal(await page.evaluate(() => settingsPageTitle.textContent), 'Sprache');
  assert.deepEqual(await page.evaluate(() => [speechTestBtn.disabled, ttsTestBtn.disabled]), [true, true]);

  // The first opening announces the reset; the second does not.
  await openDialog(page);
  await loaded(page);
  await page.waitForFunction(() => window.__toasts.includes('Die Einstellungen waren beschädigt und wurden zurückgesetzt.'));
  assert.ok(existsSync(join(dataDir(velka.home), 'speech.json.bak')));
  assert.deepEqual(await page.evaluate(() => [speechLanguage.value, serverUrl.value, serverModel.value, ttsUrl.value,
    ttsModel.value, ttsVoice.value, ttsSpeed.value, serverKey.placeholder, serverKeyRemove.hidden, ttsTestBtn.disabled]),
  ['de', '', 'whisper-1', '', 'tts-1', 'alloy', '100', 'kein Schlüssel', true, false]);
  await closeDialog(page);
  await openDialog(page);
  await page.waitForFunction(() => document.activeElement?.dataset.page === 'sprache');
  assert.equal(await toastCount(page, 'Die Einstellungen waren beschädigt und wurden zurückgesetzt.'), 1);

  // Each field is stored when left; empty names store the defaults.
  await page.selectOption('#speechLanguage', 'en');
  await stored((s) => s?.language, 'en');
  await enter(page, 'serverUrl', `  ${fake}  `);
  await stored((s) => s?.server, { url: fake, model: 'whisper-1' });
  await enter(page, 'serverModel', 'large');
  await stored((s) => s?.server.model, 'large');
  await enter(page, 'serverModel', '');
  await stored((s) => s?.server.model, 'whisper-1');
  assert.equal(await page.evaluate(() => serverModel.value), '');
  await enter(page, 'ttsModel', 'kokoro');
  await enter(page, 'ttsVoice', 'anna');
  await stored((s) => [s?.tts.model, s?.tts.voice], ['kokoro', 'anna']);
  await enter(page, 'ttsModel', ' ');
  await enter(page, 'ttsVoice', '');
  await stored((s) => [s?.tts.model, s?.tts.voice], ['tts-1', 'alloy']);
  for (const [typed, speed] of [['20', 50], ['0', 100], ['250', 200], ['', 100]]) {
    await enter(page, 'ttsSpeed', typed);
    await stored((s) => s?.tts.speed, speed);
  }
  // The wake switch is never stored through the settings.
  assert.ok(sent('speech_settings_set').every((a) => a.settings.wake_enabled === false));

  // A new output address followed at once by a key: the key belongs to it.
  const origin = () => readFileSync(join(dataDir(velka.home), 'speech-tts-key-origin'), 'utf8');
  await page.evaluate((url) => {
    ttsUrl.value = url;
    ttsUrl.dispatchEvent(new Event('change'));
    ttsKey.value = ' geheim ';
    ttsKey.dispatchEvent(new Event('change'));
  }, `${fake}/v1/tts`);
  await page.waitForFunction(() => ttsKey.placeholder === 'Schlüssel gespeichert');
  assert.equal(origin(), `${fake}/v1/tts`);
  assert.deepEqual(sent('speech_tts_api_key_set').at(-1), { key: 'geheim' });
  // Without its change event the shown address is saved before the key.
  await page.evaluate((url) => {
    ttsUrl.value = url;
    ttsKey.value = 'zweiter';
    ttsKey.dispatchEvent(new Event('change'));
  }, `${fake}/v2/tts`);
  await until(() => origin() === `${fake}/v2/tts`, 10000);
  await page.waitForFunction(() => !ttsKeyRemove.hidden && ttsKey.value === '');
  // Keys: an empty field does nothing, a stored key is never shown.
  const keyCalls = sent('speech_api_key_set').length;
  await enter(page, 'serverKey', '   ');
  await enter(page, 'serverKey', 'schluessel');
  await page.waitForFunction(() => serverKey.placeholder === 'Schlüssel gespeichert' && !serverKeyRemove.hidden);
  assert.equal(await page.evaluate(() => serverKey.value), '');
  assert.deepEqual(sent('speech_api_key_set').slice(keyCalls), [{ key: 'schluessel' }]);
  await page.click('#serverKeyRemove');
  await page.waitForFunction(() => serverKey.placeholder === 'kein Schlüssel' && serverKeyRemove.hidden);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'serverKey');
  assert.deepEqual(sent('speech_api_key_set').at(-1), { key: null });
  // A reopened dialog shows the stored values.
  await closeDialog(page);
  await openDialog(page);
  await page.waitForFunction(() => serverModel.value === 'whisper-1');
  assert.deepEqual(await page.evaluate(() => [ttsModel.value, ttsVoice.value, ttsSpeed.value, ttsKey.placeholder]),
    ['tts-1', 'alloy', '100', 'Schlüssel gespeichert']);

  // The server test against the fake speech server.
  await page.click('#speechTestBtn');
  await page.waitForFunction(() => speechResult.className === 'test-result is-ok');
  const result = await page.evaluate(() => Array.from(speechResult.children, (c) => c.textContent));
  assert.deepEqual(result.slice(0, 2), ['✓ Erkannt', '„Hallo Velka, wie wird das Wetter morgen?“']);
  assert.match(result[2], /^stimmt mit dem Beispielsatz überein · Dauer (\d+ ms|\d+(,\d)? s)$/);
  assert.equal(await page.evaluate(() => speechTestBtn.disabled), false);

  // The voice sample: a tenth of a second of silence from the speech server.
  await fetch(`${fake}/__script`, { method: 'POST', body: JSON.stringify([
    { status: 200, headers: { 'content-type': 'audio/wav' }, parts: [{ b64: silentWav(800, 8000).toString('base64') }] }]) });
  // The address shown but not yet stored is saved first.
  await page.evaluate((url) => { ttsUrl.value = url; }, `${fake}/v1/tts`);
  await page.click('#ttsTestBtn');
  await page.waitForFunction(() => ttsResult.classList.contains('is-ok') && !ttsTestBtn.disabled, null, { timeout: 8000 }).catch(async () => console.log('DBG', await page.evaluate(() => [ttsResult.className, ttsResult.textContent, ttsTestBtn.disabled]), await (await fetch(fake + '/__log')).text()));
  assert.equal(await page.evaluate(() => ttsResult.textContent), '✓ Hörprobe wird abgespielt.');
  assert.equal(settingsFile().tts.url, `${fake}/v1/tts`);
  // A store operation that failed earlier (a language the core refuses) was
  // shown then and does not stop the next sample.
  await page.evaluate(() => {
    speechLanguage.add(new Option('Klingonisch', 'tlh'));
    speechLanguage.value = 'tlh';
    speechLanguage.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => window.__toasts.some((t) => t.includes('tlh')));
  await fetch(`${fake}/__script`, { method: 'POST', body: JSON.stringify([
    { status: 200, headers: { 'content-type': 'audio/wav' }, parts: [{ b64: silentWav(800, 8000).toString('base64') }] }]) });
  await page.evaluate(() => { ttsResult.textContent = ''; });
  await page.click('#ttsTestBtn');
  await page.waitForFunction(() => ttsResult.classList.contains('is-ok') && ttsResult.textContent === '✓ Hörprobe wird abgespielt.');

  // The wake switch: without a ready chat it does nothing.
  await page.evaluate(() => { voiceAutoSend.disabled = true; });
  await page.click('#wakeEnabled', { force: true });
  assert.deepEqual(await page.evaluate(() => [wakeEnabled.checked, wakeStatus.textContent]),
    [false, 'Wähle zuerst einen bereiten Anbieter und Chat.']);
  assert.equal(sent('wake_set_enabled').length, 0);
  await page.evaluate(() => { voiceAutoSend.disabled = false; });
  await page.click('#wakeEnabled', { force: true });
  await page.waitForFunction(() => wakeStatus.textContent === 'Velka wartet lokal auf „Hey Velka“.');
  assert.deepEqual(sent('wake_set_enabled'), [{ enabled: true }]);
  assert.deepEqual(await page.evaluate(() => [wakeEnabled.checked, wakeEnabled.disabled,
    voiceAutoSend.getAttribute('aria-pressed'), window.__wakeStates.at(-1).phase]), [true, false, 'true', 'armed']);
  // A refused switch shows the core's status.
  wakeAnswer = () => ({ error: 'Mikrofon nicht verfügbar.' });
  await page.click('#wakeEnabled', { force: true });
  await page.waitForFunction(() => window.__toasts.includes('Mikrofon nicht verfügbar.'));
  await page.waitForFunction(() => !wakeEnabled.disabled);
  assert.equal(sent('wake_status').length >= 2, true);
  // Each phase of a wake event, through the core's event stream.
  const phases = [
    ['calibrating', null, 'Weckwort-Test läuft. Sprachaufträge sind pausiert.'],
    ['armed', null, 'Velka wartet lokal auf „Hey Velka“.'],
    ['capturing', null, 'Velka hört deine Nachricht.'],
    ['transcribing', null, 'Sprache wird erkannt …'],
    ['paused', null, 'Weckwort während Aufnahme oder Wiedergabe pausiert.'],
    ['error', null, 'Weckwort nicht verfügbar.'],
    ['error', 'Mikrofon wurde getrennt.', 'Mikrofon wurde getrennt.'],
    ['neu', null, 'neu'],
    ['off', null, 'Weckwort ausgeschaltet.'],
  ];
  for (const [phase, error, text] of phases) {
    const status = { enabled: phase !== 'off', phase, captureId: null, error };
    await velka.test({ test: 'emit', event: 'velka://wake', payload: { kind: 'status', status, captureId: null, text: null } });
    await page.waitForFunction((t) => wakeStatus.textContent === t, text);
    assert.deepEqual(await page.evaluate(() => window.__wakeStates.at(-1)), status);
    assert.equal(await page.evaluate(() => wakeEnabled.checked), phase !== 'off');
  }
  assert.deepEqual(problems, []);
  await closeDialog(page);
});

// A calibration status as the core answers it.
const calibration = (fields) => ({
  active: true, phase: 'noise', device: 'USB-Mikrofon', level: 0.25, hits: 0, gaps: 0, remaining: 5,
  canSave: false, saved: false, message: 'Bitte fünf Sekunden ruhig bleiben. Velka prüft die Hintergrundgeräusche.',
  ...fields,
});

test('the wake-word test panel: counts, buttons, saving and the ends of a running test', async () => {
  const { page, sent, problems } = await speechPage();
  await openDialog(page);
  await loaded(page);
  const panel = () => page.evaluate(() => ({
    box: !wakeCalibration.hidden,
    count: wakeCalibrationCount.textContent,
    message: wakeCalibrationMessage.textContent,
    buttons: [wakeCalibrationSave, wakeCalibrationStop, wakeCalibrationRetry].filter((b) => !b.hidden).map((b) => b.textContent),
    start: wakeCalibrationStart.disabled,
  }));
  // At rest: the box hidden, the start button ready, the fixed note in place.
  assert.deepEqual(await panel(), { box: false, count: '', message: '', buttons: [], start: false });
  assert.equal(await page.evaluate(() => wakeCalibration.querySelector('.settings-note').textContent),
    'Nur lokal. Keine Aufträge, keine gespeicherten Aufnahmen. Die Einstellung gilt nur für dieses Mikrofon; die Gegenprüfung bleibt aktiv.');

  await page.click('#wakeCalibrationStart');
  await page.waitForFunction(() => wakeCalibrationCount.textContent === 'Ruhephase: noch 5 Sekunden');
  assert.deepEqual(await panel(), { box: true, count: 'Ruhephase: noch 5 Sekunden',
    message: 'Bitte fünf Sekunden ruhig bleiben. Velka prüft die Hintergrundgeräusche.', buttons: ['Test beenden'], start: true });
  assert.deepEqual(await page.evaluate(() => [wakeCalibrationDevice.textContent, wakeCalibrationLevel.value]), ['USB-Mikrofon', 0.25]);
  current = calibration({ phase: 'speech', hits: 2, gaps: 1, remaining: 0,
    message: '2 von 3 erkannt. Bitte fünf Sekunden warten und erneut Hey Velka sagen.' });
  await page.waitForFunction(() => wakeCalibrationCount.textContent === '2 von 3 erkannt · 1 Audioaussetzer');
  current = calibration({ phase: 'ready', hits: 3, remaining: 0, canSave: true,
    message: 'Drei von drei erkannt. Die geprüfte Einstellung kann für dieses Mikrofon gespeichert werden.' });
  await page.waitForFunction(() => !wakeCalibrationSave.hidden);
  assert.deepEqual((await panel()).buttons, ['Einstellung übernehmen', 'Test beenden', 'Erneut testen']);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  mkdirSync(artifacts, { recursive: true });
  await page.locator('#speechPanel').screenshot({ path: join(artifacts, 'speech-settings-calibration.png') });
  await page.click('#wakeCalibrationSave');
  await page.waitForFunction(() => wakeCalibrationMessage.textContent.startsWith('Einstellung für dieses Mikrofon gespeichert.'));
  assert.deepEqual(await panel(), { box: true, count: '3 von 3 erkannt',
    message: 'Einstellung für dieses Mikrofon gespeichert. Die Gegenprüfung bleibt aktiv.', buttons: [], start: false });
  assert.deepEqual(sent('wake_calibration_finish'), [{ save: true }]);

  // An agent that starts working ends a running test without saving and
  // holds the start button until it is done.
  await page.click('#wakeCalibrationStart');
  await page.waitForFunction(() => wakeCalibrationCount.textContent === 'Ruhephase: noch 5 Sekunden');
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('velka:provider-activity',
    { detail: { codex: true, claude: false, harness: false } })));
  await page.waitForFunction(() => wakeCalibrationCount.textContent === '0 von 3 erkannt' && wakeCalibrationStop.hidden);
  assert.deepEqual(sent('wake_calibration_finish').at(-1), { save: false });
  assert.equal(await page.evaluate(() => wakeCalibrationStart.disabled), true);
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('velka:provider-activity',
    { detail: { codex: false, claude: false, harness: false } })));
  assert.equal(await page.evaluate(() => wakeCalibrationStart.disabled), false);
  // A capture, a transcription or a pause holds it too.
  for (const [phase, disabled] of [['capturing', true], ['armed', false], ['paused', true], ['off', false]]) {
    await page.evaluate((p) => document.dispatchEvent(new CustomEvent('velka:wake-state',
      { detail: { enabled: true, phase: p, captureId: null, error: null } })), phase);
    assert.equal(await page.evaluate(() => wakeCalibrationStart.disabled), disabled, phase);
  }

  // Retry ends the test and starts a new one.
  await page.click('#wakeCalibrationStart');
  await page.waitForFunction(() => wakeCalibrationCount.textContent === 'Ruhephase: noch 5 Sekunden');
  current = calibration({ phase: 'speech', remaining: 0 });
  await page.waitForFunction(() => wakeCalibrationCount.textContent === '0 von 3 erkannt');
  current = calibration({ phase: 'ready', hits: 3, remaining: 0 });
  await page.waitForFunction(() => !wakeCalibrationRetry.hidden);
  const starts = sent('wake_calibration_start').length;
  await page.click('#wakeCalibrationRetry');
  await page.waitForFunction(() => wakeCalibrationCount.textContent === 'Ruhephase: noch 5 Sekunden');
  assert.equal(sent('wake_calibration_start').length, starts + 1);
  // Closing the dialog ends it without saving.
  const finishes = sent('wake_calibration_finish').length;
  await closeDialog(page);
  await until(() => sent('wake_calibration_finish').length === finishes + 1);
  assert.deepEqual(sent('wake_calibration_finish').at(-1), { save: false });
  await page.waitForFunction(() => wakeCalibrationStop.hidden);
  // Without a test nothing is sent on closing.
  await openDialog(page);
  await closeDialog(page);
  assert.equal(sent('wake_calibration_finish').length, finishes + 1);
  assert.deepEqual(problems, []);
});

// A call of the wake phrase as the stand-in library reports it, each word
// with this confidence.
const heard = (conf) => ({
  text: 'hey velka',
  result: [{ word: 'hey', conf, start: 0.1, end: 0.4 }, { word: 'velka', conf, start: 0.4, end: 0.9 }],
});

test('the wake-word test against the core: three calls saved for the microphone, a test ended by an agent', async () => {
  const { page, problems } = await speechPage();
  scriptedCalibration = false;
  // After the five quiet seconds (80,000 samples) three calls, the weakest 0.72.
  writeFileSync(join(velka.home, 'vosk.json'), JSON.stringify({
    grammar: [[96000, 0.9], [128000, 0.72], [160000, 0.81]].map(([atSample, conf]) => ({ atSample, result: heard(conf) })),
    free: [heard(0.95), heard(0.95), heard(0.95)],
  }));
  const saved = join(dataDir(velka.home), 'wake-calibration.json');
  await openDialog(page);
  await loaded(page);
  await page.waitForFunction(() => wakeStatus.textContent === 'Weckwort ausgeschaltet.' && !wakeCalibrationStart.disabled);
  await page.click('#wakeCalibrationStart');
  await page.waitForFunction(() => wakeStatus.textContent === 'Weckwort-Test läuft. Sprachaufträge sind pausiert.');
  await page.waitForFunction(() => !wakeCalibrationSave.hidden, null, { timeout: 20000 });
  assert.deepEqual(await page.evaluate(() => [wakeCalibrationDevice.textContent, wakeCalibrationCount.textContent,
    wakeCalibrationMessage.textContent]), ['Testmikrofon', '3 von 3 erkannt',
    'Drei von drei erkannt. Die geprüfte Einstellung kann für dieses Mikrofon gespeichert werden.']);
  assert.equal(existsSync(saved), false);
  await page.click('#wakeCalibrationSave');
  await page.waitForFunction(() => wakeCalibrationMessage.textContent
    === 'Einstellung für dieses Mikrofon gespeichert. Die Gegenprüfung bleibt aktiv.');
  assert.equal(readFileSync(saved, 'utf8'), '{"version":1,"device_id":"test/mic","threshold":0.62}');
  await page.waitForFunction(() => wakeStatus.textContent === 'Weckwort ausgeschaltet.' && wakeCalibrationStop.hidden);

  // An agent that starts working ends the next test without saving.
  writeFileSync(join(velka.home, 'vosk.json'), '{}');
  await page.click('#wakeCalibrationStart');
  await page.waitForFunction(() => wakeStatus.textContent === 'Weckwort-Test läuft. Sprachaufträge sind pausiert.');
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('velka:provider-activity',
    { detail: { codex: false, claude: true, harness: false } })));
  await page.waitForFunction(() => wakeCalibrationMessage.textContent === 'Test beendet. Es wurde nichts gespeichert.');
  await page.waitForFunction(() => wakeStatus.textContent === 'Weckwort ausgeschaltet.');
  assert.equal(readFileSync(saved, 'utf8'), '{"version":1,"device_id":"test/mic","threshold":0.62}');
  assert.deepEqual(problems, []);
  await page.close();
});
