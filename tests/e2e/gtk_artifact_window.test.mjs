// An artifact window in the desktop shell: a real frameless GTK window with
// the toolbar page and the artifact page as WebKitGTK children, opened from the
// main page and driven through its toolbar's commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { haveDisplay } from './support/display.mjs';
import { clientWindows } from './support/gtk.mjs';
import { alive, descendants, sleep } from './support/processes.mjs';
import { VELKA_EXE, projectWithPlan, startVelka } from './support/velka.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const skip = haveDisplay() ? false : 'needs the virtual display of scripts/test';
const TITLE = 'Plan · Velka';

let velka;
let project;
let opened;
let files;

// The file manager's stand-in on a session bus of its own, which starts no
// other service; resolves with the bus address once the name is taken.
function startFileManager(log) {
  const config = join(tmpdir(), `velka-bus-${process.pid}.conf`);
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=${tmpdir()}</listen>
<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>`);
  const env = { ...process.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = spawn('dbus-run-session', [`--config-file=${config}`, '--',
    join(dirname(VELKA_EXE), 'velka_fake_file_manager'), log], { env, stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  const address = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0]);
    });
    child.on('exit', (code) => reject(new Error(`the file manager's bus ended (${code})`)));
  });
  return {
    address,
    stop: () => {
      try { process.kill(-child.pid, 'SIGTERM'); } catch (_) { /* gone */ }
      rmSync(config, { force: true });
    },
  };
}

before(async () => {
  if (skip) return;
  opened = join(tmpdir(), `velka-xdg-open-${process.pid}.log`);
  rmSync(opened, { force: true });
  const shown = join(tmpdir(), `velka-file-manager-${process.pid}.log`);
  rmSync(shown, { force: true });
  files = { log: shown, ...startFileManager(shown) };
  velka = await startVelka({
    shell: 'gtk',
    env: {
      PATH: `${join(here, '..', 'fakes')}:/usr/bin:/bin`,
      FAKE_XDG_OPEN_LOG: opened,
      DBUS_SESSION_BUS_ADDRESS: await files.address,
    },
  });
  project = projectWithPlan(velka.home);
  await velka.until('return typeof window.__VELKA_SHELL__ === "object" && document.readyState === "complete"');
});

after(async () => {
  await velka?.stop();
  files?.stop();
  if (opened) rmSync(opened, { force: true });
  if (files) rmSync(files.log, { force: true });
});

const invoke = (cmd, args, webview = 'main') => velka.eval(
  `return await window.__VELKA_SHELL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
    .then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ error: String(e) }))`, webview);

// The client window's place on the screen.
function placeOf(id) {
  const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  return { x: Number(/Absolute upper-left X: +(-?\d+)/.exec(info)[1]), y: Number(/Absolute upper-left Y: +(-?\d+)/.exec(info)[1]) };
}

async function artifactWindow() {
  for (let i = 0; i < 100; i++) {
    const found = clientWindows().find((w) => w.name === TITLE);
    if (found) return found;
    await sleep(100);
  }
  throw new Error('no artifact window: ' + JSON.stringify(clientWindows().map((w) => w.name)));
}

