// The agent set-up section of the main page against the web shell, with the
// agent commands answered on the page's channel (CI has no agent installed)
// and the page's timers on Playwright's clock: the rows, the guide, a login
// followed until it is confirmed or given up, and the checklist.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './support/browser.mjs';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { clockedShell, pauseClock } from './support/clocked.mjs';

const NONE = { installed: false, logged_in: false };
const OUT = { installed: true, logged_in: false };
const IN = { installed: true, logged_in: true };

const shell = clockedShell();

// The sky draws into a tenth of the pixels: the page around it is tested here.
function quietSky() {
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
  // A browser tab opens guides in a tab of its own; the test has no network.
  window.__opened = [];
  window.open = (...args) => { window.__opened.push(args); return null; };
  window.__setupEvents = [];
  document.addEventListener('velka:agent-setup-status', (e) => window.__setupEvents.push(['status', e.detail]));
  document.addEventListener('velka:initialized', () => window.__setupEvents.push(['initialized']));
  document.addEventListener('velka-projects-loaded', () => { window.__projectsLoaded = true; });
}

// Waits, on real time, until `probe` evaluated in the page gives `expected`.
async function settle(page, probe, expected, timeout = 10000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await page.evaluate(probe);
    try {
      assert.deepEqual(last, expected);
      return;
    } catch (error) {
      if (Date.now() > end) throw error;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
}

const row = (agent) => `(() => {
  const r = document.querySelector('[data-agent-row="${agent}"]');
  const s = r.querySelector('.agent-setup__status');
  const b = r.querySelector('[data-agent-action]');
  return [s.textContent, s.dataset.state, b.textContent, b.hidden, b.disabled];
})()`;
const hint = () => document.getElementById('agentSetupHint').textContent;
const click = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);

// The main page with the agent commands answered from `agents` (command →
// function of the arguments giving the value or a promise of it), the other
// agent commands as pendingAgentAnswers has them, every call recorded.
async function openSetup(agents) {
  const page = await shell.browser.context.newPage();
  const calls = [];
  await page.addInitScript(quietSky);
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    const args = route.request().postDataJSON();
    calls.push([cmd, args]);
    if (agents[cmd]) {
      const value = await agents[cmd](args);
      await route.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'json' }, body: JSON.stringify(value) });
    } else if (!(await answerFrom(pending, route, args))) {
      await route.continue();
    }
  });
  await page.goto(shell.velka.url);
  await page.waitForSelector('#agentSetup [data-agent-row="claude"]', { state: 'attached' });
  // The page's start reads the set-up status as well (the chat's readiness
  // once its projects are loaded, then the project's auto-run card), and on a
  // loaded machine after the rows are drawn: the counts of the tests are
  // about the card's own polls, so they begin once those reads were made.
  await page.waitForFunction(() => window.__projectsLoaded === true);
  await until(() => {
    const card = calls.findIndex(([c]) => c === 'auto_run_get');
    return card >= 0 && calls.slice(card).some(([c]) => c === 'agent_setup_status');
  });
  await pauseClock(page);
  return { page, calls, count: (cmd) => calls.filter(([c]) => c === cmd).length };
}

