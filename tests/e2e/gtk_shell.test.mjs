// The desktop shell under the virtual display: the real GTK window and its
// WebKit page, driven through the test entries on velka's standard input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { haveDisplay } from './support/display.mjs';
import { clientWindows, screenshot, screenSize } from './support/gtk.mjs';
import { insertOutsideMarkup } from './support/outside-markup.mjs';
import { alive, descendants, sleep } from './support/processes.mjs';
import { dataDir, projectWithPlan, startVelka } from './support/velka.mjs';

const skip = haveDisplay() ? false : 'needs the virtual display of scripts/test';

let velka;
let remote;
let remoteOrigin;
let fakeBin;
const opened = () => join(fakeBin, 'opened.txt');

before(async () => {
  if (skip) return;
  // A site of its own on loopback: what any outside page would be.
  remote = createServer((req, res) => {
    if (req.url === '/datei') {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment; filename=d.bin' });
      res.end('binär');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>Fremd</title><p>fremde Seite</p>');
  });
  await new Promise((r) => remote.listen(0, '127.0.0.1', r));
  remoteOrigin = `http://127.0.0.1:${remote.address().port}`;

  // xdg-open stands in for the desktop: it writes down what it was asked.
  fakeBin = mkdtempSync(join(tmpdir(), 'velka-bin-'));
  writeFileSync(join(fakeBin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${opened()}"\n`);
  chmodSync(join(fakeBin, 'xdg-open'), 0o755);

  velka = await startVelka({ shell: 'gtk', env: { PATH: `${fakeBin}:${process.env.PATH}` } });
  await velka.until('return typeof window.__VELKA_SHELL__ === "object" && document.readyState === "complete"');
});

after(async () => {
  await velka?.stop();
  remote?.close();
  if (fakeBin) rmSync(fakeBin, { recursive: true, force: true });
});

test('the main window is fullscreen, undecorated, titled Velka, and shows the page', { skip }, async () => {
  const screen = screenSize();
  let main;
  for (let i = 0; i < 50 && !main; i++) {
    main = clientWindows().find((w) => w.name === 'Velka' && w.width === screen.width);
    if (!main) await sleep(100);
  }
  assert.ok(main, 'no window named Velka covering the screen: ' + JSON.stringify(clientWindows()));
  assert.match(main.props, /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_FULLSCREEN/);
  // Motif hints: flags 0x2 (decorations given), decorations 0.
  assert.match(main.props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0,/);
  assert.equal(main.height, screen.height);

  // Painted: mostly the page's dark sky, and the page's light text.
  await velka.until('return await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))');
  const { rgb } = screenshot();
  const colours = new Map();
  for (let i = 0; i < rgb.length; i += 3) {
    const key = (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
    colours.set(key, (colours.get(key) || 0) + 1);
  }
  const pixels = rgb.length / 3;
  assert.ok(colours.size > 2, `the screen has ${colours.size} colours`);
  // The sky's nebula shades the background, so the dark pixels count together.
  const sum = (c) => ((c >> 16) & 255) + ((c >> 8) & 255) + (c & 255);
  const [dominant] = [...colours].sort((a, b) => b[1] - a[1])[0];
  const dark = [...colours].filter(([c]) => sum(c) < 60).reduce((n, [, count]) => n + count, 0);
  assert.ok(sum(dominant) < 60 && dark > pixels * 0.3,
    `the page's dark background does not fill the screen (${dominant.toString(16)}, ${dark} dark pixels)`);
  const bright = [...colours].filter(([c]) => ((c >> 16) & 255) + ((c >> 8) & 255) + (c & 255) > 450)
    .reduce((n, [, count]) => n + count, 0);
  assert.ok(bright > 20, 'no text drawn');

  const state = await velka.test({ test: 'window_state', window: 'main' });
  assert.deepEqual([state.width, state.height], [screen.width, screen.height]);
  assert.deepEqual(state.webviews.map((v) => [v.label, v.url, v.width, v.height]),
    [['main', 'velka://localhost/index.html', screen.width, screen.height]]);

  // Without a graphics processor (no render node: Mesa lists only its
  // software device) the pages are drawn without WebKit's OpenGL compositor,
  // whose thread the web processes then do not start.
  const renderNodes = existsSync('/dev/dri') ? readdirSync('/dev/dri').filter((n) => n.startsWith('renderD')) : [];
  if (renderNodes.length === 0) {
    const webProcesses = descendants(velka.child.pid).filter((p) => p.comm === 'WebKitWebProces');
    assert.ok(webProcesses.length >= 1, 'no web process');
    const threads = webProcesses.flatMap((p) => readdirSync(`/proc/${p.pid}/task`).map((t) => {
      try { return readFileSync(`/proc/${p.pid}/task/${t}/comm`, 'utf8').trim(); } catch (_) { return ''; }
    }));
    assert.ok(threads.length > 1, 'no threads read');
    assert.deepEqual(threads.filter((n) => /Compositor$/.test(n)), []);
  }
});

// The look in the snapshot is the start-up look or, once the chat workspace
// has chosen its agent, that agent's look: which one depends on timing.
function assertStartSnapshot(snapshot) {
  assert.ok(['velka', 'opus', 'orx'].includes(snapshot?.theme), JSON.stringify(snapshot));
  assert.deepEqual(snapshot, { state: 'listening', theme: snapshot.theme, show_controls: true });
}

test('commands, plugins, events, channels and raw bodies travel through the bridge', { skip }, async () => {
  assertStartSnapshot(await velka.eval('return await window.__VELKA_SHELL__.invoke("velka_snapshot")'));
  assert.equal(await velka.eval('return await window.__VELKA_SHELL__.invoke("nope").catch((e) => e)'),
    'Command nope not found');
  assert.equal(await velka.eval('return await window.__VELKA_SHELL__.app.getVersion()'), '0.4.32');
  const screen = screenSize();
  assert.deepEqual(await velka.eval('return await window.__VELKA_SHELL__.window.getCurrentWindow().innerSize()'),
    { width: screen.width, height: screen.height });
  const monitors = await velka.eval('return await window.__VELKA_SHELL__.window.availableMonitors()');
  assert.equal(monitors.length, 1);
  assert.deepEqual(monitors[0].size, { width: screen.width, height: screen.height });
  assert.deepEqual(await velka.eval('return await window.__VELKA_SHELL__.window.currentMonitor()'), monitors[0]);
  assert.deepEqual(await velka.eval('return await window.__VELKA_SHELL__.invoke("plugin:window|monitor_from_point", { x: 10, y: 10 })'), monitors[0]);
  assert.equal(await velka.eval('return await window.__VELKA_SHELL__.invoke("plugin:window|monitor_from_point", { x: 99999, y: 0 })'), null);
  const cursor = await velka.eval('return await window.__VELKA_SHELL__.window.getCurrentWindow().cursorPosition()');
  assert.ok(cursor.x >= 0 && cursor.x < screen.width && cursor.y >= 0 && cursor.y < screen.height, JSON.stringify(cursor));
  assert.deepEqual(await velka.eval('return await window.__VELKA_SHELL__.window.getCurrentWindow().isFullscreen()'), true);

  // An event from the core, to all and to one label.
  await velka.eval(`window.got = [];
    await window.__VELKA_SHELL__.listen('velka://state', (e) => window.got.push(e.payload));
    return true`);
  assert.ok((await velka.test({ test: 'emit', event: 'velka://state', payload: 'thinking' })).ok);
  assert.ok((await velka.test({ test: 'emit', event: 'velka://state', payload: 'speaking', target: 'main' })).ok);
  assert.ok((await velka.test({ test: 'emit', event: 'velka://state', payload: 'nicht hier', target: 'anderer' })).ok);
  // Events reach the page in order: the last one marks that the others are in.
  assert.ok((await velka.test({ test: 'emit', event: 'velka://state', payload: 'ende' })).ok);
  await velka.until('return window.got.includes("ende")');
  assert.deepEqual(await velka.eval('return window.got'), ['thinking', 'speaking', 'ende']);

  // A per-call channel delivers in order.
  const id = await velka.eval(`window.messages = [];
    return new window.__VELKA_SHELL__.Channel((m) => window.messages.push(m)).id`);
  await velka.test({ test: 'channel', webview: 'main', id, messages: [1, 'zwei', { drei: 3 }] });
  await velka.until('return window.messages.length === 3');
  assert.deepEqual(await velka.eval('return window.messages'), [1, 'zwei', { drei: 3 }]);

  // A raw body and its headers reach the core unchanged.
  await velka.eval(`await window.__VELKA_SHELL__.invoke('attachment_save', new Uint8Array([0, 1, 2, 255]),
    { headers: { 'X-Velka-Ext': 'Grüße.png' } }).catch(() => {}); return true`);
  const last = await velka.test({ test: 'last_call' });
  assert.equal(last.cmd, 'attachment_save');
  assert.equal(last.webview, 'main');
  assert.equal(last.window, 'main');
  assert.equal(Buffer.from(last.body_b64, 'base64').toString('hex'), '000102ff');
  assert.equal(last.headers['x-velka-ext'], 'Grüße.png');

  // A recording reaches the core as its bytes; one of 16 MiB + 1 is judged
  // by its size without first becoming sixteen million values.
  const transcribe = (audio, mime) => velka.eval(`return await window.__VELKA_SHELL__.invoke('speech_transcribe',
    { audio: ${audio}, mime: ${JSON.stringify(mime)} }).catch((e) => String(e))`);
  assert.equal(await transcribe('[]', 'audio/wav'), 'Die Aufnahme ist leer.');
  assert.equal(await transcribe('[0, 1, 255]', 'audio/mpeg'), 'Dieses Aufnahmeformat wird nicht unterstützt.');
  assert.equal(await transcribe('new Array(16 * 1024 * 1024 + 1).fill(7)', 'audio/wav'),
    'Die Aufnahme ist zu groß (maximal 16 MB).');
});

const dragTool = join(process.env.VELKA_BUILD_DIR || join(import.meta.dirname, '..', '..', 'build'), 'velka_drag_files');

// Before any other window exists: the drop point must lie on the main page.
test('files dragged onto the main page arrive as drop events with paths and position', { skip: skip || (!existsSync(dragTool) && 'needs velka_drag_files') }, async () => {
  await velka.eval(`window.drops = [];
    await window.__VELKA_SHELL__.webview.getCurrentWebview().onDragDropEvent((e) => window.drops.push(e.payload));
    return true`);
  const drag = spawn(dragTool, ['640', '450', 'file:///tmp/Bild%20eins.png', 'file:///tmp/b.txt'], { stdio: 'ignore' });
  const code = await new Promise((r) => drag.on('exit', r));
  assert.equal(code, 0, 'the drop was not accepted');
  await velka.until('return window.drops.some((d) => d.type === "drop")');
  const drops = await velka.eval('return window.drops');
  const types = [...new Set(drops.map((d) => d.type))];
  assert.deepEqual(types, ['enter', 'over', 'drop'], JSON.stringify(drops));
  const drop = drops.find((d) => d.type === 'drop');
  assert.deepEqual(drop.paths, ['/tmp/Bild eins.png', '/tmp/b.txt']);
  assert.deepEqual(drops[0].paths, drop.paths);
  assert.ok(Math.abs(drop.position.x - 640) <= 2 && drop.position.y === 450, JSON.stringify(drop.position));
  assert.equal(drop.label, 'main');
});

// The toolbar page asks for its window's info and then its status when it
// loads; a probe of the bridge waits for that last start-up call, so that the
// core's last call is the probe's.
async function toolbarStarted(webview) {
  for (let i = 0; i < 300; i++) {
    const last = await velka.test({ test: 'last_call' });
    if (last.cmd === 'artifact_window_control' && last.webview === webview) return;
    await sleep(50);
  }
  assert.fail(`${webview} did not finish its start-up calls`);
}

test('a web view whose label may not call commands has no bridge', { skip }, async () => {
  const made = await velka.test({ test: 'open_webview', window: 'artifact-9', label: 'artifact-view-9', url: 'index.html' });
  assert.equal(made.ok, true, JSON.stringify(made));
  await velka.until('return document.readyState === "complete" && document.title.startsWith("Velka")', 'artifact-view-9');
  assert.deepEqual(await velka.eval(`return [typeof window.__VELKA_SHELL__,
    typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velka)]`, 'artifact-view-9'),
  ['undefined', 'undefined']);
  // An artifact toolbar of the same window does get one.
  await velka.test({ test: 'open_webview', window: 'artifact-9', label: 'artifact-bar-9', url: 'artifact-window.html' });
  await velka.until('return typeof window.__VELKA_SHELL__ === "object"', 'artifact-bar-9');
  await toolbarStarted('artifact-bar-9');
  await velka.eval('await window.__VELKA_SHELL__.invoke("bar_probe").catch(() => {}); return true', 'artifact-bar-9');
  const last = await velka.test({ test: 'last_call' });
  assert.deepEqual([last.cmd, last.webview, last.window], ['bar_probe', 'artifact-bar-9', 'artifact-9']);
});

// Runs script in the bridge's own script world of a web view's page.
async function inBridge(script, webview = 'main') {
  const answer = await velka.test({ test: 'eval', webview, world: 'velka-bridge', script });
  if (!answer.ok) throw new Error('eval failed: ' + answer.error);
  return answer.value;
}

test('a bridged web view shows app pages only: other addresses go to the system opener, the page stays', { skip }, async () => {
  await velka.eval('await window.__VELKA_SHELL__.invoke("before_remote").catch(() => {}); return true');
  const lines = () => (existsSync(opened()) ? readFileSync(opened(), 'utf8').trim().split('\n') : []);
  const handed = async (count) => {
    for (let i = 0; i < 100 && lines().length < count; i++) await sleep(100);
    return lines();
  };
  // A script and a link of the main page (one navigation at a time: a newer
  // one cancels the one before); only web addresses reach the opener.
  await velka.eval(`location.href = 'file:///etc/passwd'; return true`);
  await velka.eval(`location.href = ${JSON.stringify(remoteOrigin + '/skript')}; return true`);
  assert.deepEqual(await handed(1), [remoteOrigin + '/skript']);
  await velka.eval(`const a = document.createElement('a'); a.href = ${JSON.stringify(remoteOrigin + '/link')};
    document.body.appendChild(a); a.click(); a.remove(); return true`);
  assert.deepEqual(await handed(2), [remoteOrigin + '/skript', remoteOrigin + '/link']);
  // A remote address the program itself gives a web view with a bridge.
  await velka.test({ test: 'open_webview', window: 'mcp-setup', label: 'mcp-setup', url: remoteOrigin + '/' });
  assert.deepEqual(await handed(3), [remoteOrigin + '/skript', remoteOrigin + '/link', remoteOrigin + '/']);
  assert.notEqual(await velka.eval('return document.title', 'mcp-setup'), 'Fremd');
  assert.equal(await velka.eval('return location.href'), 'velka://localhost/index.html');
  assertStartSnapshot(await velka.eval('return await window.__VELKA_SHELL__.invoke("velka_snapshot")'));

  // A remote frame never loads in an app page (its policy allows none).
  const blocked = await velka.eval(`const seen = new Promise((r) => document.addEventListener('securitypolicyviolation', (e) => r(e.violatedDirective + ' ' + e.blockedURI), { once: true }));
    const f = document.createElement('iframe');
    f.src = ${JSON.stringify(remoteOrigin + '/frame')};
    document.body.appendChild(f);
    const seenText = await seen;
    f.remove();
    return seenText`);
  assert.match(blocked, new RegExp(`^(frame-src|default-src|child-src) ${remoteOrigin}`));
  // The page's own scripts (and any frame) have no message handler; it lives
  // in the bridge's world, and posts there without the document's secret
  // ahead of them are dropped unread.
  assert.equal(await velka.eval('return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velka)'),
    'undefined');
  await inBridge(`const h = window.webkit.messageHandlers.velka;
    for (const text of ['', '{"id":1,"cmd":"ohne_geheimnis","args":{}}',
      JSON.stringify({ id: 2, cmd: 'geheimnis_im_json', token: '0'.repeat(32), args: {} }),
      '0'.repeat(32) + '{"id":3,"cmd":"falsches_geheimnis","args":{}}'])
      h.postMessage(text);
    return true`);
  assert.equal((await velka.test({ test: 'last_call' })).cmd, 'velka_snapshot');
  rmSync(opened(), { force: true });
});

test('each document of a bridged web view gets a new secret; the previous one is refused', { skip }, async () => {
  const label = 'artifact-bar-8';
  await velka.test({ test: 'open_webview', window: 'artifact-8', label, url: 'artifact-window.html' });
  // What the bridge posts, seen from inside its world.
  const probe = async (cmd) => {
    await inBridge(`const h = window.webkit.messageHandlers.velka;
      window.sent = []; const post = h.postMessage.bind(h);
      h.postMessage = (m) => { window.sent.push(m); return post(m); };
      return true`, label);
    await velka.eval(`await window.__VELKA_SHELL__.invoke(${JSON.stringify(cmd)}).catch(() => {});
      window.__erste = true; return true`, label);
    return inBridge('return window.sent[0]', label);
  };
  await velka.until('return typeof window.__VELKA_SHELL__ === "object"', label);
  await toolbarStarted(label);
  const first = await probe('erste_seite');
  assert.match(first, /^[0-9a-f]{32}\{/);
  assert.equal((await velka.test({ test: 'last_call' })).cmd, 'erste_seite');

  await velka.eval('location.reload(); return true', label);
  await velka.until('return !window.__erste && typeof window.__VELKA_SHELL__ === "object"', label);
  await toolbarStarted(label);
  const second = await probe('zweite_seite');
  assert.match(second, /^[0-9a-f]{32}\{/);
  assert.notEqual(second.slice(0, 32), first.slice(0, 32));
  assert.equal((await velka.test({ test: 'last_call' })).cmd, 'zweite_seite');
  const old = first.slice(0, 32) + JSON.stringify({ id: 9, cmd: 'alte_seite', args: {} });
  await inBridge(`window.webkit.messageHandlers.velka.postMessage(${JSON.stringify(old)}); return true`, label);
  assert.equal((await velka.test({ test: 'last_call' })).cmd, 'zweite_seite');
});

test('the app pages run under their content security policy; outside markup runs nothing', { skip }, async () => {
  const state = await velka.eval(`return {
    three: typeof (await import('three')).WebGLRenderer,
    markdown: window.marked.parse('**fett**').trim(),
    eval: (() => { try { return (0, eval)('1'); } catch (e) { return e.name; } })(),
  }`);
  assert.deepEqual(state, { three: 'function', markdown: '<p><strong>fett</strong></p>', eval: 'EvalError' });
  // No chat or artifact view exists yet: the texts go in the way the page
  // puts outside text in, and as markup.
  await velka.eval('await window.__VELKA_SHELL__.invoke("before_outside").catch(() => {}); return true');
  const result = await velka.eval(insertOutsideMarkup);
  assert.deepEqual(result.asText, [true, true, true, true]);
  assert.equal(result.ran, 0, JSON.stringify(result));
  assert.equal(result.imageErrors, 4);
  assert.equal((await velka.test({ test: 'last_call' })).cmd, 'before_outside');
});

test('the engine hooks: navigation guard, new windows, downloads, titles, app-scheme refusal', { skip }, async () => {
  const label = 'artifact-view-5';
  await velka.test({
    test: 'open_webview', window: 'artifact-5', label, url: remoteOrigin + '/',
    navigation_prefix: remoteOrigin + '/', refuse_app_scheme: true,
    init_script: 'window.__VORHER__ = String(document.body);',
  });
  await velka.until('return document.title === "Fremd"', label);
  // The start script ran before the page's own content existed.
  assert.equal(await velka.eval('return window.__VORHER__', label), 'null');
  // Each step waits for its hook before the next one starts.
  const hooked = async (hook, text) => {
    const end = Date.now() + 15000;
    for (;;) {
      const log = (await velka.test({ test: 'hooks', webview: label })).log;
      if (log.some((e) => e.hook === hook && e.text === text)) return;
      if (Date.now() > end) assert.fail(`no ${hook} hook for ${text}: ${JSON.stringify(log)}`);
      await sleep(50);
    }
  };
  await velka.eval(`document.title = 'Neu'; return true`, label);
  await hooked('title', 'Neu');
  await velka.eval(`location.href = 'https://example.org/weg'; return true`, label);
  await hooked('navigation', 'https://example.org/weg');
  await velka.eval(`const a = document.createElement('a'); a.href = ${JSON.stringify(remoteOrigin + '/neu')};
    a.target = '_blank'; document.body.appendChild(a); a.click(); return true`, label);
  await hooked('new_window', remoteOrigin + '/neu');
  await velka.eval(`location.href = ${JSON.stringify(remoteOrigin + '/datei')}; return true`, label);
  await hooked('download', remoteOrigin + '/datei');
  // None of them left the page.
  assert.equal(await velka.eval('return location.href', label), remoteOrigin + '/');

  // The program's own files are refused to this web view: 403, nothing else.
  await velka.test({ test: 'open_webview', window: 'artifact-6', label: 'artifact-view-6', url: 'index.html', refuse_app_scheme: true });
  await velka.until('return location.href === "velka://localhost/index.html" && document.readyState === "complete"', 'artifact-view-6');
  assert.deepEqual(await velka.eval('return [document.title, document.body ? document.body.textContent : ""]', 'artifact-view-6'), ['', '']);
});

test('artifact window hooks: the page keeps its origin and reports to its toolbar; the toolbar and the MCP setup window stay on the app', { skip }, async () => {
  // An artifact of the store, served by the program's own artifact server.
  // Its first script notes what the window's start script had set by then.
  const id = 'plan-hooks1';
  const project = join(velka.home, 'App');
  mkdirSync(project);
  const folder = join(dataDir(velka.home), '.velka', 'artifacts', id);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'meta.json'),
    JSON.stringify({ id, title: 'Plan', kind: 'html', versions: [{ n: 1, created: 5 }] }));
  writeFileSync(join(folder, 'v1.html'), '<!doctype html><html><head><title>Plan</title>' +
    '<script>window.__VORHER__ = window.__VELKA_COMMENT_TOOLBAR__;</script></head><body><p>Plan</p></body></html>');
  await velka.eval(`await window.__VELKA_SHELL__.invoke('project_add', { path: ${JSON.stringify(project)} }); return true`);
  const served = await velka.eval(`return await window.__VELKA_SHELL__.invoke('ai_artifact_url',
    { project: ${JSON.stringify(project)}, id: ${JSON.stringify(id)} })`);

  const listen = `window.got = [];
    await window.__VELKA_SHELL__.listen('velka://artifact-window', (e) => window.got.push(e.payload));
    return true`;
  await velka.eval(listen);
  const bar = 'artifact-bar-1';
  const view = 'artifact-view-1';
  assert.equal((await velka.test({ test: 'open_webview', window: 'artifact-1', label: bar, url: 'artifact-window.html', hooks: 'artifact-bar' })).ok, true);
  await velka.until('return typeof window.__VELKA_SHELL__ === "object"', bar);
  await velka.eval(listen, bar);
  const made = await velka.test({ test: 'open_webview', window: 'artifact-1', label: view, url: served.url, hooks: 'artifact-page', number: 1, origin: served.origin });
  assert.equal(made.ok, true, JSON.stringify(made));
  await velka.until('return document.readyState === "complete" && !!window.velkaArtifact', view);
  // Waits until the web view's navigation hook has refused the address.
  const refused = async (webview, url) => {
    for (let i = 0; i < 100; i++) {
      const log = (await velka.test({ test: 'hooks', webview })).log;
      if (log.some((e) => e.hook === 'navigation' && e.text === url)) return;
      await sleep(100);
    }
    assert.fail(`${webview} did not refuse ${url}`);
  };
  const got = () => velka.eval('return window.got', bar);
  const arrived = (count) => velka.until(`return window.got.length >= ${count}`, bar);
  // Its first title, "Plan", is out of comment mode.
  await arrived(1);

  // The start script ran before the page's own first script; the page hides
  // its own comment switch, which the toolbar offers instead.
  assert.deepEqual(await velka.eval(`const host = [...document.body.children].find((e) => e.shadowRoot);
    return [window.__VORHER__, host.shadowRoot.getElementById('toggle').hidden]`, view), [true, true]);
  await velka.eval('window.__VELKA_REPORT_COMMENT__(true); return true', view);
  assert.equal(await velka.eval('return document.title', view), '[velka-comment:1]Plan');
  await velka.eval('window.__VELKA_REPORT_COMMENT__(false); return true', view);
  assert.equal(await velka.eval('return document.title', view), '[velka-comment:0]Plan');
  await velka.eval("window.dispatchEvent(new Event('velka:comment-toggle')); return true", view);
  await arrived(4);
  assert.equal(await velka.eval('return document.title', view), '[velka-comment:1]Plan');
  assert.deepEqual(await got(), [false, true, false, true].map((active) => ({ kind: 'comment-state', active })));

  // Out of comment mode again, where clicks pick elements.
  await velka.eval("window.dispatchEvent(new Event('velka:comment-toggle')); return true", view);
  await arrived(5);
  assert.equal(await velka.eval('return document.title', view), '[velka-comment:0]Plan');

  // Links that leave the page: refused, announced, the outside one stored.
  const click = (href, extra = '') => velka.eval(`const a = document.createElement('a'); a.href = ${JSON.stringify(href)};
    ${extra} document.body.appendChild(a); a.click(); a.remove(); return true`, view);
  await click(remoteOrigin + '/weg');
  await arrived(6);
  await click('https://example.org/neu', "a.target = '_blank';");
  await arrived(7);
  assert.equal((await velka.test({ test: 'artifact_window_links', number: 1 })).outsideLink, 'https://example.org/neu');
  await click(served.origin + '/daten.bin', "a.download = 'daten.bin';");
  await arrived(8);
  await click('about:blank', "a.target = '_blank';");
  assert.deepEqual((await got()).slice(5), [
    { kind: 'external', url: remoteOrigin + '/weg' },
    { kind: 'external', url: 'https://example.org/neu' },
    { kind: 'external', url: served.origin + '/daten.bin' },
  ]);
  assert.equal(await velka.eval('return location.href', view), served.url);

  // The toolbar following a web link stays, and nothing is announced.
  await velka.eval(`location.href = ${JSON.stringify(remoteOrigin + '/leiste')}; return true`, bar);
  await refused(bar, remoteOrigin + '/leiste');
  // A link within the artifact server's origin is followed.
  await click(served.origin + '/anders');
  await velka.until(`return location.href === ${JSON.stringify(served.origin + '/anders')}`, view);
  assert.equal(await velka.eval('return location.href', bar), 'velka://localhost/artifact-window.html');
  // A last event marks that every earlier one is in: the toolbar got only the
  // followed page's title (about:blank and its own link announced nothing),
  // and main got none.
  await velka.test({ test: 'emit', event: 'velka://artifact-window', payload: 'ende' });
  await velka.until('return window.got.includes("ende")', bar);
  await velka.until('return window.got.includes("ende")');
  assert.deepEqual((await got()).slice(8), [{ kind: 'comment-state', active: false }, 'ende']);
  assert.deepEqual(await velka.eval('return window.got'), ['ende']);
  assert.ok(!existsSync(opened()), 'the toolbar handed its link on');

  // The program's files: a page of the app scheme itself (its origin is
  // opaque, "null"; an artifact page's own policy would block the request
  // before it reached the program) gets 403 with nothing else; main gets them.
  await velka.test({ test: 'open_webview', window: 'artifact-2', label: 'artifact-view-2', url: 'velka://localhost/leer.html', hooks: 'artifact-page', number: 2, origin: 'null' });
  await velka.until('return location.href === "velka://localhost/leer.html" && document.readyState === "complete"', 'artifact-view-2');
  const fetched = `const r = await fetch('velka://localhost/index.html');
    return [r.status, [...r.headers.keys()].length, (await r.text()).length > 0]`;
  assert.deepEqual(await velka.eval(fetched, 'artifact-view-2'), [403, 0, false]);
  assert.deepEqual((await velka.eval(fetched)).filter((_, i) => i !== 1), [200, true]);

  // The MCP setup window loads its own page only, from the app origin.
  await velka.test({ test: 'destroyed', window: 'mcp-setup' });
  await velka.test({ test: 'open_webview', window: 'mcp-setup', label: 'mcp-setup', url: 'mcp-window.html?x=1', hooks: 'mcp-setup' });
  await velka.until('return location.href === "velka://localhost/mcp-window.html?x=1"', 'mcp-setup');
  for (const url of ['velka://localhost/index.html', 'https://example.org/mcp-window.html', 'http://localhost:8080/mcp-window.html']) {
    await velka.eval(`location.href = ${JSON.stringify(url)}; return true`, 'mcp-setup');
    await refused('mcp-setup', url);
  }
  assert.equal(await velka.eval('return location.href', 'mcp-setup'), 'velka://localhost/mcp-window.html?x=1');
  await velka.eval("location.href = 'velka://localhost/mcp-window.html?x=2'; return true", 'mcp-setup');
  await velka.until('return location.href === "velka://localhost/mcp-window.html?x=2"', 'mcp-setup');
  rmSync(opened(), { force: true });
});

test('notifications and the opener', { skip }, async () => {
  // Without a notification service the notification becomes one line.
  await velka.eval('await window.__VELKA_SHELL__.notification.sendNotification({ title: "Hallo", body: "Welt\\nzwei" }); return true');
  // The line travels on the error stream, apart from the eval's answer.
  const line = /^Velka: Benachrichtigung: Hallo – Welt zwei$/m;
  for (let i = 0; i < 50 && !line.test(velka.errors()); i++) await sleep(100);
  assert.match(velka.errors(), line);

  // The opener: web addresses only, handed to xdg-open as one argument.
  assert.equal(await velka.eval('return await window.__VELKA_SHELL__.opener.openUrl("https://example.org/a b?x=1").catch((e) => e)'),
    'Not allowed to open url https://example.org/a b?x=1');
  assert.equal(await velka.eval('return await window.__VELKA_SHELL__.opener.openUrl("mailto:a@example.org").catch((e) => e)'),
    'Not allowed to open url mailto:a@example.org');
  assert.equal(await velka.eval('return await window.__VELKA_SHELL__.opener.openUrl("https://example.org/x?y=1;$(id)")'), null);
  const file = join(velka.home, 'gezeigt.txt');
  writeFileSync(file, 'x');
  assert.equal(await velka.eval(`return await window.__VELKA_SHELL__.opener.revealItemInDir(${JSON.stringify(file)})`), null);
  assert.match(await velka.eval('return await window.__VELKA_SHELL__.opener.revealItemInDir("/gibt/es/nicht").catch((e) => e)'),
    /^Pfad nicht gefunden: \/gibt\/es\/nicht$/);
  // The program's page scripts run in the main page: a link for a new
  // window goes to the system browser.
  await velka.eval(`const a = document.createElement('a');
    a.href = 'https://example.org/klick'; a.target = '_blank'; a.textContent = 'x';
    document.body.appendChild(a); a.click(); a.remove(); return true`);
  const lines = () => (existsSync(opened()) ? readFileSync(opened(), 'utf8').trim().split('\n') : []);
  for (let i = 0; i < 50 && lines().length < 3; i++) await sleep(100);
  assert.deepEqual(lines().sort(), ['https://example.org/klick', 'https://example.org/x?y=1;$(id)', velka.home].sort());
});

test('in window mode the main window is 1100 x 760 and no smaller than 360 x 480', { skip }, async () => {
  await velka.eval(`window.resized = [];
    await window.__VELKA_SHELL__.window.getCurrentWindow().onResized((e) => window.resized.push(e.payload));
    await window.__VELKA_SHELL__.window.getCurrentWindow().setFullscreen(false);
    return true`);
  await velka.until('const s = await window.__VELKA_SHELL__.window.getCurrentWindow().innerSize(); return s.width === 1100 && s.height === 760');
  assert.ok((await velka.eval('return window.resized')).some((e) => e.width === 1100 && e.height === 760));
  const main = clientWindows().find((w) => w.name === 'Velka');
  assert.doesNotMatch(main.props, /_NET_WM_STATE_FULLSCREEN/);
  assert.deepEqual([main.width, main.height], [1100, 760]);
  await velka.eval('await window.__VELKA_SHELL__.window.getCurrentWindow().setSize({ width: 100, height: 100 }); return true');
  await velka.until('const s = await window.__VELKA_SHELL__.window.getCurrentWindow().innerSize(); return s.width === 360 && s.height === 480');
  // The page follows the window.
  await velka.until('return window.innerWidth === 360 && window.innerHeight === 480');
});

test('without a tray host, closing the main window ends the program and its web processes', { skip }, async () => {
  assert.equal((await velka.test({ test: 'tray_host' })).host, false);
  const tray = await velka.test({ test: 'create_tray', items: [{ id: 'open', text: 'Velka öffnen' }] });
  assert.equal(tray.ok, true);
  // The start said once that closing will end the program.
  assert.equal(velka.errors().match(/^Velka: Kein Infobereich für das Tray-Symbol gefunden;.*beendet Velka\.$/mg)?.length, 1,
    velka.errors());

  const web = descendants(velka.child.pid).filter((p) => /WebKit/i.test(p.comm));
  assert.ok(web.length >= 1, 'no WebKit processes found: ' + JSON.stringify(descendants(velka.child.pid)));
  await velka.test({ test: 'close_requested', window: 'main' });
  const result = await Promise.race([velka.exited, sleep(15000).then(() => 'still running')]);
  assert.deepEqual(result, { code: 0, signal: null });
  for (let i = 0; i < 150 && web.some((p) => alive(p.pid)); i++) await sleep(100);
  assert.deepEqual(web.filter((p) => alive(p.pid)), []);
});

test('at scale 2 sizes are physical; the file chooser opens over the main window; a signal ends the program cleanly', { skip }, async () => {
  // An instance of its own, on a doubled scale; the modal chooser stays open
  // until the end.
  const second = await startVelka({ shell: 'gtk', env: { GDK_SCALE: '2' } });
  try {
    await second.until('return typeof window.__VELKA_SHELL__ === "object" && window.innerWidth > 0');
    const screen = screenSize();
    const win = 'window.__VELKA_SHELL__.window.getCurrentWindow()';
    await second.until(`const s = await ${win}.innerSize(); return s.width === ${screen.width}`);
    assert.equal(await second.eval(`return await ${win}.scaleFactor()`), 2);
    // The screen is 640 x 450 logical pixels here, less than the minimum
    // height of 480, which holds.
    const height = Math.max(screen.height, 960);
    assert.deepEqual(await second.eval(`return await ${win}.innerSize()`), { width: screen.width, height });
    // The page itself works in logical pixels.
    assert.deepEqual(await second.eval('return [window.innerWidth, window.innerHeight, window.devicePixelRatio]'),
      [screen.width / 2, height / 2, 2]);
    const state = await second.test({ test: 'window_state', window: 'main' });
    assert.deepEqual([state.webviews[0].width, state.webviews[0].height], [screen.width, height]);
    const monitor = await second.eval('return await window.__VELKA_SHELL__.window.currentMonitor()');
    assert.deepEqual([monitor.scaleFactor, monitor.size], [2, { width: screen.width, height: screen.height }]);

    // An artifact window keeps its logical bounds: the window, its toolbar
    // and its page are twice as large in physical pixels.
    const project = projectWithPlan(second.home);
    const invoke = (cmd, args) => second.eval(`return await window.__VELKA_SHELL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);
    await invoke('project_add', { path: project });
    await invoke('artifact_window_open', {
      project, id: 'plan-abc123', geometry: { x: 40, y: 30, width: 400, height: 300, pinned: false },
    });
    let artifact;
    for (let i = 0; i < 100 && !artifact; i++) {
      artifact = clientWindows().find((w) => w.name === 'Plan · Velka');
      if (!artifact) await sleep(100);
    }
    assert.ok(artifact, 'no artifact window: ' + JSON.stringify(clientWindows().map((w) => w.name)));
    assert.deepEqual([artifact.width, artifact.height], [800, 600]);
    const inner = 'return document.readyState === "complete" && [innerWidth, innerHeight, devicePixelRatio]';
    assert.deepEqual(await second.until(inner, 'artifact-bar-1'), [400, 52, 2]);
    assert.deepEqual(await second.until(inner, 'artifact-view-1'), [400, 248, 2]);
    assert.deepEqual((await invoke('artifact_window_list', {})).map((w) => w.geometry),
      [{ x: 40, y: 30, width: 400, height: 300, pinned: false }]);

    await second.eval('window.__VELKA_SHELL__.dialog.open({ multiple: true }).then((r) => { window.chosen = r; }); return true');
    let dialog;
    for (let i = 0; i < 50 && !dialog; i++) {
      dialog = clientWindows().find((w) => w.name === 'Datei öffnen');
      if (!dialog) await sleep(100);
    }
    assert.ok(dialog, 'no file chooser: ' + JSON.stringify(clientWindows().map((w) => w.name)));
    assert.equal(await second.eval('return window.chosen === undefined'), true);
    const web = descendants(second.child.pid).filter((p) => /WebKit/i.test(p.comm));
    second.child.kill('SIGTERM');
    const result = await Promise.race([second.exited, sleep(15000).then(() => 'still running')]);
    assert.deepEqual(result, { code: 0, signal: null });
    for (let i = 0; i < 150 && web.some((p) => alive(p.pid)); i++) await sleep(100);
    assert.deepEqual(web.filter((p) => alive(p.pid)), []);
  } finally {
    await second.stop();
  }
});

test('a profile switch restarts the program: one Velka window again, no WebKit process of the old run', { skip }, async () => {
  const own = await startVelka({ shell: 'gtk' });
  const profile = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
  const pid = own.child.pid;
  // The program's top-level windows; a window that goes away while it is
  // looked at makes the look come out empty, to be repeated.
  const windowsOfOwn = () => {
    try {
      return clientWindows().filter((w) => {
        const owner = execFileSync('xprop', ['-id', w.id, '_NET_WM_PID'], { encoding: 'utf8' });
        return w.name === 'Velka' && new RegExp(`= ${pid}\\b`).test(owner);
      });
    } catch (_) {
      return [];
    }
  };
  try {
    await own.until('return typeof window.__VELKA_SHELL__ === "object" && document.readyState === "complete"',
      'main', 60000).catch((e) => { throw new Error(e.message + '\n' + own.errors()); });
    const oldWeb = descendants(pid).filter((p) => /WebKit/i.test(p.comm));
    assert.ok(oldWeb.length >= 1, 'no WebKit processes found');
    assert.equal(windowsOfOwn().length, 1);
    // WebKit sometimes answers this evaluation with "Unsupported result type"
    // instead of its value, seen only on loaded machines; the save is the same
    // each time, so it is made again once the page answers.
    let saved;
    for (let attempt = 1; ; attempt++) {
      try {
        saved = await own.eval(`return await window.__VELKA_SHELL__.invoke('velka_profile_save',
          { id: '${profile}', name: 'Arbeit', abbreviation: null, icon: null })`);
        break;
      } catch (e) {
        if (attempt === 3 || !/Unsupported result type/.test(e.message)) throw new Error(e.message + '\n' + own.errors());
        await own.until('return typeof window.__VELKA_SHELL__ === "object" && document.readyState === "complete"',
          'main', 60000);
      }
    }
    assert.equal(saved, profile);
    // The reply comes 300 ms before the page goes away; on a loaded machine
    // WebKit may hand the evaluation's result over only after that and then
    // reports "Unsupported result type". What counts follows: the program
    // runs on in the new profile.
    const switched = await own.eval(`return await window.__VELKA_SHELL__.invoke('velka_profile_switch',
      { id: '${profile}' })`).catch((e) => {
      if (/Unsupported result type/.test(e.message)) return null;
      throw e;
    });
    assert.equal(switched, null);
    const gone = (p) => !existsSync(`/proc/${p.pid}`);
    let windows = [];
    for (const end = Date.now() + 60000; Date.now() < end;) {
      windows = windowsOfOwn();
      const newWeb = descendants(pid).filter((p) => /WebKit/i.test(p.comm) && !oldWeb.some((o) => o.pid === p.pid));
      if (oldWeb.every(gone) && newWeb.length >= 1 && windows.length === 1) break;
      await sleep(100);
    }
    assert.deepEqual(oldWeb.filter((p) => !gone(p)), [], 'WebKit processes of the old run are left');
    assert.equal(windows.length, 1);
    await own.until('return typeof window.__VELKA_SHELL__ === "object" && document.readyState === "complete"',
      'main', 60000);
    const store = await own.eval(`return await window.__VELKA_SHELL__.invoke('velka_profiles')`);
    assert.equal(store.active, profile);
    assert.equal(own.child.exitCode, null, 'the same process runs on');
    // Without a tray host closing the window ends the program with its web processes.
    const newWeb = descendants(pid).filter((p) => /WebKit/i.test(p.comm));
    await own.test({ test: 'close_requested', window: 'main' });
    assert.deepEqual(await own.exited, { code: 0, signal: null });
    for (let i = 0; i < 100 && newWeb.some((p) => alive(p.pid)); i++) await sleep(100);
  } finally {
    await own.stop();
  }
});

test('the sky builds the black hole\'s programs while it rests: the first working frame links none', { skip }, async () => {
  const own = await startVelka({ shell: 'gtk' });
  try {
    // The sky may give up multisampling at its first frames and start a new
    // context: the programs counted are those of the canvas shown.
    await own.until('return document.getElementById("scene").dataset.programs === "ready"', 'main', 60000)
      .catch((e) => { throw new Error(e.message + '\n' + own.errors()); });
    // From here the page counts the programs linked and the sparks drawn (the
    // only draw of 300 points) in the sky's context.
    await own.eval(`
      const canvas = document.getElementById('scene');
      const gl = canvas.getContext('webgl2') || canvas.getContext('webgl');
      const probe = { links: 0, sparks: 0 };
      window.__holeProbe = probe;
      const link = gl.linkProgram;
      gl.linkProgram = function (program) { probe.links++; return link.call(this, program); };
      for (const name of ['drawArrays', 'drawElements']) {
        const draw = gl[name];
        gl[name] = function (...args) {
          if (args[name === 'drawArrays' ? 2 : 1] === 300) probe.sparks++;
          return draw.apply(this, args);
        };
      }
      Velka.setState('thinking');
      return true;`);
    await own.until('return window.__holeProbe.sparks > 0', 'main', 30000);
    assert.equal(await own.eval('return window.__holeProbe.links'), 0);
  } finally {
    await own.stop();
  }
});

test('a minimised main window hides its page: the sky draws nothing, the page\'s timers run on, and the sky comes back with the window', { skip }, async () => {
  const own = await startVelka({ shell: 'gtk' });
  try {
    await own.until('return typeof window.__VELKA_SHELL__ === "object" && document.readyState === "complete"',
      'main', 60000).catch((e) => { throw new Error(e.message + '\n' + own.errors()); });
    // The page counts the pictures the sky draws into the window (each begins
    // with a clear of the default framebuffer), the ticks of a quarter-second
    // timer, and both counts whenever the page is hidden or shown.
    await own.eval(`
      const canvas = document.getElementById('scene');
      const gl = canvas.getContext('webgl2') || canvas.getContext('webgl');
      const probe = { frames: 0, ticks: 0, hidden: null, shown: null };
      window.__skyProbe = probe;
      const clear = gl.clear;
      gl.clear = function (mask) {
        if (gl.getParameter(gl.FRAMEBUFFER_BINDING) === null) probe.frames++;
        return clear.call(this, mask);
      };
      setInterval(() => { probe.ticks++; }, 250);
      document.addEventListener('visibilitychange', () => {
        probe[document.hidden ? 'hidden' : 'shown'] = { frames: probe.frames, ticks: probe.ticks };
      });
      return true;`);
    await own.until('return window.__skyProbe.frames >= 1');
    await own.test({ test: 'minimize', window: 'main' });
    await own.until('return document.hidden && document.visibilityState === "hidden" && window.__skyProbe.hidden !== null');
    const hidden = await own.eval('return window.__skyProbe.hidden');
    // Twelve ticks of the page's timer (three seconds, longer than the
    // resting sky's interval) pass while the window is minimised.
    await own.until(`return window.__skyProbe.ticks >= ${hidden.ticks + 12}`);
    assert.equal(await own.eval('return window.__skyProbe.frames'), hidden.frames, 'frames drawn while minimised');
    // The desktop brings the window back, as a click on its task bar entry would.
    const main = clientWindows().find((w) => w.name === 'Velka' &&
      new RegExp(`= ${own.child.pid}\\b`).test(execFileSync('xprop', ['-id', w.id, '_NET_WM_PID'], { encoding: 'utf8' })));
    assert.ok(main, 'no Velka window of this run');
    execFileSync('xdotool', ['windowactivate', main.id]);
    await own.until('return !document.hidden && window.__skyProbe.shown !== null');
    const shown = await own.eval('return window.__skyProbe.shown');
    assert.equal(shown.frames, hidden.frames, 'frames drawn while minimised');
    await own.until(`return window.__skyProbe.frames > ${shown.frames}`);
  } finally {
    await own.stop();
  }
});
