// The MCP views of the main page and the setup window, in Chromium against
// the web shell and the real core: the overview on the settings page "MCP &
// Skills" (test, switch, search, skills with the real knowledge bridge), the
// setup form as the main page's dialog (drafts written into `mcp-drafts`,
// tokens in a gnome-keyring of the test's own, the fake MCP server over HTTP
// with a token and over stdio), the setup window's page, and the drafts poll
// on Playwright's clock (last: the clock stays with the browser's pages).
// Calls are read from each page's requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { inBackground, pauseClock } from './support/clocked.mjs';
import { startKeyring } from './support/keyring.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { dataDir, startVelka } from './support/velka.mjs';

const FAKE_MCP = join(dirname(fileURLToPath(import.meta.url)), '..', 'fakes', 'fake-mcp-server.mjs');
const TOKEN = 'geheim';
const UNSAFE = '<img src=x onerror=alert(1)>';
const NO_LOGIN = 'MCP-Server verlangt eine Anmeldung (HTTP 401). Bitte den Bearer-Token eintragen und erneut testen.';

let keyring;
let mcp;
let mcpUrl;
let velka;
let browser;
let home;
let project;
let other;
const filesId = randomUUID();

const serversFile = () => join(dataDir(home), 'mcp-servers.json');
const storedServers = () => JSON.parse(readFileSync(serversFile(), 'utf8'));
const drafts = () => join(dataDir(home), 'mcp-drafts');
const secret = (id) => keyring.lookup(`mcp-bearer-${id}`);

before(async () => {
  keyring = await startKeyring();
  mcp = spawn(process.execPath, [FAKE_MCP, 'http'], {
    env: { ...process.env, FAKE_MCP_TOKEN: TOKEN, FAKE_MCP_TOOLS: 'lesen,schreiben' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve) => createInterface({ input: mcp.stdout }).once('line', resolve));
  mcpUrl = `http://127.0.0.1:${JSON.parse(line).port}/mcp`;

  home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(realpathSync(home), 'Projekt');
  other = join(realpathSync(home), 'Anderes');
  mkdirSync(project);
  mkdirSync(other);
  mkdirSync(dataDir(home), { recursive: true });
  // A server as another program may have written it: no `enabled`, a
  // description that is markup, and a token in the keyring.
  writeFileSync(serversFile(), JSON.stringify([{ id: filesId, profileId: 'default', name: 'files', description: UNSAFE,
    transport: 'http', url: mcpUrl, projects: [project], agents: ['claude'] }]));
  keyring.store(`mcp-bearer-${filesId}`, JSON.stringify({ token: TOKEN, url: mcpUrl }));
  velka = await startVelka({ home, env: { DBUS_SESSION_BUS_ADDRESS: keyring.address } });
  for (const path of [project, other]) await velka.call('project_add', { path });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
  mcp?.kill();
  await keyring?.stop();
});

// The main page with every agent ready, Claude chosen in the project.
// `held` names commands whose requests wait until the test releases them;
// `clock` installs Playwright's clock before the page loads, the page
// reporting itself hidden.
async function openMain({ held = {}, clock = false } = {}) {
  const page = await browser.context.newPage();
  const calls = [];
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.on('request', (req) => {
    if (req.url().endsWith('/__velka/ipc')) calls.push({ cmd: commandOf(req), args: argsOf(req, {}) });
  });
  await presetStorage(page, velka.url, { 'velka-theme': 'opus', 'velka-agent': 'claude', 'velka-project': project });
  await page.addInitScript(() => document.addEventListener('velka-projects-loaded', () => { window.__projectsLoaded = true; }));
  const fixed = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    if (held[cmd]) await held[cmd]();
    if (fixed[cmd] && (await answerFrom(fixed, route, argsOf(route.request(), {})))) return;
    await route.continue();
  });
  if (clock) {
    // Hidden, the star sky draws no frame while the clock runs on.
    await inBackground(page);
    await page.clock.install();
  }
  await page.goto(velka.url);
  await page.waitForFunction((p) => !!window.VelkaChat && projectSelect.value === p && agentSelect.value === 'claude', project);
  return { page, calls, dialogs };
}

