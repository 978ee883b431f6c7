#!/usr/bin/env node
// A dream script for tests. It reads its whole input, writes its process id
// to FAKE_DREAM_PID when set, and then acts by FAKE_DREAM_MODE:
//   echo      prints {"keyGiven": whether OPENAI_API_KEY is set, "members": the
//             request's member names, "knowledge"/"source": their lengths}
//   size:N    prints a JSON text of exactly N bytes (a string)
//   exit1     prints [] and exits with code 1
//   trailing  prints [] followed by further text
//   sleep     never ends on its own
//   script    appends the request as one line to FAKE_DREAM_LOG, then reads
//             FAKE_DREAM_SCRIPT anew: {"sleep": true} never ends, else it
//             prints the file's `lessons`
import fs from 'node:fs';

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  if (process.env.FAKE_DREAM_PID) fs.writeFileSync(process.env.FAKE_DREAM_PID, String(process.pid));
  const mode = process.env.FAKE_DREAM_MODE ?? 'echo';
  const request = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  if (mode === 'echo') {
    process.stdout.write(
      JSON.stringify({
        keyGiven: Boolean(process.env.OPENAI_API_KEY),
        knowledge: request.knowledge.length,
        members: Object.keys(request),
        source: request.source.length,
      }) + '\n',
    );
  } else if (mode.startsWith('size:')) {
    const size = Number(mode.slice(5));
    process.stdout.write(JSON.stringify('x'.repeat(size - 2)));
  } else if (mode === 'exit1') {
    process.stdout.write('[]');
    process.exitCode = 1;
  } else if (mode === 'trailing') {
    process.stdout.write('[] und mehr');
  } else if (mode === 'sleep') {
    setInterval(() => {}, 1000);
  } else if (mode === 'script') {
    if (process.env.FAKE_DREAM_LOG) fs.appendFileSync(process.env.FAKE_DREAM_LOG, `${JSON.stringify(request)}\n`);
    const script = JSON.parse(fs.readFileSync(process.env.FAKE_DREAM_SCRIPT, 'utf8'));
    if (script.sleep) setInterval(() => {}, 1000);
    else process.stdout.write(JSON.stringify(script.lessons ?? []));
  }
});
