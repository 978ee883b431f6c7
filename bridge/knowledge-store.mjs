// The knowledge store over the tables of harness.sqlite: memories and skills
// of a project or personal, their revisions, the learning switch, the skill
// files and one sync outbox event per change. The knowledge bridge
// (learning-cli.mjs) runs one operation per process; the MCP bridge can import
// the same functions.
import fs from 'node:fs';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import Database from 'better-sqlite3';

export const PERSONAL_PROJECT_ID = '00000000-0000-4000-8000-000000000000';
// The program waits 3 s for an answer; a locked database answers before that.
const BUSY_TIMEOUT_MS = 2000;
const CONTEXT_MAX_BYTES = 3000;
const SOURCE_AGENTS = ['user', 'codex', 'claude', 'harness'];
const SLUG_RULE = /^[a-z][a-z0-9-]{1,63}$/;
const UUID_RULE = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

const ENTRY_COLUMNS =
  'id,kind,scope,slug,description,body,source_agent,revision,server_version,enabled,deleted,updated_at,project_id';

// A refusal with a message for the user.
export class KnowledgeError extends Error {}
const refuse = (message) => {
  throw new KnowledgeError(message);
};

// Opens an existing harness.sqlite; neither the file nor a table is created.
export function openKnowledge(dbPath) {
  if (typeof dbPath !== 'string' || dbPath === '') refuse('Wissensdatenbank fehlt.');
  let db;
  try {
    db = new Database(dbPath, { fileMustExist: true, timeout: BUSY_TIMEOUT_MS });
  } catch {
    refuse('Wissensdatenbank fehlt.');
  }
  return db;
}

// The message of a failure: a refusal's own, a busy database's, else the
// database's text.
export function failureText(error) {
  if (error instanceof KnowledgeError) return error.message;
  if (error && (error.code === 'SQLITE_BUSY' || error.code === 'SQLITE_LOCKED')) {
    return 'Wissensdatenbank ist gerade belegt. Bitte erneut versuchen.';
  }
  return `Wissensdatenbank-Fehler: ${error && error.message ? error.message : String(error)}`;
}

function rowToEntry(row) {
  const { project_id: _project, ...entry } = row;
  return entry;
}

function words(text) {
  return String(text ?? '')
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter((w) => w.length > 0);
}

function learningEnabled(db) {
  const row = db.prepare('SELECT enabled FROM velka_learning_settings WHERE id=1').get();
  return row ? row.enabled === 1 : true;
}

function requireProjectId(projectId) {
  if (typeof projectId !== 'string' || projectId === '') refuse('Projekt fehlt.');
  return projectId;
}

// The project's and the personal entries.
function projectEntries(db, projectId, { includeDeleted }) {
  const rows = db
    .prepare(
      `SELECT ${ENTRY_COLUMNS} FROM velka_knowledge WHERE (project_id=? OR project_id=?)` +
        (includeDeleted ? '' : ' AND deleted=0') +
        ' ORDER BY updated_at DESC, id',
    )
    .all(projectId, PERSONAL_PROJECT_ID);
  return rows;
}

function entryText(row) {
  return [row.slug, row.description, row.body].filter((t) => typeof t === 'string').join(' ');
}

export function list(db, projectId, input) {
  requireProjectId(projectId);
  const includeDeleted = input?.includeDeleted === true;
  const wanted = words(input?.query);
  return projectEntries(db, projectId, { includeDeleted })
    .filter((row) => {
      if (wanted.length === 0) return true;
      const text = entryText(row).toLowerCase();
      return wanted.every((w) => text.includes(w));
    })
    .map(rowToEntry);
}

export function enabled(db) {
  return learningEnabled(db);
}

export function setEnabled(db, input) {
  if (typeof input?.enabled !== 'boolean') refuse('Lernschalter fehlt.');
  db.prepare('INSERT INTO velka_learning_settings(id,enabled) VALUES(1,?) ' +
    'ON CONFLICT(id) DO UPDATE SET enabled=excluded.enabled').run(input.enabled ? 1 : 0);
  return input.enabled;
}

function readEntry(db, projectId, id) {
  if (typeof id !== 'string' || id === '') refuse('Eintrag fehlt.');
  const row = db.prepare(`SELECT ${ENTRY_COLUMNS} FROM velka_knowledge WHERE id=?`).get(id);
  if (!row || (row.project_id !== projectId && row.project_id !== PERSONAL_PROJECT_ID)) {
    refuse('Eintrag nicht gefunden.');
  }
  return row;
}

export function versions(db, projectId, input) {
  requireProjectId(projectId);
  const row = readEntry(db, projectId, input?.id);
  return db
    .prepare(
      'SELECT revision,slug,description,body,enabled,updated_at FROM velka_knowledge_versions ' +
        'WHERE id=? ORDER BY revision DESC',
    )
    .all(row.id);
}

