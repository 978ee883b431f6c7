// Voice in the chat dock against the web shell and the real core: recording
// with Chromium's fake microphone (a sentence spoken by espeak-ng) through the
// fake speech server, requests after the wake phrase (`velka://wake` events
// sent through the test entry `emit`), spoken commands, the "Hey Velka"
// switch, mini and dialog mode, and reading answers aloud. The page answers
// the wake commands and the Codex chat commands itself and records them; Codex
// answers arrive as `velka://codex` events. One full road goes through the
// real wake word: the scripted microphone and the stand-in speech library
// hear "Hey Velka", the fake speech server streams the text and the general
// chat sends it to the fake Codex app server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { VELKA_EXE, dataDir, startVelka } from './support/velka.mjs';
import { silentWav } from './support/wav.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fakes = join(here, '..', 'fakes');
const shots = join(VELKA_EXE, '..', 'screenshots');

let velka;
let browser;
let home;
let project;
let speechServer;
let speechBase;
let codexLog;


const speech = {
  script: (answers) => fetch(`${speechBase}/__script`, { method: 'POST', body: JSON.stringify(answers) }),
  log: async () => (await fetch(`${speechBase}/__log`)).json(),
  reset: () => fetch(`${speechBase}/__reset`, { method: 'POST' }),
  open: (name) => fetch(`${speechBase}/__open?${name}`, { method: 'POST' }),
};
const streamed = (text) => ({
  status: 200,
  headers: { 'content-type': 'text/event-stream' },
  parts: [`data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`, 'data: [DONE]\n\n'],
});
const ttsBlocks = (blocks, extra = []) => ({
  status: 200,
  headers: { 'content-type': 'text/event-stream' },
  parts: [...blocks.map((b64) => `data: ${JSON.stringify({ text: 'x', audio_b64: b64 })}\n\n`), ...extra, 'data: [DONE]\n\n'],
});
// 0.3 s of silence as one PCM block.
const PCM = Buffer.alloc(13230).toString('base64');

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(home, 'Projekt');
  mkdirSync(project);
  const spoken = join(home, 'spoken.wav');
  execFileSync('espeak-ng', ['-v', 'de', '-w', spoken, 'Merke dir, Tests vor dem Merge ausführen.']);
  speechServer = spawn('node', [join(fakes, 'speech-server.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => {
    createInterface({ input: speechServer.stdout }).once('line', (line) => resolve(JSON.parse(line).port));
  });
  speechBase = `http://127.0.0.1:${port}`;
  // The program beside a resource folder with the stand-in speech library; the
  // scripted microphone plays silence, a tone and silence, in which the
  // library hears the wake phrase at 0.5 s.
  execFileSync('sox', ['-q', '-n', '-r', '16000', '-c', '1', '-b', '16', join(home, 'tone.wav'),
    'synth', '1', 'sine', '300', 'vol', '0.5', 'pad', '0.5', '3']);
  writeFileSync(join(home, 'microphone.json'),
    JSON.stringify({ device: { id: 'test/mic', name: 'Testmikrofon' }, files: ['tone.wav'] }));
  const word = (conf) => ({ conf, start: 0.1, end: 0.4 });
  const heard = { text: 'hey velka', result: [{ word: 'hey', ...word(0.9) }, { word: 'velka', ...word(0.9) }] };
  writeFileSync(join(home, 'vosk.json'), JSON.stringify({ grammar: [{ atSample: 8000, result: heard }], free: [heard] }));
  codexLog = join(home, 'codex.log');
  const script = join(home, 'codex-script.json');
  const thread = { id: 'g1', cwd: join(dataDir(home), 'Allgemein'), name: null, preview: '', createdAt: 1, updatedAt: 1 };
  writeFileSync(script, JSON.stringify({
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'configRequirements/read', actions: [{ reply: { requirements: null } }] },
      { method: 'thread/start', actions: [{ reply: { thread } }] },
      { method: 'turn/start', actions: [{ reply: { turn: { id: 'turn' } } }] },
      { method: 'thread/read', actions: [{ reply: { thread: { ...thread, turns: [] } } }] },
    ],
    unmatched: 'null',
  }));
  velka = await startVelka({
    home,
    fakes: {
      wake: true,
      codex: { script, log: codexLog },
    },
    env: { VELKA_TEST_SPEECH_WAIT_MS: '5000' },
  });
  await velka.call('project_add', { path: project });
  await velka.call('speech_settings_set', { settings: { server: { url: speechBase }, tts: { url: `${speechBase}/v1/tts` } } });
  browser = await launchBrowser([
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${spoken}`,
    '--autoplay-policy=no-user-gesture-required',
  ]);
});

after(async () => {
  await browser?.close();
  await velka?.stop();
  speechServer?.kill();
});

const wakeStatus = (enabled, phase = enabled ? 'armed' : 'off') => ({ enabled, phase, captureId: null, error: null });

// The main page with an agent in a folder. Every command call is recorded;
// the wake and Codex chat commands are answered here (`answers` may replace
// any), the rest by the core.
async function openPage({ agent = 'codex', folder = project, answers = {}, storage = {} } = {}) {
  const page = await browser.context.newPage();
  const calls = [];
  const problems = [];
  const codex = { answers: new Map(), threads: 0 };
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript(() => {
    window.__loaded = 0;
    document.addEventListener('velka-projects-loaded', () => { window.__loaded += 1; });
  });
  const look = { codex: 'velka', claude: 'opus', harness: 'orx' }[agent];
  await presetStorage(page, velka.url, { 'velka-theme': look, 'velka-agent': agent, 'velka-project': folder, ...storage });
  const fixed = {
    ...pendingAgentAnswers(),
    wake_status: () => wakeStatus(false),
    wake_set_enabled: (args) => wakeStatus(args.enabled),
    wake_set_temporary: (args) => wakeStatus(args.enabled),
    wake_set_paused: () => null,
    wake_stop: () => null,
    wake_capture_once: () => null,
    memory_add: (args) => ({ id: 'm1', scope: args.scope, project: null, text: args.text, source: 'user', status: 'active',
      created_at: 1, updated_at: 1 }),
    harness_memory_add: () => ({ id: 'h1' }),
    harness_turn_start: () => null,
    harness_interaction_reply: () => null,
    codex_thread_list: () => ({ data: [], nextCursor: null }),
    codex_thread_new: (args) => ({ thread: { id: `c${++codex.threads}`, cwd: args.cwd, name: null, preview: '', createdAt: 1,
      updatedAt: 1 } }),
    codex_turn_start: () => ({ turn: { id: 'turn' } }),
    codex_thread_read: (args) => ({ thread: { id: args.threadId, turns: codex.answers.has(args.threadId)
      ? [{ id: 't', items: [{ type: 'agentMessage', id: 'a', text: codex.answers.get(args.threadId) }] }] : [] } }),
    ...answers,
  };
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    const args = argsOf(route.request(), {});
    calls.push({ cmd, args });
    if (await answerFrom(fixed, route, args)) return;
    await route.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.__loaded > 0 && !chatInput.disabled);
  return { page, calls, problems, codex };
}

const emitWake = (payload) => velka.test({ test: 'emit', event: 'velka://wake',
  payload: { kind: payload.kind, status: payload.status ?? null, captureId: payload.captureId ?? null, text: payload.text ?? null } });
const emitCodex = (method, params) => velka.test({ test: 'emit', event: 'velka://codex',
  payload: { kind: 'notification', method, params } });
// A wait that fails with what the dock shows.
async function waitDock(page, check, arg) {
  try {
    await page.waitForFunction(check, arg, { timeout: 15000 });
  } catch (error) {
    const shown = await page.evaluate(() => ({
      status: voiceStatus.textContent,
      chatStatus: chatStatus.textContent,
      input: chatInput.value,
      messages: Array.from(document.querySelectorAll('#chatMessages .chat-message'), (m) => m.textContent),
    }));
    throw new Error(`${error.message}\n${JSON.stringify(shown)}`);
  }
}
const voiceStatus = (page, text) => waitDock(page, (t) => voiceStatus.textContent === t, text);
const waitError = (page, wanted) => page.waitForFunction((w) => Array.from(
  document.querySelectorAll('#chatMessages .chat-message--error .chat-message__body'), (e) => e.textContent).includes(w), wanted);
const agentTexts = (page) => page.evaluate(() => Array.from(
  document.querySelectorAll('#chatMessages .chat-message--agent .chat-message__body'), (e) => e.textContent));
const waitAgentText = (page, wanted) => waitDock(page, (w) => Array.from(
  document.querySelectorAll('#chatMessages .chat-message--agent .chat-message__body'), (e) => e.textContent).includes(w), wanted);
// Waits until an asynchronous check on the fakes holds.
async function eventually(check, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 20));
  }
}
const ttsTexts = async () => (await speech.log()).filter((r) => r.url === '/v1/tts').map((r) => JSON.parse(r.body).input);
const named = (calls, cmd) => calls.filter((c) => c.cmd === cmd);
const pausesOf = (calls) => named(calls, 'wake_set_paused').map((c) => c.args.paused);
const openGeneral = (page) => page.evaluate(() => window.VelkaChat.openGeneralChat());
const selectAgent = (page, agent) => page.evaluate((a) => {
  agentSelect.value = a;
  agentSelect.dispatchEvent(new Event('change', { bubbles: true }));
}, agent);
const selectProject = (page, path) => page.evaluate((p) => {
  projectSelect.value = p;
  projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
}, path);
// A capture bound to the general chat keeps the dock busy.
const bound = (page, general) => page.waitForFunction((g) => projectSelect.value === g && chatTitle.textContent === 'Velka Chat' &&
  document.body.classList.contains('wake-listening') && chatSendBtn.disabled, general);
const settled = (page) => page.waitForFunction(() => !chatInput.disabled && !voiceRecordBtn.disabled);

// Records until the recorder has its first data, then stops: one padded
// piece. The stop is clicked inside the page at that event; a click from
// outside may come only after a loaded machine has recorded a second piece,
// which the fake server would answer with its default sentence.
async function record(page) {
  await page.evaluate(() => {
    if (!window.__stopOnFirstData) {
      const start = MediaRecorder.prototype.start;
      MediaRecorder.prototype.start = function (...args) {
        this.addEventListener('dataavailable', (event) => {
          if (event.data.size > 0 && window.__stopOnFirstData === 'armed') {
            window.__stopOnFirstData = 'stopped';
            voiceRecordBtn.click();
          }
        });
        return start.apply(this, args);
      };
    }
    window.__stopOnFirstData = 'armed';
  });
  await page.click('#voiceRecordBtn');
  await waitDock(page, () => window.__stopOnFirstData === 'stopped');
}

const WAV_HEADER = (bytes) => {
  const b = Buffer.from(bytes.slice(0, 44));
  return { riff: b.toString('ascii', 0, 4), channels: b.readUInt16LE(22), rate: b.readUInt32LE(24), bits: b.readUInt16LE(34),
    data: b.readUInt32LE(40) };
};

test('Recording: live pieces, the composer, memories by scope, sending, refusals, the wake pause', async () => {
  const { page, calls, problems } = await openPage();
  await speech.reset();

  // Switch off: the composer shows the recognised text.
  await record(page);
  await voiceStatus(page, 'Text erkannt. Prüfe ihn und drücke Senden.');
  // Each live piece is transcribed on its own and joined to the text before
  // it; a loaded machine may have cut a second piece before the stop came.
  const uploads = named(calls, 'speech_transcribe_stream');
  assert.ok(uploads.length >= 1);
  assert.equal(await page.inputValue('#chatInput'),
    Array.from(uploads, () => 'Hallo Velka, wie wird das Wetter morgen?').join(' '));
  for (const upload of uploads) {
    assert.equal(upload.args.audio.length, 44 + 96000);
    assert.deepEqual(WAV_HEADER(upload.args.audio), { riff: 'RIFF', channels: 1, rate: 16000, bits: 16, data: 96000 });
    assert.equal(upload.args.mime, 'audio/wav');
  }
  assert.ok((await speech.log()).every((r) => !r.url.endsWith('/audio/stream') ||
    r.parts.some((p) => p.filename !== null && p.bytes === 44 + 96000)));
  await until(() => pausesOf(calls).length === 2);
  assert.deepEqual(pausesOf(calls), [true, false]);

  // A memory in a project.
  await page.fill('#chatInput', '');
  await speech.script([streamed('Merke dir: Tests vor dem Merge ausführen.')]);
  await record(page);
  await voiceStatus(page, 'Erinnerung für dieses Projekt gespeichert.');
  assert.deepEqual(named(calls, 'memory_add').at(-1).args,
    { cwd: project, scope: 'project', text: 'Tests vor dem Merge ausführen.' });

  // In the general workspace a memory without scope is personal for Codex
  // and Claude, but the project's for the harness agent.
  await openGeneral(page);
  const general = await page.evaluate(() => projectSelect.value);
  for (const [agent, cmd, scope] of [['codex', 'memory_add', 'personal'], ['claude', 'memory_add', 'personal'],
    ['harness', 'harness_memory_add', 'project']]) {
    if (agent !== 'codex') await selectAgent(page, agent);
    await settled(page);
    await page.evaluate(() => { voiceStatus.textContent = ''; });
    await speech.script([streamed('Merke dir: Kurze Antworten.')]);
    await record(page);
    await voiceStatus(page, 'Erinnerung für dieses Projekt gespeichert.');
    assert.deepEqual(named(calls, cmd).at(-1).args, { cwd: general, scope, text: 'Kurze Antworten.' }, agent);
  }

  // A harness run waiting on a single question takes the recording as its
  // answer instead of a new request.
  await page.fill('#chatInput', 'Richte das Werkzeug ein.');
  await page.click('#chatSendBtn');
  await until(() => named(calls, 'harness_turn_start').length === 1);
  const runId = named(calls, 'harness_turn_start')[0].args.request.runId;
  const emitHarness = (event) => velka.test({ test: 'emit', event: 'velka://harness', payload: { runId, event } });
  await emitHarness({ kind: 'question', id: 'i1', questions: [
    { id: 'q1', question: 'Welche Art?', options: [{ label: 'Web' }, { label: 'CLI' }] }] });
  await settled(page);
  await speech.script([streamed('Als Kommandozeile.')]);
  await record(page);
  await until(() => named(calls, 'harness_interaction_reply').length === 1);
  assert.deepEqual(named(calls, 'harness_interaction_reply')[0].args, { runId, interactionId: 'i1',
    answer: { answers: [{ id: 'q1', selected: [], custom: 'Als Kommandozeile.' }] } });
  await page.waitForFunction(() => chatInput.value === '');
  assert.equal(named(calls, 'harness_turn_start').length, 1);
  await emitHarness({ kind: 'interactionResolved', id: 'i1',
    answer: { answers: [{ id: 'q1', selected: [], custom: 'Als Kommandozeile.' }] } });
  await emitHarness({ kind: 'completed', success: true });
  await page.waitForFunction(() => !chatApprovals.querySelector('.chat-approval--question') && chatStopBtn.hidden);

  // Switch on: the text is sent to the agent at once.
  await selectAgent(page, 'codex');
  await selectProject(page, project);
  await settled(page);
  await page.click('#voiceAutoSend');
  await page.waitForFunction(() => voiceAutoSend.getAttribute('aria-pressed') === 'true' && !voiceAutoSend.disabled);
  await speech.script([streamed('Bitte implementiere den Parser.')]);
  await record(page);
  await until(() => named(calls, 'codex_turn_start').length === 1, 10000);
  assert.equal(await page.evaluate(() => voiceStatus.textContent), 'Text wird an Velka gesendet …');
  assert.match(JSON.stringify(named(calls, 'codex_turn_start')[0].args), /Bitte implementiere den Parser\./);

  // During the Codex run the button refuses.
  await page.evaluate(() => {
    voiceRecordBtn.disabled = false;
    voiceRecordBtn.click();
  });
  await waitError(page, 'Velka arbeitet bereits in diesem Chat.');
  assert.deepEqual(problems, []);
  await page.close();
});

test('Wake in the chat: binding, memories, silence, other captures, a busy trigger', async () => {
  const { page, calls, problems } = await openPage();
  const general = await page.evaluate(() => projectSelect.options[1].value);

  // The view changes to a project during the capture: not sent, the
  // project's draft stays.
  await page.fill('#chatInput', 'Projektentwurf');
  await emitWake({ kind: 'trigger', captureId: 1 });
  await bound(page, general);
  await page.evaluate((p) => { projectSelect.value = p; }, project);
  await emitWake({ kind: 'transcript', captureId: 1, text: 'Bitte implementiere den Parser.' });
  await voiceStatus(page, 'Der Chat wurde gewechselt. Sprachauftrag wurde nicht gesendet.');
  await selectProject(page, general);
  await settled(page);
  await selectProject(page, project);
  await page.waitForFunction(() => chatInput.value === 'Projektentwurf');
  assert.equal(named(calls, 'codex_turn_start').length, 0);
  await page.fill('#chatInput', '');

  // Memories through the wake phrase in the general workspace.
  await emitWake({ kind: 'trigger', captureId: 2 });
  await bound(page, general);
  await emitWake({ kind: 'transcript', captureId: 2, text: 'Merke dir für dieses Projekt: Port 8080.' });
  await waitError(page, 'Welches Projekt meinst du? Öffne bitte dessen Chat, um Projektwissen zu speichern.');
  assert.equal(named(calls, 'memory_add').length, 0);
  await emitWake({ kind: 'trigger', captureId: 3 });
  await bound(page, general);
  await emitWake({ kind: 'transcript', captureId: 3, text: 'Merke dir: Antworte auf Deutsch.' });
  await voiceStatus(page, 'Erinnerung gespeichert.');
  assert.deepEqual(named(calls, 'memory_add')[0].args, { cwd: general, scope: 'personal', text: 'Antworte auf Deutsch.' });

  // Nothing heard: the panel says so.
  await emitWake({ kind: 'trigger', captureId: 4 });
  await page.waitForFunction(() => document.body.classList.contains('wake-listening'));
  await emitWake({ kind: 'status', status: { enabled: true, phase: 'transcribing', captureId: 4, error: null } });
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, 'dock-wake-capture.png') });
  await emitWake({ kind: 'status', status: wakeStatus(true, 'armed') });
  await page.waitForFunction(() => !wakeFeedback.hidden &&
    wakeFeedbackLabel.textContent === 'Keine Sprache erkannt. Sage erneut „Hey Velka“.');
  await voiceStatus(page, 'Keine Antwort gehört. Sage „Hey Velka“, um es erneut zu versuchen.');

  // Events of another capture change nothing.
  await emitWake({ kind: 'trigger', captureId: 5 });
  await page.waitForFunction(() => wakeFeedback.hidden && document.body.classList.contains('wake-listening'));
  for (const kind of ['delta', 'error', 'transcript']) await emitWake({ kind, captureId: 99, text: 'Fremd' });
  // A second trigger while one is bound is refused.
  await emitWake({ kind: 'trigger', captureId: 6 });
  await voiceStatus(page, 'Velka Chat ist noch nicht bereit für den Sprachauftrag.');
  await until(() => named(calls, 'wake_stop').length === 1);
  assert.equal(await page.inputValue('#chatInput'), '');
  assert.ok(await page.evaluate(() => document.body.classList.contains('wake-listening') && wakeFeedback.hidden));
  // The bound one still works. The wake statuses above said the wake word is
  // on, and the "Hey Velka" switch follows them: the text is sent at once.
  await page.waitForFunction(() => voiceAutoSend.getAttribute('aria-pressed') === 'true');
  assert.equal(named(calls, 'codex_turn_start').length, 0);
  await emitWake({ kind: 'delta', captureId: 5, text: 'Wie spät' });
  await emitWake({ kind: 'transcript', captureId: 5, text: 'Wie spät ist es?' });
  await until(() => named(calls, 'codex_turn_start').length === 1, 10000);
  assert.match(JSON.stringify(named(calls, 'codex_turn_start')[0].args), /Wie spät ist es\?/);
  assert.deepEqual(problems, []);
  await page.close();
});

test('Spoken commands: switching to a missing agent, a new chat, a new project', async () => {
  const { page, problems } = await openPage({
    answers: { agent_availability: () => ({ codex: true, claude: false }) },
  });
  let id = 10;
  const say = async (text) => {
    id += 1;
    await emitWake({ kind: 'trigger', captureId: id });
    await page.waitForFunction(() => document.body.classList.contains('wake-listening') && chatSendBtn.disabled);
    await emitWake({ kind: 'transcript', captureId: id, text });
  };
  await say('Wechsel zu Claude');
  await waitAgentText(page, 'Claude ist auf diesem PC nicht verfügbar.');
  assert.equal(await page.evaluate(() => agentSelect.value), 'codex');
  await say('Starte einen neuen Chat');
  await waitAgentText(page, 'Der neue Chat ist bereit.');
  await say('Erstelle ein neues Projekt');
  await waitAgentText(page, 'Wie soll das neue Projekt heißen?');
  await say('Es soll Nova heißen');
  await waitAgentText(page, 'Das Projekt Nova ist erstellt.');
  assert.ok(await page.evaluate(() => Array.from(projectSelect.options, (o) => o.textContent).includes('Nova')));
  assert.deepEqual(problems, []);
  await page.close();
});

test('The switch, mini mode and dialog mode', async () => {
  let failSwitch = false;
  const { page, calls, problems } = await openPage({
    answers: {
      wake_set_enabled: (args) => (failSwitch ? { error: 'Kein Mikrofon gefunden.' } : wakeStatus(args.enabled)),
    },
  });
  const label = () => page.evaluate(() => [voiceAutoSend.getAttribute('aria-label'), voiceAutoSend.getAttribute('aria-pressed')]);
  assert.deepEqual(await label(), ['Hey Velka einschalten', 'false']);
  await page.click('#voiceAutoSend');
  await page.waitForFunction(() => voiceAutoSend.getAttribute('aria-pressed') === 'true');
  assert.deepEqual(await label(), ['Hey Velka ausschalten', 'true']);
  assert.equal(await page.evaluate(() => localStorage.getItem('velka-voice-auto-send')), 'on');
  assert.deepEqual(named(calls, 'wake_set_enabled').at(-1).args, { enabled: true });
  failSwitch = true;
  await page.click('#voiceAutoSend');
  await waitError(page, 'Kein Mikrofon gefunden.');
  assert.deepEqual(await label(), ['Hey Velka ausschalten', 'true']);
  failSwitch = false;
  await page.click('#voiceAutoSend');
  await page.waitForFunction(() => voiceAutoSend.getAttribute('aria-pressed') === 'false' && !voiceAutoSend.disabled);

  // Mini mode: the capture stops, the wake word is on for the session and
  // off again afterwards.
  const before = calls.length;
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('velka:mini', { detail: true })));
  await until(() => named(calls.slice(before), 'wake_set_temporary').length === 1);
  assert.deepEqual(calls.slice(before).filter((c) => c.cmd.startsWith('wake_')).map((c) => [c.cmd, c.args]),
    [['wake_stop', {}], ['wake_set_temporary', { enabled: true }]]);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('velka:mini', { detail: false })));
  await until(() => named(calls.slice(before), 'wake_set_temporary').length === 2);
  assert.deepEqual(named(calls.slice(before), 'wake_set_temporary')[1].args, { enabled: false });

  // Dialog mode: refused with a draft; "AUFLEGEN!" ends it, nothing is sent.
  await page.fill('#chatInput', 'Entwurf');
  await page.click('#dialogModeBtn');
  await waitError(page, 'Bitte laufenden Auftrag, Aufnahme oder Entwurf zuerst abschließen.');
  await page.fill('#chatInput', '');
  const dialogStart = calls.length;
  await page.click('#dialogModeBtn');
  await page.waitForFunction(() => dialogModeBtn.getAttribute('aria-pressed') === 'true');
  await until(() => named(calls.slice(dialogStart), 'wake_capture_once').length === 1);
  await emitWake({ kind: 'trigger', captureId: 30 });
  await emitWake({ kind: 'transcript', captureId: 30, text: 'AUFLEGEN!' });
  await page.waitForFunction(() => dialogModeBtn.getAttribute('aria-pressed') === 'false');
  await until(() => named(calls.slice(dialogStart), 'wake_set_temporary').length === 2);
  assert.equal(named(calls, 'codex_turn_start').length, 0);
  assert.equal(await page.inputValue('#chatInput'), '');
  assert.deepEqual(problems, []);
  await page.close();
});

test('Reading aloud: the button, bad blocks, the file fallback, another message, questions, long answers', async () => {
  const { page, calls, problems, codex } = await openPage();
  await speech.reset();
  const add = (text) => page.evaluate((t) => window.VelkaChat.addMessage('agent', t), text);
  const readButtons = () => page.evaluate(() => Array.from(document.querySelectorAll('.chat-message__read'), (b) => b.textContent));
  const idle = () => page.waitForFunction(() => !document.body.classList.contains('tts-speaking') &&
    Array.from(document.querySelectorAll('.chat-message__read')).every((b) => b.textContent === '▶ Vorlesen'));
  await add('Erste Antwort.');
  await add('Zweite Antwort.');

  // Read to its end: "■ Stop", the speaking mark, the wake pause.
  await speech.script([ttsBlocks([PCM], [{ gate: 'first' }])]);
  await page.click('.chat-message__read >> nth=0');
  await page.waitForFunction(() => document.body.classList.contains('tts-speaking') && !ttsStopBtn.hidden);
  assert.deepEqual(await readButtons(), ['■ Stop', '▶ Vorlesen']);
  await speech.open('first');
  await idle();
  await until(() => pausesOf(calls).length === 2);
  assert.deepEqual(pausesOf(calls), [true, false]);

  // A block of 3 bytes.
  await speech.script([ttsBlocks(['AAAA'])]);
  await page.click('.chat-message__read >> nth=0');
  await waitError(page, 'Ungültiger PCM-Audioblock.');
  await idle();

  // Another message's button stops the first and reads the second.
  await speech.script([ttsBlocks([PCM], [{ hold: true }]), ttsBlocks([PCM], [{ hold: true }])]);
  await page.click('.chat-message__read >> nth=0');
  await page.waitForFunction(() => document.querySelectorAll('.chat-message__read')[0].textContent === '■ Stop');
  await page.click('.chat-message__read >> nth=1');
  await page.waitForFunction(() => {
    const [a, b] = document.querySelectorAll('.chat-message__read');
    return a.textContent === '▶ Vorlesen' && b.textContent === '■ Stop';
  });
  await page.click('.chat-message__read >> nth=1');
  await idle();

  // A server without streaming: the synthesised file plays instead.
  await velka.call('speech_settings_set', { settings: { server: { url: speechBase }, tts: { url: `${speechBase}/v1/audio/speech` } } });
  await speech.script([{ status: 200, headers: { 'content-type': 'audio/wav' }, parts: [{ b64: silentWav(4410, 22050).toString('base64') }] }]);
  const synthesised = named(calls, 'speech_tts_synthesize').length;
  await page.click('.chat-message__read >> nth=0');
  await until(() => named(calls, 'speech_tts_synthesize').length === synthesised + 1);
  await idle();
  await velka.call('speech_settings_set', { settings: { server: { url: speechBase }, tts: { url: `${speechBase}/v1/tts` } } });

  // Automatic speech after a run (switch on): a question is followed by one
  // capture with a blank composer, by none with a draft.
  await page.click('#voiceAutoSend');
  await page.waitForFunction(() => voiceAutoSend.getAttribute('aria-pressed') === 'true' && !voiceAutoSend.disabled);
  const run = async (answer, draft = '') => {
    await page.fill('#chatInput', 'Frage');
    await page.press('#chatInput', 'Enter');
    await until(() => named(calls, 'codex_turn_start').length > run.count);
    run.count += 1;
    const thread = named(calls, 'codex_turn_start').at(-1).args.threadId;
    codex.answers.set(thread, answer);
    await page.fill('#chatInput', draft);
    await emitCodex('item/agentMessage/delta', { threadId: thread, itemId: 'a', delta: answer.slice(0, 5) });
    await emitCodex('turn/completed', { threadId: thread, turn: { id: 'turn', status: 'completed', items: [] } });
    return thread;
  };
  run.count = 0;
  await speech.reset();
  const captures = named(calls, 'wake_capture_once').length;
  await run('Wie soll die Datei heißen?');
  await until(() => named(calls, 'wake_capture_once').length === captures + 1, 10000);
  await run('Wie soll die Datei heißen?', 'Entwurf');
  await eventually(async () => (await ttsTexts()).length === 2);
  await idle();
  assert.equal(named(calls, 'wake_capture_once').length, captures + 1);

  // 9000 characters without blanks: three parts; the switch goes off during
  // the first, and no further part is asked for.
  await page.fill('#chatInput', '');
  await speech.reset();
  await speech.script([ttsBlocks([PCM], [{ gate: 'part1' }]), ttsBlocks([PCM]), ttsBlocks([PCM])]);
  await run('x'.repeat(9000));
  await eventually(async () => (await ttsTexts()).length === 1);
  await page.click('#voiceAutoSend');
  await page.waitForFunction(() => voiceAutoSend.getAttribute('aria-pressed') === 'false');
  await speech.open('part1');
  await idle();
  assert.deepEqual((await ttsTexts()).map((t) => t.length), [3900]);

  // Switch on again: all three parts, 3900, 3900 and 1200; a text whose only
  // blank lies at 1000 is cut after 3900.
  await page.click('#voiceAutoSend');
  await page.waitForFunction(() => voiceAutoSend.getAttribute('aria-pressed') === 'true' && !voiceAutoSend.disabled);
  await speech.reset();
  await run('x'.repeat(9000));
  await eventually(async () => (await ttsTexts()).length === 3, 15000);
  await idle();
  assert.deepEqual((await ttsTexts()).map((t) => t.length), [3900, 3900, 1200]);
  await speech.reset();
  await run(`${'a'.repeat(1000)} ${'b'.repeat(3999)}`);
  await eventually(async () => (await ttsTexts()).length === 2, 15000);
  assert.deepEqual((await ttsTexts()).map((t) => t.length), [3900, 1100]);
  assert.deepEqual(problems, []);
  await page.close();
});

test('One full road: the wake phrase heard, the text streamed, the general chat sends it', async () => {
  const core = { wake_status: undefined, wake_set_enabled: undefined, wake_set_paused: undefined, wake_stop: undefined,
    codex_thread_new: undefined, codex_turn_start: undefined };
  const { page, problems } = await openPage({ answers: core });
  await speech.reset();
  await page.click('#voiceAutoSend');
  const sent = () => (existsSync(codexLog) ? readFileSync(codexLog, 'utf8') : '').split('\n').filter(Boolean)
    .map((line) => JSON.parse(line)).filter((m) => m.method === 'turn/start');
  await until(() => sent().length === 1, 20000);
  assert.match(JSON.stringify(sent()[0].params), /Hallo Velka, wie wird das Wetter morgen\?/);
  assert.ok((await speech.log()).some((r) => r.url.endsWith('/audio/stream')));
  await page.waitForFunction(() => voiceAutoSend.getAttribute('aria-pressed') === 'true' && chatTitle.textContent === 'Velka Chat');
  await page.click('#voiceAutoSend');
  await page.waitForFunction(() => voiceAutoSend.getAttribute('aria-pressed') === 'false');
  assert.deepEqual(problems, []);
  await page.close();
});