test('rows, the installation guide and a login followed to its end', async () => {
  let state = { codex: NONE, claude: OUT };
  const { page, calls, count } = await openSetup({
    agent_setup_status: () => state,
    agent_setup_login: () => null,
  });
  await settle(page, row('codex'), ['Nicht installiert', 'install', 'Installieren', false, false]);
  await settle(page, row('claude'), ['Anmeldung nötig', 'login', 'Anmelden', false, false]);
  assert.equal(await page.textContent('#agentInitBtn'), 'Anbindungen initialisieren');

  await click(page, '[data-agent-action="codex"]');
  await settle(page, row('codex'), ['Installationsanleitung geöffnet. Danach initialisieren.', 'install', 'Installieren', false, false]);
  assert.deepEqual(await page.evaluate(() => window.__opened),
    [['https://developers.openai.com/codex/cli', '_blank', 'noopener,noreferrer']]);
  assert.equal(count('plugin:opener|open_url'), 0);

  await click(page, '[data-agent-action="claude"]');
  await settle(page, row('claude'), ['Anmeldung im Browser bestätigen …', 'login', 'Anmelden', false, true]);
  assert.deepEqual(calls.filter(([c]) => c === 'agent_setup_login').map(([, a]) => a), [{ agent: 'claude' }]);
  const before = count('agent_setup_status');
  const events = await page.evaluate(() => window.__setupEvents.length);
  await page.clock.runFor(3000);
  await settle(page, () => window.__setupEvents.length, events + 1);
  assert.equal(count('agent_setup_status'), before + 1);
  assert.deepEqual(await page.evaluate(() => window.__setupEvents.at(-1)), ['status', state]);
  assert.deepEqual(await page.evaluate(row('claude')), ['Anmeldung im Browser bestätigen …', 'login', 'Anmelden', false, true]);

  state = { codex: NONE, claude: IN };
  await page.clock.runFor(3000);
  await settle(page, hint, 'Claude ist angemeldet und bereit.');
  assert.deepEqual(await page.evaluate(row('claude')), ['Bereit', 'ready', 'Erneut prüfen', true, false]);
  // No login pending: the polling has stopped.
  const settled = count('agent_setup_status');
  await page.clock.runFor(9000);
  assert.equal(count('agent_setup_status'), settled);

  // A login that is never confirmed is given up after five minutes.
  state = { codex: OUT, claude: IN };
  await click(page, '#agentCheckBtn');
  await settle(page, row('codex'), ['Anmeldung nötig', 'login', 'Anmelden', false, false]);
  await click(page, '[data-agent-action="codex"]');
  await settle(page, row('codex'), ['Anmeldung im Browser bestätigen …', 'login', 'Anmelden', false, true]);
  for (let i = 0; i < 9; i += 1) await page.clock.runFor(33000);
  assert.deepEqual(await page.evaluate(row('codex')), ['Anmeldung im Browser bestätigen …', 'login', 'Anmelden', false, true]);
  await page.clock.runFor(3000);
  await settle(page, hint, 'Anmeldung noch nicht bestätigt. Nach Abschluss „Status prüfen“ wählen.');
  assert.deepEqual(await page.evaluate(row('codex')), ['Anmeldung nötig', 'login', 'Anmelden', false, false]);
  await page.close();
});

test('the checklist shows its progress and results, then starts the missing logins', async () => {
  let finish;
  const { page, calls } = await openSetup({
    agent_setup_status: () => ({ codex: OUT, claude: NONE }),
    agent_setup_login: () => null,
    agent_initialize: () => new Promise((resolve) => { finish = resolve; }),
  });
  await settle(page, row('codex'), ['Anmeldung nötig', 'login', 'Anmelden', false, false]);
  await click(page, '#agentInitBtn');
  await settle(page, hint, 'Anbindungen werden initialisiert …');
  await click(page, '#agentInitBtn');
  assert.deepEqual(await page.evaluate(() => [agentInitBtn.disabled,
    ...Array.from(document.querySelectorAll('[data-agent-action]'), (b) => b.disabled)]), [true, true, true]);
  await until(() => typeof finish === 'function');
  // The listener is in place before the command is sent.
  await shell.velka.test({ test: 'emit', event: 'velka://initialization', payload: 'Claude Code' });
  await settle(page, () => agentInitList.textContent, 'Claude Code wird geprüft …');
  finish([{ name: 'Claude Code', ready: false, message: 'Claude Code fehlt. Bitte Velka vollständig installieren.' },
    { name: 'Weckwort', ready: true, message: 'Vosk-Bibliothek und Modell erfolgreich geladen.' }]);
  await settle(page, hint, 'Anbindungen geprüft. Bitte die gestarteten Anmeldungen im Browser bestätigen.');
  assert.deepEqual(await page.$$eval('#agentInitList li', (items) => items.map((li) => li.textContent)), [
    '⚠ Claude Code: Claude Code fehlt. Bitte Velka vollständig installieren.',
    '✓ Weckwort: Vosk-Bibliothek und Modell erfolgreich geladen.',
  ]);
  assert.equal(calls.filter(([c]) => c === 'agent_initialize').length, 1);
  assert.deepEqual(calls.filter(([c]) => c === 'agent_setup_login').map(([, a]) => a), [{ agent: 'codex' }]);
  assert.deepEqual(await page.evaluate(() => window.__setupEvents.map(([k]) => k).slice(-2)), ['status', 'initialized']);
  assert.deepEqual(await page.evaluate(() => [agentInitBtn.disabled,
    ...Array.from(document.querySelectorAll('[data-agent-action]'), (b) => b.disabled)]), [false, true, false]);
  await page.close();
});
