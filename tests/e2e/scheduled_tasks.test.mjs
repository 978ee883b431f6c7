// Recurring tasks on the main page against the web shell and the real core,
// the page's timers on Playwright's clock: the form and list of the settings
// page "Aufgaben", the scheduler with a stand-in task runner, and one task run
// by the chat workspace through the scripted Codex app server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { pauseClock } from './support/clocked.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { dataDir, freshHome, SQLITE_WAIT, startVelka } from './support/velka.mjs';

const RUN_NOTE = 'Velka führt fällige Aufgaben aus, solange die App läuft und der Agent frei ist. '
  + 'Nach einer Pause wird höchstens ein Lauf nachgeholt. Aufgaben werden nicht auf andere PCs übertragen.';
const SAVED_NOTE = 'Gespeichert werden der aktuell gewählte Agent, das Projekt und bei ORX das aktuelle Modell.';
const BUSY = 'Agent ist inzwischen beschäftigt.';
const HOUR = 3600000;

let velka;
let browser;
let home;
let project;
let other;

before(async () => {
  home = freshHome();
  project = join(realpathSync(home), 'Projekt');
  other = join(realpathSync(home), 'Anderes');
  mkdirSync(project);
  mkdirSync(other);
  const thread = { id: 'task-chat', cwd: project, name: null, preview: '', createdAt: 1, updatedAt: 1 };
  const note = (method, params) => ({ send: { method, params } });
  writeFileSync(join(home, 'codex.json'), JSON.stringify({
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'thread/start', actions: [{ reply: { thread } }] },
      { method: 'thread/read', actions: [{ reply: { thread: { ...thread, turns: [] } } }] },
      { method: 'thread/resume', actions: [{ reply: { thread } }] },
      // The turn ends a while after it started, so that the list can show it running.
      { method: 'turn/start', actions: [{ reply: { turn: { id: 'turn-1' } } },
        note('turn/started', { threadId: 'task-chat', turn: { id: 'turn-1', status: 'inProgress', items: [] } }),
        { delayMs: 4000 },
        note('turn/completed', { threadId: 'task-chat', turn: { id: 'turn-1', status: 'completed', items: [] } })] },
    ],
    unmatched: 'null',
  }));
  velka = await startVelka({
    home,
    fakes: { codex: { script: join(home, 'codex.json'), log: join(home, 'codex.log') } },
  });
  await velka.call('project_add', { path: project });
  await velka.call('project_add', { path: other });
  browser = await launchBrowser();
  await browser.context.clock.install();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

const tasks = () => velka.call('scheduled_task_list', {});

async function clearTasks() {
  for (const task of await tasks()) await velka.call('scheduled_task_delete', { id: task.id });
}

// The sky draws into a tenth of the pixels; the load time is kept.
function pageHooks() {
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  document.addEventListener('DOMContentLoaded', () => { window.__loaded = Date.now(); });
}

// A stand-in task runner that the chat workspace cannot replace: it records
// every tick (each reads the runner once) and every call.
function runnerSpy() {
  window.__ticks = [];
  window.__ready = false;
  window.__readyCalls = 0;
  window.__runs = [];
  window.__runAnswer = null;
  const spy = {
    ready: () => { window.__readyCalls += 1; return window.__ready; },
    run: (task) => new Promise((resolve, reject) => { window.__runs.push({ task, resolve, reject }); }),
  };
  Object.defineProperty(window, 'VelkaTaskRunner', {
    get: () => { window.__ticks.push(Date.now()); return spy; },
    set: () => {},
    configurable: true,
  });
}

async function openMain({ hooks = [], agents = pendingAgentAnswers() } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  const calls = [];
  await page.addInitScript(pageHooks);
  for (const hook of hooks) await page.addInitScript(hook);
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    const args = argsOf(route.request());
    calls.push([cmd, args]);
    if (!(await answerFrom(agents, route, args))) await route.continue();
  });
  const finished = [];
  page.on('requestfinished', (r) => { if (r.url().endsWith('/__velka/ipc')) finished.push(commandOf(r)); });
  await presetStorage(page, velka.url, { 'velka-project': project, 'velka-agent': 'codex', 'velka-sidebar': '{"open":false}' });
  await page.goto(velka.url);
  await page.waitForFunction(() => !!window.VelkaChat && !chatInput.disabled, null, { timeout: 60000 });
  await pauseClock(page);
  const count = (cmd) => calls.filter(([c]) => c === cmd).length;
  const done = (cmd) => finished.filter((c) => c === cmd).length;
  return { page, calls, count, done };
}

