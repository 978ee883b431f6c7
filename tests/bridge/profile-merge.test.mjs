// The profile merge script, run as the program runs it (`node profile-merge.mjs
// <application data folder>`) on application data folders built here, each
// below a folder whose name holds a quote: requests it refuses, a target never
// opened, a target already in use, and runs cut off by SIGKILL after each
// step and then run again.
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const script = path.join(root, 'bridge', 'profile-merge.mjs');
const Database = createRequire(path.join(root, 'bridge', 'package.json'))('better-sqlite3');

const TARGET = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const OTHER = '9b2f6e7c-2a1d-4c1e-8f00-1a2b3c4d5e6f';
const STEPS = [
  'backup',
  'folder',
  'projects',
  'auto-run',
  'codex-auto-run-pending',
  'ssh-profiles',
  'artifacts',
  'ssh-known-hosts',
  'artifact-pages',
  'agent-homes',
  'memory',
  'harness',
  'tasks',
  'mcp-servers',
  'startup-profile',
  'ui-import',
];

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "profile-merge-it's-"));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
let fixtures = 0;

function put(file, text, mode = 0o600) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  fs.chmodSync(file, mode);
}

function database(file, sql, rows = []) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const db = new Database(file);
  db.exec(sql);
  for (const [statement, ...values] of rows) db.prepare(statement).run(...values);
  db.close();
}

const MEMORY_SCHEMA =
  "CREATE TABLE IF NOT EXISTS memory_entries(id INTEGER PRIMARY KEY,scope TEXT NOT NULL,project TEXT,text TEXT NOT NULL," +
  "source TEXT NOT NULL,status TEXT NOT NULL DEFAULT 'active',created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL);" +
  "CREATE VIRTUAL TABLE IF NOT EXISTS memory_fts USING fts5(text, content='memory_entries', content_rowid='id');" +
  'CREATE TRIGGER IF NOT EXISTS memory_ai AFTER INSERT ON memory_entries BEGIN INSERT INTO memory_fts(rowid,text) VALUES(new.id,new.text); END;';
const HARNESS_SCHEMA =
  'CREATE TABLE IF NOT EXISTS harness_chats(id TEXT PRIMARY KEY,cwd TEXT NOT NULL,provider TEXT NOT NULL,model TEXT NOT NULL,' +
  'title TEXT NOT NULL,created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL);' +
  'CREATE TABLE IF NOT EXISTS harness_memories(id TEXT PRIMARY KEY,project_id TEXT NOT NULL,text TEXT NOT NULL);' +
  'CREATE TABLE IF NOT EXISTS velka_knowledge(id TEXT PRIMARY KEY,body TEXT NOT NULL);' +
  'CREATE TABLE IF NOT EXISTS sync_state(key TEXT PRIMARY KEY,value TEXT NOT NULL);';
const TASKS_SCHEMA =
  'CREATE TABLE IF NOT EXISTS tasks(id TEXT PRIMARY KEY,payload TEXT NOT NULL,next_run INTEGER NOT NULL,enabled INTEGER NOT NULL);';

const server = (id, profileId, name) => ({
  id,
  profileId,
  name,
  description: '',
  icon: '',
  usageRule: '',
  transport: 'stdio',
  command: 'node',
  args: ['x.mjs'],
  url: '',
  projects: ['/p'],
  agents: ['codex'],
  enabled: true,
  skillIds: [],
});

