// The web shell under local misuse: crowds of idle connections, bodies that
// must not be read, tokens of closed views, and the test entries' gate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { launchBrowser } from './support/browser.mjs';
import { startVelka } from './support/velka.mjs';

let velka;
let browser;

before(async () => {
  velka = await startVelka();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

const tokenOf = (url) => /[?&]velka=([^&#]*)/.exec(url)?.[1] ?? null;

// Opens a connection, sends `bytes` and resolves with all it receives up to
// the server's close.
function raw(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1', () => socket.write(bytes));
    let got = '';
    socket.on('data', (d) => { got += d; });
    socket.on('end', () => { socket.destroy(); resolve(got); });
    socket.on('error', reject);
  });
}

function ipc(origin, token, { body = '{}', type = 'application/json' } = {}) {
  return fetch(origin + '/__velka/ipc', {
    method: 'POST',
    headers: { 'Content-Type': type, 'X-Velka-Cmd': 'velka_snapshot', 'X-Velka-Token': token, Origin: origin },
    body,
  });
}

test('silent and slow connections past the descriptor limit do not keep the page from being served', async () => {
  const low = await startVelka({ prefix: ['prlimit', '--nofile=256:256', '--'] });
  try {
    const port = Number(new URL(low.origin).port);
    const crowd = [];
    for (let i = 0; i < 300; i++) {
      crowd.push(new Promise((resolve) => {
        const socket = connect(port, '127.0.0.1', () => {
          if (i % 2) socket.write('GET / HTTP/1.1\r\nHost: 127.0.0.1');
          resolve(socket);
        });
        socket.on('error', () => resolve(socket));
      }));
    }
    const sockets = await Promise.all(crowd);
    const res = await fetch(low.url);
    assert.equal(res.status, 200);
    assert.match(await res.text(), /<title>Velka Sternenhimmel<\/title>/);
    assert.equal((await ipc(low.origin, tokenOf(low.url))).status, 200);
    for (const s of sockets) s.destroy();
    assert.equal(low.child.exitCode, null, low.errors());
  } finally {
    await low.stop();
  }
});

test('a malformed head gets 400 and a refused request is answered before its body', async () => {
  const port = Number(new URL(velka.origin).port);
  assert.match(await raw(port, 'GET / HTTP/1.1\nHost: 127.0.0.1\n\n'), /^HTTP\/1\.1 400 /);
  // Neither a wrong host nor a missing token waits for the 50 MB it announces.
  for (const head of [
    `POST /__velka/ipc HTTP/1.1\r\nHost: example.com:${port}\r\n`,
    `POST /__velka/ipc HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: ${velka.origin}\r\n`,
  ]) {
    const answer = await raw(port, head + 'Content-Length: 50000000\r\n\r\n');
    assert.match(answer, /^HTTP\/1\.1 403 /, head);
  }
  const token = tokenOf(velka.url);
  // A call with the token may carry a 16 MiB recording as JSON byte values
  // (about 64 MiB); one byte more is refused before the body is read.
  const jsonLimit = 4 * 16 * 1024 * 1024 + 64 * 1024;
  const tooLong = await raw(port, `POST /__velka/ipc HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: ${velka.origin}\r\n` +
    `X-Velka-Cmd: velka_snapshot\r\nX-Velka-Token: ${token}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${jsonLimit + 1}\r\n\r\n`);
  assert.match(tooLong, /^HTTP\/1\.1 413 /);
  const bytes = new Uint8Array(1024 * 1024);
  const rawCall = await ipc(velka.origin, token, { body: bytes, type: 'application/octet-stream' });
  assert.equal(rawCall.status, 200);
  assert.equal(rawCall.headers.get('x-velka-reply'), 'json');
});

test('only command views get a token, and a closed view\'s token stops at once', async () => {
  const bar = await velka.test({ test: 'open_webview', window: 'artifact-7', label: 'artifact-bar-7', url: 'artifact-window.html' });
  const token = tokenOf(bar.url);
  assert.ok(token, JSON.stringify(bar));
  const other = await velka.test({ test: 'open_webview', window: 'preview-7', label: 'preview-7', url: 'index.html' });
  assert.equal(tokenOf(other.url), null, JSON.stringify(other));

  const events = await fetch(`${velka.origin}/__velka/events?velka=${token}`);
  assert.equal(events.status, 200);
  const reader = events.body.getReader();
  await reader.read();
  assert.equal((await ipc(velka.origin, token)).status, 200);

  await velka.test({ test: 'destroyed', window: 'artifact-7' });
  // The stream ends once the view is gone; the token is dead by then.
  while (!(await reader.read()).done);
  assert.equal((await ipc(velka.origin, token)).status, 403);
  assert.equal((await fetch(`${velka.origin}/__velka/events?velka=${token}`)).status, 403);
});

test('test entries answer only to the main page\'s token', async () => {
  const entry = (token) => fetch(velka.origin + '/__velka/test', {
    method: 'POST',
    headers: token ? { 'X-Velka-Token': token } : {},
    body: JSON.stringify({ test: 'window_state', window: 'main' }),
  });
  const bar = await velka.test({ test: 'open_webview', window: 'artifact-8', label: 'artifact-bar-8', url: 'artifact-window.html' });
  assert.equal((await entry(null)).status, 403);
  assert.equal((await entry(tokenOf(bar.url))).status, 403);
  assert.equal((await entry(tokenOf(velka.url))).status, 200);
});

test('the main page takes its token out of the address and still calls after a reload', async () => {
  const page = await browser.context.newPage();
  await page.goto(velka.url + '&controls=1');
  await page.waitForFunction(() => !!window.__VELKA_SHELL__);
  assert.equal(new URL(page.url()).search, '?controls=1');
  const call = () => page.evaluate(() => window.__VELKA_SHELL__.invoke('velka_snapshot').then(
    (s) => s.state, (e) => e));
  assert.equal(await call(), 'listening');
  await page.reload();
  await page.waitForFunction(() => !!window.__VELKA_SHELL__);
  assert.equal(await call(), 'listening');
  await page.close();
});
