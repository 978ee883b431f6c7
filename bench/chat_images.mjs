#!/usr/bin/env node
// splitMessage on 50,000 characters of path-like runs (the longest text the
// chat still scans) and on 50,001 (not scanned): the median of 20 runs in
// milliseconds for each shape of input.
//   node bench/chat_images.mjs
import { MAX_SCAN, splitMessage } from '../ui/chat-images-core.mjs';

const fill = (unit, length) => unit.repeat(Math.ceil(length / unit.length)).slice(0, length);
const shapes = {
  'one long Unix path': '/' + 'ordner/'.repeat(10000),
  'dotted names without an extension': 'name.v2-final_x.',
  'short paths with spaces': 'src/a.b/c-d_e.txt ',
  'Windows paths': 'C:\\Users\\ich\\Bilder\\datei.tmp ',
  'one image name again and again': 'shots/bild-1.png ',
  'code spans': '`ordner/datei.txt` ',
};

function median(input) {
  for (let i = 0; i < 3; ++i) splitMessage(input);  // warm-up
  const ms = [];
  for (let i = 0; i < 20; ++i) {
    const t0 = process.hrtime.bigint();
    splitMessage(input);
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  ms.sort((a, b) => a - b);
  return `median ${((ms[9] + ms[10]) / 2).toFixed(3)} ms, max ${ms[19].toFixed(3)} ms`;
}

for (const [name, unit] of Object.entries(shapes)) {
  for (const length of [MAX_SCAN, MAX_SCAN + 1]) {
    console.log(`${name}, ${length} characters: ${median(fill(unit, length))}`);
  }
}