// An application data folder with a default profile full of data, agent
// homes beside it, and the profile list naming the target. Returns the paths
// and the request text the program would write.
function defaultProfile({ target = TARGET, request } = {}) {
  const base = path.join(scratch, `case ${++fixtures}`);
  const app = path.join(base, 'data', "velka's");
  const homes = { claude: path.join(base, 'home', '.claude'), codex: path.join(base, 'home', '.codex'), dsh: path.join(base, 'dsh') };
  put(
    path.join(app, 'profiles.json'),
    JSON.stringify(
      {
        active: 'default',
        items: [
          { id: 'default', name: 'Standard', abbreviation: '', icon: '' },
          { id: TARGET, name: 'Arbeit', abbreviation: 'AR', icon: 'code' },
          { id: 'abc', name: 'Kaputt', abbreviation: '', icon: '' },
        ],
        startupProfile: null,
        launchRequested: false,
      },
      null,
      2,
    ),
  );
  put(path.join(app, 'projects.json'), JSON.stringify([{ path: '/work/alpha', name: 'alpha' }], null, 2));
  put(path.join(app, 'auto-run.json'), JSON.stringify({ '/work/alpha': { harness: true, claude: false, codex: true } }, null, 2) + '\n');
  put(path.join(app, 'codex-auto-run-pending.json'), JSON.stringify({ 'thread-1': { cwd: '/work/alpha' } }, null, 2) + '\n');
  put(
    path.join(app, 'ssh-profiles.json'),
    JSON.stringify(
      [
        { id: 's1', name: 'eins', host: 'h1', port: 22, user: 'u', keyPath: '' },
        { id: 's2', name: 'zwei', host: 'h2', port: 2222, user: 'u', keyPath: '' },
      ],
      null,
      2,
    ),
  );
  put(path.join(app, 'artifacts.json'), JSON.stringify([{ id: 'a1', project: '/work/alpha', relativePath: 'r.md', name: 'r' }], null, 2));
  put(path.join(app, 'ssh-known-hosts'), '[h1]:22 ssh-ed25519 AAAA\n', 0o644);
  put(path.join(app, '.velka', 'artifacts', 'page-1', 'index.html'), '<p>eins</p>', 0o640);
  put(path.join(app, '.velka', 'artifacts', 'page-1', 'meta.json'), '{}');
  put(
    path.join(app, 'mcp-servers.json'),
    JSON.stringify([server('m1', 'default', 'Docs'), server('m2', 'default', 'Files'), server('m3', OTHER, 'Other')], null, 2),
  );
  database(
    path.join(app, 'memory.sqlite'),
    MEMORY_SCHEMA,
    Array.from({ length: 25 }, (_, i) => [
      "INSERT INTO memory_entries(scope,text,source,created_at,updated_at) VALUES('personal',?,'user',1,1)",
      `Fakt ${i}`,
    ]),
  );
  database(path.join(app, 'harness.sqlite'), HARNESS_SCHEMA, [
    ["INSERT INTO harness_chats VALUES('c1','/work/alpha','orx','m','Chat',1,2)"],
    ["INSERT INTO harness_chats VALUES('c2','/work/alpha','orx','m','Chat 2',1,2)"],
    ["INSERT INTO harness_memories VALUES('hm1','p','merken')"],
    ["INSERT INTO velka_knowledge VALUES('k1','wissen')"],
    ["INSERT INTO sync_state VALUES('cursor','17')"],
  ]);
  database(path.join(app, 'scheduled-tasks.sqlite'), TASKS_SCHEMA, [
    ['INSERT INTO tasks VALUES(?,?,1,1)', 't1', JSON.stringify({ id: 't1', profileId: 'default', name: 'eins' })],
    ['INSERT INTO tasks VALUES(?,?,1,1)', 't2', JSON.stringify({ id: 't2', name: 'zwei' })],
  ]);
  // The agent homes: modes of folders and files, a link that must stay one.
  put(path.join(homes.claude, 'settings.json'), '{"theme":"dark"}', 0o640);
  put(path.join(homes.claude, 'projects', 'p1', 'chat.jsonl'), '{"a":1}\n', 0o600);
  fs.chmodSync(path.join(homes.claude, 'projects'), 0o750);
  fs.symlinkSync('/etc/passwd', path.join(homes.claude, 'passwd-link'));
  fs.symlinkSync('projects/p1', path.join(homes.claude, 'dir-link'));
  put(path.join(homes.codex, 'config.toml'), 'model = "x"\n', 0o644);
  put(path.join(homes.codex, 'bin', 'tool'), '#!/bin/sh\n', 0o755);
  put(path.join(homes.dsh, 'state.json'), '{}', 0o600);

  const text =
    request ??
    JSON.stringify({
      projects: [
        { name: 'alpha', path: '/work/alpha' },
        { name: 'beta', path: '/work/beta/' },
        { name: 'Bisherige Chats', path: path.join(base, 'Documents', 'Velka', 'Chats') },
      ],
      providerHomes: homes,
      target,
      uiState: { 'velka-theme': 'hell', 'velka-sidebar': '{"w":3}' },
    });
  put(path.join(app, 'profile-merge-request.json'), text);
  return { base, app, homes, targetDir: path.join(app, 'profiles', target) };
}

