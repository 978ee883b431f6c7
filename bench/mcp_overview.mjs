#!/usr/bin/env node
// The MCP overview through the web shell: the time from the settings page's
// event `velka:settings-page` for `mcp` to the overview drawn anew (the
// reply of `mcp_server_list` from the core and 200 server cards in the list),
// with 200 servers of the active profile. Median, fastest and slowest of 20
// openings.
//   node bench/mcp_overview.mjs [openings] [servers]
import { openTimedPage } from './timed-page.mjs';

const openings = Number(process.argv[2] || 20);
const count = Number(process.argv[3] || 200);

const { page, project, close, velka } = await openTimedPage({
  agent: 'claude',
  theme: 'opus',
  ready: async (p) => {
    await p.waitForFunction(() => !!window.VelkaChat && projectSelect.value !== '');
  },
});

try {
  for (let i = 0; i < count; i++) {
    await velka.call('mcp_server_save', { server: { id: '', name: `server-${i}`, description: `Server Nummer ${i}`,
      transport: 'http', url: `https://s${i}.example/mcp`, projects: [project], agents: ['claude'] } });
  }
  await page.evaluate(() => {
    window.__drawn = null;
    new MutationObserver(() => {
      if (window.__drawn === null && window.__start !== undefined && mcpOverviewList.children.length === window.__count) {
        window.__drawn = performance.now();
      }
    }).observe(mcpOverviewList, { childList: true });
  });
  const times = [];
  for (let i = 0; i < openings; i++) {
    const t0 = await page.evaluate((n) => {
      window.__drawn = null;
      window.__count = n;
      window.__start = performance.now();
      document.dispatchEvent(new CustomEvent('velka:settings-page', { detail: { page: 'mcp' } }));
      return window.__start;
    }, count);
    await page.waitForFunction(() => window.__drawn !== null, null, { timeout: 30000 });
    times.push((await page.evaluate(() => window.__drawn)) - t0);
  }
  const status = await page.evaluate(() => mcpOverviewStatus.textContent);
  if (status !== `${count} Server · ${count} aktiviert`) throw new Error(`the overview shows "${status}"`);
  times.sort((a, b) => a - b);
  console.log(`MCP overview, ${openings} openings of the page with ${count} servers to the drawn list`);
  console.log(`median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, fastest ` +
    `${times[0].toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms`);
} finally {
  await close();
}
