#!/usr/bin/env node
// The chat in the desktop window and in the web face, with the scripted Codex
// app server (tests/fakes) answering every turn at once:
// - start: from the program's spawn to the composer accepting a message (the
//   chat workspace's global exists, the composer and its send button are
//   enabled and Codex is the agent), in the desktop window, beside a bare
//   WebKitGTK window's first paint (build/velka_paint_probe with
//   build/velka_bare_webview) in the same run;
// - Enter: from the Enter key's keydown in the page to the first streamed
//   word in the chat list, in both faces (xdotool keys in the desktop window,
//   Playwright's keyboard in Chromium).
// Run under a display with a window manager, e.g.
//   xvfb-run -a -s "-screen 0 1280x900x24" node bench/desktop_chat.mjs [starts] [turns]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { summary } from './headless_client.mjs';
import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { clientWindows, startGtkVelka, startWindowManager } from '../tests/e2e/support/gtk.mjs';
import { startVelka } from '../tests/e2e/support/velka.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.VELKA_BUILD_DIR || join(root, 'build');
const starts = Number(process.argv[2] || 5);
const turns = Number(process.argv[3] || 10);
const fakes = join(root, 'tests', 'fakes');

function codexEnv(home) {
  const chats = join(realpathSync(home), 'Documents', 'Velka', 'Chats');
  const thread = { id: 't1', cwd: chats, name: null, preview: '', createdAt: 1, updatedAt: 1 };
  const note = (method, params) => ({ send: { method, params } });
  const script = join(home, 'codex-script.json');
  writeFileSync(script, JSON.stringify({
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'thread/start', actions: [{ reply: { thread } }] },
      { method: 'thread/read', actions: [{ reply: { thread: { ...thread, turns: [] } } }] },
      { method: 'thread/resume', actions: [{ reply: { thread } }] },
      { method: 'turn/start', actions: [{ reply: { turn: { id: 'turn' } } },
        note('turn/started', { threadId: 't1', turn: { id: 'turn', status: 'inProgress', items: [] } }),
        note('item/agentMessage/delta', { threadId: 't1', turnId: 'turn', itemId: 'a', delta: 'Wort$idText ' }),
        note('turn/completed', { threadId: 't1', turn: { id: 'turn', status: 'completed', items: [] } })] },
    ],
    unmatched: 'null',
  }));
  return { VELKA_CODEX_PATH: join(fakes, 'fake-codex-app-server.mjs'), FAKE_CODEX_SCRIPT: script, VELKA_THEME: 'velka' };
}

// In the page: the epoch time at which the composer first accepts a message.
// Before the main page is there (the web view still shows its first, empty
// page) it answers nothing at once, and is asked again.
const ACCEPTING = `
  if (!document.getElementById('chatInput')) return null;
  if (!window.__accepting) {
    window.__accepting = new Promise((resolve) => {
      const check = () => {
        const input = document.getElementById('chatInput');
        const send = document.getElementById('chatSendBtn');
        if (window.VelkaChat && window.VelkaChat.current().agent === 'codex' && input && !input.disabled &&
            send && !send.disabled) resolve(performance.timeOrigin + performance.now());
        else setTimeout(check, 5);
      };
      check();
    });
  }
  return await window.__accepting;`;

// In the page: arms the next measurement, from Enter's keydown to the first
// new agent text in the chat list.
const ARM = `
  window.__enter = null;
  window.__word = new Promise((resolve) => {
    const list = document.getElementById('chatMessages');
    const seen = list.querySelectorAll('.chat-message--agent').length;
    addEventListener('keydown', (e) => { if (e.key === 'Enter') window.__enter = performance.now(); },
      { capture: true, once: true });
    const observer = new MutationObserver(() => {
      const answers = list.querySelectorAll('.chat-message--agent');
      if (answers.length > seen && /Wort/.test(answers[answers.length - 1].textContent)) {
        observer.disconnect();
        resolve(performance.now() - window.__enter);
      }
    });
    observer.observe(list, { childList: true, characterData: true, subtree: true });
  });
  return true;`;
