#!/usr/bin/env node
// A streamed Codex answer of 100 KB in 1,000 deltas in Chromium against the
// web shell: the page's script time over the whole stream as the scripted
// app server sends it (Chrome's ScriptDuration), and in the page with the
// same texts one delta after the other, the live answer (last block rebuilt)
// beside a full render of the cleaned text per delta: script time over all
// deltas, and from the last delta to the next painted frame.
//   node bench/chat_stream.mjs [runs]
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { frameTimer } from './frame-timer.mjs';
import { answerFrom, pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { startVelka } from '../tests/e2e/support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const runs = Number(process.argv[2] || 5);
const DELTAS = 1000;

// 100 bytes per delta: headings, paragraphs, lists and fenced code in turn.
function answer() {
  const blocks = [];
  for (let i = 0; blocks.join('').length < DELTAS * 100; i += 1) {
    blocks.push(`## Abschnitt ${i}\n\n`, `Ein Absatz mit **fettem** Text und \`code\` Nummer ${i}. ${'Mehr Text. '.repeat(12)}\n\n`,
      `- Punkt ${i}a\n- Punkt ${i}b mit [Link](https://example.org/${i})\n\n`, `\`\`\`js\nconst wert${i} = ${i};\nconsole.log(wert${i});\n\`\`\`\n\n`);
  }
  const text = blocks.join('').slice(0, DELTAS * 100);
  return Array.from({ length: DELTAS }, (_, i) => text.slice(i * 100, (i + 1) * 100));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const deltas = answer();

const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
const project = join(home, 'Projekt');
mkdirSync(project);
const script = join(home, 'codex-script.json');
const thread = { id: 't', cwd: project, name: 'Strom', preview: '' };
const note = (method, params) => ({ send: { method, params } });
writeFileSync(script, JSON.stringify({
  rules: [
    { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
    { method: 'thread/start', actions: [{ reply: { thread } }] },
    { method: 'turn/start', actions: [
      { reply: { turn: { id: 'turn' } } },
      note('turn/started', { threadId: 't', turn: { id: 'turn' } }),
      ...deltas.map((delta) => note('item/agentMessage/delta', { threadId: 't', turnId: 'turn', itemId: 'a', delta })),
    ] },
  ],
  unmatched: 'null',
}));
const velka = await startVelka({
  home,
  env: { VELKA_CODEX_PATH: join(root, 'tests', 'fakes', 'fake-codex-app-server.mjs'), FAKE_CODEX_SCRIPT: script },
});
const browser = await launchBrowser();
try {
  const setup = await browser.context.newPage();
  await setup.goto(velka.url);
  await setup.evaluate(async (path) => window.__VELKA_SHELL__.invoke('project_add', { path }), project);
  await setup.evaluate((path) => {
    localStorage.setItem('velka-agent', 'codex');
    localStorage.setItem('velka-theme', 'velka');
    localStorage.setItem('velka-project', path);
  }, project);
  await setup.close();

  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.addInitScript(frameTimer);
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (!(await answerFrom(pending, r))) await r.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.VelkaChat && !document.getElementById('chatSendBtn').disabled);

  // The same deltas in the page, both ways.
  const measure = async (mode) => page.evaluate(async ([parts, how]) => {
    const live = await import('/live-answer-core.mjs');
    const { agentMessageText } = await import('/message-display.mjs');
    const images = window.VelkaChatImages;
    const list = document.getElementById('chatMessages');
    const message = document.createElement('div');
    message.className = 'chat-message chat-message--agent';
    const body = document.createElement('div');
    body.className = 'chat-message__body';
    message.append(body);
    list.append(message);
    const text = live.createLiveText();
    const markdown = live.createLiveMarkdown(body, images.markdownOptions());
    let raw = '';
    let total = 0;
    let last = 0;
    for (const part of parts) {
      const started = performance.now();
      if (how === 'live') {
        const kept = text.push(part);
        body.dataset.text = kept;
        markdown.render(kept);
      } else {
        raw += part;
        images.renderMessage(body, agentMessageText(raw));
      }
      last = started;
      total += performance.now() - started;
    }
    list.scrollTop = list.scrollHeight;
    const painted = await new Promise((resolve) => requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(performance.now());
      channel.port2.postMessage(0);
    }));
    message.remove();
    return { total, toPaint: painted - last };
  }, [deltas, mode]);

  const results = { live: [], full: [] };
  for (let i = 0; i < runs; i += 1) {
    for (const mode of ['live', 'full']) results[mode].push(await measure(mode));
  }
  const show = (name, list) => console.log(`${name}: script time over ${DELTAS} deltas median ${median(list.map((r) => r.total)).toFixed(1)} ms, `
    + `last delta to paint median ${median(list.map((r) => r.toPaint)).toFixed(1)} ms (${list.length} runs)`);
  show('live answer (last block rebuilt)', results.live);
  show('full render per delta', results.full);

  // The stream through the core: script time from the send to the last delta.
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const scriptTime = async () => (await cdp.send('Performance.getMetrics')).metrics
    .find((m) => m.name === 'ScriptDuration').value * 1000;
  const expected = deltas.join('').length;
  const before = await scriptTime();
  await page.fill('#chatInput', 'Bitte lang antworten');
  const sent = Date.now();
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction((length) => {
    const body = document.querySelector('#chatMessages .chat-message--agent .chat-message__body');
    return body && (body.dataset.text || '').length === length;
  }, expected, { timeout: 600000, polling: 50 });
  const streamed = (await scriptTime()) - before;
  const wall = Date.now() - sent;

  console.log(`stream through the web shell: page script time from send to last delta ${streamed.toFixed(1)} ms, `
    + `wall time ${wall} ms`);
} finally {
  await browser.close();
  await velka.stop();
}
