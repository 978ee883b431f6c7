#!/usr/bin/env node
// One whole agent_initialize headless with every stand-in of tests/fakes
// ready: the scripted Codex app server, Claude Code, the stand-in node of a
// program copy's resources (the runtime check answers at once; our harness
// bridge's start check and the four diagnostics against the fake model
// service run on the real node) and the stand-in speech library. The time
// from the call to the reply, node starts included; median, fastest and
// slowest of 10 runs, one after another.
//   node bench/initialization.mjs [path to velka] [runs]
import { copyFileSync, linkSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeModel, startHeadless, summary, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const fakes = join(root, 'tests', 'fakes');
const built = process.argv[2] || join(root, 'build', 'velka');
const runs = Number(process.argv[3] || 10);

const { home, env } = throwawayHome();
const program = join(home, 'program');
const resources = join(program, 'resources');
mkdirSync(join(resources, 'node'), { recursive: true });
mkdirSync(join(resources, 'wake', 'bin'), { recursive: true });
mkdirSync(join(resources, 'wake', 'model'), { recursive: true });
copyFileSync(join(fakes, 'node'), join(resources, 'node', 'node'));
copyFileSync(join(dirname(built), 'tests', 'fakes', 'vosk', 'libvosk.so'), join(resources, 'wake', 'bin', 'libvosk.so'));
const exe = join(program, 'velka');
try {
  linkSync(built, exe);
} catch {
  copyFileSync(built, exe);
}
writeFileSync(join(home, 'plan.json'), JSON.stringify({ runtime: 'ok' }));
writeFileSync(join(home, 'codex.json'), JSON.stringify({
  rules: [{ method: 'thread/list', actions: [{ reply: { data: [] } }] }],
  unmatched: 'null',
}));

const model = await startFakeModel();
Object.assign(env, {
  PATH: `${dirname(process.execPath)}:/usr/bin:/bin`,
  DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
  VELKA_CODEX_PATH: join(fakes, 'fake-codex-app-server.mjs'),
  FAKE_CODEX_SCRIPT: join(home, 'codex.json'),
  VELKA_CLAUDE_PATH: join(fakes, 'claude'),
  FAKE_NODE_PLAN: join(home, 'plan.json'),
  VELKA_ORX_URL: model.base,
  OPENAI_API_KEY: 'sk-bench',
});
const { child, callText } = startHeadless(exe, env);

const call = (name, args) => ({ toolCalls: [{ id: 'call_1', name, arguments: args }] });
const answers = JSON.stringify([{}, call('velka_probe', '{"wert":"ok"}'), { text: 'Guten Tag.' }, call('web_search', '{"query":"Velka"}')]);

try {
  const times = [];
  for (let i = 0; i < runs; i++) {
    await fetch(`${model.base}/__script`, { method: 'POST', body: answers });
    const t0 = process.hrtime.bigint();
    const items = await callText('agent_initialize', '{}', 600000);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    const failed = items.filter((item) => !item.ready);
    if (items.length !== 10 || failed.length) throw new Error(`run ${i}: ${JSON.stringify(failed)}`);
  }
  console.log(summary(`agent_initialize, ${runs} runs with every stand-in ready`, times));
} finally {
  child.kill();
  model.child.kill();
  rmSync(home, { recursive: true, force: true });
}
