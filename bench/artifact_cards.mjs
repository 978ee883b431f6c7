#!/usr/bin/env node
// Live artifact cards in Chromium against the web shell: while a Codex turn of
// the fake app server is held open, tests/fakes/write-artifact.mjs writes a
// new version, and the time from the end of that write to its card in the
// chat list is taken (the page's wall clock when the card is inserted);
// median and slowest of 20 versions, each written at a random point of the
// poll's cycle. The viewer is a stand-in, so that only
// the way to the card is measured; the poll runs on the page's real timers.
//   node bench/artifact_cards.mjs [versions]
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage } from '../tests/e2e/support/browser.mjs';
import { answerFrom, pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { dataDir, startVelka } from '../tests/e2e/support/velka.mjs';
import { storeFolder, writeArtifact } from '../tests/fakes/write-artifact.mjs';

const ROUNDS = Number(process.argv[2] || 20);
const root = join(dirname(fileURLToPath(import.meta.url)), '..');

const home = realpathSync(mkdtempSync(join(tmpdir(), 'velka-home-')));
const project = join(home, 'App');
mkdirSync(project);
const script = join(home, 'codex-script.json');
const thread = { id: 't1', cwd: project, name: null, preview: '', createdAt: 1, updatedAt: 1 };
writeFileSync(script, JSON.stringify({
  rules: [
    { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
    { method: 'thread/start', actions: [{ reply: { thread } }] },
    { method: 'turn/start', actions: [
      { reply: { turn: { id: 'turn-1' } } },
      { send: { method: 'turn/started', params: { threadId: 't1', turn: { id: 'turn-1', status: 'inProgress', items: [] } } } },
    ] },
  ],
  unmatched: 'null',
}));

function standIn() {
  const viewer = { openAiArtifact: () => Promise.resolve({ ok: true }), currentArtifact: () => null };
  Object.defineProperty(window, 'VelkaViewer', { get: () => viewer, set: () => {}, configurable: true });
  window.__cards = new Map();
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver((records) => {
      const at = performance.timeOrigin + performance.now();
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.classList?.contains('chat-artifact')) window.__cards.set(node.dataset.artifactKey, at);
        }
      }
    }).observe(document.getElementById('chatMessages'), { childList: true });
  });
}

const velka = await startVelka({
  home,
  env: { VELKA_CODEX_PATH: join(root, 'tests', 'fakes', 'fake-codex-app-server.mjs'), FAKE_CODEX_SCRIPT: script },
});
const browser = await launchBrowser();
const times = [];
try {
  await velka.call('project_add', { path: project });
  const page = await browser.context.newPage();
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (!(await answerFrom(pending, r))) await r.continue();
  });
  await page.addInitScript(standIn);
  await presetStorage(page, velka.url, { 'velka-agent': 'codex', 'velka-project': project });
  await page.goto(velka.url);
  await page.waitForFunction(() => !chatInput.disabled && !chatSendBtn.disabled);
  await page.fill('#chatInput', 'Hallo');
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => !chatStopBtn.hidden);
  const store = storeFolder(dataDir(home));
  for (let n = 1; n <= ROUNDS; n += 1) {
    // A write right after a card would always land just after a poll: the
    // pause puts each write at a random point of the poll's 1.5 s cycle.
    await new Promise((resolve) => setTimeout(resolve, Math.random() * 1500));
    await writeArtifact({ root: store, id: 'plan-abc123', title: 'Plan', originProject: project });
    const written = Date.now();
    const shown = await page.waitForFunction((key) => window.__cards.get(key), `plan-abc123:${n}`, { timeout: 10000 });
    times.push((await shown.jsonValue()) - written);
  }
} finally {
  await browser.close();
  await velka.stop();
}
const sorted = [...times].sort((a, b) => a - b);
console.log(`version written to its card during a held turn: median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms ` +
  `(fastest ${sorted[0].toFixed(1)}, slowest ${sorted.at(-1).toFixed(1)}, ${ROUNDS} versions)`);
