#!/usr/bin/env node
// Stands in for bridge/secret-sync-cli.mjs in the core's tests. Appends one
// JSON line per event to the file FAKE_SECRET_SYNC_LOG: {event: "start", pid},
// {event: "input", pid, input} once its standard input has ended (the exact
// bytes), {event: "end", pid} before it exits. FAKE_SECRET_SYNC_MODE says what
// it does:
//   answer   writes FAKE_SECRET_SYNC_ANSWER as it stands (empty: nothing)
//   echo     {"ok":true,"updates":<local as sent>} and, when set,
//            "baseline": FAKE_SECRET_SYNC_BASELINE (a JSON text)
//   change   as echo, after it has stored "changed meanwhile" with secret-tool
//            under the program's entry FAKE_SECRET_SYNC_ACCOUNT
//   sleep    nothing; starts a grandchild in its group (logged as
//            {event: "grandchild", child}) and waits for ever
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';

const log = (entry) => fs.appendFileSync(process.env.FAKE_SECRET_SYNC_LOG, JSON.stringify({ ...entry, pid: process.pid }) + '\n');
const mode = process.env.FAKE_SECRET_SYNC_MODE || 'echo';

log({ event: 'start' });
const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const input = Buffer.concat(chunks).toString('utf8');
  log({ event: 'input', input });
  if (mode === 'sleep') {
    const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
    log({ event: 'grandchild', child: child.pid });
    setInterval(() => {}, 1000);
    return;
  }
  let answer = process.env.FAKE_SECRET_SYNC_ANSWER ?? '';
  if (mode === 'echo' || mode === 'change') {
    if (mode === 'change') {
      spawnSync('secret-tool', ['store', '--label=changed', 'service', 'de.orx-systems.velka', 'account',
        process.env.FAKE_SECRET_SYNC_ACCOUNT], { input: 'changed meanwhile', stdio: ['pipe', 'ignore', 'ignore'] });
    }
    const reply = { ok: true, updates: JSON.parse(input).local };
    if (process.env.FAKE_SECRET_SYNC_BASELINE !== undefined) reply.baseline = JSON.parse(process.env.FAKE_SECRET_SYNC_BASELINE);
    answer = JSON.stringify(reply);
  }
  log({ event: 'end' });
  process.stdout.write(answer, () => process.exit(0));
});
