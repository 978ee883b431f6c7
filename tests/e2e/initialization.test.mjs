// "Anbindungen initialisieren" against the real core with every stand-in
// ready: the scripted Codex app server, Claude Code, the stand-in node of
// the resources (the runtime check answers "ok", everything else runs on the
// real node: our harness bridge's start check and the diagnostics script
// against the fake model service) and the stand-in speech library. The web
// face in Chromium, then the desktop face in WebKitGTK.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './support/browser.mjs';
import { haveDisplay } from './support/display.mjs';
import { freshHome, startVelka } from './support/velka.mjs';

const fakes = join(dirname(fileURLToPath(import.meta.url)), '..', 'fakes');
const KEY = 'sk-initialisierung-geheim-77';

const EXPECTED = [
  '✓ Laufzeit und Brücken: ok',
  '✓ Claude Code: 2.0.0 (Claude Code)',
  '✓ Codex-Verbindung: Verbunden; Zugriff auf lokale Chats geprüft.',
  '✓ Codex-Projekte: 0 lokale Projekte verfügbar.',
  '✓ Harness: Starttest erfolgreich; API-Schlüssel vorhanden.',
  '✓ ORX-Modellprofil: Modellprofil „chat-noreasoning“ verfügbar.',
  '✓ ORX-Werkzeugaufrufe: Werkzeugaufruf mit gültigen Argumenten erhalten.',
  '✓ ORX-Streaming: Streaming-Antwort vollständig empfangen.',
  '✓ ORX-Websuche: Websuche mit Suchanfrage angefordert.',
  '✓ Weckwort: Vosk-Bibliothek und Modell erfolgreich geladen.',
];

// The program with every stand-in ready; the model service scripted for the
// four diagnostics in their order.
async function readyProgram(shell) {
  const home = freshHome();
  writeFileSync(join(home, 'codex-script.json'), JSON.stringify({
    rules: [{ method: 'thread/list', actions: [{ reply: { data: [] } }] }],
    unmatched: 'null',
  }));
  writeFileSync(join(home, 'node-plan.json'), JSON.stringify({ runtime: 'ok' }));
  const velka = await startVelka({
    shell,
    home,
    fakes: { codex: true, claude: true, model: true, wake: true },
    resources: { 'node/node': join(fakes, 'node') },
    env: { OPENAI_API_KEY: KEY, FAKE_NODE_PLAN: join(home, 'node-plan.json') },
  });
  const { base } = velka.fakes.model;
  const call = (name, args) => ({ toolCalls: [{ id: 'call_1', name, arguments: args }] });
  await fetch(`${base}/__script`, {
    method: 'POST',
    body: JSON.stringify([{}, call('velka_probe', '{"wert":"ok"}'), { text: 'Guten Tag.' }, call('web_search', '{"query":"Velka"}')]),
  });
  return velka;
}

// The model service saw the four diagnostics, the key in their headers only.
async function assertKeyOnlyInHeaders(velka) {
  const log = await (await fetch(`${velka.fakes.model.base}/__log`)).json();
  assert.deepEqual(log.map((e) => `${e.method} ${e.url}`),
    ['GET /v1/models', 'POST /v1/chat/completions', 'POST /v1/chat/completions', 'POST /v1/chat/completions']);
  for (const entry of log) {
    assert.equal(entry.headers.authorization, `Bearer ${KEY}`);
    assert.ok(!JSON.stringify({ ...entry, headers: { ...entry.headers, authorization: '' } }).includes(KEY));
  }
}

const SHOWN = `(() => ({
  hint: document.getElementById('agentSetupHint').textContent,
  items: Array.from(document.querySelectorAll('#agentInitList li'), (li) => li.textContent),
  disabled: document.getElementById('agentInitBtn').disabled,
}))()`;

test('the web face lists every check ready and all connections ready', async () => {
  const velka = await readyProgram('web');
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(velka.url);
    await page.waitForSelector('#agentSetup [data-agent-row="claude"]', { state: 'attached' });
    await page.evaluate(() => document.getElementById('agentInitBtn').click());
    await page.waitForFunction(
      () => document.getElementById('agentSetupHint').textContent === 'Alle geprüften Anbindungen sind bereit.',
      null, { timeout: 120000 });
    const shown = await page.evaluate(SHOWN);
    assert.deepEqual(shown.items, EXPECTED);
    assert.equal(shown.disabled, false);
    assert.ok(!shown.items.join('\n').includes(KEY));
    await assertKeyOnlyInHeaders(velka);
  } finally {
    await browser.close();
    await velka.stop();
  }
});

test('the desktop face lists the same items', { skip: haveDisplay() ? false : 'needs the virtual display of scripts/test' }, async () => {
  const velka = await readyProgram('gtk');
  try {
    await velka.until(`return !!document.querySelector('#agentSetup [data-agent-row="claude"]')`, 'main', 180000);
    await velka.eval(`document.getElementById('agentInitBtn').click(); return true`);
    await velka.until(`return document.getElementById('agentSetupHint').textContent === 'Alle geprüften Anbindungen sind bereit.'`,
      'main', 180000);
    const shown = await velka.eval(`return ${SHOWN}`);
    assert.deepEqual(shown.items, EXPECTED);
    await assertKeyOnlyInHeaders(velka);
  } finally {
    await velka.stop();
  }
});
