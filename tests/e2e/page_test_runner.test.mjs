// The runner of the page-test files (tests/e2e/run.mjs) on small files of
// its own: files run side by side, each with a temporary folder and HOME of
// its own; a file that leaves processes running still ends, and they with
// it; a failing file fails the run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { alive } from './support/processes.mjs';

const runner = join(dirname(fileURLToPath(import.meta.url)), 'run.mjs');
let folder;

before(() => {
  folder = mkdtempSync(join(tmpdir(), 'velka-runner-'));
});

after(() => {
  rmSync(folder, { recursive: true, force: true });
});

// Writes the test files (name → body of one test) and runs them.
async function run(files, env = {}) {
  const paths = Object.entries(files).map(([name, body]) => {
    const path = join(folder, `${name}.test.mjs`);
    writeFileSync(path, `import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
const shared = process.env.RUNNER_FIXTURE;
const until = async (check) => {
  for (let i = 0; i < 1200 && !check(); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(check());
};
test('${name}', async () => {
${body}
});
`);
    return path;
  });
  const child = spawn(process.execPath, [runner, ...paths], {
    env: { ...process.env, RUNNER_FIXTURE: folder, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const code = await new Promise((resolve) => child.on('close', resolve));
  return { code, output };
}

test('two files run at once, each with its own temporary folder and HOME, removed afterwards', async () => {
  // Each waits until the other has begun: with one file at a time neither could pass.
  const meet = (self, other) => `
    writeFileSync(join(shared, '${self}'), JSON.stringify({ home: process.env.HOME, tmp: process.env.TMPDIR }));
    await until(() => existsSync(join(shared, '${other}')));`;
  const { code, output } = await run({ eins: meet('eins', 'zwei'), zwei: meet('zwei', 'eins') }, { VELKA_E2E_JOBS: '2' });
  assert.equal(code, 0, output);
  assert.match(output, /page tests: 2 of 2 files passed/);
  const seen = ['eins', 'zwei'].map((n) => JSON.parse(readFileSync(join(folder, n), 'utf8')));
  assert.notEqual(seen[0].tmp, seen[1].tmp);
  assert.notEqual(seen[0].home, seen[1].home);
  for (const { home, tmp } of seen) {
    assert.ok(home.startsWith(tmp), `${home} lies outside ${tmp}`);
    assert.equal(existsSync(tmp), false, `${tmp} is left`);
  }
});

test('a file that leaves children running ends, and they are ended; a failing file fails the run', async () => {
  // One child holds the file's output, one runs in a session of its own.
  const leak = `
    const held = spawn('sleep', ['600'], { stdio: 'inherit' });
    const apart = spawn('sleep', ['601'], { stdio: 'ignore', detached: true });
    writeFileSync(join(shared, 'pids'), JSON.stringify([held.pid, apart.pid]));`;
  const fail = `assert.equal(1, 2);`;
  const { code, output } = await run({ leak, fail }, { VELKA_E2E_JOBS: '1' });
  assert.equal(code, 1, output);
  assert.match(output, /── leak\.test\.mjs: ok in/);
  assert.match(output, /── fail\.test\.mjs: FAILED in .* \(exit 1\)/);
  assert.match(output, /note: leak\.test\.mjs left sleep \(\d+\), sleep \(\d+\) running; ended/);
  assert.match(output, /page tests: 1 of 2 files passed; failed: fail\.test\.mjs/);
  for (const pid of JSON.parse(readFileSync(join(folder, 'pids'), 'utf8'))) assert.equal(alive(pid), false, `${pid} runs on`);
});

test('a number of files at once that is not a whole number of at least one is refused', async () => {
  for (const jobs of ['0', 'zwei', '1.5']) {
    const { code, output } = await run({ leer: '' }, { VELKA_E2E_JOBS: jobs });
    assert.equal(code, 2);
    assert.match(output, new RegExp(`VELKA_E2E_JOBS must be a whole number of at least 1, not "${jobs.replace('.', '\\.')}"`));
  }
});
