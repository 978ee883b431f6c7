// Carries the default profile's data over into another profile. The program
// starts it as `node profile-merge.mjs <application data folder>` before any
// of its stores is open, whenever a merge request or a journal of an
// unfinished merge lies in that folder, and goes on with its start only after
// exit code 0.
//
// A request that cannot be carried out (it does not parse, or its target is
// no profile) ends as a finished run with {ok: false} in the result. Any other
// request is first copied into the journal, with the backup folder, the id of
// the UI import and the steps done so far; every step can run again, so a run
// that died is finished by the next one. The target's data, profiles.json and
// mcp-servers.json are saved to the backup folder before anything changes. The
// target's own data always wins: only what it lacks is added, and nothing of
// the default profile is removed.
import fs from 'node:fs';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import Database from 'better-sqlite3';

const REQUEST = 'profile-merge-request.json';
const JOURNAL = 'profile-merge-journal.json';
const RESULT = 'profile-merge-result.json';
const BACKUP_ROOT = 'profile-merge-backup';
const DEFAULT_PROFILE = 'default';
const HOMES = ['claude', 'codex', 'dsh'];

class Refusal extends Error {}

// ---------------------------------------------------------------------------
// Ids and folder texts, by the program's own rules

const HEX = /^[0-9a-fA-F]$/;

function isUuidText(text) {
  if (text.length !== 36) return false;
  for (let i = 0; i < 36; i++) {
    const hyphen = i === 8 || i === 13 || i === 18 || i === 23;
    if (hyphen ? text[i] !== '-' : !HEX.test(text[i])) return false;
  }
  return true;
}

// A UUID in one of its standard text forms: hyphenated, 32 hex digits, in
// braces, or as a URN.
function isUuidForm(text) {
  if (typeof text !== 'string') return false;
  switch (text.length) {
    case 32:
      return [...text].every((c) => HEX.test(c));
    case 36:
      return isUuidText(text);
    case 38:
      return text.startsWith('{') && text.endsWith('}') && isUuidText(text.slice(1, 37));
    case 45:
      return text.startsWith('urn:uuid:') && isUuidText(text.slice(9));
    default:
      return false;
  }
}

