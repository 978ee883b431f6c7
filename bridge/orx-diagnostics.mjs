#!/usr/bin/env node
// One diagnostic of the model service for the set-up checklist:
//
//   node orx-diagnostics.mjs profile|tools|stream|search
//
// sends one request to VELKA_ORX_URL (https anywhere, http only to this
// machine) with the key from OPENAI_API_KEY as its bearer and answers within
// 40 seconds: one German line and exit code 0 when the service does what the
// mode asks, else exit code 1 with {"message"} naming the mode and the cause.
// The key goes into the Authorization header and nowhere else.
const LIMIT_MS = 40_000;
const MODEL = 'chat-noreasoning';

function fail(message) {
  process.stdout.write(`${JSON.stringify({ message })}\n`, () => process.exit(1));
}

function succeed(line) {
  process.stdout.write(`${line}\n`, () => process.exit(0));
}

function loopbackHost(hostname) {
  if (hostname === 'localhost' || hostname === '[::1]') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(hostname);
}

// The base address as the harness engine takes it: {base} or {error}.
function serviceBase(raw) {
  if (typeof raw !== 'string' || raw.trim() === '') {
    return { error: 'Modelldienst nicht eingerichtet: VELKA_ORX_URL fehlt.', plain: true };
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
  return { error: 'Modelldienst-Adresse nicht erlaubt: nur https oder http auf diesem Rechner (VELKA_ORX_URL).' };
}

class DiagnosticError extends Error {}

const toolOf = (name, description, properties, required) => ({
  type: 'function',
  function: { name, description, parameters: { type: 'object', properties, required } },
});

// What each chat mode asks for and how its streamed answer is judged.
const CHAT_MODES = {
  tools: {
    body: {
      messages: [{ role: 'user', content: 'Rufe das Werkzeug velka_probe mit dem Wert "ok" auf.' }],
      tools: [toolOf('velka_probe', 'Prüfwerkzeug von Velka.', { wert: { type: 'string' } }, ['wert'])],
    },
    judge({ calls }) {
      const call = calls.find((c) => c.name === 'velka_probe');
      if (!call) throw new DiagnosticError('kein Aufruf des angebotenen Werkzeugs in der Antwort.');
      try {
        JSON.parse(call.arguments);
      } catch {
        throw new DiagnosticError('die Argumente des Werkzeugaufrufs sind kein gültiges JSON.');
      }
      return 'Werkzeugaufruf mit gültigen Argumenten erhalten.';
    },
  },
  stream: {
    body: { messages: [{ role: 'user', content: 'Antworte mit einem kurzen Satz.' }] },
    judge({ content, done }) {
      if (!content) throw new DiagnosticError('der Stream brachte keinen Text.');
      if (!done) throw new DiagnosticError('der Stream endete ohne [DONE].');
      return 'Streaming-Antwort vollständig empfangen.';
    },
  },
  search: {
    body: {
      messages: [{ role: 'user', content: 'Suche im Web nach dem aktuellen Wetter in Berlin.' }],
      tools: [toolOf('web_search', 'Sucht im Web.', { query: { type: 'string' } }, ['query'])],
    },
    judge({ calls }) {
      const call = calls.find((c) => c.name === 'web_search');
      if (!call) throw new DiagnosticError('kein Aufruf von web_search in der Antwort.');
      let query;
      try {
        query = JSON.parse(call.arguments)?.query;
      } catch {
        throw new DiagnosticError('die Argumente von web_search sind kein gültiges JSON.');
      }
      if (typeof query !== 'string' || query.trim() === '') {
        throw new DiagnosticError('web_search wurde ohne Suchanfrage aufgerufen.');
      }
      return 'Websuche mit Suchanfrage angefordert.';
    },
  },
};

async function errorText(response) {
  let detail = '';
  try {
    const message = JSON.parse(await response.text())?.error?.message;
    if (typeof message === 'string' && message !== '') detail = `: ${message}`;
  } catch {}
  return `HTTP ${response.status}${detail}.`;
}

async function send(url, key, signal, init = {}) {
  const response = await fetch(url, {
    ...init,
    redirect: 'manual',
    signal,
    headers: { authorization: `Bearer ${key}`, ...(init.headers ?? {}) },
  });
  if (response.status !== 200) throw new DiagnosticError(await errorText(response));
  return response;
}

async function profile(base, key, signal) {
  const response = await send(`${base}/v1/models`, key, signal);
  let list;
  try {
    list = JSON.parse(await response.text());
  } catch {
    throw new DiagnosticError('die Modellliste ist kein gültiges JSON.');
  }
  const ids = Array.isArray(list?.data) ? list.data.map((m) => m?.id) : [];
  if (!ids.includes(MODEL)) throw new DiagnosticError(`das Modell „${MODEL}“ fehlt in der Modellliste.`);
  return `Modellprofil „${MODEL}“ verfügbar.`;
}

// Reads a streamed chat completion: its text, its tool calls (arguments
// joined across deltas) and whether [DONE] came.
async function readStream(response) {
  const decoder = new TextDecoder('utf-8');
  const calls = [];
  let content = '';
  let done = false;
  let pending = '';
  const take = (data) => {
    if (data === '[DONE]') {
      done = true;
      return;
    }
    let chunk;
    try {
      chunk = JSON.parse(data);
    } catch {
      throw new DiagnosticError('der Stream enthielt ein ungültiges Ereignis.');
    }
    const delta = chunk?.choices?.[0]?.delta ?? {};
    if (typeof delta.content === 'string') content += delta.content;
    for (const part of Array.isArray(delta.tool_calls) ? delta.tool_calls : []) {
      const index = Number.isInteger(part.index) ? part.index : 0;
      calls[index] ??= { name: '', arguments: '' };
      if (typeof part.function?.name === 'string') calls[index].name += part.function.name;
      if (typeof part.function?.arguments === 'string') calls[index].arguments += part.function.arguments;
    }
  };
  const events = (final) => {
    pending = pending.replace(/\r\n?/g, '\n');
    let end;
    while ((end = pending.indexOf('\n\n')) !== -1 || (final && pending.trim() !== '')) {
      const block = end === -1 ? pending : pending.slice(0, end);
      pending = end === -1 ? '' : pending.slice(end + 2);
      const data = block
        .split('\n')
        .filter((line) => line.startsWith('data:'))
        .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5));
      if (data.length) take(data.join('\n'));
    }
  };
  for await (const chunk of response.body) {
    pending += decoder.decode(chunk, { stream: true });
    events(false);
  }
  pending += decoder.decode();
  events(true);
  return { content, calls: calls.filter(Boolean), done };
}

