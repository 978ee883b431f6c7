// Starts the velka program for the page tests, in the web shell (the main
// page's address read from its output) or in the desktop shell (on the test
// file's own virtual display, test entries on standard input), with the
// stand-ins it talks to, and ends it with everything it started.
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, realpathSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ownDisplay } from './display.mjs';
import { descendants, sleep, waitAllGone } from './processes.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const fakes = join(root, 'tests', 'fakes');
export const VELKA_EXE = process.env.VELKA_EXE || join(process.env.VELKA_BUILD_DIR || join(root, 'build'), 'velka');

export const IDENTIFIER = 'de.orx-systems.velka';
export const dataDir = (home) => join(home, '.local', 'share', IDENTIFIER);

// The first arguments for the sqlite3 program on a store the running program
// also writes: it waits up to 30 s for the program's write to end instead of
// failing at once with "database is locked".
export const SQLITE_WAIT = ['-cmd', '.timeout 30000'];

// A fresh throwaway HOME below the test file's temporary folder.
export const freshHome = (prefix = 'velka-home-') => mkdtempSync(join(tmpdir(), prefix));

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
// allows one) with a resource folder of its own beside it: `files` maps a
// path below resources/ to the file copied there, to null for an empty
// folder, or to { link: path } for a symbolic link to that path. Answers the
// copy's path.
function programCopy(home, files) {
  const program = join(home, 'program');
  const resources = join(program, 'resources');
  mkdirSync(resources, { recursive: true });
  for (const [path, source] of Object.entries(files)) {
    if (source === null) {
      mkdirSync(join(resources, path), { recursive: true });
    } else if (typeof source === 'object') {
      mkdirSync(dirname(join(resources, path)), { recursive: true });
      symlinkSync(source.link, join(resources, path));
    } else {
      mkdirSync(dirname(join(resources, path)), { recursive: true });
      copyFileSync(source, join(resources, path));
    }
  }
  // The desktop shell is a library the program loads from beside itself.
  const place = (source, target) => {
    try {
      linkSync(source, target);
    } catch {
      copyFileSync(source, target);
    }
  };
  const exe = join(program, 'velka');
  place(VELKA_EXE, exe);
  const desktop = join(dirname(VELKA_EXE), 'libvelka-gtk.so');
  if (existsSync(desktop)) place(desktop, join(program, 'libvelka-gtk.so'));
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

// A variable, when its value is given.
const when = (name, value) => (value ? { [name]: value } : {});

// The stand-ins, each turned on with `true` or with an object of its options
// (a log only when one is named; the scripts they read default to files in
// the HOME): the variables that point the program at it, files for its
// resource folder, and what the test reads of it (`velka.fakes`).
const FAKES = {
  // The Codex app server (tests/fakes/fake-codex-app-server.mjs): answers by
  // the `script` file, writes every line it gets to `log`.
  codex: (home, { script = join(home, 'codex-script.json'), log = null }) => ({
    env: {
      VELKA_CODEX_PATH: join(fakes, 'fake-codex-app-server.mjs'),
      FAKE_CODEX_SCRIPT: script,
      ...when('FAKE_CODEX_LOG', log),
    },
    seen: { script, log },
  }),
  // Claude Code in stream-json mode (tests/fakes/claude).
  claude: (home, { log = null }) => ({
    env: { VELKA_CLAUDE_PATH: join(fakes, 'claude'), ...when('FAKE_CLAUDE_LOG', log) },
    seen: { log },
  }),
  // The harness bridge (tests/fakes/harness-bridge.mjs) as the program's own
  // bridge/harness.mjs, with a model-service key in the variable; `scripts`:
  // the folder its #script cues wait in.
  harness: (home, { log = null, scripts = null }) => ({
    env: {
      VELKA_DSH_BIN: join(fakes, 'harness-bridge.mjs'),
      OPENAI_API_KEY: 'dummy-key',
      ...when('FAKE_HARNESS_LOG', log),
      ...when('FAKE_HARNESS_SCRIPTS', scripts),
    },
    resources: { 'bridge/harness.mjs': join(fakes, 'harness-bridge.mjs') },
    seen: { log, scripts },
  }),
  // The stand-in wake-word library with an empty model folder, and the
  // scripted microphone: `script` is what the library hears, `microphone`
  // the audio source's script, `log` the library's calls (when given).
  wake: (home, { script = join(home, 'vosk.json'), microphone = join(home, 'microphone.json'), log = null }) => ({
    env: {
      VELKA_FAKE_VOSK_SCRIPT: script,
      VELKA_AUDIO_SOURCE: microphone,
      ...when('VELKA_FAKE_VOSK_LOG', log),
    },
    resources: {
      'wake/bin/libvosk.so': join(dirname(VELKA_EXE), 'tests', 'fakes', 'vosk', 'libvosk.so'),
      'wake/model': null,
    },
    seen: { script, microphone, log },
  }),
  // The model service (tests/fakes/fake-model-server.mjs) of the harness
  // agent and the ghost questions, started here; `log` gets its requests.
  model: async (home, { log = null }) => {
    const server = spawn(process.execPath, [join(fakes, 'fake-model-server.mjs')], {
      env: { ...process.env, ...when('FAKE_MODEL_LOG', log) },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const line = await new Promise((resolve, reject) => {
      createInterface({ input: server.stdout }).once('line', resolve);
      server.once('exit', (code) => reject(new Error(`the model service ended (${code})`)));
    });
    const base = `http://127.0.0.1:${JSON.parse(line).port}`;
    return {
      env: { VELKA_ORX_URL: base, OPENAI_API_KEY: 'dummy-key' },
      seen: { base, log },
      server,
    };
  },
};

// Starts the program. Options:
//   shell      'web' (the default) or 'gtk'
//   home       its HOME, with the XDG folders below it; made fresh unless given
//   fakes      stand-ins it talks to, by name (see FAKES): { codex: true,
//              harness: { log } }; their variables come before `env`
//   resources  files for a resource folder of its own, beside a copy of the
//              program (see programCopy); the fakes add theirs
//   env        further variables, over everything else
//   args       further arguments
//   prefix     a command that runs the program (it must exec it in the end,
//              as prlimit does, or keep it as its child, as dbus-run-session does)
// The start waits for the main page: the web shell's address, the desktop
// shell's page loaded with its bridge (a minute: a loaded machine's first
// WebKit page takes a while). A start that fails ends the program.
// stop() ends the program (the web shell with SIGTERM, the desktop shell with
// SIGKILL to it and its children), waits until its whole process tree and
// everything still running with its HOME has ended, stops the fakes it
// started and removes the HOME.
export async function startVelka({ shell = 'web', home = freshHome(), fakes: wanted = {}, resources = {},
  env = {}, args = [], prefix = [] } = {}) {
  const gtk = shell === 'gtk';
  if (!gtk && shell !== 'web') throw new Error(`no such shell: ${shell}`);
  const started = [];
  const seen = {};
  let fakeEnv = {};
  let files = { ...resources };
  try {
    for (const [name, options] of Object.entries(wanted)) {
      if (!options) continue;
      if (!FAKES[name]) throw new Error(`no such fake: ${name}`);
      const fake = await FAKES[name](home, options === true ? {} : options);
      if (fake.server) started.push(fake.server);
      fakeEnv = { ...fakeEnv, ...fake.env };
      files = { ...files, ...fake.resources };
      seen[name] = fake.seen;
    }
  } catch (e) {
    for (const server of started) server.kill('SIGTERM');
    throw e;
  }
  const exe = Object.keys(files).length ? programCopy(home, files) : VELKA_EXE;
  let shellEnv = {
    // No Secret Service unless a test names a bus: a key comes from the
    // variable at once, and no keyring of the user is touched.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
  };
  // The main page checks the release feed at load: unless a test names a
  // feed, that check goes to a closed port of this machine, never outside.
  const feedEnv = { VELKA_RELEASE_SERVER: 'https://127.0.0.1:9' };
  if (gtk) {
    const runtime = join(home, 'run');
    mkdirSync(runtime, { mode: 0o700 });
    shellEnv = {
      DISPLAY: await ownDisplay(),
      XDG_RUNTIME_DIR: runtime,
      // No session bus: nothing may start one, and no tray host exists.
      DBUS_SESSION_BUS_ADDRESS: '',
      NO_AT_BRIDGE: '1',
    };
  }
  const argv = [...prefix, exe, ...(gtk ? [] : ['--shell', 'web']), ...args];
  const child = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, ...homeEnv(home), VELKA_TEST_HOOKS: '1', ...feedEnv, ...shellEnv, ...fakeEnv, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.on('data', (d) => { stdout += d; });

  const velka = {
    child,
    home,
    fakes: seen,
    exited,
    output: () => stdout,
    errors: () => stderr,
    async stop() {
      const tree = descendants(child.pid).map((p) => p.pid);
      if (child.exitCode === null && child.signalCode === null) {
        if (gtk) {
          // Its web processes go with the killed program: left alone they
          // keep drawing, and writing their shader cache below home.
          child.kill('SIGKILL');
          for (const pid of tree) {
            try { process.kill(pid, 'SIGKILL'); } catch (_) { /* gone */ }
          }
        } else {
          child.kill('SIGTERM');
        }
        const ended = await Promise.race([exited.then(() => true), sleep(20000).then(() => false)]);
        if (!ended) {
          process.stderr.write(`velka (${child.pid}) did not end within 20 s of SIGTERM; killed\n`);
          child.kill('SIGKILL');
          await exited;
        }
      }
      for (const server of started) server.kill('SIGTERM');
      // Its children, and web processes or bridges that it left behind,
      // may still write below home for a moment.
      const killed = await waitAllGone([...tree, ...started.map((s) => s.pid)], home);
      if (killed.length) {
        process.stderr.write(`velka (${child.pid}) left ${killed.map((p) => `${p.comm} (${p.pid})`).join(', ')} ` +
          'running after its end; killed\n');
      }
      rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
    },
  };
  try {
    if (gtk) {
      Object.assign(velka, desktopEntries(child, () => stderr));
      await velka.until('return typeof window.__VELKA_SHELL__ === "object" && document.readyState === "complete"',
        'main', 60000);
    } else {
      Object.assign(velka, await webEntries(child, () => stdout, () => stderr, exited));
    }
  } catch (e) {
    await velka.stop();
    throw e;
  }
  return velka;
}

// The web shell's main page address, its commands and test entries.
async function webEntries(child, stdout, stderr, exited) {
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('velka printed no address: ' + stderr())), 30000);
    const look = () => {
      const m = /Velka: Hauptfenster unter (\S+)/.exec(stdout());
      if (m) {
        clearTimeout(timer);
        child.stdout.off('data', look);
        resolve(m[1]);
      }
    };
    child.stdout.on('data', look);
    exited.then(({ code }) => reject(new Error(`velka exited with ${code}: ${stderr()}`)));
  });
  const origin = new URL(url).origin;
  const token = new URL(url).searchParams.get('velka');
  return {
    url,
    origin,
    // A command of the main page, called with its token; a failure throws
    // with the command's message.
    async call(cmd, args = {}) {
      const res = await fetch(origin + '/__velka/ipc', {
        method: 'POST',
        headers: {
          'X-Velka-Token': token,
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
        headers: { 'X-Velka-Token': token },
        body: JSON.stringify(entry),
      });
      return res.json();
    },
  };
}

