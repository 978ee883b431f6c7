#!/usr/bin/env node
// A model service on 127.0.0.1 that speaks the Messages API, for the real
// Claude Code. A request that offers the Bash tool and carries no tool result
// yet is answered with one Bash tool use; a request with a tool result, and
// every request without tools (Claude Code's own side questions), with text.
// Streamed when the request asks for it, else one JSON answer.
//
// Environment:
//   FAKE_MODEL_ANSWER  the final answer's text (split into two deltas)
//   FAKE_MODEL_LOG     file that gets one JSON line per request: {method, url, body}
// Prints {"port": N} on its first output line once it listens.
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';

const answer = process.env.FAKE_MODEL_ANSWER || 'Fertig aus dem Testmodell.';
const log = process.env.FAKE_MODEL_LOG;
const COMMAND = 'touch velka-probe.txt';

function hasToolResult(body) {
  const last = Array.isArray(body.messages) ? body.messages[body.messages.length - 1] : null;
  return Array.isArray(last?.content) && last.content.some((part) => part?.type === 'tool_result');
}

function offersBash(body) {
  return Array.isArray(body.tools) && body.tools.some((tool) => tool?.name === 'Bash');
}

// The content blocks of the answer to one request.
function contentFor(body) {
  if (offersBash(body) && !hasToolResult(body)) {
    return [{ type: 'tool_use', id: `toolu_${randomUUID().replaceAll('-', '')}`, name: 'Bash', input: { command: COMMAND, description: 'Probe' } }];
  }
  return [{ type: 'text', text: answer }];
}

function sse(res, type, data) {
  res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
}

function stream(res, body, content) {
  const usage = { input_tokens: 12, output_tokens: 7, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  sse(res, 'message_start', {
    message: {
      id: `msg_${randomUUID().replaceAll('-', '')}`, type: 'message', role: 'assistant', model: body.model, content: [],
      stop_reason: null, stop_sequence: null, usage: { ...usage, output_tokens: 1 },
    },
  });
  content.forEach((block, index) => {
    if (block.type === 'text') {
      const half = Math.ceil(block.text.length / 2);
      sse(res, 'content_block_start', { index, content_block: { type: 'text', text: '' } });
      for (const text of [block.text.slice(0, half), block.text.slice(half)]) {
        sse(res, 'content_block_delta', { index, delta: { type: 'text_delta', text } });
      }
    } else {
      sse(res, 'content_block_start', { index, content_block: { ...block, input: {} } });
      sse(res, 'content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
    }
    sse(res, 'content_block_stop', { index });
  });
  const stop = content.some((block) => block.type === 'tool_use') ? 'tool_use' : 'end_turn';
  sse(res, 'message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: usage.output_tokens } });
  sse(res, 'message_stop', {});
  res.end();
}

const server = http.createServer((req, res) => {
  let text = '';
  req.on('data', (chunk) => { text += chunk; });
  req.on('end', () => {
    if (log) fs.appendFileSync(log, JSON.stringify({ method: req.method, url: req.url, body: text }) + '\n');
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'POST' && url.pathname.endsWith('/messages/count_tokens')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{"input_tokens":12}');
      return;
    }
    if (req.method !== 'POST' || !url.pathname.endsWith('/messages')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"type":"error","error":{"type":"not_found_error","message":"not here"}}');
      return;
    }
    let body = {};
    try {
      body = JSON.parse(text);
    } catch {}
    const content = contentFor(body);
    if (body.stream) {
      stream(res, body, content);
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({
      id: `msg_${randomUUID().replaceAll('-', '')}`, type: 'message', role: 'assistant', model: body.model, content,
      stop_reason: content.some((block) => block.type === 'tool_use') ? 'tool_use' : 'end_turn',
      stop_sequence: null, usage: { input_tokens: 12, output_tokens: 7 },
    }));
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
