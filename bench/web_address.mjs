#!/usr/bin/env node
// The web address check over the differential test's corpus (hand-written list
// left out: 100,000 seeded random URL texts): nanoseconds per address of our
// check_web_address (build/bench/bench_web_address) beside node's URL
// constructor on the same texts.
//   node bench/web_address.mjs [build dir]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { urlCorpus } from '../tests/platform/url_corpus.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const build = process.argv[2] || join(root, 'build');
const corpus = urlCorpus(100000, 20261216);

// Node refuses a text by throwing, which costs more than the parse itself; the
// second way asks URL.canParse first and constructs only what parses.
function nodeRound(guarded) {
  let accepted = 0;
  const t0 = process.hrtime.bigint();
  for (const text of corpus) {
    const trimmed = text.trim();
    let url = null;
    if (guarded) {
      if (URL.canParse(trimmed)) url = new URL(trimmed);
    } else {
      try { url = new URL(trimmed); } catch {}
    }
    if (url && (url.protocol === 'http:' || url.protocol === 'https:')) ++accepted;
  }
  return { ns: Number(process.hrtime.bigint() - t0) / corpus.length, accepted };
}
for (const guarded of [false, true]) {
  for (let i = 0; i < 3; ++i) nodeRound(guarded);  // warm-up
  const rounds = Array.from({ length: 15 }, () => nodeRound(guarded));
  const ns = rounds.map((r) => r.ns).sort((a, b) => a - b);
  console.log(`node URL${guarded ? ' after URL.canParse' : ''}: median ${ns[7].toFixed(0)} ns ` +
    `per address (min ${ns[0].toFixed(0)}), ${rounds[0].accepted} http(s) addresses`);
}

const dir = mkdtempSync(join(tmpdir(), 'velka-url-corpus-'));
try {
  const file = join(dir, 'corpus.jsonl');
  writeFileSync(file, corpus.map((t) => JSON.stringify(t)).join('\n') + '\n');
  const run = spawnSync(join(build, 'bench', 'bench_web_address'),
    ['--benchmark_repetitions=5', '--benchmark_report_aggregates_only=true'],
    { env: { ...process.env, VELKA_URL_CORPUS: file }, encoding: 'utf8' });
  process.stdout.write(run.stdout);
  if (run.status !== 0) process.stderr.write(run.stderr);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
