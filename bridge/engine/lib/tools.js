// The engine's own tools: reading inside the project folder, a shell command
// under a time limit and an output cap, and questions to the user.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const FILE_BYTES = 256 * 1024;
export const LIST_ENTRIES = 1000;
export const OUTPUT_BYTES = 64 * 1024;
const COMMAND_LIMIT_MS = 120000;

const OUTSIDE = 'Zugriff verweigert: Der Pfad liegt außerhalb des Projektordners.';

const pathParameter = (description) => ({
  type: 'object',
  properties: { path: { type: 'string', description } },
  required: ['path'],
});

export const TOOL_DEFINITIONS = [
  {
    name: 'list_files',
    description: 'Listet die Einträge eines Ordners im Projektordner; Ordner enden mit "/".',
    parameters: pathParameter('Ordner relativ zum Projektordner, "." für den Projektordner'),
  },
  {
    name: 'read_file',
    description: 'Liest eine Textdatei im Projektordner.',
    parameters: pathParameter('Datei relativ zum Projektordner'),
  },
  {
    name: 'run_command',
    description: 'Führt einen Shell-Befehl (/bin/sh -c) im Projektordner aus.',
    parameters: {
      type: 'object',
      properties: { command: { type: 'string' } },
      required: ['command'],
    },
  },
  {
    name: 'ask_user',
    description: 'Stellt dem Nutzer eine oder mehrere Fragen, optional mit Auswahlmöglichkeiten.',
    parameters: {
      type: 'object',
      properties: {
        questions: {
          type: 'array',
          items: {
            type: 'object',
            properties: {
              id: { type: 'string' },
              question: { type: 'string' },
              header: { type: 'string' },
              detail: { type: 'string' },
              options: {
                type: 'array',
                items: {
                  type: 'object',
                  properties: { label: { type: 'string' }, description: { type: 'string' } },
                  required: ['label'],
                },
              },
              multiSelect: { type: 'boolean' },
            },
            required: ['question'],
          },
        },
      },
      required: ['questions'],
    },
  },
];

// The environment of a child the engine starts: its own, without the key.
export function childEnvironment() {
  const env = { ...process.env };
  delete env.OPENAI_API_KEY;
  return env;
}

// The real path of `relative` when it lies inside the project folder, read
// through every symlink; a path that leaves the folder is refused before
// anything at its place is opened.
function insideFolder(cwd, relative) {
  if (typeof relative !== 'string' || relative === '') return { error: 'Pfad fehlt.' };
  const folder = fs.realpathSync(cwd);
  const inside = (p) => p === folder || p.startsWith(folder + path.sep);
  const named = path.resolve(folder, relative);
  if (!inside(named)) return { error: OUTSIDE };
  let real;
  try {
    real = fs.realpathSync(named);
  } catch {
    return { error: `Nicht gefunden: ${relative}` };
  }
  return inside(real) ? { path: real } : { error: OUTSIDE };
}

export function listFiles(cwd, relative) {
  const found = insideFolder(cwd, relative || '.');
  if (found.error) return found.error;
  let entries;
  try {
    entries = fs.readdirSync(found.path, { withFileTypes: true });
  } catch (error) {
    return `Ordner nicht lesbar: ${error.code ?? error.message}`;
  }
  const names = entries.map((e) => (e.isDirectory() ? `${e.name}/` : e.name)).sort();
  const shown = names.slice(0, LIST_ENTRIES);
  if (names.length > shown.length) shown.push(`[… ${names.length - shown.length} weitere Einträge]`);
  return shown.length ? shown.join('\n') : '(leer)';
}

export function readFile(cwd, relative) {
  const found = insideFolder(cwd, relative);
  if (found.error) return found.error;
  const stat = fs.statSync(found.path);
  if (!stat.isFile()) return `Keine Datei: ${relative}`;
  const fd = fs.openSync(found.path, 'r');
  try {
    const buffer = Buffer.alloc(Math.min(stat.size, FILE_BYTES));
    const read = fs.readSync(fd, buffer, 0, buffer.length, 0);
    const text = buffer.subarray(0, read).toString('utf8');
    return stat.size > FILE_BYTES ? `${text}\n[Datei gekürzt]` : text;
  } finally {
    fs.closeSync(fd);
  }
}

