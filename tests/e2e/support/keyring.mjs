// A D-Bus session with an unlocked gnome-keyring of its own, in a throwaway
// folder, for a program whose credentials must reach a real Secret Service;
// it ends when its standard input closes.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

const firstLine = (stream) => new Promise((resolve, reject) => {
  const lines = createInterface({ input: stream });
  lines.once('line', (line) => { lines.close(); resolve(line); });
  stream.once('end', () => reject(new Error('ended without a line')));
});

// Answers { address, stop() }: the session bus's address for the program's
// DBUS_SESSION_BUS_ADDRESS.
export async function startKeyring() {
  const home = mkdtempSync(join(tmpdir(), 'velka-keyring-'));
  mkdirSync(join(home, 'run'));
  chmodSync(join(home, 'run'), 0o700);
  const child = spawn('dbus-run-session', ['--', join(root, 'tests', 'support', 'keyring-session.sh')], {
    env: { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_RUNTIME_DIR: join(home, 'run') },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  child.stdin.write('velka-test-keyring\n');
  const address = await firstLine(child.stdout);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    address,
    async stop() {
      child.stdin.end();
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
}