// The content rules of a knowledge entry, with the store's messages.
function checkContent(kind, { body, slug, description, sourceAgent }) {
  if (typeof body !== 'string') refuse('Wissensinhalt fehlt.');
  const length = kind === 'skill' ? [...body].length : body.length;
  if (body.length === 0 || length > (kind === 'skill' ? 32000 : 2000)) {
    refuse('Wissensinhalt ist ungültig.');
  }
  if (typeof sourceAgent !== 'string') refuse('Wissensquelle fehlt.');
  if (!SOURCE_AGENTS.includes(sourceAgent)) refuse('Wissensquelle ist ungültig.');
  if (kind === 'skill') {
    if (typeof slug !== 'string') refuse('Skill-Name fehlt.');
    if (typeof description !== 'string') refuse('Skill-Beschreibung fehlt.');
    if (!SLUG_RULE.test(slug)) refuse('Ungültiger Skill-Name.');
  }
}

// The sync event of a change, its payload compact with the keys in byte order.
function enqueue(db, row, deleted) {
  const payload = {
    body: row.body,
    description: row.description ?? null,
    enabled: row.enabled === 1,
    kind: row.kind,
    scope: row.scope,
    slug: row.slug ?? null,
    sourceAgent: row.source_agent,
    updatedAt: row.updated_at,
  };
  db.prepare(
    'INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload) ' +
      'VALUES(?,?,?,?,?,?)',
  ).run(
    randomUUID(),
    row.project_id,
    deleted ? 'velka.knowledge.delete' : 'velka.knowledge.upsert',
    row.id,
    row.server_version,
    JSON.stringify(payload),
  );
}

function keepRevision(db, id) {
  db.prepare(
    'INSERT OR IGNORE INTO velka_knowledge_versions(id,revision,slug,description,body,enabled,updated_at) ' +
      'SELECT id,revision,slug,description,body,enabled,updated_at FROM velka_knowledge WHERE id=?',
  ).run(id);
}

function checkRevision(row, expected) {
  if (!Number.isSafeInteger(expected)) refuse('Fassung fehlt.');
  if (expected !== row.revision) {
    refuse('Der Eintrag wurde inzwischen geändert. Bitte neu laden.');
  }
}

// Writes the changed columns of an existing entry as its next revision.
function rewrite(db, row, changes, context) {
  keepRevision(db, row.id);
  const next = {
    ...row,
    ...changes,
    source_agent: context.agent,
    revision: row.revision + 1,
    updated_at: Math.max(Date.now(), row.updated_at + 1),
  };
  db.prepare(
    'UPDATE velka_knowledge SET slug=?,description=?,body=?,source_agent=?,source_chat_local=?,' +
      'revision=?,enabled=?,deleted=?,updated_at=? WHERE id=?',
  ).run(
    next.slug,
    next.description,
    next.body,
    next.source_agent,
    context.chatId,
    next.revision,
    next.enabled,
    next.deleted,
    next.updated_at,
    row.id,
  );
  enqueue(db, next, next.deleted === 1);
  return next;
}

function authorContext(context) {
  if (!context || typeof context !== 'object') refuse('Kontext fehlt.');
  const agent = context.agent;
  if (typeof agent !== 'string') refuse('Wissensquelle fehlt.');
  if (!SOURCE_AGENTS.includes(agent)) refuse('Wissensquelle ist ungültig.');
  const chatId = typeof context.chatId === 'string' ? context.chatId : null;
  return { agent, chatId, projectId: context.projectId, skillsDir: context.skillsDir };
}

function slugTaken(db, projectId, slug, id) {
  return db
    .prepare(
      "SELECT 1 FROM velka_knowledge WHERE project_id=? AND kind='skill' AND slug=? AND deleted=0 AND id<>?",
    )
    .get(projectId, slug, id ?? '');
}

export function save(db, projectId, kind, input, rawContext) {
  const context = authorContext(rawContext);
  requireProjectId(projectId);
  if (!input || typeof input !== 'object') refuse('Eingabe fehlt.');
  const { scope } = input;
  if (scope !== 'project' && scope !== 'personal') refuse('Ungültiger Wissensbereich.');
  const slug = kind === 'skill' ? input.slug : null;
  const description = kind === 'skill' ? input.description : null;
  checkContent(kind, { body: input.body, slug, description, sourceAgent: context.agent });
  const owner = scope === 'personal' ? PERSONAL_PROJECT_ID : projectId;

  if (input.id !== undefined && input.id !== null) {
    const row = readEntry(db, projectId, input.id);
    if (row.kind !== kind) refuse('Wissensart passt nicht zum Eintrag.');
    checkRevision(row, input.expectedRevision);
    if (kind === 'skill' && slugTaken(db, row.project_id, slug, row.id)) {
      refuse('Ein Skill mit diesem Namen existiert bereits.');
    }
    return rowToEntry(rewrite(db, row, { slug, description, body: input.body }, context));
  }
  if (kind === 'skill' && slugTaken(db, owner, slug, null)) {
    refuse('Ein Skill mit diesem Namen existiert bereits.');
  }
  const now = Date.now();
  const row = {
    id: randomUUID(),
    kind,
    scope,
    slug,
    description,
    body: input.body,
    source_agent: context.agent,
    revision: 1,
    server_version: 0,
    enabled: 1,
    deleted: 0,
    updated_at: now,
    project_id: owner,
  };
  db.prepare(
    'INSERT INTO velka_knowledge(id,kind,project_id,scope,slug,description,body,source_agent,' +
      'source_chat_local,revision,server_version,enabled,deleted,created_at,updated_at) ' +
      'VALUES(?,?,?,?,?,?,?,?,?,1,0,1,0,?,?)',
  ).run(row.id, kind, owner, scope, slug, description, row.body, context.agent, context.chatId, now, now);
  enqueue(db, row, false);
  return rowToEntry(row);
}

