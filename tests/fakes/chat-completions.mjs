// The chat-completions route of fake-model-server.mjs. Tests script the next
// answers, taken one per request in order (with none queued: the text
// "Hallo zurück."):
//   POST /__script  a JSON array of answers:
//     {status, message}   an error status with {"error":{"message"}}
//     {text, toolCalls: [{id, name, arguments}], usage, stall}
//       a stream: the text in deltas of three characters, each tool call's
//       arguments in three deltas, then the finish, the usage (when the
//       request asks for it; default 30 prompt tokens of which 10 cached,
//       5 completion tokens; null sends none) and [DONE]. The stream goes
//       out in pieces cut inside every event and inside every multi-byte
//       character. With `stall` it stops after the text and holds the
//       connection open. With `noDone` it ends without [DONE].
//   A request without `stream: true` gets a plain reply instead:
//     {text}              a chat completion whose message content is `text`
//     {reply}             that JSON value as the body
//     {body}              that text as the body
//     {size}              a chat completion padded with spaces to `size` bytes
//     {status, location}  that status (a redirect) with a Location header
//     {lateHead: true}    no answer at all; the connection is held open
//     {stall: true}       the head and the body's first half, then held open
//   GET /v1/models  the next scripted answer too: {models: [id…]} lists
//                   those (default: "chat-noreasoning"), {status, message}
//                   fails, {stall: true} holds the connection open
//   GET /__log      every request: {method, url, headers, body, closed,
//                   arrivedAt}; closed is true when the client closed the
//                   connection before the answer's end, arrivedAt the wall
//                   clock in ms (with fraction) when the whole body was in
//   POST /__reset   forgets the log and the queued answers
const DEFAULT_USAGE = {
  prompt_tokens: 30,
  completion_tokens: 5,
  total_tokens: 35,
  prompt_tokens_details: { cached_tokens: 10 },
};

const chunkOf = (choices, extra = {}) => ({
  id: 'chatcmpl-fake',
  object: 'chat.completion.chunk',
  model: 'fake',
  choices,
  ...extra,
});

function pieces(text, size) {
  const chars = [...text];
  const out = [];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
  return out;
}

function thirds(text) {
  const a = Math.floor(text.length / 3);
  const b = Math.floor((2 * text.length) / 3);
  return [text.slice(0, a), text.slice(a, b), text.slice(b)];
}

// The stream's events in order (before [DONE]), the stalled part apart.
function streamEvents(answer, wantsUsage) {
  const head = [chunkOf([{ index: 0, delta: { role: 'assistant', content: '' } }])];
  for (const piece of pieces(answer.text ?? '', 3)) {
    head.push(chunkOf([{ index: 0, delta: { content: piece } }]));
  }
  if (answer.stall) return { head, tail: [] };
  const tail = [];
  const calls = answer.toolCalls ?? [];
  calls.forEach((call, index) => {
    tail.push(
      chunkOf([
        {
          index: 0,
          delta: {
            tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.name, arguments: '' } }],
          },
        },
      ]),
    );
    for (const part of thirds(call.arguments)) {
      tail.push(chunkOf([{ index: 0, delta: { tool_calls: [{ index, function: { arguments: part } }] } }]));
    }
  });
  tail.push(chunkOf([{ index: 0, delta: {}, finish_reason: calls.length ? 'tool_calls' : 'stop' }]));
  const usage = answer.usage === undefined ? DEFAULT_USAGE : answer.usage;
  if (wantsUsage && usage) tail.push(chunkOf([], { usage }));
  return { head, tail };
}

const completionOf = (content) => ({
  id: 'chatcmpl-fake',
  object: 'chat.completion',
  model: 'fake',
  choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
});

const eventBytes = (events) => Buffer.from(events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join(''));

// Cut points: the middle of every event and after the first byte of every
// multi-byte character.
function cutPieces(buffer) {
  const cuts = new Set();
  let start = 0;
  for (let i = 0; i + 1 < buffer.length; i += 1) {
    if (buffer[i] === 0x0a && buffer[i + 1] === 0x0a) {
      cuts.add(Math.floor((start + i) / 2));
      start = i + 2;
    }
    if (buffer[i] >= 0xc0) cuts.add(i + 1);
  }
  const sorted = [...cuts].filter((c) => c > 0 && c < buffer.length).sort((a, b) => a - b);
  const out = [];
  let from = 0;
  for (const cut of sorted) {
    out.push(buffer.subarray(from, cut));
    from = cut;
  }
  out.push(buffer.subarray(from));
  return out;
}

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

export function chatCompletions() {
  let log = [];
  let script = [];

  function playPlain(res, answer) {
    if (answer.lateHead) return;
    let body;
    if (answer.body !== undefined) body = Buffer.from(answer.body);
    else if (answer.reply !== undefined) body = Buffer.from(JSON.stringify(answer.reply));
    else body = Buffer.from(JSON.stringify(completionOf(answer.text ?? 'Hallo zurück.')));
    if (answer.size !== undefined) body = Buffer.concat([body, Buffer.alloc(answer.size - body.length, 0x20)]);
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
    if (answer.stall) {
      res.write(body.subarray(0, Math.floor(body.length / 2)));
      return;
    }
    res.end(body);
  }

  async function play(res, answer, request, models = false) {
    if (answer.status && answer.status !== 200) {
      const headers = { 'content-type': 'application/json' };
      if (answer.location) headers.location = answer.location;
      res.writeHead(answer.status, headers);
      res.end(JSON.stringify({ error: { message: answer.message ?? 'scripted failure' } }));
      return;
    }
    if (models) {
      if (answer.stall) return;
      const ids = answer.models ?? ['chat-noreasoning'];
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: ids.map((id) => ({ id, object: 'model', owned_by: 'fake' })) }));
      return;
    }
    if (request?.stream !== true) {
      playPlain(res, answer);
      return;
    }
    const { head, tail } = streamEvents(answer, request?.stream_options?.include_usage === true);
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const done = answer.noDone ? '' : 'data: [DONE]\n\n';
    const whole = answer.stall ? eventBytes(head) : Buffer.concat([eventBytes([...head, ...tail]), Buffer.from(done)]);
    for (const piece of cutPieces(whole)) {
      if (res.destroyed) return;
      res.write(piece);
      await nextTurn();
    }
    if (!answer.stall) res.end();
  }

  return {
    handles: (req) => req.url.startsWith('/__') || req.url.endsWith('/chat/completions') || req.url.endsWith('/v1/models'),
    serve(req, res) {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const arrivedAt = performance.timeOrigin + performance.now();
        const text = Buffer.concat(chunks).toString('utf8');
        if (req.url === '/__script') {
          script.push(...JSON.parse(text));
          res.end('{}');
        } else if (req.url === '/__log') {
          res.setHeader('content-type', 'application/json');
          res.end(JSON.stringify(log));
        } else if (req.url === '/__reset') {
          log = [];
          script = [];
          res.end('{}');
        } else {
          let body = text;
          try {
            body = JSON.parse(text);
          } catch {}
          const entry = { method: req.method, url: req.url, headers: req.headers, body, closed: false, arrivedAt };
          log.push(entry);
          res.on('close', () => {
            if (!res.writableFinished) entry.closed = true;
          });
          const models = req.url.endsWith('/v1/models');
          const answer = script.shift() ?? (models ? {} : { text: 'Hallo zurück.' });
          play(res, answer, typeof body === 'object' ? body : null, models);
        }
      });
    },
  };
}
