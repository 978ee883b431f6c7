// The MCP client: JSON-RPC over a stdio child or streamable HTTP. A server is
// connected once per engine; its tools are offered to the model as
// mcp__<server>__<tool>.
import { spawn } from 'node:child_process';
import http from 'node:http';
import https from 'node:https';
import readline from 'node:readline';
import { eventSplitter } from './model.js';
import { childEnvironment, killGroup } from './tools.js';

export const CONNECT_LIMIT_MS = 10000;
const PROTOCOL_VERSION = '2025-03-26';
const TOOL_NAME_CHARS = 64;
const RESPONSE_BYTES = 16 * 1024 * 1024;

// The name under which the model sees a server's tool.
export function mcpToolName(server, tool) {
  return `mcp__${server}__${tool}`.replace(/[^A-Za-z0-9_-]/g, '_').slice(0, TOOL_NAME_CHARS);
}

function rpcFailure(error) {
  const message = typeof error?.message === 'string' ? error.message : 'unbekannter Fehler';
  return new Error(message);
}

function withLimit(promise, ms, message) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(message)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// A server started as a child in the project folder, in a process group of
// its own, speaking one JSON-RPC message per line.
class StdioConnection {
  constructor(entry, cwd) {
    this.pending = new Map();
    this.nextId = 1;
    this.closed = false;
    this.child = spawn(entry.command, Array.isArray(entry.args) ? entry.args.map(String) : [], {
      cwd,
      detached: true,
      env: childEnvironment(),
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    this.started = new Promise((resolve, reject) => {
      this.child.on('spawn', resolve);
      // The code (ENOENT for a missing program) stays on the error for callers
      // that tell failures apart.
      this.child.on('error', (error) =>
        reject(Object.assign(new Error(error.code ?? error.message), { code: error.code })),
      );
    });
    this.started.catch(() => {});
    this.child.stdin.on('error', () => {});
    this.child.on('exit', () => this.failAll(new Error('Der MCP-Server wurde beendet.')));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      const waiter = this.pending.get(message?.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.error) waiter.reject(rpcFailure(message.error));
      else waiter.resolve(message.result);
    });
  }

  failAll(error) {
    this.closed = true;
    for (const waiter of this.pending.values()) waiter.reject(error);
    this.pending.clear();
  }

  async request(method, params, signal) {
    await this.started;
    if (this.closed) throw new Error('Der MCP-Server wurde beendet.');
    const id = this.nextId++;
    const answer = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    if (!signal) return answer;
    const onAbort = () => {
      if (!this.pending.has(id)) return;
      this.pending.get(id).reject(signal.reason ?? new Error('aborted'));
      this.pending.delete(id);
      this.notify('notifications/cancelled', { requestId: id });
    };
    signal.addEventListener('abort', onAbort);
    return answer.finally(() => signal.removeEventListener('abort', onAbort));
  }

  notify(method, params) {
    if (this.closed) return;
    const message = params === undefined ? { jsonrpc: '2.0', method } : { jsonrpc: '2.0', method, params };
    this.child.stdin.write(`${JSON.stringify(message)}\n`);
  }

  close() {
    this.closed = true;
    if (this.child.pid !== undefined) killGroup(this.child);
  }
}

// A streamable-HTTP server: every message is one POST with the entry's
// headers; the answer is JSON or an event stream. Redirects are refused.
class HttpConnection {
  constructor(entry) {
    this.url = new URL(entry.url);
    this.headers = entry.headers && typeof entry.headers === 'object' ? entry.headers : {};
    this.session = null;
    this.nextId = 1;
    this.requests = new Set();
  }

  post(message, signal) {
    return new Promise((resolve, reject) => {
      const body = Buffer.from(JSON.stringify(message));
      const headers = {
        ...Object.fromEntries(Object.entries(this.headers).map(([k, v]) => [k, String(v)])),
        Accept: 'application/json, text/event-stream',
        'Content-Type': 'application/json',
        'Content-Length': body.length,
      };
      if (this.session) headers['Mcp-Session-Id'] = this.session;
      if (message.method !== 'initialize') headers['Mcp-Protocol-Version'] = PROTOCOL_VERSION;
      const client = this.url.protocol === 'https:' ? https : http;
      const request = client.request(this.url, { method: 'POST', headers });
      this.requests.add(request);
      const done = (fn, value) => {
        this.requests.delete(request);
        signal?.removeEventListener('abort', onAbort);
        fn(value);
      };
      const onAbort = () => {
        request.destroy();
        done(reject, signal.reason ?? new Error('aborted'));
      };
      signal?.addEventListener('abort', onAbort);
      request.on('error', (error) =>
        done(reject, Object.assign(new Error(error.code ?? error.message), { code: error.code })),
      );
      request.on('response', (response) => {
        const status = response.statusCode;
        if (status >= 300 && status < 400) {
          response.resume();
          done(reject, Object.assign(new Error(`Umleitung (HTTP ${status}) wird nicht verfolgt.`), { status }));
          return;
        }
        if (status < 200 || status >= 300) {
          response.resume();
          done(reject, Object.assign(new Error(`HTTP ${status}`), { status }));
          return;
        }
        const session = response.headers['mcp-session-id'];
        if (typeof session === 'string' && session) this.session = session;
        if (message.id === undefined) {
          response.resume();
          response.on('end', () => done(resolve, undefined));
          return;
        }
        const type = String(response.headers['content-type'] ?? '');
        const chunks = [];
        let size = 0;
        const splitter = type.includes('text/event-stream') ? eventSplitter() : null;
        const answerOf = (value) => {
          if (value?.id !== message.id) return false;
          if (value.error) done(reject, rpcFailure(value.error));
          else done(resolve, value.result);
          request.destroy();
          return true;
        };
        response.on('data', (chunk) => {
          size += chunk.length;
          if (size > RESPONSE_BYTES) {
            request.destroy();
            done(reject, new Error('Antwort zu groß.'));
            return;
          }
          if (!splitter) {
            chunks.push(chunk);
            return;
          }
          for (const data of splitter.feed(chunk)) {
            try {
              if (answerOf(JSON.parse(data))) return;
            } catch {}
          }
        });
        response.on('end', () => {
          if (splitter) {
            done(reject, new Error('Keine Antwort im Ereignisstrom.'));
            return;
          }
          try {
            if (!answerOf(JSON.parse(Buffer.concat(chunks).toString('utf8')))) {
              done(reject, new Error('Antwort ohne passende ID.'));
            }
          } catch {
            done(reject, new Error('Antwort ist kein JSON.'));
          }
        });
      });
      request.end(body);
    });
  }