function runMerge(app, env = {}) {
  const run = spawnSync(process.execPath, [script, app], { env: { ...process.env, ...env }, encoding: 'utf8' });
  return { code: run.status, signal: run.signal, stderr: run.stderr };
}

// Every entry below `dir`, by relative path: its kind, mode and content
// (SQLite files as their rows, table by table).
function snapshot(dir) {
  const out = {};
  const walk = (rel) => {
    const full = path.join(dir, rel);
    const stat = fs.lstatSync(full);
    const mode = (stat.mode & 0o7777).toString(8);
    if (stat.isSymbolicLink()) out[rel] = `link ${fs.readlinkSync(full)}`;
    else if (stat.isDirectory()) {
      if (rel) out[rel] = `dir ${mode}`;
      for (const name of fs.readdirSync(full).sort()) walk(path.join(rel, name));
    } else if (rel.endsWith('.sqlite')) out[rel] = `db ${mode} ${JSON.stringify(rowsOf(full))}`;
    else out[rel] = `file ${mode} ${fs.readFileSync(full, 'utf8')}`;
  };
  walk('');
  return out;
}

function rowsOf(file) {
  const db = new Database(file, { readonly: true });
  try {
    const tables = db.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name").all();
    const rows = (name) => db.prepare(`SELECT * FROM "${name}"`).all().map((row) => JSON.stringify(row, (_, v) => (Buffer.isBuffer(v) ? v.toString('hex') : v)));
    return Object.fromEntries(tables.map(({ name }) => [name, rows(name).sort()]));
  } finally {
    db.close();
  }
}

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const count = (file, table) => {
  const db = new Database(file, { readonly: true });
  try {
    return db.prepare(`SELECT count(*) AS n FROM ${table}`).get().n;
  } finally {
    db.close();
  }
};

test('refused requests finish with ok false and touch nothing else', () => {
  const cases = [
    { request: '{"target":', error: (() => { try { JSON.parse('{"target":'); } catch (e) { return e.message; } })() },
    { target: 'abc', error: 'Ungültige Profil-ID.' },
    { target: 'default', error: 'Ungültige Profil-ID.' },
    { target: OTHER, error: 'Zielprofil fehlt.' },
  ];
  for (const c of cases) {
    const { base, app } = defaultProfile(c);
    const before = snapshot(base);
    const run = runMerge(app);
    assert.equal(run.code, 0, run.stderr);
    assert.equal(fs.readFileSync(path.join(app, 'profile-merge-result.json'), 'utf8'), JSON.stringify({ error: c.error, ok: false }));
    const after = snapshot(base);
    const request = path.join('data', "velka's", 'profile-merge-request.json');
    const result = path.join('data', "velka's", 'profile-merge-result.json');
    assert.ok(!(request in after), 'the request is removed');
    delete before[request];
    delete after[result];
    assert.deepEqual(after, before, JSON.stringify(c));
  }
});

