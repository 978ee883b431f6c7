#!/usr/bin/env node
// Build step: fills ui/vendor from the npm packages, compresses every file of
// the UI folder with Brotli and writes one blob plus a C++ table that the
// program embeds (the blob through the assembler's .incbin). Also embeds the
// shell's page script and the default window icon (256 x 256 RGBA), and lists
// the SHA-256 of every inline script of each page: the pages' content security
// policy lets those run and no other inline script.
//
// usage: gen-assets.mjs <repo root> <output folder>
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync, existsSync, copyFileSync } from 'node:fs';
import { join, relative, dirname, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [root, out] = process.argv.slice(2);
if (!root || !out) {
  console.error('usage: gen-assets.mjs <repo root> <output folder>');
  process.exit(2);
}
const ui = join(root, 'ui');
const modules = join(root, 'node_modules');

// Vendor files under the names the pages load them by.
const vendor = [
  ['vendor/three.module.js', 'three/build/three.module.js'],
  ['vendor/controls/OrbitControls.js', 'three/examples/jsm/controls/OrbitControls.js'],
  ['vendor/marked.js', 'marked/lib/marked.umd.js'],
  ['vendor/LICENSE-three.txt', 'three/LICENSE'],
];
for (const [target, source] of vendor) {
  const from = join(modules, source);
  if (!existsSync(from)) {
    console.error(`gen-assets: ${source} is missing; run scripts/setup first`);
    process.exit(1);
  }
  const to = join(ui, target);
  mkdirSync(dirname(to), { recursive: true });
  if (!existsSync(to) || !readFileSync(to).equals(readFileSync(from))) copyFileSync(from, to);
}
const licenses = ['three', 'marked']
  .map((name) => {
    const pkg = JSON.parse(readFileSync(join(modules, name, 'package.json'), 'utf8'));
    const file = ['LICENSE', 'LICENSE.md', 'LICENSE.txt'].map((f) => join(modules, name, f)).find(existsSync);
    return `${pkg.name} ${pkg.version} (${pkg.license})\n\n${readFileSync(file, 'utf8').trim()}\n`;
  })
  .join('\n' + '-'.repeat(72) + '\n\n');
const licensesPath = join(ui, 'vendor/LICENSES.txt');
if (!existsSync(licensesPath) || readFileSync(licensesPath, 'utf8') !== licenses) writeFileSync(licensesPath, licenses);

function walk(dir) {
  const found = [];
  for (const name of readdirSync(dir).sort()) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) found.push(...walk(full));
    else found.push(full);
  }
  return found;
}

const chunks = [];
let offset = 0;
function addBlob(bytes) {
  const at = offset;
  chunks.push(bytes);
  offset += bytes.length;
  return at;
}

// The CSP source expressions ('sha256-…') of a page's inline scripts (import
// maps and modules included), hashed over the exact text between the tags.
function inlineScriptHashes(html) {
  const hashes = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (/\bsrc\s*=/i.test(m[1])) continue;
    hashes.push(`'sha256-${createHash('sha256').update(m[2], 'utf8').digest('base64')}'`);
  }
  return [...new Set(hashes)];
}

const entries = [];
const pageHashes = [];
for (const file of walk(ui)) {
  const path = '/' + relative(ui, file).split(sep).join('/');
  const raw = readFileSync(file);
  if (path.endsWith('.html')) pageHashes.push({ path, sources: inlineScriptHashes(raw.toString('utf8')).join(' ') });
  const packed = brotliCompressSync(raw, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: raw.length > 512 * 1024 ? 9 : 11,
      [constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
    },
  });
  entries.push({ path, at: addBlob(packed), length: packed.length, size: raw.length });
}

// The artifact pages' libraries, unchanged under the names the artifact
// server serves them by. They form a table of their own, which the app
// protocol does not serve.
const pageLibraries = [
  ['marked.min.js', 'marked-18/lib/marked.umd.js'],
  ['mermaid.min.js', 'mermaid/dist/mermaid.min.js'],
].map(([name, source]) => {
  const raw = readFileSync(join(modules, source));
  const packed = brotliCompressSync(raw, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 9, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
  });
  return { path: name, at: addBlob(packed), length: packed.length, size: raw.length };
});

