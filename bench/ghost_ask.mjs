#!/usr/bin/env node
// ghost_ask headless against the fake model service (tests/fakes) with a
// history at the limits: two questions of four images each, 16,000,000 bytes
// of image URLs in all. Measures the time from the call to the request's
// arrival at the fake (its whole body read); median, fastest and slowest of
// 10, one call after another.
//   node bench/ghost_ask.mjs [path to velka] [calls]
import { rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeModel, startHeadless, summary, throwawayHome } from './headless_client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.argv[2] || join(root, 'build', 'velka');
const calls = Number(process.argv[3] || 10);

const { child: model, base } = await startFakeModel();

const { home, env } = throwawayHome();
env.VELKA_ORX_URL = base;
env.OPENAI_API_KEY = 'sk-bench';
env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(home, 'no-bus')}`;
const { callText, stop } = startHeadless(exe, env);

const PREFIX = 'data:image/jpeg;base64,';
const image = { type: 'image_url', image_url: { url: PREFIX + 'A'.repeat(2000000 - PREFIX.length) } };
const question = (text) => ({ role: 'user', content: [{ type: 'text', text }, image, image, image, image] });
const argsText = JSON.stringify({
  messages: [question('Was zeigen diese Bilder?'), { role: 'assistant', content: 'Vier Bilder.' }, question('Und diese?')],
});

try {
  const times = [];
  for (let i = 0; i < calls; i++) {
    await fetch(`${base}/__reset`, { method: 'POST' });
    const start = performance.timeOrigin + performance.now();
    const answer = await callText('ghost_ask', argsText, 60000);
    if (typeof answer !== 'string') throw new Error('no answer text');
    const log = await (await fetch(`${base}/__log`)).json();
    if (log.length !== 1) throw new Error(`${log.length} requests`);
    times.push(log[0].arrivedAt - start);
  }
  console.log(summary(`ghost_ask, call to request at the service, 8 images of 16,000,000 bytes (${calls})`, times));
} finally {
  await stop();
  model.kill();
  rmSync(home, { recursive: true, force: true });
}
