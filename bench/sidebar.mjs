#!/usr/bin/env node
// The left bar's chat mode with 100 projects and 50 chats per agent and
// project (the chats folder and the general workspace too), against the web
// shell: the time from navigation start to the end of the last redraw once
// every list is in, and the time of one redraw of the whole list against its
// floor, building the same rows afresh in the same page (both up to the end
// of the layout that follows). The default makes 15,198 chats. The list
// commands are answered on the page's channel; everything else is the core.
//   node bench/sidebar.mjs [loads] [redraws] [projects]
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { answerFrom, pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { startVelka } from '../tests/e2e/support/velka.mjs';

const loads = Number(process.argv[2] || 3);
const redraws = Number(process.argv[3] || 15);
const PROJECTS = Number(process.argv[4] || 100);
const CHATS = 50;
const AGENTS = 3;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const chats = (prefix) => Array.from({ length: CHATS }, (_, i) => ({
  id: `${prefix}-${i}`, name: `Chat ${prefix} ${i}`, title: `Chat ${prefix} ${i}`, updatedAt: 1700000000 + i * 37,
}));
const answers = {
  ...pendingAgentAnswers(),
  codex_thread_list: () => ({ data: chats('codex'), nextCursor: null }),
  claude_thread_list: () => ({ sessions: chats('claude').slice(0, CHATS - 1) }),
  harness_thread_list: () => ({ data: chats('harness') }),
};

const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
const velka = await startVelka({ home });
const browser = await launchBrowser();
try {
  for (let i = 0; i < PROJECTS; i += 1) {
    const folder = join(home, `Projekt ${i}`);
    mkdirSync(folder);
    await velka.call('project_add', { path: folder });
  }
  // Claude answers 49 so that no list has a further page.
  const expected = (PROJECTS + 2) * (CHATS * AGENTS - 1);

  const starts = [];
  const draws = [];
  const floors = [];
  for (let run = 0; run < loads; run += 1) {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.route('**/__velka/ipc', async (r) => {
      if (!(await answerFrom(answers, r))) await r.continue();
    });
    await page.goto(velka.url);
    for (let waited = 0; ; waited += 1) {
      const seen = await page.evaluate(() => ({
        chats: window.VelkaSidebar ? window.VelkaSidebar.recent().length : 0,
        loading: !!document.querySelector('.sidebar__list')?.textContent.includes('Chats werden geladen'),
      }));
      if (seen.chats === expected && !seen.loading) break;
      if (waited % 50 === 49) console.log(`waiting: ${JSON.stringify(seen)}`);
      if (waited > 600) throw new Error(`the lists did not all arrive: ${JSON.stringify(seen)}`);
      await page.waitForTimeout(200);
    }
    // The last redraw ends once no list is missing any more.
    const last = await page.evaluate(() => new Promise((resolve) => {
      const end = () => {
        const all = performance.getEntriesByName('velka-sidebar-draw');
        const entry = all[all.length - 1];
        resolve({ end: entry.startTime + entry.duration, count: all.length, entries: document.querySelectorAll('.sidebar-chat').length });
      };
      requestAnimationFrame(() => requestAnimationFrame(end));
    }));
    starts.push(last.end);
    const times = await page.evaluate(async (n) => {
      const list = document.querySelector('.sidebar__list');
      const out = [];
      for (let i = 0; i < n; i += 1) {
        const before = performance.getEntriesByName('velka-sidebar-draw').length;
        // The bar asks for its frame first; this callback runs right after
        // the redraw in the same frame and lays the page out.
        const laidOut = new Promise((resolve) => {
          window.dispatchEvent(new Event('velka:chat-renamed'));
          requestAnimationFrame(() => {
            void list.scrollHeight;
            resolve(performance.now());
          });
        });
        const end = await laidOut;
        const all = performance.getEntriesByName('velka-sidebar-draw');
        if (all.length === before) throw new Error('no redraw in the frame');
        const entry = all.at(-1);
        out.push({ script: entry.duration, total: end - entry.startTime });
      }
      return out;
    }, redraws);
    // The floor: the same rows as the bar draws them, built afresh into a
    // list of the same kind in the bar, then laid out.
    const fresh = await page.evaluate(async (n) => {
      const bar = document.getElementById('sidebar');
      const general = window.VelkaSidebar.generalPath;
      const entries = window.VelkaSidebar.recent().filter((e) => e.cwd !== general);
      const names = { codex: 'Velka', claude: 'Claude', harness: 'ORX' };
      const out = [];
      for (let i = 0; i < n; i += 1) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const started = performance.now();
        const box = document.createElement('div');
        box.className = 'sidebar__list';
        for (const entry of entries) {
          const row = document.createElement('button');
          row.type = 'button';
          row.className = 'sidebar-chat';
          row.dataset.key = `chat:${entry.agent}:${entry.cwd}:${entry.id}`;
          row.addEventListener('click', () => entry);
          const dot = document.createElement('span');
          dot.className = `sidebar-chat__dot sidebar-chat__dot--${entry.agent}`;
          dot.setAttribute('aria-hidden', 'true');
          const title = document.createElement('span');
          title.className = 'sidebar-chat__title';
          title.textContent = entry.title;
          row.append(dot, title);
          row.title = `${entry.title} · ${names[entry.agent] || entry.agent}`;
          row.addEventListener('contextmenu', () => entry);
          row.addEventListener('keydown', () => entry);
          box.append(row);
        }
        bar.append(box);
        const script = performance.now() - started;
        void box.scrollHeight;
        out.push({ script, total: performance.now() - started, rows: entries.length });
        box.remove();
      }
      return out;
    }, redraws);
    draws.push(...times);
    floors.push(...fresh);
    const med = (list, key) => median(list.map((t) => t[key]));
    console.log(`load ${run + 1}: last redraw ends ${last.end.toFixed(0)} ms after navigation start ` +
      `(${last.count} redraws, ${last.entries} entries drawn); one redraw median ${med(times, 'total').toFixed(1)} ms ` +
      `(script ${med(times, 'script').toFixed(1)}), fresh build of ${fresh[0].rows} rows ${med(fresh, 'total').toFixed(1)} ms ` +
      `(script ${med(fresh, 'script').toFixed(1)})`);
    await page.close();
  }
  console.log(`chat mode, ${PROJECTS} projects, ${CHATS} chats per agent and folder (${expected} chats):`);
  console.log(`  to the last redraw: median ${median(starts).toFixed(0)} ms (min ${Math.min(...starts).toFixed(0)}, max ${Math.max(...starts).toFixed(0)})`);
  const stats = (list, key) => {
    const values = list.map((t) => t[key]);
    return `median ${median(values).toFixed(1)} ms (min ${Math.min(...values).toFixed(1)}, max ${Math.max(...values).toFixed(1)})`;
  };
  console.log(`  one redraw with layout: ${stats(draws, 'total')}; script alone ${stats(draws, 'script')}`);
  console.log(`  floor, the same rows built afresh with layout: ${stats(floors, 'total')}; script alone ${stats(floors, 'script')}`);
  const ratio = median(draws.map((t) => t.total)) / median(floors.map((t) => t.total));
  console.log(`  one redraw / fresh build: ${ratio.toFixed(2)}x`);
} finally {
  await browser.close();
  await velka.stop();
}
