// The web shell: the main page reaches the core only through the token-bound
// command bridge and receives events over its event stream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { dataDir, startVelka, VELKA_EXE } from './support/velka.mjs';

let velka;
let browser;

before(async () => {
  // The page plays the desktop face: its artifact windows are the core's.
  velka = await startVelka({ env: { VELKA_TEST_PAGE_FACE: 'desktop' } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

// The chat workspace and the artifact windows' restore have loaded, and the
// calls for agents not built yet are answered on the page, so that the core's
// last call is the test's own.
async function mainPage() {
  const page = await browser.context.newPage();
  page.commandsDone = [];
  page.on('requestfinished', (r) => page.commandsDone.push(commandOf(r)));
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (!(await answerFrom(pending, r))) await r.continue();
  });
  await page.addInitScript(() => {
    document.addEventListener('velka-projects-loaded', () => { window.__projectsLoaded = true; });
    window.addEventListener('velka:mini', () => { window.__modeShown = true; });
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => !!window.__VELKA_SHELL__ && window.__projectsLoaded === true &&
    performance.getEntriesByName('velka-artifact-windows-restored').length > 0);
  return page;
}

// The page shows its window mode once its start-up calls, the fit of the web
// view last, are answered.
const windowModeStarted = (page) => page.waitForFunction(() => window.__modeShown === true);

test('the main page invokes commands through the shell global', async () => {
  const page = await mainPage();
  const snapshot = await page.evaluate(() => window.__VELKA_SHELL__.invoke('velka_snapshot'));
  assert.deepEqual(snapshot, { state: 'listening', theme: 'velka', show_controls: true });
  const error = await page.evaluate(() => window.__VELKA_SHELL__.invoke('nope').catch((e) => e));
  assert.equal(error, 'Command nope not found');
  await page.close();
});

test('without a valid token or from another origin there is no command channel', async () => {
  const noToken = await browser.context.newPage();
  await noToken.goto(velka.origin + '/');
  await noToken.waitForFunction(() => !!window.__VELKA_SHELL__);
  assert.equal(await noToken.evaluate(() => window.__VELKA_SHELL__.invoke('velka_snapshot').catch((e) => e)),
    'Kein Befehlskanal.');
  await noToken.goto(velka.origin + '/?velka=00000000000000000000000000000000');
  assert.equal(await noToken.evaluate(() => window.__VELKA_SHELL__.invoke('velka_snapshot').catch((e) => e)),
    'Kein Befehlskanal.');
  await noToken.close();

  const token = new URL(velka.url).searchParams.get('velka');
  const direct = (headers) => fetch(velka.origin + '/__velka/ipc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Velka-Cmd': 'velka_snapshot', ...headers },
    body: '{}',
  });
  assert.equal((await direct({ 'X-Velka-Token': 'wrong', Origin: velka.origin })).status, 403);
  assert.equal((await direct({ Origin: velka.origin })).status, 403);
  assert.equal((await direct({ 'X-Velka-Token': token, Origin: 'http://127.0.0.1:1' })).status, 403);
  assert.equal((await direct({ 'X-Velka-Token': token, Origin: velka.origin })).status, 200);

  // A page of another origin that somehow holds the token still gets nothing.
  const foreign = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>fremd</title>');
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  const page = await browser.context.newPage();
  await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
  const outcome = await page.evaluate(async ({ origin, token }) => {
    try {
      const res = await fetch(origin + '/__velka/ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Velka-Cmd': 'velka_snapshot', 'X-Velka-Token': token },
        body: '{}',
      });
      return 'status ' + res.status;
    } catch (e) {
      return 'blocked';
    }
  }, { origin: velka.origin, token });
  assert.notEqual(outcome, 'status 200');
  await page.close();
  foreign.close();
});

