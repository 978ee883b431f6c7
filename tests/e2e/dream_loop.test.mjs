// The idle dream loop in Chromium on Playwright's clock, in a page left in
// the background, against the web shell, the real core and knowledge bridge, and a scripted dream script:
// five minutes of rest start one analysis; activity cancels it and drops its
// lessons; the error log comes first; lessons are saved as knowledge; a
// transcript is analysed again only once it changed; three analyses an hour;
// the paging of the chat lists; a transcript too large in bytes is cut.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { inBackground, pauseClock } from './support/clocked.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { freshHome, startVelka } from './support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const bridge = (name) => join(root, 'bridge', name);
const WAITING = 'Startet nach fünf Minuten Ruhe. Höchstens drei Auswertungen pro Stunde.';
const REST = 330000;
const FAILURE = 'Build kaputt: cargo test schlug mit drei Fehlern fehl';

let velka;
let browser;
let project;
let script;
let log;

before(async () => {
  const home = freshHome();
  project = join(realpathSync(home), 'App');
  mkdirSync(project);
  script = join(home, 'dream.json');
  log = join(home, 'dream.log');
  writeFileSync(log, '');
  lessons('A');
  // The knowledge bridge is the real one; the dream script beside it is
  // the scripted one.
  velka = await startVelka({
    home,
    resources: {
      'bridge/claude.mjs': bridge('claude.mjs'),
      'bridge/node_modules': { link: bridge('node_modules') },
      'bridge/learning-cli.mjs': bridge('learning-cli.mjs'),
      'bridge/knowledge-store.mjs': bridge('knowledge-store.mjs'),
      'bridge/read-input.mjs': bridge('read-input.mjs'),
      'bridge/dream-cli.mjs': join(root, 'tests', 'fakes', 'fake-dream-cli.mjs'),
    },
    env: { FAKE_DREAM_MODE: 'script', FAKE_DREAM_SCRIPT: script, FAKE_DREAM_LOG: log, OPENAI_API_KEY: 'dummy-key' },
  });
  await velka.call('project_add', { path: project });
  browser = await launchBrowser();
  await browser.context.clock.install();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

// The scripted lessons; `tag` marks the pass that saves them.
function lessons(tag) {
  writeFileSync(script, JSON.stringify({
    lessons: [
      { kind: 'success', lesson: 'Tests vor dem Commit', evidence: `cargo test lief grün (${tag})` },
      { kind: 'idea', lesson: 'Logs lesen', evidence: `der Fehler stand im Log (${tag})` },
    ],
  }));
}

// A pass that saved lessons ends with the view's refresh: its list shows
// the pass's last lesson.
const savedBy = (page, tag) => page.waitForFunction((t) => learningList.textContent.includes(`der Fehler stand im Log (${t})`), tag);

// The requests the fake script logged, one line each; a line it is still
// writing is left for the next look.
const analyses = () => {
  const text = readFileSync(log, 'utf8');
  return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter(Boolean).map((line) => JSON.parse(line));
};
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('velka-dream-v1') || 'null'));

