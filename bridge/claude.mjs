#!/usr/bin/env node
// The Claude bridge: started by the program with a mode ("run", "list",
// "read"), the project folder and one further argument. "list" and "read"
// answer from the chats Claude Code keeps under
// <config>/projects/<project name>/<session id>.jsonl; "run" answers with
// one error line until the bridge drives Claude Code.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const PAGE_SIZE = 50;
const TITLE_CHARS = 200;
const NAME_CHARS = 200;
const SESSION_ID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

class BridgeError extends Error {}

function configDir() {
  const named = process.env.CLAUDE_CONFIG_DIR;
  return named ? named : path.join(os.homedir(), '.claude');
}

// The folders of the project's chats: Claude Code names a project by its
// folder with every character but ASCII letters and digits made "-"; a
// longer name is cut to 200 characters and followed by "-" and a hash.
function projectFolders(project) {
  const name = project.replace(/[^a-zA-Z0-9]/g, '-');
  const root = path.join(configDir(), 'projects');
  if (name.length <= NAME_CHARS) return [path.join(root, name)];
  const prefix = `${name.slice(0, NAME_CHARS)}-`;
  let entries = [];
  try {
    entries = fs.readdirSync(root, { withFileTypes: true });
  } catch {}
  return entries
    .filter((e) => e.isDirectory() && e.name.startsWith(prefix))
    .map((e) => path.join(root, e.name));
}

function records(file) {
  const out = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line.trim() === '') continue;
    try {
      out.push(JSON.parse(line));
    } catch {}
  }
  return out;
}

// The text of a chat entry without tool calls and tool results.
function messageOf(record) {
  if (record?.type !== 'user' && record?.type !== 'assistant') return null;
  const message = record.message;
  if (!message || typeof message !== 'object') return null;
  const role = message.role === 'user' ? 'user' : 'assistant';
  let text = '';
  if (typeof message.content === 'string') {
    text = message.content;
  } else if (Array.isArray(message.content)) {
    text = message.content
      .filter((part) => part?.type === 'text' && typeof part.text === 'string')
      .map((part) => part.text)
      .join('\n');
  }
  return text.trim() === '' ? null : { role, text };
}

function titleOf(file) {
  for (const record of records(file)) {
    const message = messageOf(record);
    if (message?.role === 'user') {
      return [...message.text.replace(/\s+/g, ' ').trim()].slice(0, TITLE_CHARS).join('');
    }
  }
  return '';
}

function list(project, offsetText) {
  const offset = Number.parseInt(offsetText ?? '0', 10);
  const start = Number.isSafeInteger(offset) && offset > 0 ? offset : 0;
  const files = [];
  for (const folder of projectFolders(project)) {
    let entries = [];
    try {
      entries = fs.readdirSync(folder, { withFileTypes: true });
    } catch {
      continue;
    }
    for (const entry of entries) {
      if (!entry.isFile() || !entry.name.endsWith('.jsonl')) continue;
      const id = entry.name.slice(0, -'.jsonl'.length);
      if (!SESSION_ID.test(id)) continue;
      const file = path.join(folder, entry.name);
      files.push({ id, file, updatedAt: Math.trunc(fs.statSync(file).mtimeMs) });
    }
  }
  files.sort((a, b) => b.updatedAt - a.updatedAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const sessions = files
    .slice(start, start + PAGE_SIZE)
    .map(({ id, file, updatedAt }) => ({ id, title: titleOf(file), updatedAt }));
  return { sessions };
}

function read(project, sessionId) {
  // The id becomes part of a path: only the form Claude Code gives its
  // sessions is taken, before any file is touched.
  if (typeof sessionId !== 'string' || !SESSION_ID.test(sessionId)) {
    throw new BridgeError('Ungültige Claude-Chat-ID.');
  }
  for (const folder of projectFolders(project)) {
    const file = path.join(folder, `${sessionId}.jsonl`);
    if (!fs.existsSync(file)) continue;
    const messages = records(file).map(messageOf).filter((m) => m !== null);
    return { messages };
  }
  throw new BridgeError('Claude-Chat nicht gefunden.');
}

const [mode, project, extra] = process.argv.slice(2);
let reply;
try {
  if (mode === 'list') {
    reply = list(project ?? '', extra);
  } else if (mode === 'read') {
    reply = read(project ?? '', extra);
  } else {
    throw new BridgeError('Claude ist in dieser Version noch nicht verfügbar.');
  }
} catch (error) {
  reply = {
    kind: 'error',
    message: error instanceof BridgeError ? error.message : 'Claude-Chats konnten nicht gelesen werden.',
  };
}
process.stdout.write(JSON.stringify(reply) + '\n');
