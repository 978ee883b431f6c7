#!/usr/bin/env node
// agent_setup_status headless with both fakes of tests/fakes answering at
// once (Codex's `login status` and Claude Code's `auth status --json`): the
// time from the call to the reply; median, fastest and slowest of 20 calls,
// one after another. It paces how soon the set-up view shows a finished login.
//   node bench/agent_setup_status.mjs [path to velka] [calls]
import { rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHeadless, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const calls = Number(process.argv[3] || 20);

const { home, env } = throwawayHome();
env.VELKA_CODEX_PATH = join(root, 'tests', 'fakes', 'fake-codex-app-server.mjs');
env.VELKA_CLAUDE_PATH = join(root, 'tests', 'fakes', 'claude');
delete env.ANTHROPIC_API_KEY;
const { child, call } = startHeadless(exe, env);

try {
  const times = [];
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    const status = await call('agent_setup_status');
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (!status.codex.logged_in || !status.claude.logged_in) {
      throw new Error(`call ${i}: ${JSON.stringify(status)}`);
    }
  }
  times.sort((a, b) => a - b);
  console.log(`agent_setup_status, ${calls} calls with both fakes logged in`);
  console.log(`median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, fastest ` +
    `${times[0].toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms`);
} finally {
  child.kill();
  rmSync(home, { recursive: true, force: true });
}
