// Starts the velka program with the web shell for end-to-end tests and finds
// the main page's address in its output.
import { spawn } from 'node:child_process';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const VELKA_EXE = process.env.VELKA_EXE || join(process.env.VELKA_BUILD_DIR || join(root, 'build'), 'velka');

export const IDENTIFIER = 'de.orx-systems.velka';
export const dataDir = (home) => join(home, '.local', 'share', IDENTIFIER);

// The folder "App" in the home and the markdown artifact "plan-abc123"
// ("Plan", one version) in the program's artifact store; answers the folder.
export function projectWithPlan(home) {
  const project = join(realpathSync(home), 'App');
  mkdirSync(project);
  const folder = join(dataDir(home), '.velka', 'artifacts', 'plan-abc123');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'meta.json'), JSON.stringify({
    id: 'plan-abc123', title: 'Plan', kind: 'markdown', versions: [{ n: 1, created: 5 }],
  }));
  writeFileSync(join(folder, 'v1.md'), '# Plan\n\nText.\n');
  return project;
}

// A copy of the program in `home`/program (a hard link where the file system
// allows one), so that a resource folder of the test's own lies beside it:
// `harnessBridge` puts the given script there as the harness bridge,
// `fakeWake` the stand-in wake-word library and an empty model folder.
// Answers the copy's path.
export function programCopy(home, { harnessBridge = null, fakeWake = false } = {}) {
  const program = join(home, 'program');
  const resources = join(program, 'resources');
  mkdirSync(resources, { recursive: true });
  if (harnessBridge) {
    mkdirSync(join(resources, 'bridge'));
    copyFileSync(harnessBridge, join(resources, 'bridge', 'harness.mjs'));
  }
  if (fakeWake) {
    mkdirSync(join(resources, 'wake', 'bin'), { recursive: true });
    mkdirSync(join(resources, 'wake', 'model'));
    copyFileSync(join(dirname(VELKA_EXE), 'tests', 'fakes', 'vosk', 'libvosk.so'),
      join(resources, 'wake', 'bin', 'libvosk.so'));
  }
  const exe = join(program, 'velka');
  try {
    linkSync(VELKA_EXE, exe);
  } catch {
    copyFileSync(VELKA_EXE, exe);
  }
  return exe;
}

// The variables that put a program's HOME and its XDG folders below `home`.
export function homeEnv(home) {
  return {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_STATE_HOME: join(home, '.local/state'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
  };
}

// env: extra variables; home: a HOME (with its XDG tree below it), made fresh
// unless given; prefix: a command that runs the program (it must exec it, as
// prlimit does); exe: another copy of the program (one with its own resource
// folder). stop() removes the HOME either way.
export async function startVelka({ env = {}, args = [], prefix = [], exe = VELKA_EXE,
  home = mkdtempSync(join(tmpdir(), 'velka-home-')) } = {}) {
  const argv = [...prefix, exe, '--shell', 'web', ...args];
  const child = spawn(argv[0], argv.slice(1), {
    env: {
      ...process.env,
      ...homeEnv(home),
      VELKA_TEST_HOOKS: '1',
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('velka printed no address: ' + stderr)), 15000);
    child.stdout.on('data', (d) => {
      stdout += d;
      const m = /Velka: Hauptfenster unter (\S+)/.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`velka exited with ${code}: ${stderr}`)));
  });
  const origin = new URL(url).origin;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    url,
    origin,
    child,
    home,
    output: () => stdout,
    errors: () => stderr,
    exited,
    // A command of the main page, called with its token; a failure throws
    // with the command's message.
    async call(cmd, args = {}) {
      const res = await fetch(origin + '/__velka/ipc', {
        method: 'POST',
        headers: {
          'X-Velka-Token': new URL(url).searchParams.get('velka'),
          'X-Velka-Cmd': encodeURIComponent(cmd),
          'Content-Type': 'application/json',
          Origin: origin,
        },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      if (res.headers.get('x-velka-reply') !== 'json') throw new Error(`${cmd}: ${text}`);
      return text === '' ? null : JSON.parse(text);
    },
    // Test entries open only with the main page's token.
    async test(entry) {
      const res = await fetch(origin + '/__velka/test', {
        method: 'POST',
        headers: { 'X-Velka-Token': new URL(url).searchParams.get('velka') },
        body: JSON.stringify(entry),
      });
      return res.json();
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
    },
  };
}

// A program whose active profile is a second one (id, named "Arbeit") beside
// the default profile.
export function startVelkaInProfile(id, options = {}) {
  const home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  mkdirSync(dataDir(home), { recursive: true });
  writeFileSync(join(dataDir(home), 'profiles.json'), JSON.stringify({
    active: id,
    items: [{ id: 'default', name: 'Standard' }, { id, name: 'Arbeit', abbreviation: 'AR', icon: '' }],
    startupProfile: null,
    launchRequested: false,
  }));
  return startVelka({ ...options, home });
}