async function openTasks(page) {
  await page.evaluate(() => settingsBtn.click());
  await page.click('#settingsNav button[data-page="aufgaben"]');
  await page.waitForSelector('#taskList');
}

const listTexts = (page) => page.$$eval('#taskList > li', (items) =>
  items.map((li) => (li.querySelector('.task-panel__line') || li).textContent));
const status = (page) => page.textContent('#taskStatus');
const dateOf = (page, ms) => page.evaluate((t) => new Date(t).toLocaleString(), ms);

test('the form saves, lists, pauses, edits and deletes tasks, and shows outside texts as text', async () => {
  await clearTasks();
  const { page, count } = await openMain();
  await openTasks(page);
  const notes = await page.$$eval('[data-page="aufgaben"] .settings-note:not([hidden])', (ps) => ps.map((p) => p.textContent));
  assert.deepEqual(notes, [RUN_NOTE, SAVED_NOTE]);
  await page.waitForFunction(() => taskList.textContent === 'Noch keine wiederkehrenden Aufgaben.');
  assert.equal(await page.$eval('#taskInterval', (s) => s.selectedOptions[0].textContent), '24 Stunden');
  assert.equal(await page.$eval('#taskInterval', (s) => s.value), '1440');
  const [first, loaded] = await page.evaluate(() => [new Date(taskFirst.value).getTime(), window.__loaded]);
  // One hour after the load, to the minute.
  assert.ok(loaded + HOUR - first >= 0 && loaded + HOUR - first < 60000 + 5000, `${first} ${loaded}`);

  // No first run: nothing is sent.
  await page.fill('#taskName', 'Bericht');
  await page.fill('#taskPrompt', 'P');
  await page.fill('#taskFirst', '');
  await page.click('#taskSave');
  assert.equal(await status(page), 'Bitte den ersten Lauf angeben.');
  assert.equal(count('scheduled_task_save'), 0);

  const at = Date.UTC(2031, 4, 6, 7, 8);
  await page.evaluate((t) => {
    const d = new Date(t);
    const two = (n) => String(n).padStart(2, '0');
    taskFirst.value = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
  }, at);
  await page.fill('#taskName', '  Bericht \u3000');
  await page.fill('#taskPrompt', '\n<b>x</b>\n');
  await page.selectOption('#taskInterval', '60');
  // A double press saves once.
  await page.evaluate(() => { taskSave.click(); taskSave.click(); });
  await page.waitForFunction(() => taskStatus.textContent === 'Aufgabe gespeichert.');
  assert.equal(count('scheduled_task_save'), 1);
  assert.deepEqual(await page.evaluate(() => [taskName.value, taskPrompt.value, taskSave.textContent]), ['', '', 'Aufgabe anlegen']);
  let [stored] = await tasks();
  assert.deepEqual({ ...stored, id: '' }, {
    id: '', profileId: 'default', name: 'Bericht', prompt: '<b>x</b>', cwd: project, agent: 'codex',
    provider: 'orx', model: 'chat-noreasoning', intervalMinutes: 60, nextRun: at, enabled: true, lastStatus: 'Noch nicht ausgeführt',
  });
  const when = await dateOf(page, at);
  await page.waitForFunction((t) => taskList.textContent.includes(t), `Bericht · codex · ${when}`);
  assert.deepEqual(await listTexts(page), [`Bericht · codex · ${when}`]);
  // The prompt shows as text.
  await page.click('#taskList summary');
  assert.deepEqual(await page.$$eval('#taskList details > div', (ds) => ds.map((d) => d.textContent)),
    [project, '<b>x</b>', 'Noch nicht ausgeführt']);
  assert.equal(await page.$$eval('#taskList b', (bs) => bs.length), 0);

  const press = async (label) => {
    await page.evaluate((l) => Array.from(document.querySelectorAll('#taskList button')).find((b) => b.textContent === l).click(), label);
  };
  await press('Pausieren');
  await page.waitForFunction(() => taskList.textContent.includes('Bericht · codex · Pausiert'));
  assert.equal((await tasks())[0].enabled, false);
  await press('Aktivieren');
  await page.waitForFunction((t) => taskList.textContent.includes(t), `Bericht · codex · ${when}`);
  assert.equal((await tasks())[0].enabled, true);

  // A run's status, then an edit with another agent and project selected.
  await velka.call('scheduled_task_result', { id: stored.id, status: 'Abgeschlossen · gestern' });
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('velka:task-completed', { detail: {} })));
  await page.waitForFunction(() => taskList.textContent.includes('Abgeschlossen · gestern'));
  await press('Bearbeiten');
  assert.deepEqual(await page.evaluate(() => [taskName.value, taskPrompt.value, taskInterval.value, taskSave.textContent,
    document.getElementById('taskEditHint').hidden, document.getElementById('taskEditHint').textContent]),
  ['Bericht', '<b>x</b>', '60', 'Änderungen speichern', false, 'Agent und Projekt bleiben für diese Aufgabe erhalten.']);
  await page.evaluate((cwd) => {
    agentSelect.value = 'claude';
    if (!Array.from(projectSelect.options).some((o) => o.value === cwd)) projectSelect.append(new Option(cwd, cwd));
    projectSelect.value = cwd;
  }, other);
  await page.fill('#taskName', 'Wochenbericht');
  await page.selectOption('#taskInterval', '10080');
  await page.click('#taskSave');
  await page.waitForFunction(() => taskStatus.textContent === 'Aufgabe gespeichert.' && taskSave.textContent === 'Aufgabe anlegen');
  const edited = await tasks();
  assert.equal(edited.length, 1);
  assert.deepEqual(edited[0], { ...stored, name: 'Wochenbericht', intervalMinutes: 10080, lastStatus: 'Abgeschlossen · gestern' });

  await press('Löschen');
  await page.waitForFunction(() => taskList.textContent === 'Noch keine wiederkehrenden Aufgaben.');
  assert.deepEqual(await tasks(), []);
  await page.close();
});

