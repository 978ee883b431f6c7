#!/usr/bin/env node
// The harness bridge. The program writes one JSON object per line to its
// input: a start request (then, when it said `keepAlive`, turn requests of
// the same chat), {"cancel":true}, and {"answer","interactionId"} for an open
// approval or question. The bridge imports the engine named in `bin` and
// writes one compact JSON object per line: the engine's events, the
// interactions, and one "completed" per turn. It stays only after a
// successful turn with `keepAlive`, and ends at the end of its input or on
// SIGTERM, in whatever state, with the commands and MCP servers its engine
// started, within EXIT_LIMIT_MS also when its output cannot be written.
//
//   node harness.mjs --check <engine> <temp folder>
// loads the engine and exits 0, or 3 with {"message"}.
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const CHECK_FAILED = 3;
const EXIT_LIMIT_MS = 1000;

const send = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);

function exitAfterOutput(code) {
  process.stdout.write('', () => process.exit(code));
}

async function loadEngine(bin) {
  if (typeof bin !== 'string' || bin === '' || !fs.statSync(bin, { throwIfNoEntry: false })?.isFile()) {
    throw new Error(`Harness-Engine nicht gefunden: ${bin}`);
  }
  let engine;
  try {
    engine = await import(pathToFileURL(bin).href);
  } catch (error) {
    throw new Error(`Harness-Engine konnte nicht geladen werden: ${error.message}`);
  }
  if (typeof engine.createEngine !== 'function') {
    throw new Error(`Harness-Engine konnte nicht geladen werden: ${bin} bietet kein createEngine.`);
  }
  return engine;
}

async function check(bin, tempDir) {
  try {
    const engine = await loadEngine(bin);
    if (typeof engine.checkEngine === 'function') engine.checkEngine(tempDir ?? '');
    send({ ok: true });
    exitAfterOutput(0);
  } catch (error) {
    send({ message: error.message });
    exitAfterOutput(CHECK_FAILED);
  }
}

// Interaction ids compare as UUIDs: the program passes an answer's id on in
// any of the usual text forms.
const uuidKey = (id) =>
  typeof id === 'string'
    ? id.toLowerCase().replace(/^urn:uuid:/, '').replace(/^\{(.*)\}$/, '$1').replaceAll('-', '')
    : null;

const plainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Whether `answer` has the form the interaction asks for: an approval's
// {outcome}, or one {id, selected, custom?} per question, in order.
function answerFits(interaction, answer) {
  if (!plainObject(answer)) return false;
  if (interaction.kind === 'approval') {
    return answer.outcome === 'allowed-once' || answer.outcome === 'rejected';
  }
  const { questions } = interaction.fields;
  return (
    Array.isArray(answer.answers) &&
    answer.answers.length === questions.length &&
    answer.answers.every(
      (entry, i) =>
        plainObject(entry) &&
        entry.id === questions[i].id &&
        Array.isArray(entry.selected) &&
        entry.selected.every((label) => typeof label === 'string') &&
        (entry.custom === undefined || typeof entry.custom === 'string'),
    )
  );
}

function bridge() {
  const interactions = new Map(); // uuid key -> {id, kind, fields, resolve}
  let engineModule = null;
  let engine = null;
  let turn = null; // {controller} while a turn runs
  let ending = false;

  // The turn's command ends with its abort, the MCP servers with the engine.
  const endChildren = () => {
    turn?.controller.abort();
    engine?.close();
  };
  const shutDown = () => {
    if (ending) return;
    ending = true;
    endChildren();
    // Output that nobody reads holds the exit no longer than this.
    setTimeout(() => process.exit(0), EXIT_LIMIT_MS);
    exitAfterOutput(0);
  };
  process.on('exit', endChildren);
  for (const signal of ['SIGTERM', 'SIGHUP', 'SIGINT']) process.on(signal, shutDown);
  // Nobody reads any more: nothing is left to do.
  process.stdout.on('error', () => process.exit(0));

  const io = {
    emit: send,
    ask(kind, fields, signal) {
      return new Promise((resolve, reject) => {
        if (signal.aborted) {
          reject(signal.reason);
          return;
        }
        const id = randomUUID();
        const key = uuidKey(id);
        const onAbort = () => {
          interactions.delete(key);
          reject(signal.reason ?? new Error('aborted'));
        };
        interactions.set(key, {
          id,
          kind,
          fields,
          resolve: (answer) => {
            signal.removeEventListener('abort', onAbort);
            resolve(answer);
          },
        });
        signal.addEventListener('abort', onAbort, { once: true });
        send({ kind, id, ...fields });
      });
    },
  };

  async function runTurn(request) {
    const controller = new AbortController();
    turn = { controller };
    let result;
    try {
      engineModule ??= await loadEngine(request.bin);
      // A shutdown while the engine loaded: nothing may start any more.
      if (ending) return;
      engine ??= engineModule.createEngine(request, io);
      result = await engine.turn(request.text, controller.signal);
    } catch (error) {
      result = controller.signal.aborted
        ? { success: false, stopped: true, message: 'Vom Nutzer gestoppt.' }
        : { success: false, stopped: false, message: error.message };
    }
    turn = null;
    for (const interaction of interactions.values()) interaction.resolve = () => {};
    interactions.clear();
    send({ kind: 'completed', success: result.success, stopped: result.stopped, message: result.message });
    if (!(result.success && request.keepAlive === true)) shutDown();
  }

  function answer(message) {
    const interaction = interactions.get(uuidKey(message.interactionId));
    if (!interaction || !answerFits(interaction, message.answer)) {
      send(
        typeof message.interactionId === 'string'
          ? { kind: 'interactionRejected', id: message.interactionId }
          : { kind: 'interactionRejected' },
      );
      return;
    }
    interactions.delete(uuidKey(interaction.id));
    send({ kind: 'interactionResolved', id: interaction.id, answer: message.answer });
    interaction.resolve(message.answer);
  }

  const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  input.on('line', (line) => {
    if (ending) return;
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (!plainObject(message)) return;
    if ((message.kind === 'start' || message.kind === 'turn') && typeof message.text === 'string') {
      if (!turn) runTurn(message);
    } else if (message.cancel === true) {
      turn?.controller.abort();
    } else if ('answer' in message && 'interactionId' in message) {
      answer(message);
    }
  });
  input.on('close', shutDown);
}

if (process.argv[2] === '--check') {
  check(process.argv[3], process.argv[4]);
} else {
  bridge();
}