const sent = (calls, cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const pick = (page, id, value) => page.evaluate(([i, v]) => {
  const select = document.getElementById(i);
  select.value = v;
  select.dispatchEvent(new Event('change', { bubbles: true }));
}, [id, value]);
const card = (id) => `#mcpOverviewList .mcp-card[data-server-id="${id}"]`;
const cardView = (page, id) => page.evaluate((sel) => {
  const c = document.querySelector(sel);
  if (!c) return null;
  const text = (s) => c.querySelector(s)?.textContent ?? null;
  return {
    name: text('.mcp-card__name'), description: text('.mcp-card__description'), switchText: text('.mcp-card__switch-text'),
    on: c.querySelector('input[role="switch"]').checked, switchName: c.querySelector('input[role="switch"]').getAttribute('aria-label'),
    // The page's tooltips take over each title.
    dot: c.querySelector('.mcp-card__dot').title || c.querySelector('.mcp-card__dot').getAttribute('data-velka-tooltip'), status: text('.mcp-card__status'), detail: text('.mcp-card__tools-count') ?? text('.mcp-card__panel > .mcp-card__error'),
    tools: Array.from(c.querySelectorAll('.mcp-card__tools li'), (li) => li.textContent), markup: c.querySelectorAll('img').length,
  };
}, card(id));
const overviewStatus = (page) => page.evaluate(() => mcpOverviewStatus.textContent);
const waitOverview = (page, text) => page.waitForFunction((t) => mcpOverviewStatus.textContent === t, text);
const clickIn = (page, id, selector) => page.evaluate(([sel, inner]) => document.querySelector(sel).querySelector(inner).click(),
  [card(id), selector]);

async function openOverview(page) {
  await page.evaluate(() => settingsBtn.click());
  await page.evaluate(() => document.querySelector('#settingsNav button[data-page="mcp"]').click());
  await page.waitForFunction(() => !mcpOverview.classList.contains('is-other-page') && /^\d+ Server · \d+ aktiviert$/.test(mcpOverviewStatus.textContent));
}

test('the overview: a server without `enabled`, its switch, the search, a test and a changed address, the skills', async () => {
  const { page, calls, dialogs } = await openMain();
  await openOverview(page);
  assert.equal(await overviewStatus(page), '1 Server · 1 aktiviert');
  let view = await cardView(page, filesId);
  assert.deepEqual([view.name, view.description, view.switchText, view.on, view.switchName, view.markup],
    ['files', UNSAFE, 'Aktiv', true, 'files aktivieren', 0]);

  // The switch saves `enabled` false and sends no token: the stored one stays.
  const tokenBefore = secret(filesId);
  assert.deepEqual(JSON.parse(tokenBefore), { token: TOKEN, url: mcpUrl });
  await clickIn(page, filesId, 'input[role="switch"]');
  await waitOverview(page, '1 Server · 0 aktiviert');
  const [saved] = sent(calls, 'mcp_server_save');
  assert.deepEqual(Object.keys(saved), ['server']);
  assert.equal(saved.server.enabled, false);
  assert.equal(storedServers()[0].enabled, false);
  assert.equal(secret(filesId), tokenBefore);
  view = await cardView(page, filesId);
  assert.deepEqual([view.switchText, view.on], ['Deaktiviert', false]);
  await clickIn(page, filesId, 'input[role="switch"]');
  await waitOverview(page, '1 Server · 1 aktiviert');

  // The search: by provider label, by name; none matching.
  const orx = await velka.call('mcp_server_save', { server: { id: '', name: 'orx-dns', transport: 'http', url: 'https://dns.example/mcp',
    projects: [other], agents: ['harness'] } });
  await page.click('#mcpRefresh');
  await waitOverview(page, '2 Server · 2 aktiviert');
  const shown = () => page.evaluate(() => Array.from(document.querySelectorAll('#mcpOverviewList .mcp-card'), (c) => c.dataset.serverId));
  await page.fill('#mcpSearch', ' ORX ');
  assert.deepEqual(await shown(), [orx.id]);
  await page.fill('#mcpSearch', 'anderes');
  assert.deepEqual(await shown(), [orx.id]);
  await page.fill('#mcpSearch', 'zzz');
  assert.equal(await page.evaluate(() => mcpOverviewList.textContent), 'Keine passenden Server.');
  await page.fill('#mcpSearch', '');
  assert.deepEqual(await shown(), [filesId, orx.id]);

  // A test: reachable with the stored token, its tools; a refresh keeps it,
  // a changed address elsewhere does not.
  await clickIn(page, filesId, '.mcp-card__head');
  view = await cardView(page, filesId);
  assert.deepEqual([view.status, view.dot, view.detail], ['Noch nicht geprüft', 'Noch nicht geprüft', null]);
  await clickIn(page, filesId, '.settings-actions .star-button');
  assert.equal(await overviewStatus(page), 'Verbindung wird geprüft …');
  await page.waitForFunction((sel) => document.querySelector(sel).querySelector('.mcp-card__status').textContent !== 'Noch nicht geprüft', card(filesId));
  view = await cardView(page, filesId);
  assert.match(view.status, /^Erreichbar · \d\d:\d\d:\d\d$/);
  assert.deepEqual([view.dot, view.detail, view.tools], ['Verbindung geprüft', '2 Werkzeuge verfügbar', ['lesen', 'schreiben']]);
  assert.deepEqual(sent(calls, 'mcp_server_test'), [{ id: filesId }]);
  await page.click('#mcpRefresh');
  await page.waitForFunction(() => mcpOverviewStatus.textContent === '2 Server · 2 aktiviert');
  assert.equal((await cardView(page, filesId)).status, view.status);
  const files = storedServers().find((s) => s.id === filesId);
  await velka.call('mcp_server_save', { server: { ...files, url: `${mcpUrl}?neu` } });
  await page.click('#mcpRefresh');
  await page.waitForFunction((sel) => document.querySelector(sel).querySelector('.mcp-card__status').textContent === 'Noch nicht geprüft', card(filesId));
  assert.deepEqual([(await cardView(page, filesId)).dot, (await cardView(page, filesId)).tools], ['Noch nicht geprüft', []]);

  // The skills: loaded on the first opening only.
  const skills = `${card(filesId)} .mcp-card__skills`;
  assert.equal(await page.evaluate((s) => document.querySelector(`${s} > summary`).textContent, skills), 'Skills (0)');
  // The panel once the knowledge bridge has answered (its own limit is 3 s).
  const loadedSkills = async () => {
    await page.waitForFunction((s) => {
      const text = document.querySelector(`${s} .mcp-card__skills-body`).textContent;
      return text !== '' && !text.includes('Skills werden geladen …');
    }, skills);
    return page.evaluate((s) => document.querySelector(`${s} .mcp-card__skills-body`).textContent, skills);
  };
  await page.click(`${skills} > summary`);
  let panel = await loadedSkills();
  assert.ok(panel.includes('Noch keine aktiven Skills in diesem Bereich.'), panel);
  await page.click(`${skills} > summary`);
  await page.click(`${skills} > summary`);
  panel = await loadedSkills();
  assert.ok(panel.includes('Noch keine aktiven Skills in diesem Bereich.'), panel);
  // The knowledge view asks too, with a search text; the panel asks by project alone.
  const panelLists = () => sent(calls, 'learning_list').filter((a) => !('query' in a));
  assert.deepEqual(panelLists(), [{ cwd: project }]);

  // A new skill: the instructions' limit, then one that is saved but whose
  // assignment cannot be written, then one that is saved and assigned.
  const createSkill = async (slug, body) => {
    await page.evaluate(([s, name, text]) => {
      const form = document.querySelector(`${s} .mcp-card__new-skill`);
      form.closest('details').open = true;
      const [slugField, description] = form.querySelectorAll('input');
      slugField.value = name;
      description.value = `${name} <b>Beschreibung</b>`;
      form.querySelector('textarea').value = text;
      form.querySelector('button[type="submit"]').click();
    }, [skills, slug, body]);
  };
  await createSkill('zu-lang', 'a'.repeat(32001));
  await waitOverview(page, 'Die Anleitung darf maximal 32.000 Zeichen enthalten.');
  assert.deepEqual(sent(calls, 'learning_save'), []);

  mkdirSync(join(dataDir(home), 'mcp-servers.json.tmp'));
  await createSkill('dns-aenderungen', 'Erst prüfen, dann ändern.');
  await page.waitForFunction(() => mcpOverviewStatus.textContent.startsWith('Skill gespeichert'));
  const failed = await overviewStatus(page);
  assert.ok(failed.startsWith('Skill gespeichert, Zuordnung fehlgeschlagen. Bitte aus der Liste auswählen. '), failed);
  assert.ok(failed.length > 'Skill gespeichert, Zuordnung fehlgeschlagen. Bitte aus der Liste auswählen. '.length, failed);
  assert.equal(sent(calls, 'learning_save').length, 1);
  assert.deepEqual(sent(calls, 'learning_save')[0], { cwd: project, kind: 'skill',
    input: { scope: 'project', slug: 'dns-aenderungen', description: 'dns-aenderungen <b>Beschreibung</b>', body: 'Erst prüfen, dann ändern.' } });
  assert.deepEqual(storedServers().find((s) => s.id === filesId).skillIds, []);
  rmSync(join(dataDir(home), 'mcp-servers.json.tmp'), { recursive: true });
  // The saved skill is offered now, as text, not yet ticked; assigning it saves exactly it.
  const box = `${skills} .mcp-card__skill input`;
  await page.waitForFunction((b) => !!document.querySelector(b), box);
  assert.deepEqual(await page.evaluate((s) => [Array.from(document.querySelectorAll(`${s} .mcp-card__skill`), (l) => l.textContent),
    document.querySelectorAll(`${s} b`).length], skills), [['dns-aenderungen – dns-aenderungen <b>Beschreibung</b>'], 0]);
  assert.equal(await page.evaluate((b) => document.querySelector(b).checked, box), false);
  await page.evaluate((b) => { document.querySelector(b).checked = true; }, box);
  await page.evaluate((s) => Array.from(document.querySelectorAll(`${s} button`)).find((b) => b.textContent === 'Zuordnung speichern').click(), skills);
  await page.waitForFunction((s) => document.querySelector(`${s} > summary`)?.textContent === 'Skills (1)', skills);
  const skillId = storedServers().find((s) => s.id === filesId).skillIds[0];
  assert.match(skillId, /^[0-9a-f-]{36}$/);

  // Twenty assigned skills: no further one is made.
  const twenty = Array.from({ length: 20 }, () => randomUUID());
  await velka.call('mcp_server_save', { server: { ...storedServers().find((s) => s.id === filesId), skillIds: twenty } });
  await page.click('#mcpRefresh');
  await page.waitForFunction((s) => document.querySelector(`${s} > summary`)?.textContent === 'Skills (20)', skills);
  await page.waitForFunction((s) => document.querySelector(s).textContent.includes('20 Zuordnung(en) sind nicht mehr verfügbar'), skills);
  await createSkill('noch-einer', 'Text');
  await waitOverview(page, 'Maximal 20 Skills pro MCP.');
  assert.equal(sent(calls, 'learning_save').length, 1);

  // No server: the empty list's text.
  for (const s of storedServers()) await velka.call('mcp_server_delete', { id: s.id });
  await page.click('#mcpRefresh');
  await waitOverview(page, '0 Server · 0 aktiviert');
  assert.equal(await page.evaluate(() => mcpOverviewList.textContent), 'Noch keine MCP-Server eingerichtet.');
  assert.deepEqual(dialogs, []);
  await page.close();
});

const formState = (page) => page.evaluate(() => ({
  open: mcpDialog.open, saved: mcpSaved.value, name: mcpFormName.value, description: mcpDescription.value,
  transport: mcpFormTransport.value, url: mcpFormUrl.value, context: mcpFormContext.textContent, status: mcpFormStatus.textContent,
  focus: document.activeElement?.id ?? '', markup: mcpDialog.querySelectorAll('img').length,
}));
const waitStatus = (page, pattern) => page.waitForFunction((p) => new RegExp(p).test(mcpFormStatus.textContent) && !mcpFormSave.disabled,
  pattern.source);
const writeDraft = (draft) => {
  mkdirSync(drafts(), { recursive: true });
  writeFileSync(join(drafts(), `${draft.id}.json`), JSON.stringify(draft));
};

test('the setup form: no project, a draft that edits a saved server, tokens kept and removed, arguments, a failing dismiss', async () => {
  for (const s of await velka.call('mcp_server_list')) await velka.call('mcp_server_delete', { id: s.id });
  const docs = await velka.call('mcp_server_save', { server: { id: '', name: 'docs', description: UNSAFE, transport: 'http',
    url: mcpUrl, projects: [project], agents: ['claude'] } });
  const { page, calls, dialogs } = await openMain();
  // The project page's MCP card has loaded the project's servers after the
  // projects came in: it asks the core on its own.
  await page.waitForFunction(() => window.__projectsLoaded && mcpList.children.length > 0);

  // Without a project: a chat error, and nothing is asked of the core.
  const before = calls.length;
  await page.evaluate(() => { projectSelect.value = ''; window.dispatchEvent(new CustomEvent('velka:mcp-open')); });
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#chatMessages .chat-message--error .chat-message__body'))
    .some((b) => b.textContent === 'Bitte zuerst ein Projekt wählen.'));
  assert.equal(await page.evaluate(() => mcpOverviewStatus.textContent), 'Bitte zuerst ein Projekt wählen.');
  assert.deepEqual(calls.slice(before).filter((c) => ['mcp_server_list', 'mcp_setup_open'].includes(c.cmd)), []);
  assert.equal(await page.evaluate(() => mcpDialog.open), false);
  await pick(page, 'projectSelect', project);

  // A draft naming the saved server in other letters edits it, and is gone once saved.
  const draft = { id: randomUUID(), chat: 't-1', server: { id: '', name: 'DOCS', transport: 'http', url: 'https://anders.example/mcp',
    projects: [project], agents: ['claude'], description: 'Vorschlag' } };
  writeDraft(draft);
  await page.waitForFunction(() => mcpDialog.open, null, { timeout: 30000 });
  let form = await formState(page);
  assert.deepEqual(form, { open: true, saved: docs.id, name: 'docs', description: UNSAFE, transport: 'http', url: mcpUrl,
    context: `${project} · claude`, status: '', focus: 'mcpFormName', markup: 0 });
  assert.equal(await page.evaluate(() => Array.from(mcpSaved.options, (o) => o.textContent).join('|')), 'Neue Verbindung|docs');
  await page.fill('#mcpToken', ` ${TOKEN} `);
  await page.click('#mcpFormSave');
  await waitStatus(page, /^Verbunden/);
  assert.equal(await page.evaluate(() => mcpFormStatus.textContent), 'Verbunden: 2 Werkzeuge. Ab deiner nächsten Nachricht in diesem Chat verfügbar.');
  await page.waitForFunction(() => chatStatus.textContent === 'MCP docs: 2 Werkzeuge verbunden. Für die nächste Nachricht bereit.');
  let [save] = sent(calls, 'mcp_server_save');
  assert.deepEqual([save.server.id, save.server.name, save.bearerToken], [docs.id, 'docs', TOKEN]);
  assert.deepEqual(sent(calls, 'mcp_chat_dismiss'), [{ id: draft.id }]);
  assert.equal(existsSync(join(drafts(), `${draft.id}.json`)), false);
  assert.deepEqual(JSON.parse(secret(docs.id)), { token: TOKEN, url: mcpUrl });
  assert.equal(storedServers().filter((s) => s.name.toLowerCase() === 'docs').length, 1);
  assert.equal(await page.evaluate(() => mcpToken.value), '');

  // An empty token field keeps the token; the check box removes it.
  await page.click('#mcpFormSave');
  await waitStatus(page, /^Verbunden/);
  assert.equal(sent(calls, 'mcp_server_save').at(-1).bearerToken, null);
  await page.check('#mcpTokenRemove');
  await page.click('#mcpFormSave');
  await waitStatus(page, /^Gespeichert, aber/);
  assert.equal(await page.evaluate(() => mcpFormStatus.textContent), `Gespeichert, aber noch nicht erfolgreich getestet. ${NO_LOGIN}`);
  assert.equal(sent(calls, 'mcp_server_save').at(-1).bearerToken, '');
  assert.equal(secret(docs.id), '');
  assert.equal(await page.evaluate(() => mcpTokenRemove.checked), false);

  // A new local program: one argument per non-empty line.
  await page.selectOption('#mcpSaved', '');
  form = await formState(page);
  assert.deepEqual([form.name, form.transport, form.status], ['', 'http', '']);
  await page.fill('#mcpFormName', 'lokal');
  await page.selectOption('#mcpFormTransport', 'stdio');
  assert.deepEqual(await page.evaluate(() => [mcpHttpFields.hidden, mcpStdioFields.hidden]), [true, false]);
  await page.fill('#mcpFormCommand', process.execPath);
  await page.evaluate((fake) => { mcpFormArgs.value = `${fake}\r\n\r\nstdio`; }, FAKE_MCP);
  await page.click('#mcpFormSave');
  await waitStatus(page, /^Verbunden/);
  save = sent(calls, 'mcp_server_save').at(-1);
  assert.deepEqual([save.server.id, save.server.transport, save.server.command, save.server.args, save.server.url, save.bearerToken],
    ['', 'stdio', process.execPath, [FAKE_MCP, 'stdio'], '', null]);
  assert.deepEqual(storedServers().find((s) => s.name === 'lokal').args, [FAKE_MCP, 'stdio']);
  assert.equal(await page.evaluate(() => mcpFormStatus.textContent), 'Verbunden: 1 Werkzeuge. Ab deiner nächsten Nachricht in diesem Chat verfügbar.');
  // Typing clears the status line.
  await page.fill('#mcpDescription', 'x');
  assert.equal(await page.evaluate(() => mcpFormStatus.textContent), '');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !mcpDialog.open);

  // A draft whose removal fails keeps the form open with the system's text.
  const stuck = { id: randomUUID(), server: { name: 'neu', transport: 'http', projects: [project], agents: ['claude'] } };
  mkdirSync(join(drafts(), `${stuck.id}.json`, 'inhalt'), { recursive: true });
  await page.evaluate((d) => window.dispatchEvent(new CustomEvent('velka:mcp-open', { detail: { draft: d } })), stuck);
  await page.waitForFunction(() => mcpDialog.open);
  await page.click('#mcpFormClose');
  await page.waitForFunction(() => mcpFormStatus.textContent !== '' && !mcpFormSave.disabled);
  assert.equal(await page.evaluate(() => mcpDialog.open), true);
  assert.match(await page.evaluate(() => mcpFormStatus.textContent), /\(os error \d+\)$/);
  rmSync(join(drafts(), `${stuck.id}.json`), { recursive: true });
  await page.click('#mcpFormClose');
  await page.waitForFunction(() => !mcpDialog.open);
  assert.deepEqual(sent(calls, 'mcp_chat_dismiss').slice(-2), [{ id: stuck.id }, { id: stuck.id }]);
  assert.deepEqual(dialogs, []);
  await page.close();
});