export function commandLimitMs() {
  const named = Number(process.env.VELKA_HARNESS_COMMAND_LIMIT_MS);
  return Number.isSafeInteger(named) && named > 0 ? named : COMMAND_LIMIT_MS;
}

// Kills a child's whole process group; one that has ended already is no fault.
export function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {}
}

// Runs `command` with /bin/sh in the project folder, in a process group of
// its own that a time-out or `signal` kills as a whole. Answers the text for
// the model: the exit status, then at most OUTPUT_BYTES of the joined output.
export function runCommand(cwd, command, signal) {
  return new Promise((resolve) => {
    if (typeof command !== 'string' || command.trim() === '') {
      resolve('Befehl fehlt.');
      return;
    }
    const child = spawn('/bin/sh', ['-c', command], {
      cwd,
      detached: true,
      env: childEnvironment(),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const chunks = [];
    let kept = 0;
    let cut = false;
    const keep = (chunk) => {
      const room = OUTPUT_BYTES - kept;
      if (chunk.length > room) cut = true;
      if (room > 0) {
        chunks.push(chunk.subarray(0, room));
        kept += Math.min(room, chunk.length);
      }
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    let ending = null;
    const stop = (why) => {
      if (ending) return;
      ending = why;
      killGroup(child);
    };
    const limit = commandLimitMs();
    const timer = setTimeout(() => stop('limit'), limit);
    const onAbort = () => stop('abort');
    signal.addEventListener('abort', onAbort);
    // A killed group may leave a descendant of another group holding the
    // pipes: the end of the shell itself then ends the reading.
    child.on('exit', () => {
      if (ending) {
        child.stdout.destroy();
        child.stderr.destroy();
      }
    });
    child.on('error', (error) => {
      clearTimeout(timer);
      signal.removeEventListener('abort', onAbort);
      resolve(`Befehl konnte nicht starten: ${error.code ?? error.message}`);
    });
    child.on('close', (code, signalName) => {
      clearTimeout(timer);
      signal.removeEventListener('abort', onAbort);
      let output = Buffer.concat(chunks).toString('utf8');
      if (cut) output += '\n[Ausgabe gekürzt]';
      let status;
      if (ending === 'limit') {
        status = `Zeitlimit von ${limit} ms überschritten; der Befehl wurde beendet.`;
      } else if (ending === 'abort') {
        status = 'Abgebrochen.';
      } else if (code === null) {
        status = `Beendet durch Signal ${signalName}.`;
      } else {
        status = `Exitcode ${code}`;
      }
      resolve(output ? `${status}\n${output}` : status);
    });
  });
}

const optionalText = (v) => (typeof v === 'string' && v.trim() !== '' ? v : undefined);

// The questions of an ask_user call in the form the program and the chat
// read, or null when the call holds no question.
export function questionsOf(value) {
  if (!Array.isArray(value)) return null;
  const questions = [];
  const ids = new Set();
  for (const item of value) {
    if (typeof item?.question !== 'string' || item.question.trim() === '') continue;
    let id = optionalText(item.id) ?? `q${questions.length + 1}`;
    while (ids.has(id)) id = `${id}_`;
    ids.add(id);
    const question = { id, question: item.question };
    if (optionalText(item.header)) question.header = item.header;
    if (optionalText(item.detail)) question.detail = item.detail;
    if (Array.isArray(item.options)) {
      const options = item.options
        .filter((o) => typeof o?.label === 'string' && o.label.trim() !== '')
        .map((o) =>
          optionalText(o.description) ? { label: o.label, description: o.description } : { label: o.label },
        );
      if (options.length) question.options = options;
    }
    if (item.multiSelect === true) question.multiSelect = true;
    questions.push(question);
  }
  return questions.length ? questions : null;
}
