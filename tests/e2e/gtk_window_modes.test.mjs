// The window modes in the desktop shell: keys typed into the real window under
// the virtual display, the result read from the X server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { haveDisplay } from './support/display.mjs';
import { clientWindows } from './support/gtk.mjs';
import { alive, descendants, sleep } from './support/processes.mjs';
import { startVelka } from './support/velka.mjs';

const skip = haveDisplay() ? false : 'needs the virtual display of scripts/test';

let velka;

before(async () => {
  if (skip) return;
  velka = await startVelka({ shell: 'gtk' });
  await velka.until('return !!window.VelkaWindow && window.VelkaWindow.mode() === "fullscreen" && !document.getElementById("miniModeBtn").hidden');
});

after(async () => {
  await velka?.stop();
});

// Polls the X server's view of the main window until `check` holds.
async function untilWindow(check, what) {
  let main;
  for (let i = 0; i < 100; i++) {
    main = clientWindows().find((w) => w.name === 'Velka');
    if (main && check(main)) return main;
    await sleep(100);
  }
  throw new Error(`${what}: ${JSON.stringify(main)}`);
}

// A click into the page first gives the web view the keyboard focus; the keys
// follow once the page has seen that click.
async function typeKeys(keys) {
  const main = clientWindows().find((w) => w.name === 'Velka');
  execFileSync('xdotool', ['windowactivate', '--sync', main.id]);
  await velka.until(`window.__clicked = false;
    addEventListener('pointerdown', () => { window.__clicked = true; }, { capture: true, once: true });
    return true`);
  execFileSync('xdotool', ['mousemove', '--window', main.id, String(main.width >> 1), String(main.height >> 1), 'click', '1']);
  await velka.until('return window.__clicked && document.hasFocus()');
  execFileSync('xdotool', ['key', '--clearmodifiers', keys]);
}

test('Ctrl+Shift+M gives the small undecorated window above the others; F11 fullscreen again', { skip }, async () => {
  await typeKeys('ctrl+shift+m');
  const mini = await untilWindow((w) => w.width === 540 && w.height === 480 && /_NET_WM_STATE_ABOVE/.test(w.props),
    'no mini window');
  // Motif hints: flags 0x2 (decorations given), decorations 0.
  assert.match(mini.props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0,/);
  assert.doesNotMatch(mini.props, /_NET_WM_STATE_FULLSCREEN/);
  await velka.until('return window.VelkaWindow.mode() === "mini"');

  await typeKeys('F11');
  const full = await untilWindow((w) => /_NET_WM_STATE_FULLSCREEN/.test(w.props) && !/_NET_WM_STATE_ABOVE/.test(w.props),
    'not fullscreen again');
  assert.ok(full.width > 540);
  await velka.until('return window.VelkaWindow.mode() === "fullscreen"');

  // The window manager's close goes to the page first, which lets it pass
  // after keeping the geometry; without a tray host the program then ends.
  const web = descendants(velka.child.pid).filter((p) => /WebKit/i.test(p.comm));
  await velka.test({ test: 'close_requested', window: 'main' });
  const result = await Promise.race([velka.exited, sleep(15000).then(() => 'still running')]);
  assert.deepEqual(result, { code: 0, signal: null });
  for (let i = 0; i < 30 && web.some((p) => alive(p.pid)); i++) await sleep(100);
  assert.deepEqual(web.filter((p) => alive(p.pid)), []);
});