test('a target never opened gets all of the default profile', () => {
  const { base, app, homes, targetDir } = defaultProfile();
  const homesBefore = snapshot(path.join(base, 'home'));
  const defaultFiles = ['projects.json', 'auto-run.json', 'ssh-profiles.json', 'memory.sqlite', 'harness.sqlite', 'scheduled-tasks.sqlite'];
  const defaultBefore = defaultFiles.map((name) => snapshot(app)[name]);
  const run = runMerge(app);
  assert.equal(run.code, 0, run.stderr);

  const result = readJson(path.join(app, 'profile-merge-result.json'));
  assert.deepEqual(Object.keys(result), ['backup', 'ok']);
  assert.equal(result.ok, true);
  assert.equal(path.dirname(result.backup), path.join(app, 'profile-merge-backup'));
  assert.match(path.basename(result.backup), new RegExp(`^\\d{8}T\\d{6}Z-${TARGET}$`));
  assert.deepEqual(fs.readdirSync(result.backup).sort(), ['mcp-servers.json', 'profiles.json'], 'no data folder yet');
  assert.ok(!fs.existsSync(path.join(app, 'profile-merge-request.json')));
  assert.ok(!fs.existsSync(path.join(app, 'profile-merge-journal.json')));

  assert.deepEqual(readJson(path.join(targetDir, 'projects.json')), [
    { path: '/work/alpha', name: 'alpha' },
    { path: '/work/beta/', name: 'beta' },
    { path: path.join(base, 'Documents', 'Velka', 'Chats'), name: 'Bisherige Chats' },
  ]);
  for (const name of ['auto-run.json', 'codex-auto-run-pending.json', 'ssh-profiles.json', 'artifacts.json', 'ssh-known-hosts']) {
    assert.equal(fs.readFileSync(path.join(targetDir, name), 'utf8'), fs.readFileSync(path.join(app, name), 'utf8'), name);
  }
  assert.equal(count(path.join(targetDir, 'memory.sqlite'), 'memory_entries'), 25);
  assert.equal(count(path.join(targetDir, 'memory.sqlite'), 'memory_fts'), 25);
  assert.equal(count(path.join(targetDir, 'harness.sqlite'), 'harness_chats'), 2);
  assert.equal(count(path.join(targetDir, 'harness.sqlite'), 'harness_memories'), 1);
  assert.equal(count(path.join(targetDir, 'harness.sqlite'), 'velka_knowledge'), 1);
  assert.equal(count(path.join(targetDir, 'harness.sqlite'), 'sync_state'), 0, 'the sync state stays behind');
  const tasks = rowsOf(path.join(targetDir, 'scheduled-tasks.sqlite')).tasks.map((row) => JSON.parse(JSON.parse(row).payload));
  assert.deepEqual(tasks.map((t) => [t.id, t.profileId, t.name]), [['t1', TARGET, 'eins'], ['t2', TARGET, 'zwei']]);

  // Homes, artifact pages: the same entries with the same modes; links stay links.
  for (const name of ['claude', 'codex', 'dsh']) {
    assert.deepEqual(snapshot(path.join(targetDir, name)), snapshot(homes[name]), name);
  }
  assert.equal(fs.readlinkSync(path.join(targetDir, 'claude', 'passwd-link')), '/etc/passwd');
  assert.ok(fs.lstatSync(path.join(targetDir, 'claude', 'dir-link')).isSymbolicLink());
  assert.deepEqual(snapshot(path.join(targetDir, '.velka', 'artifacts')), snapshot(path.join(app, '.velka', 'artifacts')));
  assert.equal((fs.statSync(path.join(targetDir, 'claude', 'projects')).mode & 0o7777).toString(8), '750');

  const servers = readJson(path.join(app, 'mcp-servers.json'));
  const copies = servers.filter((s) => s.profileId === TARGET);
  assert.deepEqual(copies.map((s) => s.name), ['Docs', 'Files']);
  for (const copy of copies) {
    assert.ok(!['m1', 'm2', 'm3'].includes(copy.id));
    const { id, profileId, ...rest } = copy;
    const { id: _i, profileId: _p, ...original } = servers.find((s) => s.profileId === 'default' && s.name === copy.name);
    assert.deepEqual(rest, original);
  }
  assert.equal(servers.length, 5);

  const store = readJson(path.join(app, 'profiles.json'));
  assert.equal(store.startupProfile, TARGET);
  assert.equal(store.active, 'default');
  assert.equal(store.items.length, 3);
  const ui = readJson(path.join(targetDir, 'profile-ui-import.json'));
  assert.deepEqual(Object.keys(ui), ['id', 'source']);
  assert.match(ui.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(ui.source, { 'velka-theme': 'hell', 'velka-sidebar': '{"w":3}' });

  // Nothing of the default profile is gone or changed.
  assert.deepEqual(snapshot(path.join(base, 'home')), homesBefore);
  assert.deepEqual(defaultFiles.map((name) => snapshot(app)[name]), defaultBefore);
});

test('a target in use keeps its own data; only the joined registries change, saved in the backup', () => {
  const { app, targetDir } = defaultProfile();
  put(path.join(targetDir, 'projects.json'), JSON.stringify([{ path: '/WORK/Alpha/', name: 'eigenes alpha' }, { path: '/own', name: 'own' }], null, 2));
  put(path.join(targetDir, 'auto-run.json'), JSON.stringify({ '/own': { harness: false, claude: true, codex: false } }, null, 2) + '\n');
  put(path.join(targetDir, 'ssh-profiles.json'), JSON.stringify([{ id: 's1', name: 'meins', host: 'x', port: 22, user: 'u', keyPath: '' }], null, 2));
  put(path.join(targetDir, 'ssh-known-hosts'), '[own]:22 ssh-ed25519 BBBB\n');
  put(path.join(targetDir, 'claude', 'settings.json'), '{"theme":"light"}', 0o600);
  database(path.join(targetDir, 'memory.sqlite'), MEMORY_SCHEMA, [
    ["INSERT INTO memory_entries(scope,text,source,created_at,updated_at) VALUES('personal','eigen','user',1,1)"],
  ]);
  database(path.join(targetDir, 'harness.sqlite'), HARNESS_SCHEMA, [["INSERT INTO velka_knowledge VALUES('k9','eigen')"]]);
  // An empty tasks store counts as none: it is replaced, with its journal files.
  database(path.join(targetDir, 'scheduled-tasks.sqlite'), TASKS_SCHEMA);
  put(path.join(targetDir, 'scheduled-tasks.sqlite-wal'), '');
  const servers = readJson(path.join(app, 'mcp-servers.json'));
  servers.push(server('m4', TARGET, 'docs'));
  put(path.join(app, 'mcp-servers.json'), JSON.stringify(servers, null, 2));
  const before = snapshot(targetDir);
  const registriesBefore = { 'mcp-servers.json': fs.readFileSync(path.join(app, 'mcp-servers.json'), 'utf8'), 'profiles.json': fs.readFileSync(path.join(app, 'profiles.json'), 'utf8') };

  const run = runMerge(app);
  assert.equal(run.code, 0, run.stderr);
  const { backup } = readJson(path.join(app, 'profile-merge-result.json'));
  const now = snapshot(targetDir);
  const joined = ['projects.json', 'auto-run.json', 'ssh-profiles.json', 'scheduled-tasks.sqlite'];
  for (const [rel, entry] of Object.entries(before)) {
    if (joined.includes(rel) || rel === 'scheduled-tasks.sqlite-wal') continue;
    assert.equal(now[rel], entry, `${rel} is kept as it was`);
  }
  // The backup holds the target as it was, registries included.
  assert.deepEqual(snapshot(path.join(backup, 'profile')), before);
  for (const [name, text] of Object.entries(registriesBefore)) {
    assert.equal(fs.readFileSync(path.join(backup, name), 'utf8'), text, name);
  }

  assert.deepEqual(readJson(path.join(targetDir, 'projects.json')).map((p) => p.name), ['eigenes alpha', 'own', 'beta', 'Bisherige Chats']);
  assert.equal(fs.readFileSync(path.join(targetDir, 'projects.json.bak'), 'utf8'), before['projects.json'].replace(/^file 600 /, ''));
  assert.deepEqual(Object.keys(readJson(path.join(targetDir, 'auto-run.json'))), ['/own', '/work/alpha']);
  assert.deepEqual(readJson(path.join(targetDir, 'ssh-profiles.json')).map((p) => [p.id, p.name]), [['s1', 'meins'], ['s2', 'zwei']]);
  assert.equal(count(path.join(targetDir, 'memory.sqlite'), 'memory_entries'), 1);
  assert.equal(count(path.join(targetDir, 'harness.sqlite'), 'harness_chats'), 0);
  assert.equal(count(path.join(targetDir, 'scheduled-tasks.sqlite'), 'tasks'), 2);
  assert.ok(!fs.existsSync(path.join(targetDir, 'scheduled-tasks.sqlite-wal')));
  assert.equal(fs.readFileSync(path.join(targetDir, 'claude', 'settings.json'), 'utf8'), '{"theme":"light"}');
  assert.ok(fs.lstatSync(path.join(targetDir, 'claude', 'passwd-link')).isSymbolicLink(), 'what the home lacked is added');
  assert.equal(fs.readFileSync(path.join(targetDir, 'ssh-known-hosts'), 'utf8'), '[own]:22 ssh-ed25519 BBBB\n');
  // "docs" of the target holds the name of "Docs": only "Files" is copied.
  assert.deepEqual(readJson(path.join(app, 'mcp-servers.json')).filter((s) => s.profileId === TARGET).map((s) => s.name), ['docs', 'Files']);
});

// The end state with what a run chooses anew (time, ids, the fixture's
// folder) written in one form, so that two fixtures compare.
function endState(base) {
  const state = {};
  for (const [rel, entry] of Object.entries(snapshot(base))) {
    const key = rel.replace(/\d{8}T\d{6}Z/, '<time>');
    let value = entry.replaceAll(base, '<base>').replace(/\d{8}T\d{6}Z/g, '<time>');
    if (rel.endsWith('mcp-servers.json') || rel.endsWith('profile-ui-import.json')) {
      value = value.replace(/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/g, (id) => (id === TARGET || id === OTHER ? id : '<new id>'));
    }
    state[key] = value;
  }
  return state;
}

test('a run cut off after any step and run again ends as one uninterrupted run', () => {
  const reference = defaultProfile();
  assert.equal(runMerge(reference.app).code, 0);
  const want = endState(reference.base);
  for (const step of STEPS) {
    const fixture = defaultProfile();
    const cut = runMerge(fixture.app, { VELKA_TEST_HOOKS: '1', VELKA_TEST_MERGE_KILL_AFTER: step });
    assert.equal(cut.signal, 'SIGKILL', `the run dies after ${step}`);
    assert.ok(fs.existsSync(path.join(fixture.app, 'profile-merge-journal.json')), step);
    assert.ok(!fs.existsSync(path.join(fixture.app, 'profile-merge-request.json')), step);
    const again = runMerge(fixture.app);
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(endState(fixture.base), want, `cut after ${step}`);
  }
});

test('a failure after the journal exits 1 and keeps it; the next run finishes', () => {
  const { app, targetDir } = defaultProfile();
  put(path.join(targetDir, 'projects.json'), '[kaputt');
  const failed = runMerge(app);
  assert.equal(failed.code, 1);
  assert.match(failed.stderr, /projects\.json/);
  const journal = readJson(path.join(app, 'profile-merge-journal.json'));
  assert.equal(journal.request.target, TARGET);
  assert.ok(journal.done.includes('backup') && !journal.done.includes('projects'));
  assert.ok(!fs.existsSync(path.join(app, 'profile-merge-result.json')));
  // A backup of the damaged file lets the reader go on.
  put(path.join(targetDir, 'projects.json.bak'), '[]');
  const again = runMerge(app);
  assert.equal(again.code, 0, again.stderr);
  assert.equal(readJson(path.join(app, 'profile-merge-result.json')).backup, journal.backup);
  assert.equal(readJson(path.join(targetDir, 'profile-ui-import.json')).id, journal.uiImportId);
  assert.equal(readJson(path.join(targetDir, 'projects.json')).length, 3);
});