test('the scheduler ticks every 15 s, claims one due task per tick in due order and records a failed start', async () => {
  await clearTasks();
  const now = Date.now();
  const save = (name, nextRun) => velka.call('scheduled_task_save', { task: {
    id: '', name, prompt: 'P', cwd: project, agent: 'codex', intervalMinutes: 60, nextRun, enabled: true,
  } });
  const later = await save('Zweite', now - HOUR);
  const earlier = await save('Erste', now - 2 * HOUR);
  const { page, count, done } = await openMain({ hooks: [runnerSpy] });
  const ticks = () => page.evaluate(() => window.__ticks.length);
  const statusOf = async (id) => (await tasks()).find((t) => t.id === id).lastStatus;

  const step = async () => {
    const before = await ticks();
    const listed = done('scheduled_task_list');
    await page.clock.runFor(15000);
    assert.equal(await ticks(), before + 1);
    return listed;
  };

  // Not ready: listed, asked, nothing claimed.
  let listed = await step();
  await until(() => done('scheduled_task_list') > listed);
  await page.waitForFunction(() => window.__readyCalls > 0);
  assert.equal(count('scheduled_task_claim'), 0);
  const times = await page.evaluate(() => [window.__loaded, ...window.__ticks]);
  assert.ok(Math.abs(times[1] - times[0] - 15000) < 2000, JSON.stringify(times));

  // Ready: the earlier task is claimed and handed to the runner.
  await page.evaluate(() => { window.__ready = true; });
  await step();
  await page.waitForFunction(() => window.__runs.length === 1);
  const run = await page.evaluate(() => window.__runs[0].task);
  assert.equal(run.id, earlier.id);
  assert.equal(run.lastStatus, 'Start angefordert; bei Abbruch nicht automatisch erneut senden');
  assert.equal(count('scheduled_task_claim'), 1);

  // While the run is pending a tick does nothing.
  await step();
  assert.equal(count('scheduled_task_claim'), 1);
  listed = done('scheduled_task_list');
  await page.evaluate(() => window.__runs[0].resolve());
  await until(() => done('scheduled_task_list') > listed); // the view's refresh
  const times2 = await page.evaluate(() => window.__ticks);
  for (let i = 1; i < times2.length; i++) assert.equal(times2[i] - times2[i - 1], 15000);

  // The next tick claims the other one; its start fails.
  await step();
  await page.waitForFunction(() => window.__runs.length === 2);
  assert.equal(await page.evaluate(() => window.__runs[1].task.id), later.id);
  await page.evaluate((text) => window.__runs[1].reject(new Error(text)), BUSY);
  await page.waitForFunction((text) => taskStatus.textContent === text, BUSY);
  assert.equal(await statusOf(later.id), `Start fehlgeschlagen: ${BUSY}`);
  assert.equal(count('scheduled_task_result'), 1);

  // Neither is due again for an hour.
  listed = await step();
  await until(() => done('scheduled_task_list') > listed);
  assert.equal(count('scheduled_task_claim'), 2);
  assert.equal(await page.evaluate(() => window.__runs.length), 2);

  // A listing that fails is shown, and the next tick runs.
  const file = join(dataDir(home), 'scheduled-tasks.sqlite');
  const sql = (text) => assert.equal(spawnSync('sqlite3', [...SQLITE_WAIT, file, text]).status, 0);
  sql("INSERT INTO tasks VALUES('kaputt','{nicht json',0,1)");
  await step();
  await page.waitForFunction(() => taskStatus.textContent !== 'Agent ist inzwischen beschäftigt.');
  const failure = await status(page);
  await assert.rejects(tasks(), (e) => String(e.message || e).includes(failure));
  sql("DELETE FROM tasks WHERE id='kaputt'");
  listed = await step();
  await until(() => done('scheduled_task_list') > listed);
  await page.close();
});

