#!/usr/bin/env node
// Keeps the include graph in layer order: a file under src/ includes only from
// its own folder and from lower layers. Usage: check_layers.mjs [source root],
// default src/ beside this folder. Prints one line a wrong include
// ("file:line: <folder> (layer n) includes <folder> (layer m)") and exits 1.
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join, relative, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// Lowest first; folders on one row are side by side and may not include each
// other. config sits above shell because it fills the shell's context (the
// windows, the package, the access check of plugin commands).
const LAYERS = [
  ['common'],
  ['json', 'platform'],
  ['records'],
  ['shell'],
  ['config'],
  ['workspace'],
  ['harness', 'voice'],
  ['memory', 'tools', 'sync'],
  ['codex'],
  ['agents', 'artifacts'],
  ['app'],
];
const layerOf = new Map(LAYERS.flatMap((row, n) => row.map((folder) => [folder, n])));
// Files directly under the source root (main.cpp) sit above every layer.
const TOP = LAYERS.length;

const root = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'src'));

function* sourceFiles(dir) {
  const entries = readdirSync(dir, { withFileTypes: true });
  entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const entry of entries) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* sourceFiles(path);
    else if (/\.(cpp|hpp|h|inc)$/.test(entry.name)) yield path;
  }
}

// The folder of a path relative to the source root: its first component, or
// null for a file at the top.
const folderOf = (rel) => (rel.includes('/') ? rel.slice(0, rel.indexOf('/')) : null);

const describe = (folder) =>
  folder === null ? `the top (layer ${TOP})` : `${folder} (layer ${layerOf.get(folder)})`;

const faults = [];
for (const file of sourceFiles(root)) {
  const rel = relative(root, file);
  const from = folderOf(rel);
  if (from !== null && !layerOf.has(from)) {
    faults.push(`${rel}:1: the folder ${from} has no place in the layer order`);
    continue;
  }
  const fromLayer = from === null ? TOP : layerOf.get(from);
  const lines = readFileSync(file, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const m = /^\s*#\s*include\s*"([^"]+)"/.exec(line);
    if (!m) return;
    const target = m[1];
    // An include next to the file, or one the build generates outside src/,
    // stays within the file's own folder.
    if (!target.includes('/') || !existsSync(join(root, target))) return;
    const to = folderOf(target);
    if (to === from) return;
    const toLayer = layerOf.get(to);
    if (toLayer === undefined) {
      faults.push(`${rel}:${i + 1}: includes ${target} from ${to}, which has no place in the layer order`);
    } else if (toLayer >= fromLayer) {
      faults.push(`${rel}:${i + 1}: ${describe(from)} includes ${describe(to)}: "${target}"`);
    }
  });
}

for (const fault of faults) console.error(`Velka: layer order: ${fault}`);
process.exit(faults.length ? 1 : 0);
