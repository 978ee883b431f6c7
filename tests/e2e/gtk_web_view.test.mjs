// The browser view `velka-web` in the desktop shell: a real WebKitGTK child of
// the main window, driven by its commands from the main page, against the
// pages of tests/fakes/web-pages.mjs on two loopback ports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { haveDisplay } from './support/display.mjs';
import { sleep } from './support/processes.mjs';
import { startVelka } from './support/velka.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const skip = haveDisplay() ? false : 'needs the virtual display of scripts/test';

let velka;
let pages;
let A;
let B;

before(async () => {
  if (skip) return;
  pages = spawn('node', [join(here, '..', 'fakes', 'web-pages.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ports = await new Promise((resolve) => {
    let out = '';
    pages.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(JSON.parse(out));
    });
  });
  A = `http://127.0.0.1:${ports.a}`;
  B = `http://127.0.0.1:${ports.b}`;
  velka = await startVelka({ shell: 'gtk' });
  await velka.until('return !!(window.__VELKA_SHELL__ && window.VelkaViewer)');
  await velka.eval(`window.webEvents = [];
    await window.__VELKA_SHELL__.listen('velka://web', (e) => window.webEvents.push(e.payload));
    return true`);
});

after(async () => {
  await velka?.stop();
  pages?.kill('SIGTERM');
});

const invoke = (cmd, args) => velka.eval(`return await window.__VELKA_SHELL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
  .then(() => 'ok', (e) => String(e))`);
const inView = (script) => velka.eval(script, 'velka-web');
const events = () => velka.eval('return window.webEvents');
const viewUrl = async () => (await velka.test({ test: 'window_state', window: 'main' }))
  .webviews.find((v) => v.label === 'velka-web')?.url;
const clearEvents = () => velka.eval('window.webEvents = []; return true');

async function settled(href) {
  await velka.until(`return location.href === ${JSON.stringify(href)} && document.readyState === 'complete'`, 'velka-web');
}

// Every file below the folder, recursively.
function filesBelow(folder) {
  const out = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) out.push(...filesBelow(path));
    else out.push(name);
  }
  return out;
}

test('the locked view moves within its origin and reports the rest', { skip }, async () => {
  assert.equal(await invoke('web_open', { url: `${A}/page`, lockOrigin: true }), 'ok');
  await settled(`${A}/page`);
  assert.deepEqual(await inView('return [document.title, typeof window.__VELKA_SHELL__]'), [`Seite ${A.split(':')[2]}`, 'undefined']);
  // The core's load reports reach main.
  await velka.until(`return window.webEvents.some((e) => e.kind === 'navigated' && e.url === ${JSON.stringify(`${A}/page`)})`);

  // Within the origin.
  await clearEvents();
  await invoke('web_navigate', { url: `${A}/follow?to=${encodeURIComponent(`${A}/page?weiter`)}`, lockOrigin: true });
  await settled(`${A}/page?weiter`);

  // A link to port B: one "external", the view stays.
  const start = `${A}/follow?to=${encodeURIComponent(`${B}/page`)}`;
  await clearEvents();
  await invoke('web_navigate', { url: start, lockOrigin: true });
  await settled(start);
  await velka.until(`return window.webEvents.some((e) => e.kind === 'external')`);
  await sleep(300);
  assert.deepEqual((await events()).filter((e) => e.kind === 'external'), [{ kind: 'external', url: `${B}/page` }]);
  assert.equal(await inView('return location.href'), start);

  // A pop-up of the own origin loads in the view; one for about:blank does nothing.
  await clearEvents();
  await invoke('web_navigate', { url: `${A}/popup?to=about:blank`, lockOrigin: true });
  await settled(`${A}/popup?to=about:blank`);
  await invoke('web_navigate', { url: `${A}/popup?to=${encodeURIComponent(`${A}/page?pop`)}`, lockOrigin: true });
  await settled(`${A}/page?pop`);
  assert.deepEqual((await events()).filter((e) => e.kind === 'blocked' || e.kind === 'external'), []);

  // A download: refused, reported, no file.
  await clearEvents();
  await invoke('web_navigate', { url: `${A}/download`, lockOrigin: true });
  await velka.until(`return window.webEvents.some((e) => e.kind === 'download')`);
  assert.deepEqual((await events()).filter((e) => e.kind === 'download'), [{ kind: 'download', url: `${A}/file.bin` }]);
  assert.ok(!filesBelow(velka.home).includes('file.bin'));

  // The program's own files: 403 with an empty body, and no command bridge.
  await invoke('web_navigate', { url: `${A}/app-fetch`, lockOrigin: true });
  const fetched = await velka.until(`return document.title.startsWith('fetch') && document.title`, 'velka-web');
  assert.ok(fetched === 'fetch 403 0' || fetched === 'fetch failed', fetched);
  // A classic script needs no CORS: only the refusal keeps it out.
  await invoke('web_navigate', { url: `${A}/app-script`, lockOrigin: true });
  assert.equal(await velka.until(`return document.title.startsWith('script') && document.title`, 'velka-web'), 'script refused');
  await invoke('web_navigate', { url: `${A}/shell`, lockOrigin: true });
  assert.equal(await velka.until(`return document.title.startsWith('shell') && document.title`, 'velka-web'), 'shell undefined');
});

test('sent on without the lock, the way back to the artifact origin is blocked', { skip }, async () => {
  const start = `${B}/follow?to=${encodeURIComponent(`${A}/page`)}`;
  await clearEvents();
  assert.equal(await invoke('web_navigate', { url: start, lockOrigin: false }), 'ok');
  await settled(start);
  await velka.until(`return window.webEvents.some((e) => e.kind === 'blocked')`);
  assert.deepEqual((await events()).filter((e) => e.kind === 'blocked'), [{ kind: 'blocked', url: `${A}/page` }]);

  // A page that goes to about:blank: no load is reported for it.
  await clearEvents();
  const blank = `${B}/follow?to=about:blank`;
  await invoke('web_navigate', { url: blank, lockOrigin: false });
  for (let i = 0; i < 100 && (await viewUrl()) !== 'about:blank'; i++) await sleep(100);
  assert.equal(await viewUrl(), 'about:blank');
  await invoke('web_navigate', { url: `${B}/page?danach`, lockOrigin: false });
  await velka.until(`return window.webEvents.some((e) => e.kind === 'navigated' && e.url.endsWith('danach'))`);
  assert.deepEqual((await events()).filter((e) => e.url === 'about:blank'), []);
});

test('velka://web goes to main only', { skip }, async () => {
  await velka.test({ test: 'open_webview', window: 'artifact-4', label: 'artifact-bar-4', url: 'artifact-window.html' });
  await velka.until('return !!window.__VELKA_SHELL__', 'artifact-bar-4');
  await velka.eval(`window.webEvents = [];
    await window.__VELKA_SHELL__.listen('velka://web', (e) => window.webEvents.push(e.payload));
    return true`, 'artifact-bar-4');
  await clearEvents();
  await invoke('web_navigate', { url: `${B}/page?zuletzt`, lockOrigin: false });
  await velka.until(`return window.webEvents.some((e) => e.kind === 'navigated')`);
  assert.deepEqual(await velka.eval('return window.webEvents', 'artifact-bar-4'), []);
  assert.equal(await invoke('web_close', {}), 'ok');
  assert.equal(await viewUrl(), undefined);
  assert.equal((await velka.test({ test: 'eval', webview: 'velka-web', script: 'return 1' })).error, 'webview not found');
});
