// The knowledge view ("Automatisch lernen") against the web shell, the real
// core and the real knowledge bridge on a throwaway profile: entries, edits,
// revisions, the learning switch, conflicts, the status line's events, and
// how refreshes collapse and follow the chosen project.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { pauseClock } from './support/clocked.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { dataDir, freshHome, SQLITE_WAIT, startVelka } from './support/velka.mjs';

const XSS = '<img src=x onerror=alert(1)>';
let velka;
let browser;
let project;
let other;
let home;

before(async () => {
  home = freshHome();
  project = join(realpathSync(home), 'App');
  other = join(realpathSync(home), 'Zweites');
  mkdirSync(project);
  mkdirSync(other);
  velka = await startVelka({ home });
  await velka.call('project_add', { path: project });
  await velka.call('project_add', { path: other });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

// The main page on the page "lernen" of the settings, with `project` chosen.
// `answers` answer commands on the page's channel (changeable later); `hold`
// may keep a request waiting: it returns a promise the request waits for.
async function openLearning({ answers = {}, hold = null, clock = false } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  const calls = [];
  const table = { ...pendingAgentAnswers(), ...answers };
  await presetStorage(page, velka.url, { 'velka-project': project, 'velka-settings-section': 'lernen', 'velka-sidebar': '{"open":false}' });
  if (clock) await page.clock.install();
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    const args = argsOf(route.request());
    calls.push({ cmd, args });
    const wait = hold ? hold(cmd, args) : null;
    if (wait) await wait;
    if (!(await answerFrom(table, route, args))) await route.continue();
  });
  await page.goto(velka.url);
  // The settings open once the page's modules have bound the button.
  await page.waitForFunction(() => {
    if (speechPanel.inert) settingsBtn.click();
    return !speechPanel.inert;
  }, null, { polling: 500 });
  await page.waitForFunction(() => learningStatus.textContent === 'Automatisches Lernen ist aktiv.');
  const sent = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { page, calls, table, problems, sent };
}

// Each row as heading, meta line, content and the rest; an empty list's
// note as its text.
const rows = (page) => page.$$eval('#learningList > li', (items) => items.map((li) => (li.querySelector('strong')
  ? [li.querySelector('strong').textContent, li.querySelector('small').textContent, li.querySelector('p').innerText].join('\n')
  : li.textContent)));
const buttonsOf = (page, index) => page.$$eval(`#learningList > li:nth-child(${index + 1}) .chat-dock__memory-actions button`,
  (bs) => bs.map((b) => b.textContent));
const clickIn = (page, index, label) =>
  page.locator(`#learningList > li:nth-child(${index + 1})`).getByRole('button', { name: label, exact: true }).click();
const stamp = /\d{1,2}\.\d{1,2}\.\d{4}, \d{1,2}:\d{2}:\d{2}/;

