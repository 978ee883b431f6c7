#!/usr/bin/env node
// The composer's layout pass in Chromium against the web shell: with a draft
// of 20,000 characters in the message field, one character is typed at a
// time and the frame callback that lays the composer out is timed (it runs
// once per frame, whatever the number of inputs in it).
//   node bench/composer_layout.mjs [runs]
import { pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { openTimedPage } from './timed-page.mjs';

const runs = Number(process.argv[2] || 200);
const DRAFT = 20000;

const sorted = (values) => [...values].sort((a, b) => a - b);
const at = (values, q) => sorted(values)[Math.min(values.length - 1, Math.floor(values.length * q))];

const { agent_availability, agent_setup_status } = pendingAgentAnswers();
const { page, close } = await openTimedPage({
  agent: 'harness',
  theme: 'orx',
  env: () => ({ OPENAI_API_KEY: 'dummy-key' }),
  answers: { agent_availability, agent_setup_status },
  ready: (p) => p.waitForFunction(() => !document.getElementById('chatInput').disabled),
});
try {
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
  await close();
}
