#!/usr/bin/env node
// Rendering of the chat dock in Chromium against the web shell: the time from
// `codex_thread_read`'s reply (a scripted Codex chat of 200 turns) to the
// rendered and laid-out history, and one redraw of the navigation rail with
// 400 entries (when its markers are rebuilt, and when only their layout and
// current mark change).
//   node bench/chat_render.mjs [runs]
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openTimedPage } from './timed-page.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const runs = Number(process.argv[2] || 15);
const TURNS = 200;
const ENTRIES = 400;

function turns(project) {
  return Array.from({ length: TURNS }, (_, i) => ({
    id: `turn-${i}`,
    items: [
      {
        type: 'userMessage',
        id: `u${i}`,
        content: [{ type: 'text', text: `Frage ${i}: Wie geht es mit dem Bericht weiter?` }],
      },
      {
        type: 'agentMessage',
        id: `a${i}`,
        text: `## Antwort ${i}\n\nDer **Bericht** steht in [bericht-${i}.pdf](out/bericht-${i}.pdf).\n\n- Punkt eins\n- Punkt zwei mit \`code\`\n\n\`\`\`js\nconsole.log(${i});\n\`\`\`\n${'Ein Absatz mit etwas Text. '.repeat(8)}`,
      },
    ],
  })).map((turn, i) => (i === 0 ? { ...turn, items: [...turn.items, { type: 'imageView', id: 'v', path: join(project, 'a.png') }] } : turn));
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const { page, project, close } = await openTimedPage({
  agent: 'codex',
  theme: 'velka',
  env: (home, folder) => {
    const script = join(home, 'codex-script.json');
    const thread = { id: 't', cwd: folder, name: 'Langer Chat', preview: '' };
    writeFileSync(script, JSON.stringify({
      rules: [
        { method: 'thread/list', actions: [{ reply: { data: [thread], nextCursor: null } }] },
        { method: 'thread/read', actions: [{ reply: { thread: { ...thread, turns: turns(folder) } } }] },
      ],
      unmatched: 'null',
    }));
    return { VELKA_CODEX_PATH: join(root, 'tests', 'fakes', 'fake-codex-app-server.mjs'), FAKE_CODEX_SCRIPT: script };
  },
  ready: (p) => p.waitForFunction(() => window.VelkaChat && window.VelkaChat.current().threadId === 't'),
});
try {
  const render = await page.evaluate(async ([cwd, count]) => {
    const times = [];
    for (let i = 0; i < count; i += 1) {
      const reply = await window.__VELKA_SHELL__.invoke('codex_thread_read', { cwd, threadId: 't' });
      const started = performance.now();
      window.VelkaChat.renderTurns(reply.thread.turns);
      void document.getElementById('chatMessages').scrollHeight;
      times.push(performance.now() - started);
    }
    return times;
  }, [project, runs]);

  // 400 rail entries: 200 questions and 200 documents.
  const rebuild = [];
  const layoutOnly = [];
  for (let i = 0; i < runs; i += 1) {
    // A changed question label makes the rail build its markers anew.
    await page.evaluate(() => {
      window.__frames.length = 0;
      const first = document.querySelector('#chatMessages .chat-message--user .chat-message__body');
      first.textContent = first.textContent.endsWith('A') ? 'Frage B' : 'Frage A';
    });
    await page.waitForFunction(() => window.__frames.some((f) => f.name === 'redraw'));
    rebuild.push(await page.evaluate(() => window.__frames.find((f) => f.name === 'redraw').ms));
    await page.evaluate(() => {
      window.__frames.length = 0;
      const list = document.getElementById('chatMessages');
      list.scrollTop = list.scrollTop > 1000 ? 0 : list.scrollHeight / 2;
    });
    await page.waitForFunction(() => window.__frames.some((f) => f.name === 'redraw'));
    layoutOnly.push(await page.evaluate(() => window.__frames.find((f) => f.name === 'redraw').ms));
  }
  const markers = await page.evaluate(() => document.querySelectorAll('#chatMessageNav button').length);
  if (markers !== ENTRIES) throw new Error(`rail has ${markers} markers, not ${ENTRIES}`);

  console.log(`history of ${TURNS} turns, reply to rendered list: median ${median(render).toFixed(1)} ms (min ${Math.min(...render).toFixed(1)}, max ${Math.max(...render).toFixed(1)}, ${render.length} runs)`);
  console.log(`rail of ${ENTRIES} entries, redraw with new markers: median ${median(rebuild).toFixed(2)} ms (max ${Math.max(...rebuild).toFixed(2)})`);
  console.log(`rail of ${ENTRIES} entries, redraw of layout and mark only: median ${median(layoutOnly).toFixed(2)} ms (max ${Math.max(...layoutOnly).toFixed(2)})`);
} finally {
  await close();
}
