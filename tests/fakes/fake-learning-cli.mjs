#!/usr/bin/env node
// A knowledge bridge for tests: appends each request as one line to the file
// in FAKE_LEARNING_LOG and answers {"ok":true,"value":…}: [] for "list",
// true for "enabled", else {"op": the operation}. FAKE_LEARNING_FAIL names
// an operation that answers {"ok":false,"error":"Fehler bei <op>"} instead.
import fs from 'node:fs';

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const text = Buffer.concat(chunks).toString('utf8');
  if (process.env.FAKE_LEARNING_LOG) fs.appendFileSync(process.env.FAKE_LEARNING_LOG, text + '\n');
  const { op } = JSON.parse(text);
  if (op === process.env.FAKE_LEARNING_HANG) {
    setInterval(() => {}, 1000);
    return;
  }
  let reply;
  if (op === process.env.FAKE_LEARNING_FAIL) {
    reply = { ok: false, error: `Fehler bei ${op}` };
  } else if (op === 'list') {
    reply = { ok: true, value: [] };
  } else if (op === 'enabled') {
    reply = { ok: true, value: true };
  } else {
    reply = { ok: true, value: { op } };
  }
  process.stdout.write(JSON.stringify(reply));
});