test('events reach every page that listens, and targeted events only their label', async () => {
  const a = await mainPage();
  const b = await mainPage();
  const opened = await velka.test({ test: 'open_webview', window: 'artifact-3', label: 'artifact-bar-3', url: 'artifact-window.html' });
  assert.ok(opened.url.includes('velka='), JSON.stringify(opened));
  const bar = await browser.context.newPage();
  await bar.goto(opened.url);
  await bar.waitForFunction(() => !!window.__VELKA_SHELL__);

  const collect = (page) => page.evaluate(() => {
    window.got = [];
    return window.__VELKA_SHELL__.listen('velka://probe', (e) => window.got.push(e.payload));
  });
  await collect(a);
  await collect(b);
  await collect(bar);

  await velka.test({ test: 'emit', event: 'velka://probe', payload: { n: 1 } });
  await velka.test({ test: 'emit', event: 'velka://probe', payload: 'nur Leiste', target: 'artifact-bar-3' });
  // Events reach a page in order: once the last one is there, every earlier
  // one that was meant for it is too.
  await velka.test({ test: 'emit', event: 'velka://probe', payload: 'ende' });
  for (const page of [a, b, bar]) await page.waitForFunction(() => window.got.includes('ende'));
  assert.deepEqual(await a.evaluate(() => window.got), [{ n: 1 }, 'ende']);
  assert.deepEqual(await b.evaluate(() => window.got), [{ n: 1 }, 'ende']);
  assert.deepEqual(await bar.evaluate(() => window.got), [{ n: 1 }, 'nur Leiste', 'ende']);
  for (const p of [a, b, bar]) await p.close();
});

test('the artifact and MCP setup hooks decide against the web shell\'s own origin; events reach the toolbar page', async () => {
  const input = async (webview, action, value) => {
    const answer = await velka.test({ test: 'webview_input', webview, action, value });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer;
  };
  const bar = await velka.test({ test: 'open_webview', window: 'artifact-4', label: 'artifact-bar-4', url: 'artifact-window.html', hooks: 'artifact-bar' });
  assert.ok(bar.url.startsWith(velka.origin + '/artifact-window.html?velka='), JSON.stringify(bar));
  const toolbar = await browser.context.newPage();
  await toolbar.goto(bar.url);
  await toolbar.waitForFunction(() => !!window.__VELKA_SHELL__);
  await toolbar.evaluate(() => {
    window.got = [];
    return window.__VELKA_SHELL__.listen('velka://artifact-window', (e) => window.got.push(e.payload));
  });

  const origin = 'http://127.0.0.1:4711';
  const page = await velka.test({ test: 'open_webview', window: 'artifact-4', label: 'artifact-view-4', url: origin + '/a/', hooks: 'artifact-page', number: 4, origin });
  assert.equal(page.url, origin + '/a/');
  const decided = [];
  for (const url of [origin + '/b/', origin + '/key/lib/marked.min.js', 'about:blank', 'http://127.0.0.1:4712/', 'about:blank#x']) {
    decided.push((await input('artifact-view-4', 'navigate', url)).allowed);
  }
  assert.deepEqual(decided, [true, true, true, false, false]);
  await input('artifact-view-4', 'new_window', 'about:blank');
  await input('artifact-view-4', 'new_window', 'https://example.org/neu');
  await input('artifact-view-4', 'download', 'mailto:a@example.org');
  await input('artifact-view-4', 'title', '[velka-comment:1]Plan');
  await toolbar.waitForFunction(() => window.got.some((e) => e.kind === 'comment-state'));
  assert.deepEqual(await toolbar.evaluate(() => window.got), [
    { kind: 'external', url: 'http://127.0.0.1:4712/' },
    { kind: 'error', message: 'Diesen Link kann Velka nicht öffnen.' },
    { kind: 'external', url: 'https://example.org/neu' },
    { kind: 'error', message: 'Diesen Link kann Velka nicht öffnen.' },
    { kind: 'comment-state', active: true },
  ]);
  assert.deepEqual((await velka.test({ test: 'artifact_window_links', number: 4 })).outsideLink, 'https://example.org/neu');

  // The program's own pages: refused to the artifact page, served to main.
  const refused = await input('artifact-view-4', 'app_request', velka.origin + '/index.html');
  assert.deepEqual([refused.status, refused.headers, refused.body], [403, {}, '']);
  const served = await input('main', 'app_request', velka.origin + '/index.html');
  assert.equal(served.status, 200);
  assert.match(served.body, /<html/);

  // The toolbar and the MCP setup window: the web shell's origin alone.
  const port = new URL(velka.origin).port;
  await velka.test({ test: 'open_webview', window: 'mcp-setup', label: 'mcp-setup', url: 'mcp-window.html', hooks: 'mcp-setup' });
  const rows = [
    ['artifact-bar-4', velka.origin + '/artifact-window.html?n=4', true],
    ['artifact-bar-4', 'https://example.org/', false],
    ['artifact-bar-4', 'http://velka.localhost/artifact-window.html', false],
    ['artifact-bar-4', 'velka://localhost/artifact-window.html', false],
    ['artifact-bar-4', `http://localhost:${port}/artifact-window.html`, false],
    ['mcp-setup', velka.origin + '/mcp-window.html?x=1', true],
    ['mcp-setup', velka.origin + '/index.html', false],
    ['mcp-setup', 'http://localhost:8080/mcp-window.html', false],
    ['mcp-setup', `http://localhost:${port}/mcp-window.html`, false],
    ['mcp-setup', 'velka://localhost/mcp-window.html', false],
  ];
  const answers = [];
  for (const [webview, url] of rows) answers.push([webview, url, (await input(webview, 'navigate', url)).allowed]);
  assert.deepEqual(answers, rows);
  await input('artifact-bar-4', 'new_window', 'https://example.org/neu');
  await input('artifact-bar-4', 'download', 'https://example.org/d.bin');

  // Nothing more reached the toolbar: a last event marks that every earlier
  // one is in.
  await velka.test({ test: 'emit', event: 'velka://artifact-window', payload: 'ende', target: 'artifact-bar-4' });
  await toolbar.waitForFunction(() => window.got.includes('ende'));
  assert.equal((await toolbar.evaluate(() => window.got)).length, 6);
  await toolbar.close();
});