test('rest starts an analysis; activity cancels it; lessons become knowledge; at most three an hour', async () => {
  // The harness chat "h1"; Claude's first list page is full, Codex's pages
  // never end; their chats are too short to analyse.
  let transcript = 'Bitte baue das Projekt und führe danach alle Tests einmal aus.';
  let holdAnalysis = null;
  // The other folders of the project list (the chat and general
  // workspaces) hold no chats.
  const mine = (args) => args.cwd === project;
  const answers = {
    ...pendingAgentAnswers(),
    harness_thread_list: (args) => ({ data: mine(args) ? [{ id: 'h1' }] : [] }),
    harness_thread_read: () => ({ messages: [{ role: 'user', text: transcript }, { role: 'assistant', text: 'Erledigt.' }] }),
    claude_thread_list: (args) => ({
      sessions: args.offset || !mine(args) ? [] : Array.from({ length: 50 }, (_, i) => ({ id: `c${i}`, title: `C${i}` })),
    }),
    claude_thread_read: () => ({ messages: [] }),
    codex_thread_list: (args) => (mine(args)
      ? { data: [{ id: `x${args.cursor ?? 0}` }], nextCursor: `${Number(args.cursor ?? 0) + 1}` }
      : { data: [], nextCursor: null }),
    codex_thread_read: () => ({ thread: { turns: [] } }),
  };
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const calls = [];
  await presetStorage(page, velka.url, { 'velka-project': project, 'velka-sidebar': '{"open":false}' });
  let answered = 0;
  page.on('requestfinished', (request) => {
    if (commandOf(request) === 'dream_analyze') answered += 1;
  });
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    const args = argsOf(route.request());
    calls.push({ cmd, args });
    if (cmd === 'dream_analyze' && holdAnalysis) await holdAnalysis.wait;
    if (!(await answerFrom(answers, route, args))) await route.continue();
  });
  const sent = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  // The dream loop's list calls: those for the project once the page has loaded.
  let loaded = 0;
  const dreamLists = (cmd) => calls.slice(loaded).filter((c) => c.cmd === cmd && mine(c.args)).map((c) => c.args);
  await inBackground(page);
  await page.goto(velka.url);
  await page.waitForFunction(() => window.VelkaChat && learningStatus.textContent === 'Automatisches Lernen ist aktiv.');
  loaded = calls.length;
  assert.equal(await page.textContent('#dreamStatus'), WAITING);
  assert.equal(await page.isChecked('#dreamEnabled'), true);
  await pauseClock(page);

  // Not yet: four and a half minutes of rest.
  await page.clock.runFor(270000);
  assert.equal(sent('learning_dream_save').length + sent('dream_analyze').length, 0);

  // The first analysis is cancelled by a key press; its lessons are dropped.
  let release;
  holdAnalysis = { wait: new Promise((resolve) => { release = resolve; }) };
  await page.clock.runFor(60000);
  await until(() => sent('dream_analyze').length === 1, 30000);
  await page.waitForFunction(() => dreamStatus.textContent === 'Dream wertet vergangene Erfahrungen aus …');
  await page.keyboard.press('Shift');
  await page.waitForFunction(() => dreamStatus.textContent === 'Dream pausiert für deinen Auftrag.');
  await until(() => sent('dream_cancel').length === 1, 10000);
  holdAnalysis = null;
  release();
  await until(() => analyses().length === 1 && answered === 1, 30000);
  assert.equal(sent('learning_dream_save').length, 0);
  assert.equal((await stored(page)).runs.length, 1);
  assert.deepEqual((await stored(page)).done, {});

  // The paging of that pass: Claude's second page at offset 50, Codex's
  // five pages by cursor.
  assert.deepEqual(dreamLists('claude_thread_list'), [{ cwd: project }, { cwd: project, offset: 50 }]);
  assert.deepEqual(dreamLists('codex_thread_list').map((a) => a.cursor), [undefined, '1', '2', '3', '4']);

  // An error shown twice is logged once; the log is the first candidate.
  await page.evaluate(({ cwd, failure }) => {
    for (const text of [`${failure}\nBearer geheim`, failure]) {
      window.dispatchEvent(new CustomEvent('velka:dream-error', { detail: { cwd, text } }));
    }
  }, { cwd: project, failure: FAILURE });
  const logs = (await stored(page)).logs;
  assert.deepEqual(logs.map((l) => [l.cwd, l.text]), [[project, FAILURE]]);
  await page.clock.runFor(REST);
  await until(() => sent('learning_dream_save').length === 2, 30000);
  const second = analyses()[1];
  assert.match(second.source, new RegExp(`^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z: ${FAILURE}$`));
  assert.deepEqual(sent('learning_dream_save').map((a) => [a.cwd, a.source, a.body]), [
    [project, 'velka-errors', 'Dream – Bestätigter Ablauf\nTests vor dem Commit\nBeleg: „cargo test lief grün (A)“\nQuelle: logs / velka-errors'],
    [project, 'velka-errors', 'Dream – Beobachtung\nLogs lesen\nBeleg: „der Fehler stand im Log (A)“\nQuelle: logs / velka-errors'],
  ]);
  // The view was refreshed with the saved lessons.
  await savedBy(page, 'A');
  assert.match(await page.textContent('#dreamStatus'), /: 2 belegte Erfahrungen gespeichert\.$/);
  assert.equal((await stored(page)).last, await page.textContent('#dreamStatus'));

  // The next tick: the harness chat, with the saved knowledge beside it.
  lessons('B');
  await page.clock.runFor(30000);
  await until(() => analyses().length === 3, 30000);
  const third = analyses()[2];
  assert.equal(third.source, `user: ${transcript}\nassistant: Erledigt.`);
  assert.ok(third.knowledge.includes('Dream – Bestätigter Ablauf\nTests vor dem Commit'), third.knowledge);
  await savedBy(page, 'B');
  assert.equal(sent('learning_dream_save')[2].source, 'h1');

  // Three runs this hour: a changed chat waits.
  transcript += ' Und dann noch die Doku.';
  await page.clock.runFor(60000);
  assert.equal(sent('dream_analyze').length, 3);

  // An hour on, the changed chat is analysed again; then nothing is new.
  lessons('C');
  await page.clock.runFor(3600000);
  await until(() => analyses().length === 4, 30000);
  assert.ok(analyses()[3].source.includes('Und dann noch die Doku.'));
  await savedBy(page, 'C');
  await page.clock.runFor(30000);
  await page.waitForFunction(() => dreamStatus.textContent === 'Dream: Der geprüfte Verlauf ist auf dem aktuellen Stand.');
  assert.equal(sent('dream_analyze').length, 4);

  // A chat of 24,000 "€" reaches the script within the core's 40,000 bytes.
  transcript = '€'.repeat(24000);
  lessons('D');
  await page.clock.runFor(REST);
  await until(() => analyses().length === 5, 30000);
  const large = analyses()[4].source;
  assert.ok(Buffer.byteLength(large, 'utf8') <= 40000, `${Buffer.byteLength(large, 'utf8')} bytes`);
  assert.ok(large.endsWith('€€€\nassistant: Erledigt.'));
  await savedBy(page, 'D');
  assert.deepEqual(problems, []);
  await page.close();
});

