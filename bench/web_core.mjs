#!/usr/bin/env node
// splitLinks on an address followed by 5,000 repetitions of ".,;:!?)": the
// median of 20 runs in milliseconds (the chat renders every answer through it).
//   node bench/web_core.mjs
import { splitLinks } from '../ui/web-core.mjs';

const input = 'http://localhost:5173' + '.,;:!?)'.repeat(5000);
for (let i = 0; i < 3; ++i) splitLinks(input);  // warm-up
const ms = [];
for (let i = 0; i < 20; ++i) {
  const t0 = process.hrtime.bigint();
  splitLinks(input);
  ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
ms.sort((a, b) => a - b);
console.log(`splitLinks, address + 5000 x ".,;:!?)" (${input.length} characters): ` +
  `median ${((ms[9] + ms[10]) / 2).toFixed(2)} ms, min ${ms[0].toFixed(2)} ms, max ${ms[19].toFixed(2)} ms`);
