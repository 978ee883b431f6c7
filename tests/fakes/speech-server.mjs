#!/usr/bin/env node
// A speech server on 127.0.0.1 for speech output and speech recognition:
// `/v1/audio/speech` answers a small MP3 file, `/v1/tts` a small WAV file, or
// with "stream":true server-sent `data:` lines of {text, audio_b64} closed by
// `data: [DONE]`; `…/audio/transcriptions` answers {"text": the test
// sentence}, `…/audio/stream` the sentence in `data:` lines whose
// `choices[0].delta.content` carry its pieces, closed by `data: [DONE]`.
//
// Tests script the next answers, whatever the path:
//   POST /__script  a JSON array of answers, taken one per request in order:
//     {status, headers, length (declared Content-Length), noHead (never answers),
//      headDelayMs (the head comes that much later),
//      parts: [text | {text} | {b64} | {repeat, times} | {pauseMs} | {hold: true}]}
//     {hold:true} keeps the body open without sending more; {gate: name}
//     waits until the test opens that gate.
//   POST /__open?NAME  opens the gate NAME (also for answers that reach it later).
//   GET /__log      every request so far: [{method, url, headers, body, receivedAt}];
//                   a multipart/form-data request has `parts` in place of
//                   `body`: [{name, filename, type, bytes}], plain fields also
//                   with their `value`. `receivedAt` is the time in ms (since
//                   the epoch, with fractions) at which the whole body had come.
//   GET /__log?files  the same, with the bytes of files up to 4 MiB as `b64`.
//   POST /__reset   forgets the log and the scripted answers.
// Prints {"port": N} on its first output line once it listens.
import http from 'node:http';

let log = [];
let script = [];
const gates = new Map();  // name -> {open, waiters}

function gate(name) {
  if (!gates.has(name)) gates.set(name, { open: false, waiters: [] });
  return gates.get(name);
}

const mp3 = Buffer.concat([Buffer.from('ID3'), Buffer.alloc(61, 0)]);
const wav = Buffer.concat([Buffer.from('RIFF'), Buffer.from([36, 0, 0, 0]), Buffer.from('WAVEfmt '), Buffer.alloc(28, 0)]);

const sentence = 'Hallo Velka, wie wird das Wetter morgen?';

function deltaLine(content) {
  return `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n\n`;
}

function defaultAnswer(req, body) {
  if (req.url.endsWith('/audio/transcriptions')) {
    return { status: 200, headers: { 'content-type': 'application/json' }, parts: [JSON.stringify({ text: sentence })] };
  }
  if (req.url.endsWith('/audio/stream')) {
    return {
      status: 200,
      headers: { 'content-type': 'text/event-stream' },
      parts: [...sentence.split(/(?<= )/).map(deltaLine), 'data: [DONE]\n\n'],
    };
  }
  if (req.url === '/v1/audio/speech') {
    return { status: 200, headers: { 'content-type': 'audio/mpeg' }, parts: [{ b64: mp3.toString('base64') }] };
  }
  if (req.url === '/v1/tts') {
    let stream = false;
    try { stream = JSON.parse(body).stream === true; } catch { /* not JSON: a whole file */ }
    if (stream) {
      return {
        status: 200,
        headers: { 'content-type': 'text/event-stream' },
        parts: ['data: {"text":"Hal","audio_b64":"AAA="}\n\n', 'data: [DONE]\n\n'],
      };
    }
    return { status: 200, headers: { 'content-type': 'audio/wav' }, parts: [{ b64: wav.toString('base64') }] };
  }
  return { status: 404, parts: ['not here'] };
}

function partBytes(part) {
  if (typeof part === 'string') return Buffer.from(part);
  if (part.text !== undefined) return Buffer.from(part.text);
  if (part.b64 !== undefined) return Buffer.from(part.b64, 'base64');
  if (part.repeat !== undefined) return Buffer.from(part.repeat.repeat(part.times));
  return null;
}

// The fields of a multipart/form-data body, in their order.
function formParts(body, contentType) {
  const match = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType);
  if (!match) return [];
  const delimiter = Buffer.from(`--${match[1] || match[2]}`);
  const parts = [];
  let at = body.indexOf(delimiter);
  while (at >= 0) {
    const start = at + delimiter.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    const next = body.indexOf(delimiter, start);
    if (next < 0) break;
    const part = body.subarray(start + 2, next - 2);  // without the CRLFs around it
    const split = part.indexOf('\r\n\r\n');
    const head = part.subarray(0, split).toString();
    const content = part.subarray(split + 4);
    const disposition = /content-disposition:[^\r\n]*/i.exec(head)?.[0] || '';
    const entry = {
      name: /\bname="([^"]*)"/.exec(disposition)?.[1] ?? null,
      filename: /\bfilename="([^"]*)"/.exec(disposition)?.[1] ?? null,
      type: /content-type:\s*([^\r\n]*)/i.exec(head)?.[1] ?? null,
      bytes: content.length,
    };
    if (entry.filename === null) entry.value = content.toString();
    else if (content.length <= 4 << 20) entry.b64 = content.toString('base64');
    parts.push(entry);
    at = next;
  }
  return parts;
}

async function play(res, answer) {
  if (answer.noHead) return;  // the socket stays open without an answer
  if (answer.headDelayMs) await new Promise((done) => setTimeout(done, answer.headDelayMs));
  const headers = { ...(answer.headers || {}) };
  const parts = answer.parts || [];
  if (answer.length !== undefined) headers['content-length'] = String(answer.length);
  res.writeHead(answer.status || 200, headers);
  res.flushHeaders();
  for (const part of parts) {
    if (part.pauseMs) await new Promise((done) => setTimeout(done, part.pauseMs));
    if (part.hold) return;
    if (part.gate !== undefined) {
      const g = gate(part.gate);
      if (!g.open) await new Promise((done) => g.waiters.push(done));
      continue;
    }
    const bytes = partBytes(part);
    if (bytes && !res.write(bytes)) await new Promise((done) => res.once('drain', done));
  }
  if (answer.length !== undefined) {
    // A declared length the body does not fill: end the connection instead.
    res.socket.end();
    return;
  }
  res.end();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const receivedAt = performance.timeOrigin + performance.now();
    const raw = Buffer.concat(chunks);
    const contentType = req.headers['content-type'] || '';
    const multipart = contentType.startsWith('multipart/form-data');
    const body = multipart ? '' : raw.toString();
    if (req.url === '/__script') {
      script.push(...JSON.parse(body));
      res.end('null');
      return;
    }
    if (req.url === '/__log' || req.url === '/__log?files') {
      const files = req.url.endsWith('?files');
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify(log, (key, value) => (key === 'b64' && !files ? undefined : value)));
      return;
    }
    if (req.url.startsWith('/__open?')) {
      const g = gate(decodeURIComponent(req.url.slice('/__open?'.length)));
      g.open = true;
      for (const done of g.waiters.splice(0)) done();
      res.end('null');
      return;
    }
    if (req.url === '/__reset') {
      log = [];
      script = [];
      gates.clear();
      res.end('null');
      return;
    }
    const entry = { method: req.method, url: req.url, headers: req.headers, receivedAt };
    if (multipart) entry.parts = formParts(raw, contentType);
    else entry.body = body;
    log.push(entry);
    const answer = script.length > 0 ? script.shift() : defaultAnswer(req, body);
    play(res, answer).catch(() => res.destroy());
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
