#!/usr/bin/env node
// A model service on 127.0.0.1 with three routes, streamed as server-sent
// events (chat completions also plain, when not asked to stream).
//
// `/responses` speaks the Responses API for the real Codex CLI: every request
// is answered with one streamed message; the request lines and bodies go to a
// log file.
//
// `/v1/chat/completions` speaks OpenAI-compatible chat completions for the
// harness engine and the ghost question, answering what the test scripted (see chat-completions.mjs
// beside this file): POST /__script queues answers, GET /__log lists the
// requests with their headers, POST /__reset forgets both. `/v1/models` lists
// the models, from the same queue.
//
// Environment:
//   FAKE_MODEL_ANSWER  the answer's text (split into two deltas)
//   FAKE_MODEL_LOG     file that gets one JSON line per request: {method, url, body}
//   FAKE_MODEL_DELAY_MS  holds every answer after the first back this long (a
//                      slow model, to see how the client reads a running turn)
// Prints {"port": N} on its first output line once it listens.
import fs from 'node:fs';
import http from 'node:http';
import { chatCompletions } from './chat-completions.mjs';

const answer = process.env.FAKE_MODEL_ANSWER || 'Hallo aus dem Testmodell.';
const log = process.env.FAKE_MODEL_LOG;
let responses = 0;

function event(res, type, data) {
  res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
}

const chat = chatCompletions();

const server = http.createServer((req, res) => {
  if (chat.handles(req)) {
    chat.serve(req, res);
    return;
  }
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    if (log) fs.appendFileSync(log, JSON.stringify({ method: req.method, url: req.url, body }) + '\n');
    if (req.method !== 'POST' || !req.url.endsWith('/responses')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"error":{"message":"not here"}}');
      return;
    }
    responses += 1;
    const delay = Number(process.env.FAKE_MODEL_DELAY_MS || 0);
    if (delay > 0 && responses > 1) {
      setTimeout(() => respond(res, responses), delay);
      return;
    }
    respond(res, responses);
  });
});

function respond(res, n) {
  {
    const responses = n;
    const id = `resp_${responses}`;
    const item = `msg_${responses}`;
    const half = Math.ceil(answer.length / 2);
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    event(res, 'response.created', { response: { id } });
    event(res, 'response.output_item.added', {
      output_index: 0,
      item: { type: 'message', id: item, role: 'assistant', status: 'in_progress', content: [] },
    });
    for (const delta of [answer.slice(0, half), answer.slice(half)]) {
      event(res, 'response.output_text.delta', { item_id: item, output_index: 0, content_index: 0, delta });
    }
    event(res, 'response.output_item.done', {
      output_index: 0,
      item: {
        type: 'message', id: item, role: 'assistant', status: 'completed',
        content: [{ type: 'output_text', text: answer, annotations: [] }],
      },
    });
    event(res, 'response.completed', {
      response: {
        id,
        usage: {
          input_tokens: 42, input_tokens_details: { cached_tokens: 0 },
          output_tokens: 7, output_tokens_details: { reasoning_tokens: 0 },
          total_tokens: 49,
        },
      },
    });
    res.end();
  }
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
