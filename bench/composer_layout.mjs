#!/usr/bin/env node
// The composer's layout pass in Chromium against the web shell: with a draft
// of 20,000 characters in the message field, one character is typed at a
// time and the frame callback that lays the composer out is timed (it runs
// once per frame, whatever the number of inputs in it).
//   node bench/composer_layout.mjs [runs]
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { frameTimer } from './frame-timer.mjs';
import { answerFrom, pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { startVelka } from '../tests/e2e/support/velka.mjs';

const runs = Number(process.argv[2] || 200);
const DRAFT = 20000;

const sorted = (values) => [...values].sort((a, b) => a - b);
const at = (values, q) => sorted(values)[Math.min(values.length - 1, Math.floor(values.length * q))];

const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
const project = join(home, 'Projekt');
mkdirSync(project);
const velka = await startVelka({ home, env: { OPENAI_API_KEY: 'dummy-key' } });
const browser = await launchBrowser();
try {
  const setup = await browser.context.newPage();
  await setup.goto(velka.url);
  await setup.evaluate(async (path) => {
    await window.__VELKA_SHELL__.invoke('project_add', { path });
    localStorage.setItem('velka-agent', 'harness');
    localStorage.setItem('velka-theme', 'orx');
    localStorage.setItem('velka-project', path);
  }, project);
  await setup.close();

  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.addInitScript(frameTimer);
  const { agent_availability, agent_setup_status } = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (!(await answerFrom({ agent_availability, agent_setup_status }, r))) await r.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => !document.getElementById('chatInput').disabled);

  const times = await page.evaluate(async ([length, count]) => {
    const input = document.getElementById('chatInput');
    const line = 'Ein Entwurf mit Wörtern, die umbrechen, und ab und zu einer neuen Zeile. ';
    let draft = '';
    while (draft.length < length) draft += draft.length % 1000 < line.length ? `${line}\n` : line;
    input.value = draft.slice(0, length);
    input.focus();
    const nextFrame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const out = [];
    for (let i = 0; i < count; i += 1) {
      window.__frames.length = 0;
      input.setRangeText('x', input.value.length, input.value.length, 'end');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await nextFrame();
      const pass = window.__frames.filter((f) => f.name === 'layoutComposer');
      if (pass.length !== 1) throw new Error(`${pass.length} layout passes for one input`);
      out.push(pass[0].ms);
    }
    return out;
  }, [DRAFT, runs]);

  console.log(`composer layout pass per input, ${DRAFT}-character draft: median ${at(times, 0.5).toFixed(3)} ms, p95 ${at(times, 0.95).toFixed(3)} ms, max ${Math.max(...times).toFixed(3)} ms (${times.length} inputs)`);
} finally {
  await browser.close();
  await velka.stop();
}
