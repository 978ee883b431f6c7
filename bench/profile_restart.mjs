#!/usr/bin/env node
// Profile switch with restart, headless: the time from the switch's reply to
// the first answer of the restarted process (its 300 ms wait included), the
// median over several switches between two profiles. The program runs in a
// throwaway HOME; calls go one after another, so the first answer that shows
// the other profile active is the restarted process's first.
//   node bench/profile_restart.mjs [path to velka] [switches]
import { rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHeadless, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const switches = Number(process.argv[3] || 20);
const profile = '7c9e6679-7425-40de-944b-e07fc1f90ae7';

const { home, env } = throwawayHome();

const { child, call } = startHeadless(exe, env);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

try {
  await call('velka_profile_save', { id: profile, name: 'Arbeit', abbreviation: null, icon: null });
  const times = [];
  for (let i = 0; i < switches; i++) {
    const target = i % 2 === 0 ? profile : 'default';
    await call('velka_profile_switch', { id: target });
    const t0 = process.hrtime.bigint();
    for (;;) {
      const store = await call('velka_profiles');
      if (store.active === target) break;
    }
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  child.stdin.end();
  await new Promise((r) => child.on('exit', r));
  console.log(`switch reply to the restarted process's first answer: median ${median(times).toFixed(1)} ms ` +
    `(min ${Math.min(...times).toFixed(1)}, max ${Math.max(...times).toFixed(1)}, ${switches} switches)`);
} finally {
  child.kill();
  rmSync(home, { recursive: true, force: true });
}
