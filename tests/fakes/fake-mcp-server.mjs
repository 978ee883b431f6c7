#!/usr/bin/env node
// An MCP server with one tool `echo` {text}, answering [{type:"text", text}].
//   node fake-mcp-server.mjs stdio   JSON-RPC, one message per line, on
//                                    standard input and output; ends with its input
//   node fake-mcp-server.mjs http    streamable HTTP on 127.0.0.1: POST /mcp
//                                    (answers as an event stream when the
//                                    client accepts one), /redirect answers 307
//                                    to /mcp, /forbidden 403, /silent never
//                                    answers, any other path 404; prints
//                                    {"port": N} once it listens
// On cue, from the environment: FAKE_MCP_TOKEN makes every http request
// without "Authorization: Bearer <token>" answer 401; FAKE_MCP_SILENT=1 makes
// the stdio server read and never answer; FAKE_MCP_TOOLS (names, comma
// separated) replaces `echo` by tools of those names, listed
// FAKE_MCP_PAGE_SIZE at a time with a cursor to the next page.
// Every message and request goes as one JSON line to the file FAKE_MCP_LOG:
// {pid, transport, cwd, hasKey (whether OPENAI_API_KEY is set), method,
// params, url, headers}.
import fs from 'node:fs';
import http from 'node:http';
import readline from 'node:readline';

const transport = process.argv[2];
const logPath = process.env.FAKE_MCP_LOG;
const log = (entry) => {
  if (!logPath) return;
  fs.appendFileSync(
    logPath,
    `${JSON.stringify({
      pid: process.pid,
      transport,
      cwd: process.cwd(),
      hasKey: process.env.OPENAI_API_KEY !== undefined,
      ...entry,
    })}\n`,
  );
};

const ECHO = {
  name: 'echo',
  description: 'Gibt den Text zurück.',
  inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
};

const named = process.env.FAKE_MCP_TOOLS;
const TOOLS =
  named === undefined
    ? [ECHO]
    : named
        .split(',')
        .filter((n) => n !== '')
        .map((name) => ({ name, inputSchema: { type: 'object', properties: {} } }));
const PAGE_SIZE = Number(process.env.FAKE_MCP_PAGE_SIZE) > 0 ? Number(process.env.FAKE_MCP_PAGE_SIZE) : TOOLS.length || 1;

// One page of the tool list; the cursor is the index of the page's first tool.
function toolPage(cursor) {
  const start = Number(cursor ?? 0) || 0;
  const tools = TOOLS.slice(start, start + PAGE_SIZE);
  const next = start + PAGE_SIZE;
  return next < TOOLS.length ? { tools, nextCursor: String(next) } : { tools };
}

// The answer to one JSON-RPC message, or null for a notification.
function answer(message) {
  if (message.id === undefined) return null;
  const reply = (result) => ({ jsonrpc: '2.0', id: message.id, result });
  switch (message.method) {
    case 'initialize':
      return reply({
        protocolVersion: message.params?.protocolVersion ?? '2025-03-26',
        capabilities: { tools: {} },
        serverInfo: { name: 'fake-mcp', version: '1.0.0' },
      });
    case 'tools/list':
      return reply(toolPage(message.params?.cursor));
    case 'tools/call':
      if (message.params?.name !== 'echo') {
        return { jsonrpc: '2.0', id: message.id, error: { code: -32602, message: 'unknown tool' } };
      }
      return reply({ content: [{ type: 'text', text: `echo: ${message.params?.arguments?.text ?? ''}` }] });
    default:
      return { jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'method not found' } };
  }
}

if (transport === 'stdio') {
  log({ what: 'start' });
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    log({ method: message.method, params: message.params });
    if (process.env.FAKE_MCP_SILENT === '1') return;
    const reply = answer(message);
    if (reply) process.stdout.write(`${JSON.stringify(reply)}\n`);
  });
  process.stdin.on('end', () => process.exit(0));
} else {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let message = null;
      try {
        message = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {}
      log({ url: req.url, headers: req.headers, method: message?.method, params: message?.params });
      const token = process.env.FAKE_MCP_TOKEN;
      if (token && req.headers.authorization !== `Bearer ${token}`) {
        res.writeHead(401, { 'www-authenticate': 'Bearer' });
        res.end();
        return;
      }
      if (req.url === '/silent') return;
      if (req.url === '/forbidden') {
        res.writeHead(403);
        res.end();
        return;
      }
      if (req.url === '/redirect') {
        res.writeHead(307, { location: '/mcp' });
        res.end();
        return;
      }
      if (req.url !== '/mcp' || req.method !== 'POST' || !message) {
        res.writeHead(404);
        res.end();
        return;
      }
      const reply = answer(message);
      if (!reply) {
        res.writeHead(202);
        res.end();
        return;
      }
      const headers = message.method === 'initialize' ? { 'mcp-session-id': 'fake-session' } : {};
      if (String(req.headers.accept ?? '').includes('text/event-stream')) {
        res.writeHead(200, { ...headers, 'content-type': 'text/event-stream' });
        res.end(`event: message\ndata: ${JSON.stringify(reply)}\n\n`);
      } else {
        res.writeHead(200, { ...headers, 'content-type': 'application/json' });
        res.end(JSON.stringify(reply));
      }
    });
  });
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
  });
}
