#!/usr/bin/env node
// Writes artifact folders as the agents' MCP bridge script does: into the
// artifact store of a profile's data folder, or into a project's own
// `.velka/artifacts` inbox, from which the program imports new artifacts.
// Each call adds one version (its file and its entry in `meta.json`) and can
// set the opened marker; an existing artifact is changed under its `.lock`
// directory, and every file is replaced whole through a temporary file.
//
//   node tests/fakes/write-artifact.mjs (--data <profile data folder> | --project <folder>)
//     --id plan-abc123 [--title Plan] [--kind markdown] [--version 2] [--created ms]
//     [--note text] [--content text] [--scope global|once] [--origin <project>] [--opened ms]
import { mkdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { join, parse } from 'node:path';
import { parseArgs } from 'node:util';
import { pathToFileURL } from 'node:url';

const EXTENSIONS = { html: 'html', markdown: 'md', svg: 'svg', mermaid: 'mmd' };
const LOCK_WAIT_MS = 5000;
const LOCK_STALE_MS = 10000;

export const storeFolder = (dataFolder) => join(dataFolder, '.velka', 'artifacts');
export const inboxFolder = (project) => join(project, '.velka', 'artifacts');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function withLock(folder, work) {
  const lock = join(folder, '.lock');
  const start = Date.now();
  for (;;) {
    try {
      mkdirSync(lock);
      break;
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
      try {
        if (Date.now() - statSync(lock).mtimeMs > LOCK_STALE_MS) rmSync(lock, { recursive: true, force: true });
      } catch (_) { /* gone meanwhile */ }
      if (Date.now() - start > LOCK_WAIT_MS) throw new Error('Artifact wird gerade geändert. Bitte erneut versuchen.');
      await sleep(10);
    }
  }
  try {
    return work();
  } finally {
    rmSync(lock, { recursive: true, force: true });
  }
}

// The temporary file takes the target's extension's place: meta.<uuid>.tmp.
function replaceFile(target, text) {
  const { dir, name } = parse(target);
  const temporary = join(dir, `${name}.${randomUUID()}.tmp`);
  writeFileSync(temporary, text);
  renameSync(temporary, target);
}

function readMeta(folder) {
  try {
    return JSON.parse(readFileSync(join(folder, 'meta.json'), 'utf8'));
  } catch (_) {
    return null;
  }
}

// Adds version `version` (default: one above the newest) to the artifact `id`
// in `root`, creating the artifact when it is not there; gives the metadata
// written.
export async function writeArtifact({
  root, id, title = 'Artifact', kind = 'markdown', version, created = Date.now(), note = '', content,
  scope, originProject, opened,
}) {
  const folder = join(root, id);
  mkdirSync(root, { recursive: true });
  const fresh = readMeta(folder) === null;
  if (fresh) mkdirSync(folder, { recursive: true });
  const write = () => {
    const meta = readMeta(folder) || { id, title, kind, versions: [] };
    const newest = meta.versions.reduce((n, v) => Math.max(n, v.n), 0);
    const n = version ?? newest + 1;
    const body = content ?? (meta.kind === 'markdown' ? `# ${meta.title}\n\nFassung ${n}\n` : `Fassung ${n}`);
    replaceFile(join(folder, `v${n}.${EXTENSIONS[meta.kind]}`), body);
    meta.versions.push(note === '' ? { n, created } : { n, created, note });
    if (scope !== undefined) meta.scope = scope;
    if (originProject !== undefined) meta.originProject = originProject;
    replaceFile(join(folder, 'meta.json'), JSON.stringify(meta));
    if (opened !== undefined) replaceFile(join(folder, 'opened.json'), JSON.stringify({ opened }));
    return meta;
  };
  return fresh ? write() : withLock(folder, write);
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { values } = parseArgs({
    options: Object.fromEntries(['data', 'project', 'id', 'title', 'kind', 'version', 'created', 'note',
      'content', 'scope', 'origin', 'opened'].map((name) => [name, { type: 'string' }])),
  });
  const number = (text) => (text === undefined ? undefined : Number(text));
  if (!values.id || (!values.data === !values.project)) {
    console.error('write-artifact: --id und genau eines von --data oder --project angeben');
    process.exit(2);
  }
  const meta = await writeArtifact({
    root: values.data ? storeFolder(values.data) : inboxFolder(values.project),
    id: values.id, title: values.title, kind: values.kind, version: number(values.version),
    created: number(values.created), note: values.note, content: values.content, scope: values.scope,
    originProject: values.origin, opened: number(values.opened),
  });
  console.log(JSON.stringify(meta));
}