test('a due Codex task runs in a chat of its own and its end is listed', async () => {
  await clearTasks();
  const { page, calls } = await openMain();
  await openTasks(page);
  const task = await velka.call('scheduled_task_save', { task: {
    id: '', name: 'Nachtlauf', prompt: '  Prüfe <alles>  \n', cwd: project, agent: 'codex', intervalMinutes: 60,
    nextRun: Date.now() - 1000, enabled: true,
  } });
  await page.evaluate(() => {
    window.__completed = [];
    document.addEventListener('velka:task-completed', (e) => window.__completed.push(e.detail.id));
  });
  await page.clock.runFor(15000);
  await page.waitForFunction(() => taskList.textContent.includes('Läuft in eigenem Chat'), null, { timeout: 30000 });
  // From here the page's time runs on, for whatever the chat view does with it.
  await page.clock.resume();
  await page.waitForFunction(() => window.__completed.length > 0, null, { timeout: 30000 });
  assert.deepEqual(await page.evaluate(() => window.__completed), [task.id]);
  await page.waitForFunction(() => /Abgeschlossen · /.test(taskList.textContent), null, { timeout: 30000 });
  const stored = (await tasks())[0];
  assert.match(stored.lastStatus, /^Abgeschlossen · /);
  assert.ok(stored.nextRun > Date.now() + HOUR - 60000);
  // The prompt went to a new Codex chat unchanged, once.
  const starts = calls.filter(([cmd]) => cmd === 'codex_turn_start').map(([, args]) => args);
  assert.deepEqual(starts, [{ cwd: project, threadId: 'task-chat', text: '  Prüfe <alles>  \n', images: [] }]);
  assert.equal(calls.filter(([cmd]) => cmd === 'codex_thread_new').length, 1);
  const sent = readFileSync(join(home, 'codex.log'), 'utf8').split('\n').filter((l) => l.includes('"turn/start"'));
  assert.equal(sent.length, 1);
  assert.ok(sent[0].includes('Prüfe <alles>'), sent[0]);
  await page.close();
});