// The comparison form of a folder text: backslashes as slashes, the long-path
// prefixes dropped, no trailing slashes, ASCII letters without case.
function samePathKey(text) {
  let out = String(text).replaceAll('\\', '/');
  if (out.length > 7 && out.startsWith('//?/UNC/')) out = '//' + out.slice(8);
  else if (out.startsWith('//?/')) out = out.slice(4);
  out = out.replace(/\/+$/, '');
  return out.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

const asciiLower = (text) => String(text).replace(/[A-Z]/g, (c) => c.toLowerCase());

// ---------------------------------------------------------------------------
// Files

function lstatOrNull(file) {
  try {
    return fs.lstatSync(file);
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return null;
    throw error;
  }
}

function readOrNull(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
}

// A temporary file beside the target, then a rename over it.
function replaceFile(target, text, { synced = false, temp = `${target}.tmp` } = {}) {
  const fd = fs.openSync(temp, 'w', 0o600);
  try {
    fs.writeSync(fd, text);
    if (synced) fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temp, target);
}

// A registry with a moved backup: `<name>.tmp`, the previous file moved to
// `<name>.bak`, then the temporary file renamed over the target.
function writeMovedBackup(target, text) {
  const temp = `${target}.tmp`;
  fs.writeFileSync(temp, text, { mode: 0o600 });
  if (lstatOrNull(target)) {
    fs.rmSync(`${target}.bak`, { force: true });
    fs.renameSync(target, `${target}.bak`);
  }
  fs.renameSync(temp, target);
}

// Reads a registry, falling back to `<name>.bak` when the file is missing or
// damaged; `empty` when neither exists.
function readRegistry(file, empty, check) {
  const attempt = (name) => {
    const text = readOrNull(name);
    if (text === null) return { missing: true };
    try {
      const value = JSON.parse(text);
      check(value);
      return { value };
    } catch (error) {
      return { error: `${path.basename(name)}: ${error.message}` };
    }
  };
  const own = attempt(file);
  if (own.value !== undefined) return own.value;
  const backup = attempt(`${file}.bak`);
  if (backup.value !== undefined) return backup.value;
  if (own.missing && backup.missing) return empty;
  throw new Error(own.error ?? backup.error);
}

const isPlainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const mustBeArray = (value) => {
  if (!Array.isArray(value)) throw new Error('keine Liste');
};
const mustBeObject = (value) => {
  if (!isPlainObject(value)) throw new Error('kein Objekt');
};

// A plain JSON file without a backup; null when it is missing.
function readJsonObject(file) {
  const text = readOrNull(file);
  if (text === null) return null;
  const value = JSON.parse(text);
  mustBeObject(value);
  return value;
}

const indented = (value) => JSON.stringify(value, null, 2);

// An object's members in ascending byte order of their names (UTF-8 order
// equals code point order; JavaScript compares UTF-16 units).
function sortedObject(object) {
  const byCodePoint = (a, b) => {
    const x = [...a].map((c) => c.codePointAt(0));
    const y = [...b].map((c) => c.codePointAt(0));
    for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
    return x.length - y.length;
  };
  return Object.fromEntries(Object.keys(object).sort(byCodePoint).map((key) => [key, object[key]]));
}

// ---------------------------------------------------------------------------
// Trees: folders merged, files and links copied only where nothing of that
// name is, modes kept, links copied as links and never followed.

function copyEntry(source, target, stat, skip) {
  if (stat.isSymbolicLink()) {
    fs.symlinkSync(fs.readlinkSync(source), target);
  } else if (stat.isFile()) {
    // A whole file or none: a run that dies leaves only the temporary name.
    const temp = `${target}.velka-merge-tmp`;
    fs.copyFileSync(source, temp);
    fs.chmodSync(temp, stat.mode & 0o7777);
    fs.renameSync(temp, target);
  } else if (stat.isDirectory()) {
    fs.mkdirSync(target);
    // Writable while it fills, its own mode once it is full.
    fs.chmodSync(target, (stat.mode & 0o7777) | 0o700);
    mergeInto(source, target, skip);
    fs.chmodSync(target, stat.mode & 0o7777);
  }
  // Sockets, pipes and devices are not data to carry over.
}

// Adds to the folder `target` what it lacks of the folder `source`. `skip`
// (device and inode) is a folder never copied: the tree being filled, should
// it lie inside the source.
function mergeInto(source, target, skip) {
  for (const name of fs.readdirSync(source)) {
    const from = path.join(source, name);
    const to = path.join(target, name);
    const stat = fs.lstatSync(from);
    if (skip && stat.isDirectory() && stat.dev === skip.dev && stat.ino === skip.ino) continue;
    const there = lstatOrNull(to);
    if (!there) copyEntry(from, to, stat, skip);
    else if (stat.isDirectory() && there.isDirectory()) mergeInto(from, to, skip);
  }
}

// Merges the folder `source` (a link naming the folder counts) into
// `target`, which is created when missing. A target that is a link or no
// folder is left alone: nothing is written through it.
function mergeTree(source, target) {
  let stat;
  try {
    stat = fs.statSync(source);
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return;
    throw error;
  }
  if (!stat.isDirectory()) return;
  const there = lstatOrNull(target);
  if (there && !there.isDirectory()) return;
  if (!there) {
    fs.mkdirSync(path.dirname(target), { recursive: true, mode: 0o700 });
    fs.mkdirSync(target);
    fs.chmodSync(target, (stat.mode & 0o7777) | 0o700);
  }
  const own = fs.lstatSync(target);
  if (own.dev === stat.dev && own.ino === stat.ino) return;
  mergeInto(source, target, { dev: own.dev, ino: own.ino });
  if (!there) fs.chmodSync(target, stat.mode & 0o7777);
}

// ---------------------------------------------------------------------------
// Databases

function tableRows(db, table) {
  const known = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?").get(table);
  if (!known) return 0;
  return db.prepare(`SELECT count(*) AS n FROM "${table}"`).get().n;
}

// Copies the default's database whole into the target when the target has
// none or holds no rows in any of `tables`; `adjust` then changes the copy
// before it takes the target's place.
function copyDatabase(sourceFile, targetFile, tables, adjust) {
  const source = lstatOrNull(sourceFile);
  if (!source || !source.isFile()) return;
  if (lstatOrNull(targetFile)) {
    const db = new Database(targetFile, { fileMustExist: true });
    try {
      if (tables.some((table) => tableRows(db, table) > 0)) return;
    } finally {
      db.close();
    }
  }
  const temp = `${targetFile}.merge-tmp`;
  for (const leftover of [temp, `${temp}-journal`, `${temp}-wal`, `${temp}-shm`]) fs.rmSync(leftover, { force: true });
  const from = new Database(sourceFile, { fileMustExist: true });
  try {
    from.prepare('VACUUM INTO ?').run(temp);
  } finally {
    from.close();
  }
  if (adjust) {
    const copy = new Database(temp, { fileMustExist: true });
    try {
      adjust(copy);
    } finally {
      copy.close();
    }
  }
  fs.chmodSync(temp, source.mode & 0o7777);
  for (const old of [targetFile, `${targetFile}-journal`, `${targetFile}-wal`, `${targetFile}-shm`]) {
    fs.rmSync(old, { force: true });
  }
  fs.renameSync(temp, targetFile);
}

// ---------------------------------------------------------------------------
// Registries joined by key: the target's entries stay as they are, the
// default's entries whose key the target lacks are added after them.

function joinList(sourceFile, targetFile, keyOf) {
  if (!lstatOrNull(sourceFile) && !lstatOrNull(`${sourceFile}.bak`)) return;
  const from = readRegistry(sourceFile, [], mustBeArray);
  const into = readRegistry(targetFile, [], mustBeArray);
  const known = new Set(into.map(keyOf));
  let added = false;
  for (const entry of from) {
    const key = keyOf(entry);
    if (key === undefined || known.has(key)) continue;
    known.add(key);
    into.push(entry);
    added = true;
  }
  if (added) writeMovedBackup(targetFile, indented(into));
}

// auto-run.json and codex-auto-run-pending.json: objects keyed by folder or
// thread, written through a hidden temporary file of a random name, flushed.
function joinMap(sourceFile, targetFile, tempPrefix) {
  const from = readJsonObject(sourceFile);
  if (!from) return;
  // Without a prototype a key "__proto__" is a key like any other.
  const into = Object.assign(Object.create(null), readJsonObject(targetFile) ?? {});
  let added = false;
  for (const [key, value] of Object.entries(from)) {
    if (Object.hasOwn(into, key)) continue;
    into[key] = value;
    added = true;
  }
  if (!added) return;
  const temp = path.join(path.dirname(targetFile), `${tempPrefix}${randomUUID()}.tmp`);
  replaceFile(targetFile, `${indented(sortedObject(into))}\n`, { synced: true, temp });
}

const idOf = (entry) => (isPlainObject(entry) && typeof entry.id === 'string' ? entry.id : undefined);

// ---------------------------------------------------------------------------
// The request

function readProfiles(appDir) {
  const store = JSON.parse(fs.readFileSync(path.join(appDir, 'profiles.json'), 'utf8'));
  mustBeObject(store);
  return store;
}

// Checks a request; a Refusal carries the text the profiles view shows.
function checkRequest(appDir, text) {
  const request = JSON.parse(text);
  if (!isPlainObject(request)) throw new Refusal('Ungültiger Übernahmeauftrag.');
  if (!isUuidForm(request.target)) throw new Refusal('Ungültige Profil-ID.');
  let items = [];
  try {
    const store = readProfiles(appDir);
    if (Array.isArray(store.items)) items = store.items;
  } catch {
    // No readable profile list lists no target.
  }
  if (!items.some((item) => isPlainObject(item) && item.id === request.target)) {
    throw new Refusal('Zielprofil fehlt.');
  }
  const projects = request.projects;
  const homes = request.providerHomes;
  const textOrNull = (value) => value === null || value === undefined || typeof value === 'string';
  if (
    !Array.isArray(projects) ||
    !projects.every((p) => isPlainObject(p) && typeof p.name === 'string' && typeof p.path === 'string') ||
    !isPlainObject(homes) ||
    !HOMES.every((name) => textOrNull(homes[name])) ||
    !isPlainObject(request.uiState)
  ) {
    throw new Refusal('Ungültiger Übernahmeauftrag.');
  }
  return request;
}

// 20261217T232711Z
function utcStamp(date = new Date()) {
  return date.toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, 'Z');
}

