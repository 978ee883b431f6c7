// The live processes whose environment holds `entry` ("NAME=value"), as
// {pid, command}: a test gives a bridge a mark of its own, which every
// process the bridge starts inherits. An ended process shows no environment.
import fs from 'node:fs';

export function marked(entry) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!fs.readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(entry)) continue;
      found.push({ pid: Number(name), command: fs.readFileSync(`/proc/${name}/cmdline`, 'latin1').replaceAll('\0', ' ') });
    } catch {}
  }
  return found;
}

// Waits up to `ms` until no process carries the mark; kills what is left then
// and answers it as "pid command" lines (none when all had ended).
export async function goneWithin(entry, ms) {
  const deadline = Date.now() + ms;
  while (marked(entry).length > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  const left = marked(entry);
  for (const p of left) {
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {}
  }
  return left.map((p) => `${p.pid} ${p.command}`);
}
