#!/usr/bin/env node
// A chat-completions service on 127.0.0.1 for the dream script. Every request
// goes as one JSON line {method, url, authorization, body} to FAKE_CHAT_LOG;
// a request whose body holds "FEHLER500" gets HTTP 500, every other one a
// completion whose first choice's content is FAKE_CHAT_CONTENT.
// Prints {"port": N} on its first output line once it listens.
import fs from 'node:fs';
import http from 'node:http';

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    const entry = { method: req.method, url: req.url, authorization: req.headers.authorization ?? null, body };
    if (process.env.FAKE_CHAT_LOG) fs.appendFileSync(process.env.FAKE_CHAT_LOG, JSON.stringify(entry) + '\n');
    if (body.includes('FEHLER500')) {
      res.writeHead(500, { 'content-type': 'application/json' });
      res.end('{"error":{"message":"kaputt"}}');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({
      id: 'c-1',
      object: 'chat.completion',
      choices: [{ index: 0, message: { role: 'assistant', content: process.env.FAKE_CHAT_CONTENT ?? '[]' } }],
    }));
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
