#!/usr/bin/env node
// The profile merge script on a full default profile: 10,000 memory entries,
// 1,000 harness chats (with ten messages each) and an agent home of 50 MB in
// 500 files, merged into a profile never opened. Each run gets a fresh copy
// of the application data folder; the time is from the script's start to its
// exit, as the program waits for it. Median (and range) of the runs.
//   node bench/profile_merge.mjs [runs]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const script = path.join(root, 'bridge', 'profile-merge.mjs');
const Database = createRequire(path.join(root, 'bridge', 'package.json'))('better-sqlite3');
const runs = Number(process.argv[2] || 5);
const TARGET = '7c9e6679-7425-40de-944b-e07fc1f90ae7';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velka-merge-bench-'));
const template = path.join(scratch, 'template');
const homes = path.join(scratch, 'homes');

function build() {
  fs.mkdirSync(template, { recursive: true });
  fs.writeFileSync(
    path.join(template, 'profiles.json'),
    JSON.stringify({
      active: 'default',
      items: [
        { id: 'default', name: 'Standard', abbreviation: '', icon: '' },
        { id: TARGET, name: 'Arbeit', abbreviation: '', icon: '' },
      ],
      startupProfile: null,
      launchRequested: false,
    }, null, 2),
  );
  const memory = new Database(path.join(template, 'memory.sqlite'));
  memory.exec(
    "CREATE TABLE memory_entries(id INTEGER PRIMARY KEY,scope TEXT NOT NULL,project TEXT,text TEXT NOT NULL,source TEXT NOT NULL,status TEXT NOT NULL DEFAULT 'active',created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL);" +
      "CREATE VIRTUAL TABLE memory_fts USING fts5(text, content='memory_entries', content_rowid='id', tokenize='unicode61');" +
      'CREATE TRIGGER memory_ai AFTER INSERT ON memory_entries BEGIN INSERT INTO memory_fts(rowid,text) VALUES(new.id,new.text); END;',
  );
  const addFact = memory.prepare("INSERT INTO memory_entries(scope,text,source,created_at,updated_at) VALUES('personal',?,'user',1,1)");
  memory.transaction(() => {
    for (let i = 0; i < 10000; i++) addFact.run(`Fakt Nummer ${i}: der Nutzer mag kurze Antworten und klare Schritte.`);
  })();
  memory.close();
  const harness = new Database(path.join(template, 'harness.sqlite'));
  harness.exec(
    'CREATE TABLE harness_chats(id TEXT PRIMARY KEY,cwd TEXT NOT NULL,provider TEXT NOT NULL,model TEXT NOT NULL,title TEXT NOT NULL,created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL);' +
      "CREATE TABLE harness_messages(id INTEGER PRIMARY KEY,chat_id TEXT NOT NULL,role TEXT NOT NULL,text TEXT NOT NULL,created_at INTEGER NOT NULL);" +
      'CREATE TABLE harness_memories(id TEXT PRIMARY KEY,project_id TEXT NOT NULL,text TEXT NOT NULL);' +
      'CREATE TABLE velka_knowledge(id TEXT PRIMARY KEY,body TEXT NOT NULL);' +
      'CREATE TABLE sync_state(key TEXT PRIMARY KEY,value TEXT NOT NULL);',
  );
  const addChat = harness.prepare("INSERT INTO harness_chats VALUES(?,'/work/p','orx','m',?,1,2)");
  const addMessage = harness.prepare("INSERT INTO harness_messages(chat_id,role,text,created_at) VALUES(?,?,?,1)");
  harness.transaction(() => {
    for (let i = 0; i < 1000; i++) {
      addChat.run(`chat-${i}`, `Chat ${i}`);
      for (let m = 0; m < 10; m++) addMessage.run(`chat-${i}`, m % 2 ? 'assistant' : 'user', 'Nachricht '.repeat(20));
    }
  })();
  harness.prepare("INSERT INTO sync_state VALUES('cursor','1')").run();
  harness.close();
  // 500 files of 100 KiB in 25 folders: 50 MB.
  const block = Buffer.alloc(100 * 1024, 'x');
  for (let i = 0; i < 500; i++) {
    const dir = path.join(homes, '.claude', 'projects', `p${i % 25}`);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `chat-${i}.jsonl`), block);
  }
  const request = {
    projects: [{ name: 'p', path: '/work/p' }],
    providerHomes: { claude: path.join(homes, '.claude'), codex: null, dsh: null },
    target: TARGET,
    uiState: { 'velka-theme': 'hell' },
  };
  fs.writeFileSync(path.join(template, 'profile-merge-request.json'), JSON.stringify(request));
}

function runOnce(app) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(process.execPath, [script, app], { stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', (code) => {
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (code !== 0) reject(new Error(`the merge ended with ${code}`));
      else resolve(ms);
    });
  });
}

try {
  build();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const app = path.join(scratch, `run-${i}`);
    fs.cpSync(template, app, { recursive: true });
    times.push(await runOnce(app));
    const result = JSON.parse(fs.readFileSync(path.join(app, 'profile-merge-result.json'), 'utf8'));
    if (!result.ok) throw new Error('the merge failed');
    fs.rmSync(app, { recursive: true, force: true });
  }
  const sorted = [...times].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(
    `profile merge (10,000 memory entries, 1,000 harness chats, 50 MB agent home): median ${median.toFixed(0)} ms ` +
      `over ${runs} runs (${sorted[0].toFixed(0)} to ${sorted[sorted.length - 1].toFixed(0)} ms)`,
  );
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