const script = readFileSync(join(root, 'src/shell/page/shell-api.js'));
const scriptAt = addBlob(script);

// The default window icon: a four-pointed star glowing on the night-blue
// disc of the main page's background.
function icon() {
  const n = 256;
  const px = Buffer.alloc(n * n * 4);
  const c = (n - 1) / 2;
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      const dx = (x - c) / c;
      const dy = (y - c) / c;
      const r = Math.hypot(dx, dy);
      const edge = Math.min(1, Math.max(0, (0.97 - r) * 60));
      const star = Math.max(0, 1 - Math.abs(dx) * Math.abs(dy) * 90 - r * 0.9);
      const glow = Math.exp(-r * r * 9) * 0.9;
      const light = Math.min(1, star + glow);
      const bg = [3, 4, 10];
      const fg = [214, 232, 255];
      const i = (y * n + x) * 4;
      for (let k = 0; k < 3; k++) px[i + k] = Math.round(bg[k] + (fg[k] - bg[k]) * light);
      px[i + 3] = Math.round(255 * edge);
    }
  }
  return px;
}
const iconAt = addBlob(icon());

const blob = Buffer.concat(chunks);
mkdirSync(out, { recursive: true });
const blobPath = join(out, 'embedded_assets.blob');

function writeIfChanged(path, content) {
  const buf = Buffer.isBuffer(content) ? content : Buffer.from(content);
  if (existsSync(path) && readFileSync(path).equals(buf)) return;
  writeFileSync(path, buf);
}

writeIfChanged(blobPath, blob);
const digest = createHash('sha256').update(blob).digest('hex').slice(0, 16);
writeIfChanged(join(out, 'embedded_assets.S'), `// generated by tools/gen-assets.mjs (${digest})
  .section .rodata
  .global velka_embedded_blob
  .balign 16
velka_embedded_blob:
  .incbin "${blobPath}"
  .byte 0
  .section .note.GNU-stack,"",@progbits
`);

const cstr = (s) => JSON.stringify(s);
const row = (e) => `  {${cstr(e.path)}, std::string_view(velka_embedded_blob + ${e.at}, ${e.length}), ${e.size}},`;
const rows = entries.map(row);
writeIfChanged(join(out, 'embedded_assets.hpp'), `// generated by tools/gen-assets.mjs
#pragma once
#include <cstddef>
#include <string_view>
#include "shell/assets.hpp"
namespace velka::generated {
extern const velka::shell::EmbeddedFile kUiFiles[];
extern const std::size_t kUiFileCount;
extern const velka::shell::EmbeddedFile kPageLibraries[];
extern const std::size_t kPageLibraryCount;
extern const std::string_view kShellPageScript;
extern const std::string_view kDefaultIconRgba;
extern const velka::shell::PageScriptHashes kPageScriptHashes[];
extern const std::size_t kPageScriptHashCount;
}  // namespace velka::generated
`);
writeIfChanged(join(out, 'embedded_assets.cpp'), `// generated by tools/gen-assets.mjs
#include "embedded_assets.hpp"
extern "C" const char velka_embedded_blob[];
namespace velka::generated {
const velka::shell::EmbeddedFile kUiFiles[] = {
${rows.join('\n')}
};
const std::size_t kUiFileCount = ${entries.length};
const velka::shell::EmbeddedFile kPageLibraries[] = {
${pageLibraries.map(row).join('\n')}
};
const std::size_t kPageLibraryCount = ${pageLibraries.length};
const std::string_view kShellPageScript(velka_embedded_blob + ${scriptAt}, ${script.length});
const std::string_view kDefaultIconRgba(velka_embedded_blob + ${iconAt}, ${256 * 256 * 4});
const velka::shell::PageScriptHashes kPageScriptHashes[] = {
${pageHashes.map((p) => `  {${cstr(p.path)}, ${cstr(p.sources)}},`).join('\n')}
};
const std::size_t kPageScriptHashCount = ${pageHashes.length};
}  // namespace velka::generated
`);