// The desktop shell's test entries: one JSON line each on its standard
// input, answered by a line with the same "seq" on its standard output.
function desktopEntries(child, stderr) {
  const waiting = new Map();
  let next = 1;
  // A program that has ended takes no more lines.
  child.stdin.on('error', () => {});
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (!line.startsWith('{')) return;
    const value = JSON.parse(line);
    const answer = waiting.get(value.seq);
    if (answer) {
      waiting.delete(value.seq);
      answer(value);
    }
  });
  const entries = {
    // One test entry; resolves with its answer line.
    test(entry, timeout = 15000) {
      const seq = next++;
      return new Promise((resolve, reject) => {
        if (child.exitCode !== null || child.signalCode !== null) {
          reject(new Error(`velka has ended (${child.exitCode ?? child.signalCode}): ${stderr()}`));
          return;
        }
        const timer = setTimeout(() => {
          waiting.delete(seq);
          reject(new Error('no answer to ' + JSON.stringify(entry) + '\n' + stderr()));
        }, timeout);
        waiting.set(seq, (v) => { clearTimeout(timer); resolve(v); });
        child.stdin.write(JSON.stringify({ ...entry, seq }) + '\n');
      });
    },
    // Runs `script` (the body of an async function) in a web view's page.
    async eval(script, webview = 'main', timeout = 15000) {
      const answer = await entries.test({ test: 'eval', webview, script }, timeout);
      if (!answer.ok) throw new Error('eval failed: ' + answer.error);
      return answer.value;
    },
    // Polls until `script` returns a truthy value, for at most a minute by
    // default (a page that loads in a second alone may take many on a busy
    // machine). A page that navigates away while it runs the script never
    // answers: each try gets a few seconds, and the next goes to the page
    // that came.
    async until(script, webview = 'main', timeout = 60000) {
      const end = Date.now() + timeout;
      let last;
      while (Date.now() < end) {
        if (child.exitCode !== null || child.signalCode !== null) {
          throw new Error(`velka has ended (${child.exitCode ?? child.signalCode}) while waiting for ${script}: ${stderr()}`);
        }
        try {
          last = await entries.eval(script, webview, Math.max(1000, Math.min(6000, end - Date.now())));
          if (last) return last;
        } catch (e) { last = e.message; }
        await sleep(150);
      }
      throw new Error(`timed out waiting for ${script} in ${webview} (last: ${JSON.stringify(last)})`);
    },
  };
  return entries;
}

// A program whose active profile is a second one (id, named "Arbeit") beside
// the default profile.
export function startVelkaInProfile(id, options = {}) {
  const home = freshHome();
  mkdirSync(dataDir(home), { recursive: true });
  writeFileSync(join(dataDir(home), 'profiles.json'), JSON.stringify({
    active: id,
    items: [{ id: 'default', name: 'Standard' }, { id, name: 'Arbeit', abbreviation: 'AR', icon: '' }],
    startupProfile: null,
    launchRequested: false,
  }));
  return startVelka({ ...options, home });
}
