#!/usr/bin/env node
// A scripted stand-in for `codex app-server`: JSON-RPC over standard input and
// output, one value per line. Without dependencies, so that tests can name it
// in VELKA_CODEX_PATH.
//
// Environment:
//   FAKE_CODEX_LOG     file that gets every received line, unchanged, one per line
//   FAKE_CODEX_STARTS  file that gets one JSON line per start: {pid, argv, codexHome}
//   FAKE_CODEX_SCRIPT  JSON file with the script (below); without it the fake
//                      answers initialize and stays silent on everything else
//   FAKE_CODEX_LOGIN_STATUS  "out" makes `login status` exit with code 1
//   FAKE_CODEX_LOGIN_STATUS_FILE  file whose text, while it exists, stands in
//                            for FAKE_CODEX_LOGIN_STATUS (so a test can log
//                            the user out and in while the program runs)
//   FAKE_CODEX_LOGIN_GATE    file whose appearance ends `login`
//   FAKE_CODEX_SENT    file that gets one JSON line per "send" action:
//                      {method, at}, `at` the moment its line went out, in
//                      milliseconds since the epoch (fractions kept)
//
// `codex login status` writes "  Logged in using ChatGPT" on standard error and
// exits 0 (or exits 1, see above); `codex login` waits for its gate, if any,
// and exits 0. Both are recorded in FAKE_CODEX_STARTS like every start, with
// whether standard input was the null device.
//
// Script: {
//   "onStart":       [action…]  run at once, before anything is read
//   "onInitialized": [action…]  run when the `initialized` notification comes
//   "rules": [{ "method": "thread/read" | "response": <id>,
//               "times": n (optional: used n times, then skipped),
//               "when": {…} (optional: only when each of these members of
//                        the params equals the given value),
//               "actions": [action…] }…],
//   "unmatched": "silent" (default) | "null" (reply null to other requests)
// }
// or {"perStart": [script…]}: the first start plays the first script, the
// second start the second, and so on; the last one holds for later starts.
// `initialize` is answered {"userAgent":"fake-codex"} unless a rule names it.
// Actions run one after the other, in the order they were triggered:
//   {"reply": v}        {"id": <request id>, "result": v}
//   {"replyError": v}   {"id": <request id>, "error": v}
//   {"send": v}         v as one compact line
//   {"raw": "text"}     the text as it stands (line ends included)
//   {"stderr": "text"}  the text and a line feed on standard error
//   {"delayMs": n}      a pause
//   {"exit": code}      ends the process
//   {"logFile": path}   one line {"file": path, "text": its text or null} in
//                       FAKE_CODEX_LOG, to see what a file held at that moment
//   {"hold": name}      keeps the request under the name, unanswered
//   {"replyHeld": name, "result": v}
//                       answers the request kept under the name (v filled
//                       from that request), so that a later request decides
//                       when an earlier one gets its reply
// Inside v the text "$id" stands for the request's id, "$idText" for the id
// as a text, and "$params.a.b" for that member of its params.
import fs from 'node:fs';

const log = process.env.FAKE_CODEX_LOG;
const sentLog = process.env.FAKE_CODEX_SENT;
const starts = process.env.FAKE_CODEX_STARTS;
const earlier = starts && fs.existsSync(starts)
  ? fs.readFileSync(starts, 'utf8').split('\n').filter((l) => l).length
  : 0;
let script = process.env.FAKE_CODEX_SCRIPT
  ? JSON.parse(fs.readFileSync(process.env.FAKE_CODEX_SCRIPT, 'utf8'))
  : {};
if (Array.isArray(script.perStart)) {
  script = script.perStart[Math.min(earlier, script.perStart.length - 1)];
}
const rules = (script.rules || []).map((rule) => ({ ...rule, used: 0 }));

if (starts) {
  fs.appendFileSync(starts, JSON.stringify({
    pid: process.pid,
    argv: process.argv.slice(2),
    codexHome: process.env.CODEX_HOME ?? null,
    stdinNull: stdinIsNullDevice(),
  }) + '\n');
}

function stdinIsNullDevice() {
  try {
    return fs.fstatSync(0).rdev === fs.statSync('/dev/null').rdev && fs.fstatSync(0).isCharacterDevice();
  } catch {
    return false;
  }
}