async function chat(base, key, signal, mode) {
  const { body, judge } = CHAT_MODES[mode];
  const response = await send(`${base}/v1/chat/completions`, key, signal, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model: MODEL, stream: true, ...body }),
  });
  return judge(await readStream(response));
}

function limitMs() {
  const hooked = Number(process.env.VELKA_TEST_ORX_LIMIT_MS);
  return process.env.VELKA_TEST_HOOKS === '1' && hooked > 0 ? hooked : LIMIT_MS;
}

async function main() {
  const mode = process.argv[2];
  if (mode !== 'profile' && !Object.hasOwn(CHAT_MODES, mode ?? '')) {
    fail(`Unbekannter Diagnosemodus: ${mode ?? ''}`);
    return;
  }
  const key = process.env.OPENAI_API_KEY ?? '';
  const named = (cause) => {
    const text = `ORX-Diagnose „${mode}“ fehlgeschlagen: ${cause}`;
    return key === '' ? text : text.replaceAll(key, '…');
  };
  const service = serviceBase(process.env.VELKA_ORX_URL);
  if (service.error) {
    fail(service.plain ? service.error : named(service.error));
    return;
  }
  if (key.trim() === '') {
    fail(named('OPENAI_API_KEY ist nicht gesetzt.'));
    return;
  }
  const limit = limitMs();
  const signal = AbortSignal.timeout(limit);
  try {
    const line =
      mode === 'profile' ? await profile(service.base, key, signal) : await chat(service.base, key, signal, mode);
    succeed(line);
  } catch (error) {
    if (error instanceof DiagnosticError) fail(named(error.message));
    else if (signal.aborted) fail(named(`keine vollständige Antwort innerhalb von ${limit / 1000} s.`));
    else fail(named(`Verbindung fehlgeschlagen: ${error.cause?.message ?? error.message}`));
  }
}

main();
