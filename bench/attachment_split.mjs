#!/usr/bin/env node
// splitAttachmentDisplay over a user message of 100 KB that holds four
// attachment blocks, as the chat does for every user message it shows.
//   node bench/attachment_split.mjs [runs]
import { splitAttachmentDisplay } from '../ui/chat-attach-core.mjs';

const runs = Number(process.argv[2] || 2000);
const SIZE = 100 * 1024;

const block = (i) => `📎 Angehängte ${i % 2 ? 'Dateien' : 'Bilder'}:\n- \`.velka/anhaenge/2026-09-27_153012-${i}.png\`\n- \`src/teil-${i}.rs\`\n`;
const paragraph = 'Bitte prüfe den Bericht und sag mir, was fehlt. Angehängte Dateien: stehen unten.\n';
let text = '';
for (let i = 0; text.length < SIZE; i += 1) {
  text += paragraph;
  if (i % 300 === 150 && (text.match(/📎/gu) || []).length < 4) text += block(i);
}
const blocks = (text.match(/📎/gu) || []).length;
if (blocks !== 4) throw new Error(`${blocks} blocks`);

for (let i = 0; i < 50; i += 1) splitAttachmentDisplay(text);
const times = [];
let paths = 0;
for (let i = 0; i < runs; i += 1) {
  const started = process.hrtime.bigint();
  paths = splitAttachmentDisplay(text).paths.length;
  times.push(Number(process.hrtime.bigint() - started) / 1e6);
}
times.sort((a, b) => a - b);
console.log(`splitAttachmentDisplay, ${(Buffer.byteLength(text) / 1024).toFixed(0)} KB with ${blocks} blocks (${paths} paths): median ${times[runs >> 1].toFixed(3)} ms, p95 ${times[Math.floor(runs * 0.95)].toFixed(3)} ms`);
