#!/usr/bin/env node
// The program's own MCP server, which Codex starts from its configuration:
// MCP over standard input and output, one JSON-RPC message per line. It
// offers no tools yet; the environment tells it the project, the databases,
// the agent and the chat the tools will work for.
import readline from 'node:readline';

const SERVER_INFO = { name: 'velka', version: '0.1.0' };
const DEFAULT_PROTOCOL = '2025-06-18';

function send(message) {
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
}

function answer(request) {
  switch (request.method) {
    case 'initialize': {
      const asked = request.params && typeof request.params.protocolVersion === 'string'
        ? request.params.protocolVersion
        : DEFAULT_PROTOCOL;
      return { result: { protocolVersion: asked, capabilities: { tools: {} }, serverInfo: SERVER_INFO } };
    }
    case 'tools/list':
      return { result: { tools: [] } };
    case 'ping':
      return { result: {} };
    default:
      return { error: { code: -32601, message: `Method not found: ${request.method}` } };
  }
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
  if (!line.trim()) return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    send({ id: null, error: { code: -32700, message: 'Parse error' } });
    return;
  }
  // Notifications (no id) and replies to our own requests need no answer.
  if (!message || typeof message !== 'object' || !('id' in message) || typeof message.method !== 'string') return;
  send({ id: message.id, ...answer(message) });
});
lines.on('close', () => process.exit(0));
