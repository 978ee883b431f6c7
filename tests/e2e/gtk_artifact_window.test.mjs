// An artifact window in the desktop shell: a real frameless GTK window with
// the toolbar page and the artifact page as WebKitGTK children, opened from the
// main page and driven through its toolbar's commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  haveDisplay, sleep, startGtkVelka, startWindowManager, clientWindows, descendants, alive,
} from './support/gtk.mjs';
import { dataDir } from './support/velka.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const skip = haveDisplay() ? false : 'needs the virtual display of scripts/test';
const TITLE = 'Plan · Velka';

let wm;
let velka;
let project;
let opened;

before(async () => {
  if (skip) return;
  wm = await startWindowManager();
  opened = join(tmpdir(), `velka-xdg-open-${process.pid}.log`);
  rmSync(opened, { force: true });
  velka = await startGtkVelka({
    env: { PATH: `${join(here, '..', 'fakes')}:/usr/bin:/bin`, FAKE_XDG_OPEN_LOG: opened },
  });
  project = join(realpathSync(velka.home), 'App');
  mkdirSync(project);
  const folder = join(dataDir(velka.home), '.velka', 'artifacts', 'plan-abc123');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'meta.json'), JSON.stringify({
    id: 'plan-abc123', title: 'Plan', kind: 'markdown', versions: [{ n: 1, created: 5 }],
  }));
  writeFileSync(join(folder, 'v1.md'), '# Plan\n\nText.\n');
  await velka.until('return typeof window.__VELKA_SHELL__ === "object" && document.readyState === "complete"');
});

after(async () => {
  await velka?.stop();
  wm?.stop();
  if (opened) rmSync(opened, { force: true });
});

const invoke = (cmd, args, webview = 'main') => velka.eval(
  `return await window.__VELKA_SHELL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
    .then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ error: String(e) }))`, webview);

async function artifactWindow() {
  for (let i = 0; i < 100; i++) {
    const found = clientWindows().find((w) => w.name === TITLE);
    if (found) return found;
    await sleep(100);
  }
  throw new Error('no artifact window: ' + JSON.stringify(clientWindows().map((w) => w.name)));
}

test('a frameless window, its pin, the comment mode and the way out', { skip }, async () => {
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
