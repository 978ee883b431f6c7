#!/usr/bin/env node
// Start cost of the program: the median time from spawning it with the
// headless shell to the first command reply, each run in a throwaway home.
// Comparing two builds (with and without embedded parts) shows what they cost.
//   node bench/headless_start.mjs [path to velka] [runs]
//     [--floor <velka_start_floor>] [--also <another velka>] [--messages N]
//
// With --floor, each round also starts the floor program (bench/start_floor.cpp:
// it opens the same two SQLite files and answers one line) on the same data
// folder, and the report gives the program's median as a multiple of the
// floor's. --also adds a second build of the program to each round (a build
// before a change). The programs take turns within every round, so a load
// that changes during the run falls on all of them alike. --messages N starts
// every run from a data folder whose harness database holds N chat messages
// (made once, by a first start of the program and the sqlite3 tool); without
// it each run starts from an empty data folder. --libraries 1 prints, for each
// program, the shared libraries it has mapped at its first reply (read from
// /proc/<pid>/maps of the first round).
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { join, dirname, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const positional = [];
const options = {};
for (let i = 2; i < process.argv.length; i++) {
  const arg = process.argv[i];
  if (arg.startsWith('--')) options[arg.slice(2)] = process.argv[++i];
  else positional.push(arg);
}
const exe = positional[0] || join(root, 'build', 'velka');
const runs = Number(positional[1] || 30);
const messages = Number(options.messages || 0);

function environment(home) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    CODEX_HOME: join(home, 'codex'),
  };
}

// The shared libraries a process has mapped, by file name.
function mappedLibraries(pid) {
  const names = new Set();
  for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const file = line.split(/\s+/)[5];
    if (file && /\.so(\.|$)/.test(file)) names.add(file.slice(file.lastIndexOf('/') + 1));
  }
  return [...names].sort();
}

// Starts one program in `home` and resolves with the milliseconds from the
// spawn to its reply to the first line; `onReply` sees the process then.
async function timeToReply(command, args, home, onReply) {
  const t0 = process.hrtime.bigint();
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'ignore'], env: environment(home) });
  const lines = createInterface({ input: child.stdout });
  const exited = new Promise((r) => child.on('exit', r));
  await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      if (line.startsWith('{') && JSON.parse(line).id === 1) resolve();
    });
    child.on('exit', (code) => reject(new Error(`${command} ended (${code}) before its reply`)));
    child.stdin.write(JSON.stringify({ id: 1, label: 'main', cmd: 'velka_snapshot', args: {} }) + '\n');
  });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (onReply) onReply(child.pid);
  child.stdin.end();
  await exited;
  return ms;
}

function findFile(dir, name) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return path;
    if (entry.isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

function sqlite(file, sql) {
  const done = spawnSync('sqlite3', [file], { input: sql, encoding: 'utf8' });
  if (done.status !== 0) throw new Error(`sqlite3 ${file}: ${done.stderr}`);
}

// A home the program has started in once: its data folder (relative to the
// home) and, with `count`, that many messages in 100 chats.
async function templateHome(count) {
  const home = mkdtempSync(join(tmpdir(), 'velka-start-template-'));
  await timeToReply(exe, ['--shell', 'headless'], home);
  const harness = findFile(home, 'harness.sqlite');
  if (!harness) throw new Error('the program made no harness.sqlite');
  if (count > 0) {
    sqlite(
      harness,
      `BEGIN;
       WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<99)
       INSERT INTO harness_chats(id,cwd,provider,model,title,created_at,updated_at)
         SELECT 'bench-chat-'||i, '/tmp/bench', 'orx', 'bench-model', 'Chat '||i, i, i FROM n;
       WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<${count - 1})
       INSERT INTO harness_messages(chat_id,role,text,created_at)
         SELECT 'bench-chat-'||(i%100), CASE i%2 WHEN 0 THEN 'user' ELSE 'assistant' END,
                'Nachricht '||i||': '||hex(randomblob(120)), 1000+i FROM n;
       COMMIT;`,
    );
  }
  return { home, dataDir: relative(home, dirname(harness)) };
}

const template = await templateHome(messages);
function freshHome() {
  const home = mkdtempSync(join(tmpdir(), 'velka-start-'));
  if (messages > 0) cpSync(template.home, home, { recursive: true });
  return home;
}

const libraries = new Map();
const recordLibraries = (name) =>
  options.libraries && !libraries.has(name)
    ? (pid) => libraries.set(name, mappedLibraries(pid))
    : undefined;
const programs = [exe, options.also].filter(Boolean).map((name) => ({
  name,
  start: (home) => timeToReply(name, ['--shell', 'headless'], home, recordLibraries(name)),
}));
if (options.floor) {
  programs.push({
    name: options.floor,
    start: (home) =>
      timeToReply(
        options.floor,
        [join(home, template.dataDir)],
        home,
        recordLibraries(options.floor),
      ),
  });
}

const times = programs.map(() => []);
const loadBefore = loadavg()[0];
for (let round = 0; round < runs; round++) {
  // Each round starts with another program, so none is always first.
  for (let k = 0; k < programs.length; k++) {
    const p = (round + k) % programs.length;
    const home = freshHome();
    times[p].push(await programs[p].start(home));
    rmSync(home, { recursive: true, force: true });
  }
}
const loadAfter = loadavg()[0];
rmSync(template.home, { recursive: true, force: true });

const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];
const floorMedian = options.floor ? median(times[programs.length - 1]) : null;
console.log(
  `${runs} rounds, ${messages} messages, load ${loadBefore.toFixed(1)} → ${loadAfter.toFixed(1)}`,
);
programs.forEach((p, i) => {
  const m = median(times[i]);
  const ratio = floorMedian ? `, ${(m / floorMedian).toFixed(2)}× the floor` : '';
  console.log(
    `${p.name}: ${statSync(p.name).size} bytes, start to first reply median ${m.toFixed(1)} ms${ratio}`,
  );
  if (libraries.has(p.name)) {
    const names = libraries.get(p.name);
    console.log(`  ${names.length} libraries mapped at the first reply: ${names.join(' ')}`);
  }
});
