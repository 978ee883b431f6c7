// Reads one JSON string a line on standard input and prints, for each, one
// line with the attributes of node's URL object for it, or {"failure":true}
// when node refuses it.
import { createInterface } from 'node:readline';

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [];
for await (const line of lines) {
  if (line === '') continue;
  let url;
  try {
    url = new URL(JSON.parse(line));
  } catch {
    out.push('{"failure":true}');
    continue;
  }
  const { href, origin, protocol, username, password, host, hostname, port, pathname, search,
    hash } = url;
  out.push(JSON.stringify({ href, origin, protocol, username, password, host, hostname, port,
    pathname, search, hash }));
}
process.stdout.write(out.join('\n') + '\n');
