#!/usr/bin/env node
// harness_sync_now against the fake sync server with nothing to exchange,
// headless: each pass runs the event sync, the shared sync, the credential
// sync (switched on) and the plugin sync (with their node scripts) and then
// the knowledge bridge; the median, fastest and slowest of 20 passes, one after another,
// after one pass to warm up. The program runs in a throwaway HOME with the
// source tree's bridge folder and a keyring of its own in a D-Bus session.
//   node bench/sync_now.mjs [path to velka] [passes]
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startHeadless, summary, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const passes = Number(process.argv[3] || 20);
const DEVICE_CODE = 'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90';

const firstLine = (child) => new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));

const { home, env } = throwawayHome();
// The keyring: its bus address is the session's first line.
const keyring = spawn('dbus-run-session', ['--', join(root, 'tests', 'support', 'keyring-session.sh')], {
  env: { ...env, XDG_RUNTIME_DIR: home },
  stdio: ['pipe', 'pipe', 'ignore'],
});
keyring.stdin.write('velka-bench-keyring\n');
env.DBUS_SESSION_BUS_ADDRESS = await firstLine(keyring);

const server = spawn(process.execPath, [join(root, 'tests', 'fakes', 'sync-server.mjs')], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
const base = `http://127.0.0.1:${JSON.parse(await firstLine(server)).port}`;
await fetch(`${base}/__script`, {
  method: 'POST',
  body: JSON.stringify({ features: ['velka-knowledge-v1', 'velka-shared-v1'] }),
});

const { call, stop } = startHeadless(exe, env);
try {
  await call('harness_sync_configure', { serverUrl: base, deviceToken: DEVICE_CODE });
  // Credential sync on: its script runs in every pass.
  await call('secret_sync_configure', { enabled: true, secretCode: null });
  await call('harness_sync_now');
  const times = [];
  for (let i = 0; i < passes; i++) {
    const start = process.hrtime.bigint();
    const status = await call('harness_sync_now');
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (status.uploaded !== 0 || status.downloaded !== 0) throw new Error('the pass exchanged events');
  }
  console.log(summary(`harness_sync_now, nothing to exchange (${passes} passes)`, times));
} finally {
  await stop();
  server.kill();
  keyring.stdin.end();
  rmSync(home, { recursive: true, force: true });
}
