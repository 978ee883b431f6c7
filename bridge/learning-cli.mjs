#!/usr/bin/env node
// The knowledge bridge: reads one request {op, dbPath, projectId, input,
// context} from standard input, runs it on harness.sqlite and prints one
// reply, {"ok":true,"value":…} or {"ok":false,"error":"<text>"}, exit code 0.
// Every write is one immediate transaction.
import {
  change,
  contextText,
  enabled,
  failureText,
  KnowledgeError,
  list,
  openKnowledge,
  rematerialize,
  save,
  setEnabled,
  versions,
} from './knowledge-store.mjs';
import { readInput } from './read-input.mjs';

function run(request) {
  if (!request || typeof request !== 'object' || Array.isArray(request)) {
    throw new KnowledgeError('Ungültige Anfrage.');
  }
  const { op, projectId, input, context } = request;
  const db = openKnowledge(request.dbPath);
  try {
    // A dream lesson names its project in the context only.
    const project = projectId ?? context?.projectId;
    const write = (body) => db.transaction(body).immediate();
    switch (op) {
      case 'context':
        return contextText(db, project, input);
      case 'list':
        return list(db, project, input);
      case 'enabled':
        return enabled(db);
      case 'versions':
        return versions(db, project, input);
      case 'setEnabled':
        return write(() => setEnabled(db, input));
      case 'saveMemory':
        return write(() => save(db, project, 'memory', input, context));
      case 'saveSkill': {
        const saved = write(() => save(db, project, 'skill', input, context));
        refreshSkills(db, context);
        return saved;
      }
      case 'change': {
        const changed = write(() => change(db, project, input, context));
        if (changed.kind === 'skill') refreshSkills(db, context);
        return changed;
      }
      case 'rematerialize':
        return rematerialize(db, context?.skillsDir);
      default:
        throw new KnowledgeError('Unbekannte Wissensoperation.');
    }
  } finally {
    db.close();
  }
}

// The skill files follow a skill change; the change itself stands even when
// the files cannot be written, and the next start writes them again.
function refreshSkills(db, context) {
  try {
    rematerialize(db, context?.skillsDir);
  } catch {}
}

let reply;
try {
  let request;
  try {
    request = JSON.parse(await readInput());
  } catch {
    throw new KnowledgeError('Ungültige Anfrage.');
  }
  reply = { ok: true, value: run(request) };
} catch (error) {
  reply = { ok: false, error: failureText(error) };
}
process.stdout.write(JSON.stringify(reply));
