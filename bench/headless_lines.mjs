#!/usr/bin/env node
// The headless shell's line reader with one very long line: how fast a line
// of N MB is read and answered (MB/s), that the next short line is answered
// right after it, and the peak memory of the program when the long text is a
// command name that its refusal would echo.
//   node bench/headless_lines.mjs [path to velka] [MB]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { homeEnv } from '../tests/e2e/support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const megabytes = Number(process.argv[3] || 50);

function start() {
  const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
  const env = { ...process.env, ...homeEnv(home) };
  const child = spawn(exe, ['--shell', 'headless'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = new Map();
  createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => {
    if (!line.startsWith('{"id":')) return;
    const id = /^\{"id":(\d+)/.exec(line)?.[1];
    waiting.get(id)?.(line.length);
  });
  const reply = (id) => new Promise((resolve) => waiting.set(String(id), resolve));
  const peakKb = () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]);
  const stop = async () => {
    child.stdin.end();
    await new Promise((r) => child.on('exit', r));
    rmSync(home, { recursive: true, force: true });
  };
  return { child, reply, peakKb, stop };
}

async function timed(velka, id, line) {
  const answered = velka.reply(id);
  const t0 = process.hrtime.bigint();
  velka.child.stdin.write(line);
  const length = await answered;
  return { seconds: Number(process.hrtime.bigint() - t0) / 1e9, length };
}

const pad = 'a'.repeat(megabytes * 1024 * 1024);

// A long argument: the whole line is read, parsed and answered.
{
  const velka = start();
  await timed(velka, 1, '{"id":1,"cmd":"velka_snapshot"}\n');
  const line = `{"id":2,"cmd":"velka_snapshot","args":{"pad":"${pad}"}}\n`;
  const next = velka.reply(3);
  const t0 = process.hrtime.bigint();
  const big = timed(velka, 2, line);
  velka.child.stdin.write('{"id":3,"cmd":"velka_snapshot"}\n');
  const { seconds } = await big;
  await next;
  const after = Number(process.hrtime.bigint() - t0) / 1e9;
  const mb = line.length / 1e6;
  console.log(`${mb.toFixed(1)} MB line: ${seconds.toFixed(2)} s, ${(mb / seconds).toFixed(1)} MB/s; ` +
    `the next line answered ${((after - seconds) * 1000).toFixed(0)} ms after it; peak ${(velka.peakKb() / 1024).toFixed(0)} MB`);
  await velka.stop();
}

// A long command name: the refusal echoes it.
{
  const velka = start();
  await timed(velka, 1, '{"id":1,"cmd":"velka_snapshot"}\n');
  const { seconds, length } = await timed(velka, 2, `{"id":2,"cmd":"${pad}"}\n`);
  console.log(`${megabytes} MB command name: ${seconds.toFixed(2)} s, reply ${length} bytes, ` +
    `peak ${(velka.peakKb() / 1024).toFixed(0)} MB`);
  await velka.stop();
}