test('an artifact window: opened by the main page, its toolbar page calls the core, its end reaches main', async () => {
  const project = join(realpathSync(velka.home), 'App');
  mkdirSync(project, { recursive: true });
  const folder = join(dataDir(velka.home), '.velka', 'artifacts', 'plan-abc123');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'meta.json'), JSON.stringify({ id: 'plan-abc123', title: 'Plan', kind: 'svg', versions: [{ n: 2, created: 5 }] }));
  writeFileSync(join(folder, 'v2.svg'), '<svg xmlns="http://www.w3.org/2000/svg"/>');
  const main = await mainPage();
  await main.evaluate(async (path) => {
    window.notices = [];
    await window.__VELKA_SHELL__.listen('velka://artifact-windows', (e) => window.notices.push(e.payload));
    await window.__VELKA_SHELL__.invoke('project_add', { path });
    return window.__VELKA_SHELL__.invoke('artifact_window_open', { project: path, id: 'plan-abc123', version: null, geometry: null });
  }, project);
  const state = await velka.test({ test: 'window_state', window: 'artifact-1' });
  const barUrl = state.webviews.find((v) => v.label === 'artifact-bar-1').url;
  assert.ok(barUrl.startsWith(velka.origin + '/artifact-window.html?velka='), barUrl);
  const toolbar = await browser.context.newPage();
  await toolbar.goto(barUrl);
  await toolbar.waitForFunction(() => !!window.__VELKA_SHELL__);
  await toolbar.evaluate(() => {
    window.got = [];
    return window.__VELKA_SHELL__.listen('velka://artifact-window', (e) => window.got.push(e.payload));
  });
  const call = (cmd, args = {}) => toolbar.evaluate(([c, a]) => window.__VELKA_SHELL__.invoke(c, a).catch((e) => 'Fehler: ' + e), [cmd, args]);
  assert.deepEqual(await call('artifact_window_info'), { title: 'Plan', kind: 'svg', version: 2, pinned: false });
  assert.equal(await call('artifact_window_reload'), null);
  await toolbar.waitForFunction(() => window.got.some((e) => e.kind === 'info'));
  assert.equal(await call('ai_artifact_list', { project }), 'Fehler: Nicht erlaubt.');
  assert.equal(await call('artifact_window_control', { action: 'close' }), false);
  await main.waitForFunction(() => window.notices.some((n) => n.kind === 'closed'));
  assert.deepEqual(await main.evaluate(() => window.notices), [{ kind: 'closed', project, id: 'plan-abc123' }]);
  await toolbar.close();
  await main.close();
});