test('the setup window\'s page: the form fills the window, the scope from its context, only allowed calls', async () => {
  const draft = { id: randomUUID(), server: { id: '', name: 'fenster', transport: 'stdio', command: process.execPath,
    args: [FAKE_MCP, 'stdio'], projects: [project], agents: ['claude'], description: UNSAFE } };
  writeDraft(draft);
  await velka.call('mcp_setup_open', { draft });
  const state = await velka.test({ test: 'window_state', window: 'mcp-setup' });
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 560, height: 680 });
  const calls = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/__velka/ipc')) calls.push({ cmd: commandOf(req), args: argsOf(req, {}) });
  });
  await page.goto(state.webviews[0].url);
  await page.waitForFunction(() => mcpFormContext.textContent !== '' && mcpFormName.value !== '');
  const seen = await page.evaluate(() => {
    const body = mcpWindowBody.getBoundingClientRect();
    const bar = mcpWindowBar.getBoundingClientRect();
    return {
      scope: [projectSelect.value, agentSelect.value], name: mcpFormName.value, description: mcpDescription.value,
      transport: mcpFormTransport.value, args: mcpFormArgs.value, headShown: getComputedStyle(document.querySelector('.mcp-form__head')).display !== 'none',
      fills: [bar.bottom, body.top, body.bottom, body.left, body.right, innerHeight, innerWidth], markup: document.querySelectorAll('img').length,
      focus: document.activeElement?.id,
    };
  });
  assert.deepEqual([seen.scope, seen.name, seen.description, seen.transport, seen.args, seen.headShown, seen.markup, seen.focus],
    [[project, 'claude'], 'fenster', UNSAFE, 'stdio', `${FAKE_MCP}\nstdio`, false, 0, 'mcpFormName']);
  const [barBottom, top, bottom, left, right, height, width] = seen.fills;
  assert.deepEqual([top, bottom, left, right], [barBottom, height, 0, width]);

  await page.click('#mcpFormSave');
  await page.waitForFunction(() => /^Verbunden/.test(mcpFormStatus.textContent));
  const allowed = ['mcp_chat_dismiss', 'mcp_server_list', 'mcp_server_save', 'mcp_server_test', 'mcp_setup_control'];
  assert.deepEqual(calls.filter((c) => !allowed.includes(c.cmd)), []);
  assert.deepEqual(calls.map((c) => c.cmd), ['mcp_server_list', 'mcp_server_save', 'mcp_chat_dismiss', 'mcp_server_test']);
  assert.equal(existsSync(join(drafts(), `${draft.id}.json`)), false);
  assert.equal(storedServers().filter((s) => s.name === 'fenster').length, 1);
  await page.click('#mcpWindowClose');
  await until(() => calls.some((c) => c.cmd === 'mcp_setup_control' && c.args.action === 'close'));
  await page.close();
});

