// Velka's minimal harness engine (see ../README.md). The bridge creates one
// engine per process and runs its turns; the engine keeps the conversation,
// streams the model service and runs the tools, and reports through the
// bridge's `emit` (event lines) and `ask` (approvals and questions).
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { McpServers } from './mcp.js';
import { EngineError, serviceBase, streamChat, usageCounts } from './model.js';
import {
  listFiles,
  questionsOf,
  readFile,
  runCommand,
  TOOL_DEFINITIONS,
} from './tools.js';

export const MAX_ROUNDS = 20;
export const STOPPED = 'Vom Nutzer gestoppt.';
const REJECTED = 'Vom Nutzer abgelehnt.';

const systemPrompt = (cwd) =>
  'Du bist der Harness-Agent von Velka, ein Coding-Assistent. Antworte auf Deutsch. ' +
  `Der Projektordner ist ${cwd}. Nutze die Werkzeuge, um Dateien zu lesen, Befehle auszuführen ` +
  'und bei Unklarheit mit ask_user nachzufragen; erfinde keine Ergebnisse.';

const isAbort = (error) => error?.name === 'AbortError';

// The preview of a call shown with its "tool" and "approval" lines.
function previewOf(name, args) {
  if (name === 'run_command' && typeof args.command === 'string') return args.command;
  if ((name === 'read_file' || name === 'list_files') && typeof args.path === 'string') return args.path;
  if (name === 'ask_user' && Array.isArray(args.questions)) {
    return args.questions.map((q) => (typeof q?.question === 'string' ? q.question : '')).join('\n');
  }
  return JSON.stringify(args);
}

// Loads nothing but checks that the engine can work here: the temporary
// folder must take a file. Throws an EngineError with a German message.
export function checkEngine(tempDir) {
  let made;
  try {
    made = fs.mkdtempSync(path.join(tempDir, 'velka-harness-check-'));
  } catch (error) {
    throw new EngineError(`Temporärer Ordner ist nicht beschreibbar: ${error.code ?? error.message}`);
  } finally {
    if (made) fs.rmSync(made, { recursive: true, force: true });
  }
}

// `config`: the start request (cwd, model, provider, autoRun, mcpServers).
// `io.emit(event)` writes a line; `io.ask(kind, fields, signal)` opens an
// interaction and answers the user's accepted answer.
export function createEngine(config, io) {
  const cwd = String(config.cwd);
  const messages = [{ role: 'system', content: systemPrompt(cwd) }];
  const mcp = new McpServers(config.mcpServers, cwd);

  const approved = async (name, callId, preview, reason, signal) => {
    if (config.autoRun === true) return true;
    const answer = await io.ask(
      'approval',
      { toolName: name, reason, preview, callId },
      signal,
    );
    return answer.outcome === 'allowed-once';
  };

  async function runTool(call, signal) {
    let args;
    try {
      args = call.arguments.trim() === '' ? {} : JSON.parse(call.arguments);
      if (!args || typeof args !== 'object' || Array.isArray(args)) throw new Error('kein Objekt');
    } catch (error) {
      io.emit({ kind: 'tool', name: call.name, callId: call.id, preview: call.arguments });
      return `Ungültige Argumente: ${error.message}`;
    }
    const preview = previewOf(call.name, args);
    io.emit({ kind: 'tool', name: call.name, callId: call.id, preview });
    switch (call.name) {
      case 'list_files':
        return listFiles(cwd, args.path);
      case 'read_file':
        return readFile(cwd, args.path);
      case 'run_command':
        if (!(await approved(call.name, call.id, preview, 'Befehl im Projektordner ausführen', signal))) {
          return REJECTED;
        }
        return runCommand(cwd, args.command, signal);
      case 'ask_user': {
        const questions = questionsOf(args.questions);
        if (!questions) return 'Ungültige Fragen: mindestens eine Frage mit Text angeben.';
        return JSON.stringify(await io.ask('question', { questions }, signal));
      }
      default:
        if (!mcp.has(call.name)) return `Unbekanntes Werkzeug: ${call.name}`;
        if (!(await approved(call.name, call.id, preview, 'MCP-Werkzeug aufrufen', signal))) {
          return REJECTED;
        }
        return mcp.call(call.name, args, signal);
    }
  }

  async function rounds(base, key, signal) {
    // No server starts after a cancel, and a cancel does not wait for a slow
    // server's answer.
    signal.throwIfAborted();
    await Promise.race([
      mcp.connectAll((message) => io.emit({ kind: 'progress', message })),
      new Promise((_, reject) => signal.addEventListener('abort', () => reject(signal.reason), { once: true })),
    ]);
    const tools = [...TOOL_DEFINITIONS, ...mcp.definitions()].map((fn) => ({
      type: 'function',
      function: fn,
    }));
    for (let round = 1; round <= MAX_ROUNDS; round += 1) {
      const attemptId = randomUUID();
      const answer = await streamChat({
        base,
        key,
        signal,
        body: {
          messages,
          model: config.model,
          stream: true,
          stream_options: { include_usage: true },
          tools,
        },
        onText: (text) => io.emit({ kind: 'streamDelta', attemptId, text }),
      });
      if (answer.text !== '') io.emit({ kind: 'message', text: answer.text, attemptId });
      if (answer.usage) io.emit({ kind: 'usage', id: randomUUID(), usage: usageCounts(answer.usage) });
      const calls = answer.toolCalls.map((c, i) => ({ ...c, id: c.id || `call_${round}_${i}` }));
      messages.push({
        role: 'assistant',
        content: answer.text === '' ? null : answer.text,
        ...(calls.length
          ? {
              tool_calls: calls.map((c) => ({
                id: c.id,
                type: 'function',
                function: { name: c.name, arguments: c.arguments },
              })),
            }
          : {}),
      });
      if (!calls.length) return answer.text;
      if (round === MAX_ROUNDS) break;
      for (const call of calls) {
        const content = await runTool(call, signal);
        messages.push({ role: 'tool', tool_call_id: call.id, content });
      }
    }
    throw new EngineError(
      `Das Modell ruft nach ${MAX_ROUNDS} Runden noch Werkzeuge auf; der Auftrag wurde beendet.`,
    );
  }

  return {
    // One turn: answers {success, stopped, message}.
    async turn(text, signal) {
      try {
        if (config.provider !== 'orx') {
          throw new EngineError(
            `Der Anbieter „${config.provider}“ wird von Velkas Harness-Engine nicht unterstützt.`,
          );
        }
        const service = serviceBase(process.env.VELKA_ORX_URL);
        if (service.error) throw new EngineError(service.error);
        const key = process.env.OPENAI_API_KEY;
        if (!key) throw new EngineError('Modelldienst-Schlüssel fehlt: OPENAI_API_KEY ist nicht gesetzt.');
        messages.push({ role: 'user', content: String(text) });
        await rounds(service.base, key, signal);
        return { success: true, stopped: false, message: '' };
      } catch (error) {
        if (signal.aborted || isAbort(error)) return { success: false, stopped: true, message: STOPPED };
        const message =
          error instanceof EngineError ? error.message : `Harness-Engine-Fehler: ${error.message}`;
        return { success: false, stopped: false, message };
      }
    },
    close() {
      mcp.close();
    },
  };
}