test('entries of the real bridge: save, edit, switch off and on, revisions, delete, learning off', async () => {
  const { page, sent, problems } = await openLearning();
  assert.deepEqual(await rows(page), ['Noch keine Einträge für dieses Projekt.']);
  assert.deepEqual(await page.evaluate(() => [learningSlug.hidden, learningDescription.hidden]), [true, true]);

  // A skill: slug and description only for skills.
  await page.selectOption('#learningKind', 'skill');
  assert.deepEqual(await page.evaluate(() => [learningSlug.hidden, learningDescription.hidden]), [false, false]);
  await page.fill('#learningSlug', 'rust-check');
  await page.fill('#learningDescription', 'Vor jedem Commit');
  await page.fill('#learningBody', 'cargo clippy und cargo test laufen lassen');
  await page.click('#learningSave');
  await page.waitForFunction(() => learningList.textContent.includes('Skill: rust-check'));
  assert.deepEqual(sent('learning_save'), [{
    cwd: project, kind: 'skill',
    input: { scope: 'project', body: 'cargo clippy und cargo test laufen lassen', slug: 'rust-check', description: 'Vor jedem Commit' },
  }]);
  assert.equal(await page.inputValue('#learningBody'), '');
  const [row] = await rows(page);
  const lines = row.split('\n');
  assert.equal(lines[0], 'Skill: rust-check');
  assert.match(lines[1], /^Projekt · Quelle: user · Fassung 1 · Lokal · (.+) · Aktiv$/);
  assert.match(lines[1], stamp);
  assert.ok(row.includes('Vor jedem Commit\ncargo clippy und cargo test laufen lassen'), row);
  assert.deepEqual(await buttonsOf(page, 0), ['Bearbeiten', 'Deaktivieren', 'Löschen', 'Versionen']);

  // A memory whose body is markup shows it as text, without slug fields.
  await page.selectOption('#learningKind', 'memory');
  await page.selectOption('#learningScope', 'personal');
  await page.fill('#learningBody', XSS);
  await page.click('#learningSave');
  await page.waitForFunction(() => learningList.children.length === 2);
  const memory = (await rows(page)).findIndex((r) => r.startsWith('Erinnerung'));
  assert.ok((await rows(page))[memory].includes(XSS));
  assert.match((await rows(page))[memory], /Persönlich · Quelle: user · Fassung 1 · Lokal/);
  assert.equal(await page.$$eval('#learningList img', (imgs) => imgs.length), 0);
  assert.deepEqual(sent('learning_save')[1].input, { scope: 'personal', body: XSS });
  await clickIn(page, memory, 'Versionen');
  await page.waitForFunction((i) => learningList.children[i].querySelector('.chat-dock__memory-versions').textContent
    === 'Noch keine frühere Fassung.', memory);

  // Editing locks kind and scope and sends the entry's id and revision.
  const skill = (await rows(page)).findIndex((r) => r.startsWith('Skill: rust-check'));
  await clickIn(page, skill, 'Bearbeiten');
  assert.deepEqual(await page.evaluate(() => [learningKind.value, learningKind.disabled, learningScope.value,
    learningScope.disabled, learningSlug.value, learningDescription.value, learningSave.textContent,
    document.activeElement.id]),
  ['skill', true, 'project', true, 'rust-check', 'Vor jedem Commit', 'Änderung speichern', 'learningBody']);
  await page.fill('#learningBody', 'cargo clippy -D warnings');
  await page.click('#learningSave');
  await page.waitForFunction(() => learningSave.textContent === 'Speichern' && learningList.textContent.includes('-D warnings'));
  const edit = sent('learning_save')[2];
  assert.equal(edit.input.expectedRevision, 1);
  assert.equal(typeof edit.input.id, 'string');
  assert.deepEqual(await page.evaluate(() => [learningKind.disabled, learningScope.disabled]), [false, false]);

  // Switching off and on gives new revisions; an earlier one can be restored.
  const skillRow = async () => (await rows(page)).findIndex((r) => r.startsWith('Skill: rust-check'));
  await clickIn(page, await skillRow(), 'Deaktivieren');
  await page.waitForFunction(() => /Fassung 3 · Lokal · .* · Deaktiviert/.test(learningList.textContent));
  assert.deepEqual(await buttonsOf(page, await skillRow()), ['Bearbeiten', 'Aktivieren', 'Löschen', 'Versionen']);
  assert.deepEqual(sent('learning_change').at(-1), { cwd: project, input: { id: edit.input.id, expectedRevision: 2, action: 'deactivate' } });
  await clickIn(page, await skillRow(), 'Versionen');
  await page.waitForFunction(() => learningList.querySelector('.chat-dock__memory-version'));
  // The next 5 s refresh redraws the rows and keeps the revisions on show.
  await page.evaluate(() => { window.__row = learningList.querySelector('.chat-dock__memory-version').closest('li'); });
  await page.waitForFunction(() => !window.__row.isConnected, null, { timeout: 20000 });
  const versions = await page.$$eval('.chat-dock__memory-version small', (s) => s.map((x) => x.textContent));
  assert.ok(versions.some((v) => v.startsWith('Fassung 1 · ') && stamp.test(v)), versions.join('|'));
  await page.locator('.chat-dock__memory-version', { hasText: 'Fassung 1 · ' }).getByRole('button', { name: 'Wiederherstellen' }).click();
  await page.waitForFunction(() => /Fassung 4 /.test(learningList.textContent));
  assert.deepEqual(sent('learning_change').at(-1), {
    cwd: project, input: { id: edit.input.id, expectedRevision: 3, action: 'restore', revision: 1 },
  });
  assert.ok((await rows(page))[await skillRow()].includes('cargo clippy und cargo test laufen lassen'));

  // A deleted entry keeps only "Versionen".
  await clickIn(page, await skillRow(), 'Löschen');
  await page.waitForFunction(() => /Gelöscht/.test(learningList.textContent));
  assert.deepEqual(await buttonsOf(page, await skillRow()), ['Versionen']);

  // Learning off: the note, and the entries read "Lernen pausiert".
  await page.click('#learningEnabled');
  await page.waitForFunction(() => learningStatus.textContent ===
    'Automatisches Lernen ist pausiert. Manuelle Änderungen bleiben möglich.');
  assert.deepEqual(sent('learning_set_enabled'), [{ cwd: project, enabled: false }]);
  assert.equal(await page.isChecked('#learningEnabled'), false);
  assert.match((await rows(page)).find((r) => r.startsWith('Erinnerung')), /Lernen pausiert/);
  await page.click('#learningEnabled');
  await page.waitForFunction(() => learningStatus.textContent === 'Automatisches Lernen ist aktiv.');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a failing switch goes back; conflicts; events in the status line; no project', async () => {
  // A conflict in the profile's harness.sqlite: the server deleted the item
  // while this device's edit waited for upload.
  await velka.call('learning_conflicts', { cwd: project });
  const db = join(dataDir(home), 'harness.sqlite');
  const sql = (text) => {
    const run = spawnSync('sqlite3', [...SQLITE_WAIT, '-batch', '-bail', db, text], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    return run.stdout.trim();
  };
  const q = (text) => `'${text.replaceAll("'", "''")}'`;
  const projectId = sql(`SELECT project_id FROM harness_projects WHERE cwd=${q(project)}`);
  const item = '5a0e1f2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b';
  const local = { body: `lokal ${XSS}`, enabled: true, kind: 'memory', scope: 'project', sourceAgent: 'user', updatedAt: 1 };
  sql(`INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload)
         VALUES('lokal-1',${q(projectId)},'velka.knowledge.upsert','${item}',2,${q(JSON.stringify(local))});
       INSERT INTO velka_learning_conflicts(entity_id,project_id,remote_version,remote_kind,remote_payload,local_event_id)
         VALUES('${item}',${q(projectId)},3,'velka.knowledge.delete','{"body":"vom Server","kind":"memory"}','lokal-1');`);
  const { page, sent, problems } = await openLearning({
    answers: { learning_set_enabled: () => ({ error: 'Schalter kaputt' }) },
  });
  // The 5 s refresh writes the status line over again, so a slow machine may
  // pass a message by between two looks: every text it shows is recorded.
  await page.evaluate(() => {
    window.__statuses = [];
    new MutationObserver(() => window.__statuses.push(learningStatus.textContent))
      .observe(learningStatus, { childList: true, characterData: true, subtree: true });
  });
  const shown = (text) => page.waitForFunction((t) => window.__statuses.includes(t), text);
  await page.click('#learningEnabled');
  await shown('Schalter kaputt');
  assert.equal(await page.isChecked('#learningEnabled'), true);

  await page.waitForFunction(() => learningConflictList.children.length === 1);
  assert.deepEqual(await page.$$eval('#learningConflictList > li > *', (els) => els.map((el) => el.textContent)), [
    'Wissenskonflikt · Serverfassung 3', `Dieses Gerät: lokal ${XSS}`, 'Server: (gelöscht)',
    'Diese Version behaltenServerversion übernehmen',
  ]);
  assert.equal(await page.$$eval('#learningConflictList img', (imgs) => imgs.length), 0);
  const id = Number(sql(`SELECT id FROM velka_learning_conflicts WHERE local_event_id='lokal-1'`));
  await page.getByRole('button', { name: 'Serverversion übernehmen' }).click();
  await page.waitForFunction(() => learningConflictList.children.length === 0);
  assert.deepEqual(sent('learning_resolve'), [{ cwd: project, id, choice: 'remote' }]);
  assert.equal(sql(`SELECT resolved FROM velka_learning_conflicts WHERE id=${id};
                    SELECT uploaded FROM sync_outbox WHERE event_id='lokal-1'`), '1\n1');

  await velka.test({ test: 'emit', event: 'velka://learning', payload: 'Wissen gerade nicht lesbar' });
  await shown('Wissen gerade nicht lesbar');
  await velka.test({ test: 'emit', event: 'velka://learning', payload: 5 });
  await shown('Velka-Wissen ist vorübergehend nicht verfügbar.');

  // Without a project nothing can be saved or switched.
  await page.evaluate(() => {
    projectSelect.add(new Option('Kein Projekt', ''));
    projectSelect.value = '';
    projectSelect.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => learningList.textContent === 'Bitte zuerst ein Projekt wählen.');
  assert.deepEqual(await page.evaluate(() => [learningSave.disabled, learningEnabled.disabled, learningConflictList.children.length]),
    [true, true, 0]);
  assert.deepEqual(problems, []);
  await page.close();
});

test('refreshes collapse into one, follow the project, poll every 5 s and search on each key', async () => {
  let holding = false;
  const held = [];
  const hold = (cmd) => {
    if (!holding || cmd !== 'learning_list') return null;
    return new Promise((resolve) => held.push(resolve));
  };
  const { page, sent, problems } = await openLearning({ hold, clock: true });
  await pauseClock(page);
  const lists = () => sent('learning_list').length;

  // Three refreshes while one runs give exactly one more.
  holding = true;
  const before = lists();
  await page.evaluate(() => projectSelect.dispatchEvent(new Event('change')));
  await until(() => held.length === 1, 20000);
  for (const key of ['a', 'b', 'c']) await page.press('#learningSearch', key);
  assert.equal(lists(), before + 1);
  holding = false;
  held.splice(0).forEach((go) => go());
  await until(() => lists() === before + 2, 20000);
  await page.waitForFunction(() => learningStatus.textContent === 'Automatisches Lernen ist aktiv.');
  assert.equal(sent('learning_list').at(-1).query, 'abc');
  assert.equal(lists(), before + 2);

  // Each key in the search field refreshes once.
  await page.fill('#learningSearch', '');
  await until(() => lists() === before + 3, 20000);
  assert.equal(sent('learning_list').at(-1).query, '');

  // Every 5 s, with the settings closed too.
  await page.evaluate(() => speechCloseBtn.click());
  const polled = lists();
  await page.clock.runFor(5000);
  await until(() => lists() === polled + 1, 20000);
  assert.deepEqual(sent('learning_list').at(-1), { cwd: project, query: '' });

  // A project change drops the answers of the old project's refresh, and
  // ends edit mode.
  await page.evaluate(() => settingsBtn.click());
  await page.evaluate(() => { learningBody.value = 'halb fertig'; });
  holding = true;
  const count = lists();
  await page.clock.runFor(5000);
  await until(() => held.length === 1, 20000);
  await page.evaluate((path) => {
    projectSelect.value = path;
    projectSelect.dispatchEvent(new Event('change'));
  }, other);
  holding = false;
  held.splice(0).forEach((go) => go());
  await until(() => sent('learning_list').some((a) => a.cwd === other), 20000);
  // The other project lists the personal memory only.
  await page.waitForFunction(() => learningStatus.textContent === 'Automatisches Lernen ist aktiv.' &&
    learningList.children.length === 1);
  assert.match((await rows(page))[0], /^Erinnerung\nPersönlich/);
  assert.ok(lists() >= count + 2);
  assert.equal(await page.inputValue('#learningBody'), '');
  assert.deepEqual(problems, []);
  await page.close();
});
