#!/usr/bin/env node
// The project page's cards through the web shell: the time from a project
// change (the selector's change event) until the files, MCP, SSH and AI
// artifact cards (and the memory list, when the page has one) are drawn for
// the new project, with the real core behind every command: two projects
// with three registered files each, two MCP servers per project for Claude,
// one SSH profile. Median, fastest and slowest of 20 changes, alternating
// between the two projects.
//   node bench/project_cards.mjs [changes]
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { dataDir } from '../tests/e2e/support/velka.mjs';
import { openTimedPage } from './timed-page.mjs';

const changes = Number(process.argv[2] || 20);

const { page, project, velka, close } = await openTimedPage({
  agent: 'claude',
  theme: 'opus',
  env: (home, first) => {
    const second = join(home, 'Zweites');
    mkdirSync(second);
    mkdirSync(dataDir(home), { recursive: true });
    const servers = [];
    for (const [index, folder] of [first, second].entries()) {
      for (const name of ['a', 'b', 'c']) writeFileSync(join(folder, `${name}${index}.md`), `# ${name}\n`);
      for (const name of ['docs', 'api']) {
        servers.push({ id: randomUUID(), profileId: 'default', name: `${name}-${servers.length}`, transport: 'stdio',
          command: 'node', args: ['server.mjs'], url: '', projects: [folder], agents: ['claude'] });
      }
    }
    writeFileSync(join(dataDir(home), 'mcp-servers.json'), JSON.stringify(servers));
    return {};
  },
  ready: async (p) => {
    await p.waitForFunction(() => !!window.VelkaSidebar && projectSelect.value !== '');
  },
});

try {
  const second = join(project, '..', 'Zweites');
  await velka.call('project_add', { path: second });
  for (const [index, folder] of [project, second].entries()) {
    for (const name of ['a', 'b', 'c']) await velka.call('artifact_register', { project: folder, relativePath: `${name}${index}.md` });
  }
  await velka.call('ssh_profile_save', { profile: { id: '', name: 'srv', host: '127.0.0.1', port: 22, user: 'u', keyPath: '' } });
  await page.reload();
  await page.waitForFunction((p) => !!window.VelkaSidebar && projectSelect.value === p, project);
  await page.evaluate((p) => window.VelkaSidebar.showProject(p), project);
  const folders = await page.evaluate(() => Array.from(projectSelect.options, (o) => o.value));
  const target = folders.find((f) => f.endsWith('/Zweites'));

  // A card is drawn when its list shows rows for the project it was asked
  // for: the files and MCP lists name the project's own entries.
  await page.evaluate(() => {
    window.__drawn = null;
    const names = (id) => Array.from(document.getElementById(id)?.children ?? [], (r) => r.textContent);
    const drawn = () => {
      const want = window.__want;
      if (!want) return false;
      const memory = document.getElementById('memoryList');
      return names('artifactList').length === 3 && names('artifactList').every((t) => t.startsWith(`a${want.index}.md`) || t.startsWith(`b${want.index}.md`)
          || t.startsWith(`c${want.index}.md`))
        && names('mcpList').some((t) => t.startsWith(want.server))
        && names('sshList').some((t) => t.startsWith('srv · '))
        && names('aiArtifactList').length > 0
        && (!memory || memory.children.length > 0);
    };
    new MutationObserver(() => {
      if (window.__drawn === null && drawn()) window.__drawn = performance.now();
    }).observe(projectPage, { childList: true, characterData: true, subtree: true });
  });
  await page.waitForFunction(() => sshList.children.length > 0 && mcpList.children.length > 0);
  const times = [];
  for (let i = 0; i < changes; i++) {
    const [path, want] = i % 2 === 0 ? [target, { index: '1', server: 'docs-2' }] : [project, { index: '0', server: 'docs-0' }];
    const t0 = await page.evaluate(([folder, w]) => {
      window.__drawn = null;
      window.__want = w;
      const start = performance.now();
      projectSelect.value = folder;
      projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
      return start;
    }, [path, want]);
    await page.waitForFunction(() => window.__drawn !== null, null, { timeout: 30000 });
    times.push((await page.evaluate(() => window.__drawn)) - t0);
  }
  times.sort((a, b) => a - b);
  console.log(`project page cards, ${changes} project changes to the drawn files, MCP, SSH and AI artifact cards`);
  console.log(`median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, fastest ` +
    `${times[0].toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms`);
} finally {
  await close();
}
