#!/usr/bin/env node
// The Claude bridge: started by the program with a mode ("run", "list",
// "read"), the project folder and one further argument. "list" and "read"
// answer from the chats Claude Code keeps under
// <config>/projects/<project name>/<session id>.jsonl; "run" answers with
// "run" reads one request line and drives one turn of Claude Code over its
// stream-json protocol (see run() below); the end of its input or SIGTERM
// ends the run, Claude Code and the bridge.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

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

// One compact JSON line on our output.
function emit(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

const CANCEL_GRACE_MS = 5000;
const IMAGE_TYPES = { '.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.gif': 'image/gif', '.webp': 'image/webp' };

function isTextMap(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The request line of a run, or a BridgeError naming what is wrong with it.
function takeRequest(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    throw new BridgeError('Claude-Auftrag ist kein gültiges JSON.');
  }
  if (!isTextMap(request) || typeof request.text !== 'string') {
    throw new BridgeError('Claude-Auftrag ist unvollständig.');
  }
  const images = request.images ?? [];
  if (!Array.isArray(images) || images.some((i) => typeof i !== 'string')) {
    throw new BridgeError('Claude-Auftrag hat ungültige Bilder.');
  }
  const servers = request.mcpServers ?? {};
  if (!isTextMap(servers)) throw new BridgeError('Claude-Auftrag hat ungültige MCP-Server.');
  // The id goes onto Claude Code's command line: only Claude's own form.
  const sessionId = request.sessionId ?? null;
  if (sessionId !== null && (typeof sessionId !== 'string' || !SESSION_ID.test(sessionId))) {
    throw new BridgeError('Ungültige Claude-Chat-ID.');
  }
  const text = (key) => (typeof request[key] === 'string' ? request[key] : '');
  return {
    text: request.text,
    images,
    servers,
    sessionId,
    autoRun: request.autoRun === true,
    env: {
      VELKA_AGENT: 'claude',
      VELKA_HARNESS_DB: text('harnessDb'),
      VELKA_MEMORY_DB: text('memoryDb'),
      VELKA_PROJECT_ID: text('projectId'),
      VELKA_SKILLS_DIR: text('skillsDir'),
      VELKA_SOURCE_CHAT: text('sourceChat'),
    },
  };
}

function userMessage(request) {
  const content = [{ type: 'text', text: request.text }];
  for (const image of request.images) {
    const mediaType = IMAGE_TYPES[path.extname(image).toLowerCase()] ?? 'image/png';
    let data;
    try {
      data = fs.readFileSync(image).toString('base64');
    } catch {
      throw new BridgeError(`Bild konnte nicht gelesen werden: ${image}`);
    }
    content.push({ type: 'image', source: { type: 'base64', media_type: mediaType, data } });
  }
  return { type: 'user', message: { role: 'user', content }, parent_tool_use_id: null };
}

// The MCP servers of the run in a file only this user can read: entries may
// carry bearer tokens, which must never stand on a command line.
function writeMcpConfig(project, request) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velka-claude-'));
  fs.chmodSync(folder, 0o700);
  const env = { ...request.env, VELKA_PROJECT_PATH: project };
  for (const name of ['VELKA_QUORVEN_URL', 'VELKA_QUORVEN_MODEL']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  const velka = {
    command: process.execPath,
    args: [path.join(path.dirname(fileURLToPath(import.meta.url)), 'velka-mcp.mjs')],
    env,
  };
  const file = path.join(folder, 'mcp.json');
  fs.writeFileSync(file, JSON.stringify({ mcpServers: { ...request.servers, velka } }), { mode: 0o600 });
  return { folder, file };
}

function imagePathOf(input) {
  const file = input?.file_path;
  return typeof file === 'string' && IMAGE_TYPES[path.extname(file).toLowerCase()] ? file : undefined;
}

// One turn: the request line, then approvals and a cancel on our input;
// Claude's stream-json events turned into ours on our output.
function run(project) {
  const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  let claude = null;
  let request = null;
  let config = null;
  let sessionId = null;
  let model;
  let finished = false;
  let requestCount = 0;
  let killTimer = null;
  const pending = new Map();

  const fail = (message) => {
    emit({ kind: 'error', message });
    emit({ kind: 'completed', success: false, message, sessionId });
  };
  const send = (value) => {
    if (claude?.stdin.writable) claude.stdin.write(JSON.stringify(value) + '\n');
  };
  const controlRequest = (subtype) =>
    send({ type: 'control_request', request_id: `velka-${++requestCount}`, request: { subtype } });
  const answer = (id, allow) => {
    const input = pending.get(id);
    pending.delete(id);
    const response = allow
      ? { behavior: 'allow', updatedInput: input ?? {} }
      : { behavior: 'deny', message: 'Vom Nutzer abgelehnt.' };
    send({ type: 'control_response', response: { subtype: 'success', request_id: id, response } });
  };
  const end = () => {
    if (config) fs.rmSync(config.folder, { recursive: true, force: true });
    if (killTimer) clearTimeout(killTimer);
    process.exit(0);
  };
  // The program is gone, or ends the run: nobody answers an approval or reads
  // a result any more. Claude Code and what it started in the bridge's process
  // group end with the bridge, at once.
  const abandon = () => {
    if (config) fs.rmSync(config.folder, { recursive: true, force: true });
    try {
      // The program starts the bridge as the leader of a group of its own.
      process.kill(-process.pid, 'SIGKILL');
    } catch {}
    claude?.kill('SIGKILL');
    process.exit(0);
  };
  for (const signal of ['SIGTERM', 'SIGHUP', 'SIGINT']) process.on(signal, abandon);
  process.stdout.on('error', abandon);

  const onClaudeLine = (line) => {
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      return;
    }
    if (event?.type === 'system' && event.subtype === 'init') {
      if (typeof event.session_id === 'string') sessionId = event.session_id;
      if (typeof event.model === 'string') model = event.model;
      emit({ kind: 'started', sessionId });
    } else if (event?.type === 'assistant' && Array.isArray(event.message?.content)) {
      for (const part of event.message.content) {
        if (part?.type === 'text' && typeof part.text === 'string') {
          emit({ kind: 'message', text: part.text });
        } else if (part?.type === 'tool_use') {
          const imagePath = imagePathOf(part.input);
          emit(imagePath ? { kind: 'tool', name: part.name, imagePath } : { kind: 'tool', name: part.name });
        }
      }
    } else if (event?.type === 'control_request' && event.request?.subtype === 'can_use_tool') {
      const id = event.request_id;
      pending.set(id, event.request.input);
      if (request.autoRun) answer(id, true);
      else emit({ kind: 'approval', id, title: event.request.tool_name, input: event.request.input });
    } else if (event?.type === 'result') {
      finished = true;
      if (typeof event.session_id === 'string') sessionId = event.session_id;
      emit(model === undefined ? { kind: 'usage', usage: event.usage } : { kind: 'usage', usage: event.usage, model });
      const success = event.subtype === 'success' && event.is_error !== true;
      const message = typeof event.result === 'string' ? event.result : '';
      emit({ kind: 'completed', success, message, sessionId });
      claude.stdin.end();
    }
  };

  const start = (line) => {
    try {
      request = takeRequest(line);
    } catch (error) {
      fail(error instanceof BridgeError ? error.message : 'Claude-Auftrag ist ungültig.');
      process.exit(0);
    }
    sessionId = request.sessionId;
    let first;
    try {
      first = userMessage(request);
      config = writeMcpConfig(project, request);
    } catch (error) {
      fail(error instanceof BridgeError ? error.message : `MCP-Konfiguration konnte nicht geschrieben werden: ${error.message}`);
      end();
    }
    const args = ['-p', '--input-format', 'stream-json', '--output-format', 'stream-json', '--verbose',
      '--permission-prompt-tool', 'stdio'];
    if (request.sessionId !== null) args.push('--resume', request.sessionId);
    args.push('--mcp-config', config.file);
    const executable = process.env.VELKA_CLAUDE_EXECUTABLE ?? '';
    // Claude stays in the bridge's process group, so that the program's end
    // of a run (which kills that group) ends Claude and its servers too.
    claude = spawn(executable, args, { cwd: project, stdio: ['pipe', 'pipe', 'ignore'] });
    claude.stdin.on('error', () => {});
    claude.on('error', (error) => {
      fail(`Claude Code konnte nicht gestartet werden: ${error.message}`);
      end();
    });
    readline.createInterface({ input: claude.stdout, crlfDelay: Infinity }).on('line', onClaudeLine);
    claude.on('close', () => {
      if (!finished) fail('Claude Code wurde ohne Ergebnis beendet.');
      end();
    });
    controlRequest('initialize');
    send(first);
  };

  const onLine = (line) => {
    if (request === null) {
      if (line.trim() !== '') start(line);
      return;
    }
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if ((message?.decision === 'allow' || message?.decision === 'deny') && pending.has(message.id)) {
      answer(message.id, message.decision === 'allow');
    } else if (message?.cancel === true && claude && !killTimer) {
      controlRequest('interrupt');
      killTimer = setTimeout(() => claude.kill('SIGKILL'), CANCEL_GRACE_MS);
    }
  };
  input.on('line', onLine);
  input.on('close', abandon);
}

const [mode, project, extra] = process.argv.slice(2);
if (mode === 'run') {
  run(project ?? '');
} else {
  let reply;
  try {
    if (mode === 'list') {
      reply = list(project ?? '', extra);
    } else if (mode === 'read') {
      reply = read(project ?? '', extra);
    } else {
      throw new BridgeError('Unbekannte Betriebsart der Claude-Brücke.');
    }
  } catch (error) {
    reply = {
      kind: 'error',
      message: error instanceof BridgeError ? error.message : 'Claude-Chats konnten nicht gelesen werden.',
    };
  }
  emit(reply);
}
