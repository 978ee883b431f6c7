#!/usr/bin/env node
// The knowledge view and the dream loop's transcript:
// - one refresh of "Automatisch lernen" over a project with 500 knowledge
//   entries, in Chromium against the web shell and the real knowledge bridge,
//   from the refresh's start (a key in the search field) to the drawn list
//   (page time), 20 times;
// - dreamSource over a Codex chat of 200 turns, 20 times.
// Each as median, fastest and slowest.
//   node bench/knowledge_view.mjs [entries] [rounds]
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { loadavg } from 'node:os';
import { launchBrowser, presetStorage } from '../tests/e2e/support/browser.mjs';
import { answerFrom, pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { dataDir, startVelka } from '../tests/e2e/support/velka.mjs';
import { dreamSource } from '../ui/dream-core.mjs';

const ENTRIES = Number(process.argv[2] || 500);
const ROUNDS = Number(process.argv[3] || 20);

const summary = (name, times) => {
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`${name}: median ${median.toFixed(2)} ms, fastest ${times[0].toFixed(2)} ms, ` +
    `slowest ${times[times.length - 1].toFixed(2)} ms (load ${loadavg()[0].toFixed(1)})`);
};

// dreamSource over 200 turns: a request, a command with output and an answer each.
const turns = Array.from({ length: 200 }, (_, i) => ({
  items: [
    { type: 'userMessage', content: [{ text: `Bitte Schritt ${i} bauen und prüfen.` }] },
    { type: 'commandExecution', aggregatedOutput: `cargo test\n${'test ok\n'.repeat(20)}`, result: { exitCode: 0 } },
    { type: 'agentMessage', text: `Schritt ${i} ist fertig; alle Tests laufen. `.repeat(3) },
  ],
}));
const sourceTimes = [];
for (let i = 0; i < ROUNDS; i += 1) {
  const t0 = process.hrtime.bigint();
  dreamSource({ thread: { turns } });
  sourceTimes.push(Number(process.hrtime.bigint() - t0) / 1e6);
}

const velka = await startVelka();
const browser = await launchBrowser();
try {
  const project = join(velka.home, 'Projekt');
  mkdirSync(project);
  await velka.call('project_add', { path: project });
  await velka.call('learning_list', { cwd: project, query: '' });
  const db = join(dataDir(velka.home), 'harness.sqlite');
  const sql = (text) => execFileSync('sqlite3', ['-batch', '-bail', db], { input: text }).toString();
  const quote = (text) => `'${text.replaceAll("'", "''")}'`;
  const projectId = sql(`SELECT project_id FROM harness_projects WHERE cwd=${quote(project)};`).trim();
  const now = Date.now();
  const rows = Array.from({ length: ENTRIES }, (_, i) => {
    const skill = i % 5 === 0;
    return `(${quote(randomUUID())},${quote(skill ? 'skill' : 'memory')},${quote(projectId)},'project',` +
      `${skill ? quote(`skill-${i}`) : 'NULL'},${skill ? quote('Wann nützlich') : 'NULL'},` +
      `${quote(`Erkenntnis ${i}: ${'Beim Bauen zuerst die Tests laufen lassen. '.repeat(4)}`)},'user',1,0,1,0,${now - i},${now - i})`;
  });
  sql('BEGIN;INSERT INTO velka_knowledge(id,kind,project_id,scope,slug,description,body,source_agent,' +
    `revision,server_version,enabled,deleted,created_at,updated_at) VALUES${rows.join(',')};COMMIT;`);

  const page = await browser.context.newPage();
  const answers = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (route) => {
    if (!(await answerFrom(answers, route, {}))) await route.continue();
  });
  await presetStorage(page, velka.url, { 'velka-project': project, 'velka-sidebar': '{"open":false}' });
  await page.goto(velka.url);
  await page.waitForFunction((n) => document.getElementById('learningList').children.length === n, ENTRIES,
    { timeout: 60000 });
  const refreshTimes = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    refreshTimes.push(await page.evaluate((n) => new Promise((resolve) => {
      const list = document.getElementById('learningList');
      const t0 = performance.now();
      new MutationObserver((_, observer) => {
        if (list.children.length !== n) return;
        observer.disconnect();
        resolve(performance.now() - t0);
      }).observe(list, { childList: true });
      document.getElementById('learningSearch').dispatchEvent(new Event('input'));
    }), ENTRIES));
  }
  summary(`refresh over ${ENTRIES} entries (request to drawn list)`, refreshTimes);
  summary('dreamSource over a 200-turn Codex chat', sourceTimes);
} finally {
  await browser.close();
  await velka.stop();
}