test('a channel delivers its messages in order, and raw bodies reach the core', async () => {
  const page = await mainPage();
  await windowModeStarted(page);
  const id = await page.evaluate(() => {
    window.messages = [];
    const ch = new window.__VELKA_SHELL__.Channel((m) => window.messages.push(m));
    return ch.id;
  });
  await velka.test({ test: 'channel', webview: 'main', id, messages: [1, 'zwei', { drei: 3 }] });
  await page.waitForFunction(() => window.messages.length === 3);
  assert.deepEqual(await page.evaluate(() => window.messages), [1, 'zwei', { drei: 3 }]);

  // The project page asks once, after the start, whether Codex may run on its
  // own in the chosen folder; that answer can come late on a loaded machine,
  // and the call recorded below must be the test's own.
  if (!page.commandsDone.includes('codex_auto_run_availability')) {
    await page.waitForEvent('requestfinished', { predicate: (r) => commandOf(r) === 'codex_auto_run_availability' });
  }
  await page.evaluate(() => window.__VELKA_SHELL__
    .invoke('attachment_save', new Uint8Array([0, 1, 2, 255]), { headers: { 'x-velka-ext': 'Grüße.png' } })
    .catch(() => {}));
  // The page's own app-control poll is never kept as the last call.
  await page.evaluate(() => window.__VELKA_SHELL__.invoke('app_control_pending').catch(() => {}));
  const last = await velka.test({ test: 'last_call' });
  assert.equal(last.cmd, 'attachment_save');
  assert.equal(last.webview, 'main');
  assert.equal(Buffer.from(last.body_b64, 'base64').toString('hex'), '000102ff');
  assert.equal(last.headers['x-velka-ext'], 'Grüße.png');
  await page.close();
});

test('the application protocol answers the lookup rule with the right types', async () => {
  const get = async (path) => {
    const res = await fetch(velka.origin + path);
    return { type: res.headers.get('content-type'), referrer: res.headers.get('referrer-policy'),
      csp: res.headers.get('content-security-policy'), body: Buffer.from(await res.arrayBuffer()) };
  };
  const index = await get('/');
  assert.match(index.type, /^text\/html/);
  assert.equal(index.referrer, 'no-referrer');
  assert.match(index.csp, /^default-src 'self'; script-src 'self' /);
  for (const path of ['/missing.js', '/index', '/index.html/']) {
    const res = await get(path);
    assert.match(res.body.toString(), /<title>Velka Sternenhimmel<\/title>/, path);
  }
  const bar = await get('/artifact-window');
  assert.match(bar.body.toString(), /<title>Artifact · Velka<\/title>/);
  const three = await get('/vendor/three.module.js');
  assert.match(three.type, /javascript/);
  assert.equal(three.csp, null);
  const npm = readFileSync(join(VELKA_EXE, '..', '..', 'node_modules', 'three', 'build', 'three.module.js'));
  assert.ok(three.body.equals(npm), 'three.module.js differs from the npm file');
});

test('a profile switch restarts the program, which serves again on the same port', async () => {
  const port = await new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const own = await startVelka({ args: ['--port', String(port)] });
  const profile = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
  const call = async (url, cmd, args = {}) => {
    const { origin, searchParams } = new URL(url);
    const res = await fetch(origin + '/__velka/ipc', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Velka-Cmd': cmd,
        'X-Velka-Token': searchParams.get('velka'), Origin: origin },
      body: JSON.stringify(args),
    });
    return { status: res.status, body: await res.json() };
  };
  try {
    assert.equal(new URL(own.url).port, String(port));
    const saved = await call(own.url, 'velka_profile_save', { id: profile, name: 'Arbeit', abbreviation: null, icon: null });
    assert.deepEqual(saved, { status: 200, body: profile });
    assert.deepEqual(await call(own.url, 'velka_profile_switch', { id: profile }), { status: 200, body: null });
    // The restarted program prints its main address again.
    const addresses = () => [...own.output().matchAll(/Velka: Hauptfenster unter (\S+)/g)].map((m) => m[1]);
    for (let i = 0; i < 200 && addresses().length < 2; i++) await new Promise((r) => setTimeout(r, 50));
    const again = addresses()[1];
    assert.ok(again, 'no second address: ' + own.output() + own.errors());
    assert.equal(new URL(again).port, String(port));
    assert.equal((await fetch(again)).status, 200);
    const store = await call(again, 'velka_profiles');
    assert.equal(store.status, 200);
    assert.equal(store.body.active, profile);
    assert.equal(store.body.launchRequested, false);
    assert.equal(own.child.exitCode, null, 'the same process serves');
  } finally {
    await own.stop();
  }
});
