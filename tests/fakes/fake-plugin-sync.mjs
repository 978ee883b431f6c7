#!/usr/bin/env node
// Stands in for bridge/plugin-sync-cli.mjs in the core's tests. Appends one
// JSON line per event to the file FAKE_PLUGIN_SYNC_LOG: {event: "start", pid},
// {event: "input", pid, input} once its standard input has ended (the exact
// bytes), {event: "end", pid} before it exits. FAKE_PLUGIN_SYNC_MODE says
// what it answers:
//   ok         {"ok":true}
//   no-error   {"ok":false}
//   text-true  {"ok":"true"}
//   error-x    {"ok":false,"error":"x"}
//   error-long {"ok":false,"error":<600 characters of umlauts, ß and e>}
//   silent     nothing
//   sleep      nothing; starts a grandchild in its group (logged as
//              {event: "grandchild", pid}) and waits for ever
//   linger     {"ok":true} after it has waited for FAKE_PLUGIN_SYNC_GATE to exist
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const log = (entry) => fs.appendFileSync(process.env.FAKE_PLUGIN_SYNC_LOG, JSON.stringify({ ...entry, pid: process.pid }) + '\n');
const mode = process.env.FAKE_PLUGIN_SYNC_MODE || 'ok';

log({ event: 'start' });
const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', async () => {
  log({ event: 'input', input: Buffer.concat(chunks).toString('utf8') });
  if (mode === 'sleep') {
    const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
    log({ event: 'grandchild', child: child.pid });
    setInterval(() => {}, 1000);
    return;
  }
  if (mode === 'linger') {
    while (!fs.existsSync(process.env.FAKE_PLUGIN_SYNC_GATE)) await new Promise((done) => setTimeout(done, 20));
  }
  const answers = {
    ok: '{"ok":true}',
    linger: '{"ok":true}',
    'no-error': '{"ok":false}',
    'text-true': '{"ok":"true"}',
    'error-x': '{"ok":false,"error":"x"}',
    'error-long': JSON.stringify({ ok: false, error: Array.from({ length: 600 }, (_, i) => 'äöüÄÖÜße'[i % 8]).join('') }),
    silent: '',
  };
  log({ event: 'end' });
  process.stdout.write(answers[mode] ?? '', () => process.exit(0));
});
