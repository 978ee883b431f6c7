#!/usr/bin/env node
// The left bar's chat mode with 100 projects and 50 chats per agent and
// project (the chats folder and the general workspace too), against the web
// shell: the time from navigation start to the end of the last redraw once
// every list is in, and the time of one redraw of the whole list. The list
// commands are answered on the page's channel; everything else is the core.
//   node bench/sidebar.mjs [loads] [redraws]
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
      const out = [];
      for (let i = 0; i < n; i += 1) {
        const before = performance.getEntriesByName('velka-sidebar-draw').length;
        window.dispatchEvent(new Event('velka:chat-renamed'));
        await new Promise((resolve) => {
          const check = () => (performance.getEntriesByName('velka-sidebar-draw').length > before ? resolve() : requestAnimationFrame(check));
          check();
        });
        out.push(performance.getEntriesByName('velka-sidebar-draw').at(-1).duration);
      }
      return out;
    }, redraws);
    draws.push(...times);
    console.log(`load ${run + 1}: last redraw ends ${last.end.toFixed(0)} ms after navigation start ` +
      `(${last.count} redraws, ${last.entries} entries drawn); one redraw median ${median(times).toFixed(1)} ms`);
    await page.close();
  }
  console.log(`chat mode, ${PROJECTS} projects, ${CHATS} chats per agent and folder (${expected} chats):`);
  console.log(`  to the last redraw: median ${median(starts).toFixed(0)} ms (min ${Math.min(...starts).toFixed(0)}, max ${Math.max(...starts).toFixed(0)})`);
  console.log(`  one redraw: median ${median(draws).toFixed(1)} ms (min ${Math.min(...draws).toFixed(1)}, max ${Math.max(...draws).toFixed(1)})`);
} finally {
  await browser.close();
  await velka.stop();
}
