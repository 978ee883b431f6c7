#!/usr/bin/env node
// A streamed Codex answer of 100 KB in 1,000 deltas in Chromium against the
// web shell, three ways:
// - in the page with the same texts one delta after the other: the live
//   answer (last block rebuilt) beside a full render of the cleaned text per
//   delta, and beside its peer, one render of the final text: script time
//   over all deltas, and from the last delta to the next painted frame;
// - the whole stream as fast as the scripted app server sends it: the page's
//   script time from the send to the last delta shown (Chrome's
//   ScriptDuration) beside one render of the final text in the same page,
//   and the same with style and layout beside that render laid out;
// - 500 deltas 15 ms apart: the time from the app server's line to the
//   page's event, median and p95 per hundred deltas, beside the time to a
//   plain event-stream client of the same web face (the core's share).
//   node bench/chat_stream.mjs [runs] [parts]
// parts: a comma list of page, stream and latency (default all three).
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { frameTimer } from './frame-timer.mjs';
import { answerFrom, pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { startVelka } from '../tests/e2e/support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const runs = Number(process.argv[2] || 5);
const parts = new Set((process.argv[3] || 'page,stream,latency').split(','));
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
const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * q))];
const deltas = answer();
const PACED = 500;
const GAP_MS = 15;

// Times each Codex delta event as the page's event stream hands it over,
// before any listener of the page runs.
function deltaClock() {
  window.__deltaArrivals = [];
  const Native = window.EventSource;
  window.EventSource = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => {
        if (e.data.includes('"item/agentMessage/delta"')) window.__deltaArrivals.push(performance.timeOrigin + performance.now());
      });
    }
  };
}

// A program of its own whose fake app server answers the first turn with
// `parts`, `gapMs` apart; its main page, ready to send.
async function streamingPage(browser, parts, gapMs) {
  const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
  const project = join(home, 'Projekt');
  mkdirSync(project);
  const script = join(home, 'codex-script.json');
  const sent = join(home, 'codex-sent.jsonl');
  const thread = { id: 't', cwd: project, name: 'Strom', preview: '' };
  const note = (method, params) => ({ send: { method, params } });
  const pause = gapMs ? [{ delayMs: gapMs }] : [];
  writeFileSync(script, JSON.stringify({
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'thread/start', actions: [{ reply: { thread } }] },
      { method: 'turn/start', actions: [
        { reply: { turn: { id: 'turn' } } },
        note('turn/started', { threadId: 't', turn: { id: 'turn' } }),
        ...parts.flatMap((delta) => [...pause, note('item/agentMessage/delta', { threadId: 't', turnId: 'turn', itemId: 'a', delta })]),
      ] },
    ],
    unmatched: 'null',
  }));
  const velka = await startVelka({
    home,
    env: { VELKA_CODEX_PATH: join(root, 'tests', 'fakes', 'fake-codex-app-server.mjs'), FAKE_CODEX_SCRIPT: script, FAKE_CODEX_SENT: sent },
  });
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
  await page.addInitScript(deltaClock);
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (!(await answerFrom(pending, r))) await r.continue();
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => window.VelkaChat && !document.getElementById('chatSendBtn').disabled);
  // The page stands: the sky has drawn and built its programs, so what is
  // measured below is the stream's and not the page's start.
  await page.waitForFunction(() => document.getElementById('scene')?.dataset.programs === 'ready', null, { timeout: 60000 });
  // A second client of the main page's event stream, in this process.
  const streamArrivals = [];
  const client = request(velka.url.replace(/\/[^/?]*(\?.*)$/, '/__velka/events$1'), (res) => {
    let buffer = '';
    res.setEncoding('utf8');
    res.on('data', (chunk) => {
      const at = performance.timeOrigin + performance.now();
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        if (buffer.slice(0, end).includes('"item/agentMessage/delta"')) streamArrivals.push(at);
        buffer = buffer.slice(end + 2);
      }
    });
  });
  client.on('error', () => {});
  client.end();
  const sentTimes = () => readFileSync(sent, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((l) => l.method === 'item/agentMessage/delta').map((l) => l.at);
  const close = async () => {
    client.destroy();
    await page.close();
    await velka.stop();
  };
  return { page, sentTimes, streamArrivals, close };
}

// Sends a message and waits until the answer shows the whole text.
async function streamAnswer(page, length) {
  await page.fill('#chatInput', 'Bitte lang antworten');
  const sent = Date.now();
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction((expected) => {
    const body = document.querySelector('#chatMessages .chat-message--agent .chat-message__body');
    return body && (body.dataset.text || '').length === expected;
  }, length, { timeout: 600000, polling: 50 });
  return Date.now() - sent;
}

// The page's script time so far, and its script and layout time together
// (Chrome's metrics; a layout a script forces may count in both).
async function scriptClock(browser, page) {
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const read = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value * 1000]));
  const clock = async () => (await read()).ScriptDuration;
  clock.withLayout = async () => {
    const m = await read();
    return { script: m.ScriptDuration, layout: m.LayoutDuration + m.RecalcStyleDuration };
  };
  return clock;
}

