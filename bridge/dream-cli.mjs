#!/usr/bin/env node
// The dream script: reads {"knowledge","source"} from standard input, asks
// the model service once for the lessons of the transcript, and prints them
// as one JSON array of at most 32,000 bytes. Any failure: exit code 1 and
// nothing printed. The key comes in OPENAI_API_KEY and is sent nowhere but
// to the model service.
import { serviceBase } from './engine/lib/model.js';
import { readInput } from './read-input.mjs';

const REPLY_MAX_BYTES = 32000;
const REQUEST_LIMIT_MS = 80000;
const KINDS = new Set(['success', 'failure', 'correction']);

const INSTRUCTION =
  'Du wertest einen vergangenen Arbeitsverlauf eines Coding-Assistenten aus. ' +
  'Finde höchstens fünf dauerhafte, belegbare Erkenntnisse: bestätigte Abläufe (kind "success"), ' +
  'beobachtete Fehler (kind "failure") und Korrekturen des Nutzers (kind "correction"). ' +
  'Wiederhole nichts, was im bekannten Wissen schon steht. Antworte nur mit einem JSON-Array ' +
  'von Objekten {"kind","lesson","evidence"}; "evidence" zitiert die belegende Stelle. ' +
  'Ohne belegbare Erkenntnis antworte mit [].';

// The lessons of the model's answer: a JSON array, perhaps inside a ``` fence.
function lessonsOf(content) {
  let text = String(content).trim();
  const fence = text.match(/^```[a-zA-Z]*\s*\n([\s\S]*?)\n?```$/);
  if (fence) text = fence[1];
  const parsed = JSON.parse(text);
  if (!Array.isArray(parsed)) throw new Error('no list');
  return parsed
    .filter(
      (l) =>
        l && KINDS.has(l.kind) && typeof l.lesson === 'string' && typeof l.evidence === 'string',
    )
    .map((l) => ({ kind: l.kind, lesson: l.lesson, evidence: l.evidence }));
}

async function main() {
  // The whole input is read first, so the program's write never meets a
  // closed pipe.
  const request = JSON.parse(await readInput());
  // https anywhere, http only to this machine.
  const { base } = serviceBase(process.env.VELKA_ORX_URL);
  const key = process.env.OPENAI_API_KEY;
  if (!base || !key) return 1;
  if (typeof request?.source !== 'string' || typeof request?.knowledge !== 'string') return 1;
  const response = await fetch(`${base}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${key}` },
    body: JSON.stringify({
      model: 'chat-noreasoning',
      stream: false,
      messages: [
        { role: 'system', content: INSTRUCTION },
        {
          role: 'user',
          content: `[Bekanntes Wissen]\n${request.knowledge}\n\n[Verlauf]\n${request.source}`,
        },
      ],
    }),
    signal: AbortSignal.timeout(REQUEST_LIMIT_MS),
  });
  if (!response.ok) return 1;
  const answer = await response.json();
  const lessons = lessonsOf(answer?.choices?.[0]?.message?.content);
  let text = JSON.stringify(lessons);
  while (Buffer.byteLength(text) > REPLY_MAX_BYTES) {
    lessons.pop();
    text = JSON.stringify(lessons);
  }
  process.stdout.write(text);
  return 0;
}

try {
  process.exitCode = await main();
} catch {
  process.exitCode = 1;
}
