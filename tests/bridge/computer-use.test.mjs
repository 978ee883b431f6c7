// The desktop-control tool script as an agent's MCP entry starts it, with the
// settings file as its argument and the stand-in driver as the recorded
// command.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const script = path.join(root, 'bridge', 'computer-use.mjs');
const driver = path.join(root, 'tests', 'fakes', 'cua-driver');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'computer-use-test-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

let files = 0;
function settingsFile(text) {
  const file = path.join(scratch, `computer-use-${(files += 1)}.json`);
  if (text !== null) fs.writeFileSync(file, text);
  return file;
}

function start(args, env) {
  const child = spawn(process.execPath, [script, ...args], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, exited };
}

test('without settings that switch it on with a driver the script ends with 1 and starts nothing', async () => {
  const log = path.join(scratch, 'off.log');
  const on = (command) => JSON.stringify({ enabled: true, command });
  const cases = [
    settingsFile(JSON.stringify({ enabled: false, command: driver }, null, 2)),
    settingsFile(JSON.stringify({ enabled: 'true', command: driver })),
    settingsFile(on('')),
    settingsFile(JSON.stringify({ enabled: true })),
    settingsFile('{"enabled": true, "command": '),
    settingsFile(null),
  ];
  for (const file of cases) {
    const { child, exited } = start([file], { FAKE_CUA_LOG: log });
    child.stdin.end(`${JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {} })}\n`);
    assert.equal(await exited, 1, file);
  }
  const { exited } = start([], { FAKE_CUA_LOG: log });
  assert.equal(await exited, 1);
  assert.equal(fs.existsSync(log), false);
});

test('switched on, it runs the driver with "mcp" and passes a tool list through both ways', async () => {
  const file = settingsFile(JSON.stringify({ enabled: true, command: driver }, null, 2));
  const { child, exited } = start([file], {});
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const ask = async (message) => {
    child.stdin.write(`${JSON.stringify(message)}\n`);
    return JSON.parse((await lines.next()).value);
  };
  const init = await ask({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-03-26' } });
  assert.equal(init.result.serverInfo.name, 'fake-cua-driver');
  const list = await ask({ jsonrpc: '2.0', id: 2, method: 'tools/list', params: {} });
  assert.deepEqual(
    list.result.tools.map((t) => t.name),
    ['get_window_state', 'click'],
  );
  child.stdin.end();
  assert.equal(await exited, 0);
});