// ---------------------------------------------------------------------------
// The steps, in order. Each can run again after a run that died within it.

function steps(appDir, journal) {
  const { request } = journal;
  const target = request.target;
  const targetDir = path.join(appDir, 'profiles', target);
  const backup = journal.backup;

  return [
    ['backup', () => {
      // A backup that a dead run began is made again from the start: nothing
      // of the target has changed before this step is done.
      fs.rmSync(backup, { recursive: true, force: true });
      fs.mkdirSync(backup, { recursive: true, mode: 0o700 });
      const own = lstatOrNull(targetDir);
      if (own && own.isDirectory()) copyEntry(targetDir, path.join(backup, 'profile'), own);
      for (const name of ['profiles.json', 'mcp-servers.json']) {
        const file = path.join(appDir, name);
        const stat = lstatOrNull(file);
        if (stat) copyEntry(file, path.join(backup, name), stat);
      }
    }],
    ['folder', () => {
      fs.mkdirSync(targetDir, { recursive: true, mode: 0o700 });
    }],
    ['projects', () => {
      const file = path.join(targetDir, 'projects.json');
      const list = readRegistry(file, [], mustBeArray);
      const known = new Set(list.filter(isPlainObject).map((p) => samePathKey(p.path)));
      let added = false;
      for (const project of request.projects) {
        const key = samePathKey(project.path);
        if (known.has(key)) continue;
        known.add(key);
        list.push({ path: project.path, name: project.name });
        added = true;
      }
      if (added) writeMovedBackup(file, indented(list));
    }],
    ['auto-run', () => joinMap(path.join(appDir, 'auto-run.json'), path.join(targetDir, 'auto-run.json'), '.auto-run-')],
    ['codex-auto-run-pending', () =>
      joinMap(
        path.join(appDir, 'codex-auto-run-pending.json'),
        path.join(targetDir, 'codex-auto-run-pending.json'),
        '.codex-auto-run-',
      )],
    ['ssh-profiles', () => joinList(path.join(appDir, 'ssh-profiles.json'), path.join(targetDir, 'ssh-profiles.json'), idOf)],
    ['artifacts', () => joinList(path.join(appDir, 'artifacts.json'), path.join(targetDir, 'artifacts.json'), idOf)],
    ['ssh-known-hosts', () => {
      const from = path.join(appDir, 'ssh-known-hosts');
      const to = path.join(targetDir, 'ssh-known-hosts');
      const stat = lstatOrNull(from);
      if (stat && !lstatOrNull(to)) copyEntry(from, to, stat);
    }],
    ['artifact-pages', () => mergeTree(path.join(appDir, '.velka', 'artifacts'), path.join(targetDir, '.velka', 'artifacts'))],
    ['agent-homes', () => {
      for (const name of HOMES) {
        const home = request.providerHomes[name];
        if (typeof home === 'string' && home !== '') mergeTree(home, path.join(targetDir, name));
      }
    }],
    ['memory', () => copyDatabase(path.join(appDir, 'memory.sqlite'), path.join(targetDir, 'memory.sqlite'), ['memory_entries'])],
    ['harness', () =>
      copyDatabase(
        path.join(appDir, 'harness.sqlite'),
        path.join(targetDir, 'harness.sqlite'),
        ['harness_chats', 'harness_memories', 'velka_knowledge'],
        // The sync cursor and device state belong to the default profile.
        (db) => {
          if (tableRows(db, 'sync_state') > 0) db.prepare('DELETE FROM sync_state').run();
        },
      )],
    ['tasks', () =>
      copyDatabase(
        path.join(appDir, 'scheduled-tasks.sqlite'),
        path.join(targetDir, 'scheduled-tasks.sqlite'),
        ['tasks'],
        (db) => {
          if (tableRows(db, 'tasks') === 0) return;
          db.prepare("UPDATE tasks SET payload=json_set(payload,'$.profileId',?) WHERE json_valid(payload)").run(target);
        },
      )],
    ['mcp-servers', () => {
      // The servers of all profiles in one file; the default's servers are
      // copied for the target under new ids (so no stored token applies to
      // them) unless the target has one of that name.
      const file = path.join(appDir, 'mcp-servers.json');
      const servers = readRegistry(file, [], mustBeArray);
      const profileOf = (s) => (typeof s.profileId === 'string' ? s.profileId : DEFAULT_PROFILE);
      const names = new Set(
        servers.filter((s) => isPlainObject(s) && profileOf(s) === target).map((s) => asciiLower(s.name)),
      );
      let added = false;
      for (const server of [...servers]) {
        if (!isPlainObject(server) || profileOf(server) !== DEFAULT_PROFILE) continue;
        const name = asciiLower(server.name);
        if (names.has(name)) continue;
        names.add(name);
        servers.push({ ...server, id: randomUUID(), profileId: target });
        added = true;
      }
      if (added) writeMovedBackup(file, indented(servers));
    }],
    ['startup-profile', () => {
      const file = path.join(appDir, 'profiles.json');
      const store = readProfiles(appDir);
      if (store.startupProfile === target) return;
      store.startupProfile = target;
      const temp = path.join(appDir, 'profiles.tmp');
      fs.writeFileSync(temp, indented(store), { mode: 0o600 });
      fs.copyFileSync(file, path.join(appDir, 'profiles.bak'));
      fs.renameSync(temp, file);
    }],
    ['ui-import', () => {
      replaceFile(
        path.join(targetDir, 'profile-ui-import.json'),
        JSON.stringify({ id: journal.uiImportId, source: request.uiState }),
      );
    }],
  ];
}