if (process.argv[2] === 'login') {
  if (process.argv[3] === 'status') {
    const file = process.env.FAKE_CODEX_LOGIN_STATUS_FILE;
    const status = file && fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : process.env.FAKE_CODEX_LOGIN_STATUS;
    if (status === 'out') process.exit(1);
    process.stderr.write('  Logged in using ChatGPT\n', () => process.exit(0));
  } else {
    const gate = process.env.FAKE_CODEX_LOGIN_GATE;
    while (gate && !fs.existsSync(gate)) await new Promise((resolve) => setTimeout(resolve, 20));
    process.exit(0);
  }
  await new Promise(() => {});
}

function fill(value, message) {
  if (typeof value === 'string') {
    if (value === '$id') return message.id;
    if (value === '$idText') return String(message.id);
    if (value.startsWith('$params.')) {
      let at = message.params;
      for (const key of value.slice('$params.'.length).split('.')) at = at == null ? undefined : at[key];
      return at ?? null;
    }
    return value;
  }
  if (Array.isArray(value)) return value.map((v) => fill(v, message));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill(v, message)]));
  }
  return value;
}

function write(stream, text) {
  return new Promise((resolve) => stream.write(text, () => resolve()));
}

async function run(action, message) {
  if ('reply' in action) await write(process.stdout, JSON.stringify({ id: message.id, result: fill(action.reply, message) }) + '\n');
  else if ('replyError' in action) await write(process.stdout, JSON.stringify({ id: message.id, error: fill(action.replyError, message) }) + '\n');
  else if ('send' in action) {
    const value = fill(action.send, message);
    const at = performance.timeOrigin + performance.now();
    await write(process.stdout, JSON.stringify(value) + '\n');
    if (sentLog) fs.appendFileSync(sentLog, JSON.stringify({ method: value && value.method, at }) + '\n');
  }
  else if ('raw' in action) await write(process.stdout, action.raw);
  else if ('stderr' in action) await write(process.stderr, action.stderr + '\n');
  else if ('delayMs' in action) await new Promise((r) => setTimeout(r, action.delayMs));
  else if ('exit' in action) process.exit(action.exit);
  else if ('hold' in action) held.set(action.hold, message);
  else if ('replyHeld' in action) {
    const request = held.get(action.replyHeld);
    held.delete(action.replyHeld);
    if (request) await write(process.stdout, JSON.stringify({ id: request.id, result: fill(action.result, request) }) + '\n');
  } else if ('logFile' in action && log) {
    let text = null;
    try {
      text = fs.readFileSync(action.logFile, 'utf8');
    } catch {
      text = null;
    }
    fs.appendFileSync(log, JSON.stringify({ file: action.logFile, text }) + '\n');
  }
}

const held = new Map();

// One queue keeps the actions of all triggers in order.
let queue = Promise.resolve();
function perform(actions, message) {
  for (const action of actions || []) queue = queue.then(() => run(action, message));
}

function paramsMatch(when, params) {
  if (!when) return true;
  return Object.entries(when).every(([key, value]) =>
    params && JSON.stringify(params[key]) === JSON.stringify(value));
}

function rule_for(message) {
  for (const rule of rules) {
    if (rule.times !== undefined && rule.used >= rule.times) continue;
    const hit = typeof message.method === 'string'
      ? rule.method === message.method && paramsMatch(rule.when, message.params)
      : rule.response !== undefined && message.method === undefined && rule.response === message.id;
    if (hit) {
      rule.used += 1;
      return rule;
    }
  }
  return null;
}

function receive(line) {
  if (log) fs.appendFileSync(log, line + '\n');
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (!message || typeof message !== 'object') return;
  const rule = rule_for(message);
  if (rule) return perform(rule.actions, message);
  if (message.method === 'initialize' && 'id' in message) {
    return perform([{ reply: { userAgent: 'fake-codex' } }], message);
  }
  if (message.method === 'initialized' && !('id' in message)) return perform(script.onInitialized, message);
  if ('id' in message && typeof message.method === 'string' && script.unmatched === 'null') {
    perform([{ reply: null }], message);
  }
}

perform(script.onStart, {});
let buffer = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  let nl;
  while ((nl = buffer.indexOf(10)) >= 0) {
    receive(buffer.subarray(0, nl).toString('utf8'));
    buffer = buffer.subarray(nl + 1);
  }
});
// Like the real app server: the end of its input ends it, once the queued
// actions are done.
process.stdin.on('end', () => { queue.then(() => process.exit(0)); });