  request(method, params, signal) {
    return this.post({ jsonrpc: '2.0', id: this.nextId++, method, params }, signal);
  }

  notify(method, params) {
    const message = params === undefined ? { jsonrpc: '2.0', method } : { jsonrpc: '2.0', method, params };
    return this.post(message).catch(() => {});
  }

  close() {
    for (const request of this.requests) request.destroy();
  }
}

async function listTools(connection) {
  const tools = [];
  let cursor;
  for (let page = 0; page < 100; page += 1) {
    const result = await connection.request('tools/list', cursor ? { cursor } : {});
    if (Array.isArray(result?.tools)) tools.push(...result.tools);
    cursor = typeof result?.nextCursor === 'string' && result.nextCursor ? result.nextCursor : null;
    if (!cursor) break;
  }
  return tools.filter((t) => typeof t?.name === 'string' && t.name !== '');
}

function initialize(connection, clientName) {
  return connection.request('initialize', {
    protocolVersion: PROTOCOL_VERSION,
    capabilities: {},
    clientInfo: { name: clientName, version: '0.1.0' },
  });
}

// A connection to the server an entry describes: a stdio child started in
// `cwd`, else streamable HTTP. Nothing is sent before the first request.
export function openMcpConnection(entry, cwd) {
  return entry.transport === 'stdio' ? new StdioConnection(entry, cwd) : new HttpConnection(entry);
}

// The session's start and the tools of all pages, with no time limit of its
// own; the caller bounds the wait and closes the connection.
export async function mcpTools(connection, clientName) {
  await initialize(connection, clientName);
  connection.notify('notifications/initialized');
  return listTools(connection);
}

async function handshake(connection) {
  try {
    await withLimit(
      initialize(connection, 'velka-harness-engine'),
      CONNECT_LIMIT_MS,
      `keine Antwort auf initialize innerhalb von ${CONNECT_LIMIT_MS / 1000} s`,
    );
    connection.notify('notifications/initialized');
    const tools = await withLimit(
      listTools(connection),
      CONNECT_LIMIT_MS,
      `keine Werkzeugliste innerhalb von ${CONNECT_LIMIT_MS / 1000} s`,
    );
    return tools;
  } catch (error) {
    connection.close();
    throw error;
  }
}

function resultText(result) {
  const parts = Array.isArray(result?.content) ? result.content : [];
  const text = parts
    .map((part) => (part?.type === 'text' && typeof part.text === 'string' ? part.text : JSON.stringify(part)))
    .join('\n');
  const shown = text || JSON.stringify(result?.structuredContent ?? result ?? null);
  return result?.isError ? `Fehler des MCP-Werkzeugs: ${shown}` : shown;
}

// The MCP servers of one engine. `connectAll` starts every entry once; a
// server that fails is reported through `progress` and left out.
export class McpServers {
  constructor(entries, cwd) {
    this.entries = Array.isArray(entries) ? entries : [];
    this.cwd = cwd;
    this.tools = new Map(); // offered name -> {connection, tool}
    this.connections = [];
    this.connected = null;
  }

  connectAll(progress) {
    this.connected ??= Promise.all(
      this.entries.map(async (entry) => {
        const name = typeof entry?.serverName === 'string' ? entry.serverName : '';
        try {
          if (entry?.transport !== 'stdio' && entry?.transport !== 'streamable-http') {
            throw new Error('unbekannte Verbindungsart');
          }
          // Known before its answer, so that a close meanwhile ends it too.
          const connection = openMcpConnection(entry, this.cwd);
          this.connections.push(connection);
          const tools = await handshake(connection);
          for (const tool of tools) {
            const offered = mcpToolName(name, tool.name);
            if (!this.tools.has(offered)) this.tools.set(offered, { connection, tool });
          }
        } catch (error) {
          progress(`MCP-Server „${name}“ nicht verfügbar: ${error.message}`);
        }
      }),
    );
    return this.connected;
  }

  definitions() {
    return [...this.tools].map(([name, { tool }]) => ({
      name,
      description: typeof tool.description === 'string' ? tool.description : '',
      parameters:
        tool.inputSchema && typeof tool.inputSchema === 'object'
          ? tool.inputSchema
          : { type: 'object', properties: {} },
    }));
  }

  has(name) {
    return this.tools.has(name);
  }

  async call(name, args, signal) {
    const { connection, tool } = this.tools.get(name);
    try {
      return resultText(await connection.request('tools/call', { name: tool.name, arguments: args }, signal));
    } catch (error) {
      if (signal.aborted) throw error;
      return `MCP-Aufruf fehlgeschlagen: ${error.message}`;
    }
  }

  close() {
    for (const connection of this.connections) connection.close();
    this.connections = [];
  }
}