test('failures, learning off and the switch', async () => {
  let transcript = 'Ein anderer Verlauf, lang genug für eine Auswertung durch Dream.';
  const answers = {
    ...pendingAgentAnswers(),
    harness_thread_list: (args) => ({ data: args.cwd === project ? [{ id: 'h2' }] : [] }),
    harness_thread_read: () => ({ messages: [{ role: 'user', text: transcript }] }),
    codex_thread_list: () => ({ data: [], nextCursor: null }),
    dream_analyze: () => ({ error: 'Dream-Skript fehlgeschlagen' }),
  };
  const page = await browser.context.newPage();
  const calls = [];
  await presetStorage(page, velka.url, {
    'velka-project': project, 'velka-sidebar': '{"open":false}', 'velka-settings-section': 'lernen',
  });
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    const args = argsOf(route.request());
    calls.push({ cmd, args });
    if (!(await answerFrom(answers, route, args))) await route.continue();
  });
  const sent = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  await inBackground(page);
  await page.goto(velka.url);
  await page.waitForFunction(() => window.VelkaChat && learningStatus.textContent === 'Automatisches Lernen ist aktiv.');
  await pauseClock(page);
  await page.clock.runFor(REST);
  await page.waitForFunction(() => dreamStatus.textContent ===
    'Dream konnte nicht abgeschlossen werden. Neuer Versuch in fünf Minuten.');
  assert.equal(sent('dream_analyze').length, 1);
  // Five minutes' pause before the next try.
  await page.clock.runFor(240000);
  assert.equal(sent('dream_analyze').length, 1);

  // Learning off stops the pass before any analysis.
  await velka.call('learning_set_enabled', { cwd: project, enabled: false });
  transcript += ' Neu.';
  await page.clock.runFor(90000);
  await page.waitForFunction(() => dreamStatus.textContent === 'Dream pausiert: Automatisches Lernen ist ausgeschaltet.');
  assert.equal(sent('dream_analyze').length, 1);
  await velka.call('learning_set_enabled', { cwd: project, enabled: true });

  // The switch is stored; off, the ticks do nothing.
  await page.waitForFunction(() => {
    if (speechPanel.inert) settingsBtn.click();
    return !speechPanel.inert;
  }, null, { polling: 500 });
  await page.click('#dreamEnabled');
  assert.equal(await page.textContent('#dreamStatus'), 'Dream ausgeschaltet.');
  assert.equal((await page.evaluate(() => JSON.parse(localStorage.getItem('velka-dream-v1')))).enabled, false);
  const reads = sent('harness_thread_read').length;
  await page.clock.runFor(REST);
  assert.equal(sent('dream_analyze').length, 1);
  assert.equal(sent('harness_thread_read').length, reads);
  await page.reload();
  await page.waitForFunction(() => window.VelkaChat && document.getElementById('dreamStatus').textContent !== '');
  assert.equal(await page.isChecked('#dreamEnabled'), false);
  await page.close();
});
