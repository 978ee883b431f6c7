// The panels that wait for the user, in the page's own look rather than as
// bare browser controls: Codex's approval, the local agent's question
// (`ask_user`, never shown by that name) and tool approval, the period
// buttons of "Nutzung", and the agent set-up's rows with name and state
// apart. The scripted Codex app server, and our harness bridge and engine
// against the fake model service; the web face in Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, presetStorage } from './support/browser.mjs';
import { approvalTurnScript } from './support/codex-scripts.mjs';
import { startVelka } from './support/velka.mjs';

let velka;
let browser;
let model;
let project;

before(async () => {
  const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  project = join(realpathSync(home), 'Projekt');
  mkdirSync(project);
  writeFileSync(join(home, 'codex.json'), JSON.stringify(approvalTurnScript(project)));
  velka = await startVelka({
    home,
    fakes: { codex: { script: join(home, 'codex.json') }, claude: true, model: true },
    env: { OPENAI_API_KEY: 'sk-panels' },
  });
  model = velka.fakes.model;
  await velka.call('project_add', { path: project });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

// Every status line the page showed.
function recorders() {
  window.__statuses = [];
  new MutationObserver(() => {
    const line = document.getElementById('chatStatus');
    if (line && line.textContent) window.__statuses.push(line.textContent);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

// How a control is drawn: a bare control keeps the engine's own grey face,
// square corners and a plain border.
const LOOK = `(selector) => Array.from(document.querySelectorAll(selector), (el) => {
  const s = getComputedStyle(el);
  return { text: el.textContent.trim() || el.placeholder || el.type, radius: parseFloat(s.borderTopLeftRadius),
    background: s.backgroundColor, image: s.backgroundImage, weight: s.fontWeight, font: s.fontFamily,
    pageFont: getComputedStyle(document.body).fontFamily };
})`;

function assertStyled(looks, what) {
  assert.ok(looks.length > 0, `no ${what}`);
  for (const look of looks) {
    assert.ok(look.radius >= 10, `${what} "${look.text}" has square corners: ${JSON.stringify(look)}`);
    assert.notEqual(look.background, 'rgb(239, 239, 239)', `${what} "${look.text}" keeps the engine's face`);
    assert.notEqual(look.background, 'rgb(255, 255, 255)', `${what} "${look.text}" keeps the engine's face`);
    assert.equal(look.font, look.pageFont, `${what} "${look.text}" has the engine's font`);
  }
}

async function openMain(storage) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.addInitScript(recorders);
  await presetStorage(page, velka.url, { 'velka-project': project, 'velka-sidebar': '{"open":false}', ...storage });
  await page.goto(velka.url);
  await page.waitForFunction(() => !!window.VelkaChat && !chatInput.disabled, null, { timeout: 60000 });
  return page;
}

async function send(page, text) {
  await page.fill('#chatInput', text);
  await page.keyboard.press('Enter');
}

test('Codex\'s approval and the local agent\'s question and approval wear the composer\'s and the dialogs\' look', async () => {
  const page = await openMain({ 'velka-theme': 'velka', 'velka-agent': 'codex' });
  await send(page, 'Bitte die Tests laufen lassen');
  await page.waitForSelector('#chatApprovals .chat-approval--codex button', { timeout: 60000 });
  const codex = await page.evaluate(`(${LOOK})('#chatApprovals .chat-approval--codex button')`);
  assert.deepEqual(codex.map((l) => l.text), ['Erlauben', 'Ablehnen']);
  assertStyled(codex, 'Codex approval button');
  assert.match(codex[0].image, /gradient/, 'the button that lets Codex go on is the main one');
  await page.close();

  // The local agent asks with ask_user, then wants to run a command.
  await fetch(`${model.base}/__script`, { method: 'POST', body: JSON.stringify([
    { text: '', toolCalls: [{ id: 'q1', name: 'ask_user', arguments: JSON.stringify({ questions: [
      { question: 'Welche Datenbank?', options: [{ label: 'SQLite', description: 'eine Datei' }, { label: 'PostgreSQL' }] },
    ] }) }] },
    { text: '', toolCalls: [{ id: 'c1', name: 'run_command', arguments: JSON.stringify({ command: 'ls' }) }] },
    { text: 'Fertig.' },
  ]) });
  const local = await openMain({ 'velka-theme': 'orx', 'velka-agent': 'harness' });
  await send(local, 'Richte die Datenbank ein');
  await local.waitForSelector('#chatApprovals .chat-approval--question button', { timeout: 60000 });
  assert.equal(await local.textContent('#chatApprovals .chat-approval--question h3'), 'Velka fragt dich');
  assertStyled(await local.evaluate(`(${LOOK})('#chatApprovals .chat-approval--question button')`), 'question button');
  assertStyled(await local.evaluate(`(${LOOK})('#chatApprovals .chat-approval--question textarea')`), 'answer field');
  assertStyled(await local.evaluate(`(${LOOK})('#chatApprovals .chat-approval--question label')`), 'choice');
  await local.click('#chatApprovals .chat-approval--question label:first-of-type');
  await local.click('#chatApprovals .chat-approval--question button');
  await local.waitForSelector('#chatApprovals .chat-approval--harness button', { timeout: 60000 });
  const approval = await local.evaluate(`(${LOOK})('#chatApprovals .chat-approval--harness button')`);
  assert.deepEqual(approval.map((l) => l.text), ['Einmal erlauben', 'Ablehnen']);
  assertStyled(approval, 'tool approval button');
  await local.click('#chatApprovals .chat-approval--harness button');
  await local.waitForFunction(() => Array.from(chatMessages.querySelectorAll('.chat-message--agent'))
    .some((m) => m.textContent.includes('Fertig.')), null, { timeout: 60000 });
  // The question showed as the agent asking, never by the tool's name.
  const statuses = await local.evaluate(() => window.__statuses);
  assert.ok(statuses.includes('Velka fragt dich …'), JSON.stringify(statuses));
  assert.ok(statuses.includes('Velka nutzt run_command …'), JSON.stringify(statuses));
  assert.ok(!statuses.some((s) => s.includes('ask_user')), JSON.stringify(statuses));
  await local.close();
});

test('the period buttons of "Nutzung" are pills, and the agent set-up keeps name and state apart', async () => {
  const page = await openMain({});
  await page.evaluate(() => settingsBtn.click());
  await page.click('#settingsNav button[data-page="nutzung"]');
  await page.waitForSelector('[data-usage-period]');
  const periods = await page.evaluate(`(${LOOK})('[data-usage-period]')`);
  assert.deepEqual(periods.map((l) => l.text), ['Heute', 'Diese Woche', 'Dieser Monat']);
  assertStyled(periods, 'period button');
  const pressed = await page.evaluate(() => getComputedStyle(document.querySelector('[data-usage-period][aria-pressed="true"]')).backgroundImage);
  assert.match(pressed, /gradient/);

  await page.click('#settingsNav button[data-page="programme"]');
  await page.waitForFunction(() => document.querySelector('[data-agent-row="codex"] .agent-setup__status')?.textContent === 'Bereit',
    null, { timeout: 30000 });
  const rows = await page.evaluate(() => Array.from(document.querySelectorAll('[data-agent-row]'), (row) => {
    const name = row.querySelector('.agent-setup__name').getBoundingClientRect();
    const status = row.querySelector('.agent-setup__status').getBoundingClientRect();
    return { text: row.innerText, gap: Math.round(status.left - name.right), sameLine: Math.abs(name.top - status.top) < 12 };
  }));
  assert.equal(rows.length, 2);
  for (const row of rows) {
    assert.ok(row.gap >= 12, JSON.stringify(row));
    assert.ok(row.sameLine, JSON.stringify(row));
    assert.doesNotMatch(row.text, /(Codex|Claude)(Bereit|Nicht|Anmeldung)/, JSON.stringify(row));
  }
  await page.close();
});
