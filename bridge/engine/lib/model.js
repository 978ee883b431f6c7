// The model service: an OpenAI-compatible chat-completions endpoint, streamed
// as server-sent events over node's own http/https clients (no redirect is
// ever followed, so the key reaches only the address it was meant for).
import http from 'node:http';
import https from 'node:https';

export class EngineError extends Error {}

const ERROR_BODY_BYTES = 4096;

function loopbackHost(hostname) {
  if (hostname === 'localhost' || hostname === '[::1]') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(hostname);
}

// The base address of the model service from `raw` (VELKA_ORX_URL): https
// anywhere, http only to this machine. Answers {base} or {error}.
export function serviceBase(raw) {
  if (typeof raw !== 'string' || raw.trim() === '') {
    return { error: 'Modelldienst nicht eingerichtet: VELKA_ORX_URL fehlt.' };
  }
  const base = raw.trim().replace(/\/+$/, '');
  let url;
  try {
    url = new URL(base);
  } catch {
    return { error: 'Modelldienst-Adresse in VELKA_ORX_URL ist ungültig.' };
  }
  if (url.protocol === 'https:') return { base };
  if (url.protocol === 'http:' && loopbackHost(url.hostname)) return { base };
  return {
    error:
      'Modelldienst-Adresse nicht erlaubt: nur https oder http auf diesem Rechner (VELKA_ORX_URL).',
  };
}

// Splits a server-sent event stream into the data of its events, across
// chunk boundaries; `feed` answers the data texts completed by a chunk.
export function eventSplitter() {
  const decoder = new TextDecoder('utf-8');
  let pending = '';
  const eventsOf = (final) => {
    const out = [];
    pending = pending.replace(/\r\n?/g, '\n');
    let end;
    while ((end = pending.indexOf('\n\n')) !== -1 || (final && pending.trim() !== '')) {
      const block = end === -1 ? pending : pending.slice(0, end);
      pending = end === -1 ? '' : pending.slice(end + 2);
      const data = block
        .split('\n')
        .filter((line) => line.startsWith('data:'))
        .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5));
      if (data.length) out.push(data.join('\n'));
    }
    return out;
  };
  return {
    feed(chunk) {
      pending += decoder.decode(chunk, { stream: true });
      return eventsOf(false);
    },
    end() {
      pending += decoder.decode();
      return eventsOf(true);
    },
  };
}

// Gathers the answer of one streamed request: the text, the tool calls with
// their arguments joined across deltas, and the usage.
export function answerCollector(onText) {
  const answer = { text: '', toolCalls: [], usage: null, finished: false, done: false };
  const calls = new Map();
  return {
    answer,
    take(data) {
      if (data.trim() === '[DONE]') {
        answer.done = true;
        return;
      }
      let chunk;
      try {
        chunk = JSON.parse(data);
      } catch {
        throw new EngineError('Der Modelldienst hat ein ungültiges Ereignis gesendet.');
      }
      if (chunk?.error) {
        const message = typeof chunk.error.message === 'string' ? `: ${chunk.error.message}` : '.';
        throw new EngineError(`Der Modelldienst meldet einen Fehler${message}`);
      }
      if (chunk?.usage && typeof chunk.usage === 'object') answer.usage = chunk.usage;
      const choice = Array.isArray(chunk?.choices) ? chunk.choices[0] : undefined;
      if (!choice) return;
      if (choice.finish_reason) answer.finished = true;
      const delta = choice.delta ?? {};
      if (typeof delta.content === 'string' && delta.content !== '') {
        answer.text += delta.content;
        onText(delta.content);
      }
      for (const part of Array.isArray(delta.tool_calls) ? delta.tool_calls : []) {
        const index = Number.isInteger(part.index) ? part.index : calls.size;
        if (!calls.has(index)) {
          const call = { id: '', name: '', arguments: '' };
          calls.set(index, call);
          answer.toolCalls.push(call);
        }
        const call = calls.get(index);
        if (typeof part.id === 'string') call.id += part.id;
        if (typeof part.function?.name === 'string') call.name += part.function.name;
        if (typeof part.function?.arguments === 'string') call.arguments += part.function.arguments;
      }
    },
  };
}

// The token counts of a chat-completions usage object in the program's form:
// the input without the cached part, the cached part on its own.
export function usageCounts(usage) {
  const whole = (v) => (Number.isSafeInteger(v) && v >= 0 ? v : 0);
  const prompt = whole(usage.prompt_tokens);
  const cached = Math.min(whole(usage.prompt_tokens_details?.cached_tokens), prompt);
  const output = whole(usage.completion_tokens);
  return {
    cacheReadTokens: cached,
    inputTokens: prompt - cached,
    outputTokens: output,
    totalTokens: whole(usage.total_tokens) || prompt + output,
  };
}

function abortError() {
  const error = new Error('aborted');
  error.name = 'AbortError';
  return error;
}

// One streamed request. `onText` gets each piece of text as it arrives; the
// promise answers the collected answer or fails with an EngineError (or an
// AbortError when `signal` fires, which also closes the connection).
export function streamChat({ base, key, body, signal, onText }) {
  return new Promise((resolve, reject) => {
    if (signal.aborted) {
      reject(abortError());
      return;
    }
    const url = new URL(`${base}/v1/chat/completions`);
    const payload = Buffer.from(JSON.stringify(body));
    const client = url.protocol === 'https:' ? https : http;
    let settled = false;
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      signal.removeEventListener('abort', onAbort);
      fn(value);
    };
    const request = client.request(url, {
      method: 'POST',
      headers: {
        Accept: 'text/event-stream',
        Authorization: `Bearer ${key}`,
        'Content-Length': payload.length,
        'Content-Type': 'application/json',
      },
    });
    const onAbort = () => {
      request.destroy();
      finish(reject, abortError());
    };
    signal.addEventListener('abort', onAbort);
    request.on('error', (error) => {
      finish(reject, new EngineError(`Modelldienst nicht erreichbar: ${error.code ?? error.message}`));
    });
    request.on('response', (response) => {
      if (response.statusCode !== 200) {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (piece) => {
          if (text.length < ERROR_BODY_BYTES) text += piece;
        });
        response.on('end', () => {
          let detail = '';
          try {
            const message = JSON.parse(text)?.error?.message;
            if (typeof message === 'string' && message.trim()) detail = ` ${message.trim()}`;
          } catch {}
          const hint = response.statusCode === 401 ? ' Bitte den API-Schlüssel prüfen.' : '';
          finish(
            reject,
            new EngineError(
              `Der Modelldienst antwortete mit HTTP ${response.statusCode}.${hint}${detail}`,
            ),
          );
        });
        return;
      }
      const splitter = eventSplitter();
      const collector = answerCollector(onText);
      const takeAll = (events) => {
        for (const data of events) collector.take(data);
      };
      response.on('data', (chunk) => {
        try {
          takeAll(splitter.feed(chunk));
        } catch (error) {
          request.destroy();
          finish(reject, error);
        }
      });
      response.on('end', () => {
        try {
          takeAll(splitter.end());
        } catch (error) {
          finish(reject, error);
          return;
        }
        if (!collector.answer.done && !collector.answer.finished) {
          finish(reject, new EngineError('Die Antwort des Modelldienstes brach ab.'));
          return;
        }
        finish(resolve, collector.answer);
      });
      // A connection lost before the end of the stream ends here (a
      // settled request ignores it).
      response.on('close', () => {
        finish(reject, new EngineError('Die Antwort des Modelldienstes brach ab.'));
      });
      response.on('error', () => {});
    });
    request.end(payload);
  });
}