export function change(db, projectId, input, rawContext) {
  const context = authorContext(rawContext);
  requireProjectId(projectId);
  if (!input || typeof input !== 'object') refuse('Eingabe fehlt.');
  const row = readEntry(db, projectId, input.id);
  checkRevision(row, input.expectedRevision);
  switch (input.action) {
    case 'activate':
      return rowToEntry(rewrite(db, row, { enabled: 1 }, context));
    case 'deactivate':
      return rowToEntry(rewrite(db, row, { enabled: 0 }, context));
    case 'delete':
      return rowToEntry(rewrite(db, row, { deleted: 1 }, context));
    case 'restore': {
      if (!Number.isSafeInteger(input.revision)) refuse('Fassung fehlt.');
      const old = db
        .prepare(
          'SELECT slug,description,body,enabled FROM velka_knowledge_versions WHERE id=? AND revision=?',
        )
        .get(row.id, input.revision);
      if (!old) refuse('Fassung nicht gefunden.');
      if (row.kind === 'skill' && slugTaken(db, row.project_id, old.slug, row.id)) {
        refuse('Ein Skill mit diesem Namen existiert bereits.');
      }
      return rowToEntry(rewrite(db, row, { ...old, deleted: 0 }, context));
    }
    default:
      return refuse('Unbekannte Änderung.');
  }
}

// The knowledge text in front of an agent turn: enabled, undeleted entries,
// those sharing words with the query first, cut at a line end.
export function contextText(db, projectId, input) {
  requireProjectId(projectId);
  if (!learningEnabled(db)) return '';
  const maxChars = Number.isSafeInteger(input?.maxChars) ? Math.max(0, input.maxChars) : 3000;
  const wanted = new Set(words(input?.query));
  const rows = projectEntries(db, projectId, { includeDeleted: false }).filter((r) => r.enabled === 1);
  const scored = rows.map((row, order) => {
    const shared = new Set(words(entryText(row)).filter((w) => wanted.has(w))).size;
    return { row, order, shared };
  });
  scored.sort((a, b) => b.shared - a.shared || a.order - b.order);
  let text = '';
  let chars = 0;
  for (const { row } of scored) {
    const line =
      row.kind === 'skill'
        ? `- Skill ${row.slug}: ${row.description.replace(/\s+/g, ' ').trim()}`
        : `- ${row.body.replace(/\s+/g, ' ').trim()}`;
    const piece = (text === '' ? '' : '\n') + line;
    const pieceChars = [...piece].length;
    if (chars + pieceChars > maxChars) break;
    if (Buffer.byteLength(text + piece) > CONTEXT_MAX_BYTES) break;
    text += piece;
    chars += pieceChars;
  }
  return text;
}

// Writes every enabled, undeleted skill as <skillsDir>/<project id>/<slug>.md
// and removes the other skill files there.
export function rematerialize(db, skillsDir) {
  if (typeof skillsDir !== 'string' || !path.isAbsolute(skillsDir)) refuse('Skill-Ordner fehlt.');
  const rows = db
    .prepare(
      "SELECT project_id,slug,description,body FROM velka_knowledge WHERE kind='skill' AND enabled=1 AND deleted=0",
    )
    .all();
  const wanted = new Map();
  for (const row of rows) {
    // Only a checked slug and project id become part of a path.
    if (!UUID_RULE.test(row.project_id) || !SLUG_RULE.test(row.slug)) continue;
    const file = path.join(skillsDir, row.project_id.toLowerCase(), `${row.slug}.md`);
    wanted.set(file, `---\nname: ${row.slug}\ndescription: ${JSON.stringify(row.description)}\n---\n\n${row.body}\n`);
  }
  fs.mkdirSync(skillsDir, { recursive: true });
  for (const project of fs.readdirSync(skillsDir, { withFileTypes: true })) {
    if (!project.isDirectory() || !UUID_RULE.test(project.name)) continue;
    const folder = path.join(skillsDir, project.name);
    for (const file of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, file.name);
      if (file.isFile() && file.name.endsWith('.md') && !wanted.has(full)) fs.rmSync(full);
    }
  }
  for (const [file, text] of wanted) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    let current = null;
    try {
      current = fs.readFileSync(file, 'utf8');
    } catch {}
    if (current === text) continue;
    const temporary = `${file}.tmp`;
    fs.writeFileSync(temporary, text);
    fs.renameSync(temporary, file);
  }
  return wanted.size;
}