const ENTER_TO_WORD = 'const ms = await window.__word; return ms;';
const IDLE = `return !document.getElementById('chatInput').disabled &&
  document.getElementById('chatStopBtn').hidden && document.getElementById('chatInput').value === ''`;

// The bare window's first paint, as bench/gtk_shell.mjs measures it.
function bareFirstPaint() {
  const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
  const probe = spawn(join(build, 'velka_paint_probe'), ['--background', 'f6f5f4', join(build, 'velka_bare_webview')], {
    env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: home, XDG_CACHE_HOME: join(home, 'c'), NO_AT_BRIDGE: '1' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  return new Promise((resolve, reject) => {
    probe.stdout.on('data', (d) => {
      out += d;
      const m = /painted_ms (\S+) pid (\d+)/.exec(out);
      if (!m) return;
      try { process.kill(Number(m[2]), 'SIGKILL'); } catch { /* gone */ }
      probe.kill('SIGKILL');
      rmSync(home, { recursive: true, force: true, maxRetries: 5 });
      if (m[1] === 'none') reject(new Error('the bare window painted nothing'));
      else resolve(Number(m[1]));
    });
  });
}

async function desktopTurns(velka, times) {
  const main = clientWindows().find((w) => w.name === 'Velka');
  const box = await velka.until(`const r = document.getElementById('chatInput').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`);
  execFileSync('xdotool', ['windowactivate', '--sync', main.id]);
  execFileSync('xdotool', ['mousemove', '--window', main.id, String(box.x), String(box.y), 'click', '1']);
  await velka.until('return document.activeElement === document.getElementById("chatInput")');
  const ms = [];
  for (let i = 0; i < times; i++) {
    await velka.until(IDLE, 'main', 30000);
    execFileSync('xdotool', ['type', '--delay', '5', '--', `Hallo ${i}`]);
    await velka.until(`return document.getElementById('chatInput').value === 'Hallo ${i}'`);
    await velka.eval(ARM);
    execFileSync('xdotool', ['key', '--clearmodifiers', 'Return']);
    ms.push(await velka.eval(ENTER_TO_WORD, 'main', 30000));
  }
  return ms;
}

async function webTurns(times) {
  const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
  const velka = await startVelka({ home, env: codexEnv(home) });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(velka.url);
    await page.evaluate(new Function(`return (async () => {${ACCEPTING}})()`));
    await page.click('#chatInput');
    const ms = [];
    for (let i = 0; i < times; i++) {
      await page.waitForFunction(new Function(IDLE), null, { timeout: 30000 });
      await page.keyboard.type(`Hallo ${i}`);
      await page.evaluate(new Function(`return (async () => {${ARM}})()`));
      await page.keyboard.press('Enter');
      ms.push(await page.evaluate(new Function(`return (async () => {${ENTER_TO_WORD}})()`)));
    }
    return ms;
  } finally {
    await browser.close();
    await velka.stop();
  }
}

const wm = await startWindowManager();
const load = [loadavg()[0]];
const accepting = [];
const bare = [];
let desktopMs = [];
try {
  for (let i = 0; i < starts; i++) {
    bare.push(await bareFirstPaint());
    const home = mkdtempSync(join(tmpdir(), 'velka-bench-'));
    const spawned = Date.now();
    const velka = await startGtkVelka({ home, env: codexEnv(home) });
    try {
      accepting.push((await velka.until(ACCEPTING, 'main', 60000)) - spawned);
      if (i === 0) desktopMs = await desktopTurns(velka, turns);
    } finally {
      await velka.stop();
    }
  }
  load.push(loadavg()[0]);
  const webMs = await webTurns(turns);
  load.push(loadavg()[0]);
  console.log(`load average (1 min) ${load.map((l) => l.toFixed(1)).join(' → ')} on ` +
    `${execFileSync('nproc', { encoding: 'utf8' }).trim()} cores`);
  console.log(summary(`desktop: start to the composer accepting a message (${starts})`, accepting));
  console.log(summary(`bare WebKitGTK window: start to its first paint (${starts})`, bare));
  console.log(summary(`desktop: Enter to the first streamed word (${turns})`, desktopMs));
  console.log(summary(`web face: Enter to the first streamed word (${turns})`, webMs));
} finally {
  wm.stop();
}
