// The virtual display of a test file: an Xvfb of its own on a display number
// the server picks itself (-displayfd), with openbox as window manager
// (fullscreen and decorations need one). Page-test files run side by side,
// and one file's windows, focus and stacking must not meet another's, so no
// file uses a display it did not start, nor the one of the calling shell.
// The first call starts it and points this process's DISPLAY at it, so the
// programs the file starts and the X tools it runs find it; it ends with the
// test file's process.
import { spawn, execFileSync } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { sleep } from './processes.mjs';

const onPath = (name) => (process.env.PATH || '').split(delimiter).some((dir) => {
  try {
    accessSync(join(dir, name), constants.X_OK);
    return true;
  } catch (_) {
    return false;
  }
});

// Whether a display can be had here (scripts/setup installs both).
export const haveDisplay = () => onPath('Xvfb') && onPath('openbox');

let started = null;

// Resolves with the display's name (":N") once its window manager runs.
export function ownDisplay() {
  started ??= startDisplay();
  return started;
}

// Both helpers get the parent-death signal (setpriv): a test file's process
// that is killed takes its display with it.
const withParent = (argv) => ['setpriv', ['--pdeathsig', 'TERM', '--', ...argv]];

async function startDisplay() {
  const server = spawn(...withParent(['Xvfb', '-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp',
    '-noreset']), { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let errors = '';
  server.stderr.on('data', (d) => { errors = (errors + d).slice(-4000); });
  const number = await new Promise((resolve, reject) => {
    let out = '';
    server.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    server.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${errors}`)));
  });
  server.stdio[3].destroy();
  const display = `:${number}`;
  process.env.DISPLAY = display;
  const wm = spawn(...withParent(['openbox', '--sm-disable']), { stdio: 'ignore' });
  process.on('exit', () => {
    wm.kill('SIGTERM');
    server.kill('SIGTERM');
  });
  for (let i = 0; ; i++) {
    try {
      const out = execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' });
      if (/window id/.test(out)) break;
    } catch (_) { /* not yet */ }
    if (wm.exitCode !== null || i >= 300) throw new Error(`openbox did not start on ${display}`);
    await sleep(50);
  }
  // Neither keeps the test file's process alive: they end with it.
  for (const handle of [server, server.stderr, wm]) handle.unref();
  return display;
}