test('the drafts poll: any letter case of the project, a project change meanwhile, the setup window open, mini mode', async () => {
  let release = null;
  let holding = false;
  const held = { mcp_chat_drafts: () => (holding ? new Promise((r) => { release = r; }) : null) };
  const { page, calls } = await openMain({ held, clock: true });
  await pauseClock(page);
  // The poll's requests under way: a poll skips its turn while the one
  // before it runs.
  const going = new Set();
  const isPoll = (req) => req.url().endsWith('/__velka/ipc') && ['mcp_setup_is_open', 'mcp_chat_drafts'].includes(commandOf(req));
  page.on('request', (req) => { if (isPoll(req)) going.add(req); });
  page.on('requestfinished', (req) => going.delete(req));
  page.on('requestfailed', (req) => going.delete(req));
  // The page reads an answer in tasks of its own after the request has
  // finished: a few round trips to the page let it do so.
  const settled = async () => {
    do {
      await until(() => going.size === 0);
      for (let i = 0; i < 3; i++) await page.evaluate(() => 0);
    } while (going.size > 0);
  };
  // Two seconds on the page's clock bring a poll that asks for `cmd`. On a
  // loaded machine the poll before may still be reading its last answer when
  // the clock's turn comes, and that turn is skipped: then two seconds more.
  const polled = async (cmd) => {
    const count = sent(calls, cmd).length;
    for (let turn = 0; turn < 3 && sent(calls, cmd).length === count; turn++) {
      await settled();
      await page.clock.runFor(2000);
      await until(() => sent(calls, cmd).length > count || going.size === 0, 30000);
      await settled();
    }
    assert.ok(sent(calls, cmd).length > count, `no ${cmd}: ${JSON.stringify(calls.slice(-8).map((c) => c.cmd))}`);
  };
  await polled('mcp_setup_is_open');

  // A project change while the drafts are asked for opens nothing.
  const upper = { id: randomUUID(), server: { id: '', name: 'gross', transport: 'http', url: 'https://gross.example/mcp',
    projects: [project.toUpperCase()], agents: ['claude'] } };
  writeDraft(upper);
  holding = true;
  await page.clock.runFor(2000);
  await until(() => release !== null);
  holding = false;
  await pick(page, 'projectSelect', other);
  // The project page's MCP card reads the servers again for the new project;
  // its rows drawn, that read has been counted.
  await page.waitForFunction(() => mcpList.children.length > 0);
  const lists = sent(calls, 'mcp_server_list').length;
  release();
  await settled();
  await polled('mcp_chat_drafts');
  assert.equal(sent(calls, 'mcp_server_list').length, lists);
  assert.equal(await page.evaluate(() => mcpDialog.open), false);

  // Back in the project: the draft, named in capitals, opens within 2 s;
  // closed, it is gone for good.
  await pick(page, 'projectSelect', project);
  await polled('mcp_chat_drafts');
  await page.waitForFunction(() => mcpDialog.open);
  assert.equal(await page.evaluate(() => mcpFormName.value), 'gross');
  await page.click('#mcpFormClose');
  await page.waitForFunction(() => !mcpDialog.open);
  assert.equal(existsSync(join(drafts(), `${upper.id}.json`)), false);
  await polled('mcp_chat_drafts');
  assert.equal(await page.evaluate(() => mcpDialog.open), false);

  // Mini mode: the setup window takes the form, completed with empty fields.
  const setupOpened = page.waitForEvent('requestfinished', (req) => commandOf(req) === 'mcp_setup_open');
  await page.evaluate(() => {
    document.body.classList.add('is-mini');
    window.dispatchEvent(new CustomEvent('velka:mcp-open'));
  });
  await setupOpened;
  assert.deepEqual(sent(calls, 'mcp_setup_open'), [{ draft: { server: { projects: [project], agents: ['claude'], transport: 'http',
    id: '', name: '', command: '', url: '', args: [] } } }]);
  assert.equal(await page.evaluate(() => mcpDialog.open), false);
  const state = await velka.test({ test: 'window_state', window: 'mcp-setup' });
  assert.equal(state.missing, undefined);

  // While the window is open, no drafts are asked for.
  const opened = calls.length;
  await polled('mcp_setup_is_open');
  await polled('mcp_setup_is_open');
  assert.deepEqual(calls.slice(opened).filter((c) => c.cmd === 'mcp_chat_drafts'), []);

  // Its page closes it; within 2 s the drafts are asked for again.
  const setup = await browser.context.newPage();
  await setup.goto(state.webviews[0].url);
  await setup.waitForFunction(() => mcpFormContext.textContent !== '');
  await setup.click('#mcpWindowClose');
  for (let i = 0; i < 200 && !(await velka.test({ test: 'window_state', window: 'mcp-setup' })).missing; i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal((await velka.test({ test: 'window_state', window: 'mcp-setup' })).missing, true);
  await polled('mcp_chat_drafts');
  await setup.close();
  await page.close();
});
