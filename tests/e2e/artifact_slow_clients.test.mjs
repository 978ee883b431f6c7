// The artifact server under a crowd of slow loopback clients, with the usual
// limit of 1,024 descriptors: 1,100 connections that trickle a request head
// into it, one byte a second each (a connection the server closes is opened
// again), take no more than their share of the descriptors, so the web face
// and the artifact commands keep answering; once the crowd is gone, so are
// its descriptors.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, realpathSync } from 'node:fs';
import { request } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { until } from './support/browser.mjs';
import { projectWithPlan, startVelka } from './support/velka.mjs';

const CLIENTS = 1100;

let velka;
let crowd;

after(async () => {
  crowd?.stop();
  await velka?.stop();
});

// One request on a connection of its own, as a page opened now would make:
// resolves with its status and the time it took.
function fresh(url, { method = 'GET', headers = {}, body = '' } = {}) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const req = request(url, { method, headers, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, reply: res.headers['x-velka-reply'],
        ms: performance.now() - started }));
    });
    req.setTimeout(30_000, () => req.destroy(new Error(`no answer from ${url}`)));
    req.on('error', reject);
    req.end(body);
  });
}

// Clients that each send one byte of an endless head a second, on a new
// connection whenever the server closes the last one.
function trickle(port, count) {
  const state = { started: 0, bytes: 0, stopped: false };
  const head = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Slow: ${'a'.repeat(8000)}`;
  const clients = Array.from({ length: count }, () => {
    const client = { socket: null, timer: null };
    const open = (first) => {
      if (state.stopped) return;
      let sent = 0;
      const socket = connect(port, '127.0.0.1');
      client.socket = socket;
      socket.on('error', () => {});
      socket.on('connect', () => {
        if (first) state.started += 1;
        const send = () => {
          if (sent >= head.length) return;
          socket.write(head[sent++]);
          state.bytes += 1;
        };
        send();
        client.timer = setInterval(send, 1000);
      });
      socket.on('close', () => {
        clearInterval(client.timer);
        if (!state.stopped) setTimeout(() => open(false), 100);
      });
    };
    open(true);
    return client;
  });
  state.stop = () => {
    state.stopped = true;
    for (const c of clients) {
      clearInterval(c.timer);
      c.socket.destroy();
    }
  };
  return state;
}

test('1,100 trickling clients leave the main page and ai_artifact_url their answers', async () => {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'velka-home-')));
  const project = projectWithPlan(home);
  velka = await startVelka({ home, prefix: ['prlimit', '--nofile=1024:1024', '--'] });
  const descriptors = () => readdirSync(`/proc/${velka.child.pid}/fd`).length;
  await velka.call('project_add', { path: project });
  const served = await velka.call('ai_artifact_url', { project, id: 'plan-abc123' });
  const url = new URL(velka.url);
  const call = () => fresh(`${velka.origin}/__velka/ipc`, {
    method: 'POST',
    headers: {
      'X-Velka-Token': url.searchParams.get('velka'),
      'X-Velka-Cmd': 'ai_artifact_url',
      'Content-Type': 'application/json',
      Origin: velka.origin,
    },
    body: JSON.stringify({ project, id: 'plan-abc123' }),
  });
  assert.equal((await fresh(velka.url)).status, 200);
  assert.equal((await call()).reply, 'json');
  await until(() => descriptors() < 40, 10_000);
  const before = descriptors();

  crowd = trickle(Number(new URL(served.origin).port), CLIENTS);
  // Every client has connected, and the crowd has trickled for about three
  // seconds.
  await until(() => crowd.started === CLIENTS && crowd.bytes >= 3 * CLIENTS, 60_000);
  let most = descriptors();
  for (let i = 0; i < 3; i++) {
    const page = await fresh(velka.url);
    assert.equal(page.status, 200);
    assert.ok(page.ms < 2000, `the main page took ${page.ms.toFixed(0)} ms`);
    const address = await call();
    assert.equal(address.reply, 'json');
    assert.ok(address.ms < 2000, `ai_artifact_url took ${address.ms.toFixed(0)} ms`);
    most = Math.max(most, descriptors());
  }
  // The crowd's share is a quarter of the 1,024 descriptors (and the
  // connections it made way for, until they are closed): half stays free.
  assert.ok(most <= 512, `${most} descriptors open during the crowd, ${before} before`);

  crowd.stop();
  await until(() => descriptors() <= before, 20_000);
  assert.equal(velka.child.exitCode, null, velka.errors());
});