function writeResult(appDir, result) {
  replaceFile(path.join(appDir, RESULT), JSON.stringify(sortedObject(result)));
}

function writeJournal(appDir, journal) {
  replaceFile(path.join(appDir, JOURNAL), JSON.stringify(journal));
}

// Test hook: ends the run with SIGKILL after the work of the named step and
// before the journal records it.
function diesAfter(step) {
  return process.env.VELKA_TEST_HOOKS === '1' && process.env.VELKA_TEST_MERGE_KILL_AFTER === step;
}

function run(appDir) {
  const journalFile = path.join(appDir, JOURNAL);
  const requestFile = path.join(appDir, REQUEST);
  let journal = null;
  const journalText = readOrNull(journalFile);
  if (journalText !== null) {
    journal = JSON.parse(journalText);
  } else {
    const text = readOrNull(requestFile);
    if (text === null) return 0;
    let request;
    try {
      request = checkRequest(appDir, text);
    } catch (error) {
      if (!(error instanceof Refusal) && !(error instanceof SyntaxError)) throw error;
      writeResult(appDir, { ok: false, error: error.message });
      fs.rmSync(requestFile, { force: true });
      return 0;
    }
    journal = {
      request,
      backup: path.join(appDir, BACKUP_ROOT, `${utcStamp()}-${request.target}`),
      uiImportId: randomUUID(),
      done: [],
    };
    writeJournal(appDir, journal);
  }
  // The journal holds the request from now on.
  fs.rmSync(requestFile, { force: true });

  for (const [name, work] of steps(appDir, journal)) {
    if (journal.done.includes(name)) continue;
    work();
    if (diesAfter(name)) process.kill(process.pid, 'SIGKILL');
    journal.done.push(name);
    writeJournal(appDir, journal);
  }
  writeResult(appDir, { ok: true, backup: journal.backup });
  fs.rmSync(journalFile, { force: true });
  return 0;
}

const appDir = process.argv[2];
if (!appDir) {
  process.exitCode = 2;
} else {
  try {
    process.exitCode = run(appDir);
  } catch (error) {
    // The journal stays; the next start runs the merge again.
    process.stderr.write(`Profilübernahme: ${error.message}\n`);
    process.exitCode = 1;
  }
}
