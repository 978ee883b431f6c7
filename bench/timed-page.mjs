// For benchmarks in the page: the web shell in a throwaway home with one
// project "Projekt" chosen for the agent and theme, and a Chromium page on it
// whose frame callbacks are timed (frame-timer.mjs) and whose agent checks
// are answered on the command channel (by default every agent is ready).
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { frameTimer } from './frame-timer.mjs';
import { answerFrom, pendingAgentAnswers } from '../tests/e2e/support/pending-agents.mjs';
import { startVelka } from '../tests/e2e/support/velka.mjs';

// `env(home, project)` gives the program's environment; `ready(page)` waits
// until the page is ready to measure. Answers { page, project, close, velka }.
export async function openTimedPage({ agent, theme, env = () => ({}), answers = pendingAgentAnswers(), ready }) {
  const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
  const project = join(home, 'Projekt');
  mkdirSync(project);
  const velka = await startVelka({ home, env: env(home, project) });
  const browser = await launchBrowser();
  const close = async () => {
    await browser.close();
    await velka.stop();
  };
  try {
    const setup = await browser.context.newPage();
    await setup.goto(velka.url);
    await setup.evaluate(async ([path, chosen]) => {
      await window.__VELKA_SHELL__.invoke('project_add', { path });
      localStorage.setItem('velka-agent', chosen.agent);
      localStorage.setItem('velka-theme', chosen.theme);
      localStorage.setItem('velka-project', path);
    }, [project, { agent, theme }]);
    await setup.close();

    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.addInitScript(frameTimer);
    await page.route('**/__velka/ipc', async (r) => {
      if (!(await answerFrom(answers, r))) await r.continue();
    });
    await page.goto(velka.url);
    await ready(page);
    return { page, project, close, velka };
  } catch (error) {
    await close();
    throw error;
  }
}
