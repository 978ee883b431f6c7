// The X server's view of the desktop shell (started with
// `startVelka({ shell: 'gtk' })` on the test file's own display): its
// top-level windows and the screen's pixels.
import { execFileSync } from 'node:child_process';

// The top-level windows the window manager manages, with their properties.
export function clientWindows() {
  const list = execFileSync('xprop', ['-root', '_NET_CLIENT_LIST'], { encoding: 'utf8' });
  const ids = (list.split('#')[1] || '').split(',').map((s) => s.trim()).filter(Boolean);
  return ids.map((id) => {
    const props = execFileSync('xprop', ['-id', id, 'WM_NAME', '_NET_WM_STATE', '_MOTIF_WM_HINTS'],
      { encoding: 'utf8' });
    const name = /WM_NAME\([^)]*\) = "(.*)"/.exec(props)?.[1];
    const geometry = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
    const width = Number(/Width: (\d+)/.exec(geometry)?.[1]);
    const height = Number(/Height: (\d+)/.exec(geometry)?.[1]);
    return { id, name, props, width, height };
  });
}

export function screenSize() {
  const info = execFileSync('xwininfo', ['-root'], { encoding: 'utf8' });
  return { width: Number(/Width: (\d+)/.exec(info)[1]), height: Number(/Height: (\d+)/.exec(info)[1]) };
}

// The whole screen as raw RGB bytes.
export function screenshot() {
  const { width, height } = screenSize();
  const rgb = execFileSync('import', ['-silent', '-window', 'root', '-depth', '8', 'rgb:-'],
    { maxBuffer: width * height * 3 + 1024 });
  return { width, height, rgb };
}