// One render of `text` into a fresh answer of the page, as the finished
// answer is shown; with `laidOut`, also laid out before it goes again.
const renderFinal = (page, text, laidOut = false) => page.evaluate(async ([whole, layout]) => {
  const { agentMessageText } = await import('/message-display.mjs');
  const list = document.getElementById('chatMessages');
  const message = document.createElement('div');
  message.className = 'chat-message chat-message--agent chat-message--bench';
  const body = document.createElement('div');
  body.className = 'chat-message__body';
  message.append(body);
  list.append(message);
  const started = performance.now();
  window.VelkaChatImages.renderMessage(body, agentMessageText(whole));
  const total = performance.now() - started;
  if (layout) void list.scrollHeight;
  message.remove();
  return total;
}, [text, laidOut]);

const browser = await launchBrowser();
try {
  // The same deltas in the page, each way.
  const bench = await streamingPage(browser, deltas, 0);
  const { page } = bench;
  if (parts.has('page')) {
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
    if (how === 'final') {
      last = performance.now();
      images.renderMessage(body, agentMessageText(parts.join('')));
      total = performance.now() - last;
    }
    for (const part of how === 'final' ? [] : parts) {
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

  const results = { live: [], full: [], final: [] };
  for (let i = 0; i < runs; i += 1) {
    for (const mode of ['live', 'full', 'final']) results[mode].push(await measure(mode));
  }
  const finalMs = median(results.final.map((r) => r.total));
  const show = (name, list) => {
    const total = median(list.map((r) => r.total));
    console.log(`${name}: script time over ${DELTAS} deltas median ${total.toFixed(1)} ms (${(total / finalMs).toFixed(2)}× one final render), `
      + `last delta to paint median ${median(list.map((r) => r.toPaint)).toFixed(1)} ms (${list.length} runs)`);
  };
  show('live answer (last block rebuilt)', results.live);
  show('full render per delta', results.full);
  show('one render of the final text', results.final);
  }

  // The stream through the core, as fast as it comes, beside one render of
  // its final text in the same page, both by the page's script time.
  if (parts.has('stream')) {
  const scriptTime = await scriptClock(browser, page);
  const whole = deltas.join('');
  const finals = [];
  for (let i = 0; i < runs; i += 1) {
    const before = await scriptTime();
    await renderFinal(page, whole);
    finals.push((await scriptTime()) - before);
  }
  // The same with style and layout: where a layout runs (in a script that
  // reads it, or in the frame) moves time between the two.
  const laid = [];
  for (let i = 0; i < runs; i += 1) {
    const at = await scriptTime.withLayout();
    await renderFinal(page, whole, true);
    const to = await scriptTime.withLayout();
    laid.push(to.script - at.script + to.layout - at.layout);
  }
  const before = await scriptTime.withLayout();
  const wall = await streamAnswer(page, whole.length);
  const after = await scriptTime.withLayout();
  const streamed = after.script - before.script;
  const streamedLaid = streamed + after.layout - before.layout;
  const finalScript = median(finals);
  const finalLaid = median(laid);
  console.log(`stream through the web shell: page script time from send to last delta ${streamed.toFixed(1)} ms, `
    + `wall time ${wall} ms; one render of the final text ${finalScript.toFixed(1)} ms (median of ${finals.length}); `
    + `ratio ${(streamed / finalScript).toFixed(2)}×; with style and layout ${streamedLaid.toFixed(1)} ms `
    + `against ${finalLaid.toFixed(1)} ms laid out, ratio ${(streamedLaid / finalLaid).toFixed(2)}×`);
  }
  await bench.close();

  // Deltas apart in time: from the app server's line to the page's event.
  if (parts.has('latency')) {
    const paced = await streamingPage(browser, deltas.slice(0, PACED), GAP_MS);
    await streamAnswer(paced.page, deltas.slice(0, PACED).join('').length);
    const arrivals = await paced.page.evaluate(() => window.__deltaArrivals);
    const sentAt = paced.sentTimes();
    await paced.close();
    if (arrivals.length !== PACED || sentAt.length !== PACED) {
      throw new Error(`${arrivals.length} delta events for ${sentAt.length} sent deltas, ${PACED} expected`);
    }
    const report = (name, times) => {
      const latency = times.map((at, i) => at - sentAt[i]);
      const rows = [];
      for (let i = 0; i < PACED; i += 100) {
        const slice = latency.slice(i, i + 100);
        rows.push(`${i + 1}-${i + slice.length}: median ${median(slice).toFixed(1)} p95 ${quantile(slice, 0.95).toFixed(1)}`);
      }
      console.log(`delta to ${name}, ${PACED} deltas ${GAP_MS} ms apart, ms per hundred: ${rows.join('; ')}; `
        + `all: median ${median(latency).toFixed(1)} p95 ${quantile(latency, 0.95).toFixed(1)} max ${Math.max(...latency).toFixed(1)}`);
    };
    report('page event', arrivals);
    if (paced.streamArrivals.length === PACED) report('plain event-stream client', paced.streamArrivals);
    else console.log(`plain event-stream client: ${paced.streamArrivals.length} of ${PACED} deltas`);
  }
} finally {
  await browser.close();
}