test('a frameless window: its pin, the comment mode, the browser, a drag, reveal and the way out', { skip }, async () => {
  assert.ok((await invoke('project_add', { path: project })).ok);
  await velka.eval(`window.notices = [];
    await window.__VELKA_SHELL__.listen('velka://artifact-windows', (e) => window.notices.push(e.payload));
    return true`);
  assert.deepEqual(await invoke('artifact_window_open', { project, id: 'plan-abc123' }), { ok: null });
  let win = await artifactWindow();
  assert.deepEqual([win.width, win.height], [720, 560]);
  // Motif hints with the decorations flag and no decorations.
  assert.match(win.props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0/);

  const bar = 'artifact-bar-1';
  await velka.until('return typeof window.__VELKA_SHELL__ === "object" && document.readyState === "complete"', bar);
  await velka.eval(`window.events = [];
    await window.__VELKA_SHELL__.listen('velka://artifact-window', (e) => window.events.push(e.payload));
    return true`, bar);
  assert.deepEqual(await invoke('artifact_window_pin', { pinned: true }, bar), { ok: null });
  for (let i = 0; i < 50 && !/_NET_WM_STATE_ABOVE/.test(win.props); i++) {
    await sleep(100);
    win = await artifactWindow();
  }
  assert.match(win.props, /_NET_WM_STATE_ABOVE/);
  await velka.until('return window.notices.some((n) => n.kind === "geometry" && n.pinned === true)');

  // The comment button switches the real page, which tells the toolbar.
  await velka.until('return document.readyState === "complete" && !!window.__VELKA_REPORT_COMMENT__', 'artifact-view-1');
  assert.deepEqual(await invoke('artifact_window_comment', {}, bar), { ok: null });
  await velka.until('return window.events.some((e) => e.kind === "comment-state" && e.active === true)', bar);

  // The page's own address goes to the system's browser.
  assert.deepEqual(await invoke('artifact_window_browser', { url: null }, bar), { ok: null });
  const pageUrl = await velka.eval('return location.href', 'artifact-view-1');
  for (let i = 0; i < 50 && !existsSync(opened); i++) await sleep(100);
  assert.match(readFileSync(opened, 'utf8'), new RegExp(`^${pageUrl.replace(/[.?]/g, '\\$&')} `));

  // "drag" while the button is held in the toolbar: once the window manager
  // has taken the pointer the window follows it until the release, and a
  // geometry notice tells main.
  const from = placeOf(win.id);
  const last = await velka.eval('return window.notices.filter((n) => n.kind === "geometry").at(-1)');
  const pointer = (dx, dy) => execFileSync('xdotool', ['mousemove', String(from.x + 300 + dx), String(from.y + 26 + dy)]);
  pointer(0, 0);
  execFileSync('xdotool', ['mousedown', '1']);
  assert.deepEqual(await invoke('artifact_window_control', { action: 'drag' }, bar), { ok: false });
  for (let i = 0; i < 50 && placeOf(win.id).x === from.x; i++) {
    pointer(1 + (i % 2), 1);
    await sleep(100);
  }
  pointer(100, 80);
  execFileSync('xdotool', ['mouseup', '1']);
  // The window manager moves the window by the pointer's way from where it
  // took it: at the press, or on a loaded machine at one of the small moves.
  const takenAt = [[0, 0], [1, 1], [2, 1]];
  const moved = () => {
    const place = placeOf(win.id);
    return [place.x - from.x, place.y - from.y];
  };
  const followed = ([dx, dy]) => takenAt.some(([x, y]) => dx === 100 - x && dy === 80 - y);
  for (let i = 0; i < 50 && !followed(moved()); i++) await sleep(100);
  const [dx, dy] = moved();
  assert.ok(followed([dx, dy]), `the window moved by ${dx},${dy} for a pointer moved by 100,80`);
  await velka.until(`return window.notices.some((n) => n.kind === "geometry"
    && n.x === ${last.x + dx} && n.y === ${last.y + dy} && n.width === 720 && n.height === 560)`);

  // Reveal asks the desktop's file manager to show the shown version's file.
  assert.deepEqual(await invoke('artifact_window_reveal', {}, bar), { ok: null });
  for (let i = 0; i < 50 && !existsSync(files.log); i++) await sleep(100);
  const [call, uri, ...more] = readFileSync(files.log, 'utf8').trim().split(' ');
  assert.deepEqual([call, more], ['ShowItems', []]);
  assert.match(uri, /^file:\/\/\/.*\/plan-abc123\/v1\.md$/);
  assert.ok(existsSync(fileURLToPath(uri)), uri);
  assert.equal(readFileSync(opened, 'utf8').split('\n').filter(Boolean).length, 1, 'no folder went to xdg-open');

  // Quitting closes the window without a "closed" notice and leaves no web process.
  const notices = await velka.eval('return window.notices.map((n) => n.kind)');
  assert.ok(!notices.includes('closed'), JSON.stringify(notices));
  const pid = velka.child.pid;
  const web = descendants(pid).filter((p) => /WebKit/.test(p.comm));
  assert.ok(web.length > 0);
  await velka.test({ test: 'tray', item: 'quit' }).catch(() => {});
  const end = await Promise.race([velka.exited, sleep(10000).then(() => null)]);
  assert.deepEqual(end, { code: 0, signal: null });
  for (let i = 0; i < 50 && web.some((p) => alive(p.pid)); i++) await sleep(100);
  assert.deepEqual(web.filter((p) => alive(p.pid)), []);
  assert.ok(!execFileSync('xprop', ['-root', '_NET_CLIENT_LIST'], { encoding: 'utf8' }).includes(win.id));
});
