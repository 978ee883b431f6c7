// Starts velka with the desktop shell under the virtual display the e2e stage
// runs in (xvfb-run), with openbox as window manager and the test entries on
// standard input (VELKA_TEST_HOOKS=1), and reads the X server's view of it.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, readdirSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { VELKA_EXE, homeEnv } from './velka.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function haveDisplay() {
  return !!process.env.DISPLAY;
}

// One window manager for a test file; fullscreen and decorations need one.
export async function startWindowManager() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  for (let i = 0; i < 50; i++) {
    try {
      const out = execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' });
      if (/window id/.test(out)) break;
    } catch (_) { /* not yet */ }
    await sleep(100);
  }
  return { stop: () => wm.kill('SIGTERM') };
}

// All processes below `pid` (children, grandchildren, …).
export function descendants(pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      parents.set(Number(name), { ppid: Number(fields[1]), comm });
    } catch (_) { /* gone */ }
  }
  const found = [];
  const walk = (p) => {
    for (const [child, info] of parents) {
      if (info.ppid === p) {
        found.push({ pid: child, comm: info.comm });
        walk(child);
      }
    }
  };
  walk(pid);
  return found;
}

// WebKit's processes that run with `home` as their HOME: a program's web
// processes can outlive it for a moment, no longer its children then.
function webProcessesIn(home) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!/^WebKit/.test(readFileSync(`/proc/${name}/comm`, 'utf8'))) continue;
      if (readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(`HOME=${home}`)) found.push(Number(name));
    } catch (_) { /* gone, or not ours */ }
  }
  return found;
}

export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/\) Z /.test(stat);
  } catch (_) {
    return false;
  }
}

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

// prefix: a command that runs the program (it must exec it in the end);
// home: a HOME (with its XDG tree below it), made fresh unless given.
// stop() removes the HOME either way.
export async function startGtkVelka({ env = {}, prefix = [], home = mkdtempSync(join(tmpdir(), 'velka-gtk-')) } = {}) {
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const argv = [...prefix, VELKA_EXE];
  const child = spawn(argv[0], argv.slice(1), {
    env: {
      ...process.env,
      ...homeEnv(home),
      XDG_RUNTIME_DIR: runtime,
      // No session bus: nothing may start one, and no tray host exists.
      DBUS_SESSION_BUS_ADDRESS: '',
      NO_AT_BRIDGE: '1',
      VELKA_TEST_HOOKS: '1',
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  const waiting = [];
  const answers = [];
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.on('data', (d) => {
    stdout += d;
    let nl;
    while ((nl = stdout.indexOf('\n')) >= 0) {
      const line = stdout.slice(0, nl);
      stdout = stdout.slice(nl + 1);
      if (!line.startsWith('{')) continue;
      const value = JSON.parse(line);
      const i = waiting.findIndex((w) => w.seq === value.seq);
      if (i >= 0) waiting.splice(i, 1)[0].resolve(value);
      else answers.push(value);
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let next = 1;
  const velka = {
    child,
    home,
    errors: () => stderr,
    exited,
    // One test entry; resolves with its answer line.
    test(entry, timeout = 15000) {
      const seq = next++;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no answer to ' + JSON.stringify(entry) + '\n' + stderr)), timeout);
        waiting.push({ seq, resolve: (v) => { clearTimeout(timer); resolve(v); } });
        child.stdin.write(JSON.stringify({ ...entry, seq }) + '\n');
      });
    },
    // Runs `script` (the body of an async function) in a web view's page.
    async eval(script, webview = 'main', timeout = 15000) {
      const answer = await velka.test({ test: 'eval', webview, script }, timeout);
      if (!answer.ok) throw new Error('eval failed: ' + answer.error);
      return answer.value;
    },
    // Polls until `script` returns a truthy value. A page that navigates
    // away while it runs the script never answers: each try gets a few
    // seconds, and the next goes to the page that came.
    async until(script, webview = 'main', timeout = 15000) {
      const end = Date.now() + timeout;
      let last;
      while (Date.now() < end) {
        try {
          last = await velka.eval(script, webview, Math.max(1000, Math.min(6000, end - Date.now())));
          if (last) return last;
        } catch (e) { last = e.message; }
        await sleep(150);
      }
      throw new Error(`timed out waiting for ${script} in ${webview} (last: ${JSON.stringify(last)})`);
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        // Its web processes go with the killed program: left alone they keep
        // drawing, and writing their shader cache below home.
        const below = descendants(child.pid);
        child.kill('SIGKILL');
        for (const { pid } of below) {
          try { process.kill(pid, 'SIGKILL'); } catch (_) { /* gone */ }
        }
        await exited;
      }
      // Web processes of a program that ended by itself end first; one on
      // its way out may still write below home for a moment.
      for (const pid of webProcessesIn(home)) {
        try { process.kill(pid, 'SIGKILL'); } catch (_) { /* gone */ }
      }
      rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
    },
  };
  return velka;
}
