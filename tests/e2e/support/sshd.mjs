// OpenSSH's sshd on a free port of 127.0.0.1 for the page tests: host keys of
// its own (ed25519, ECDSA and RSA unless fewer are asked for, each look at
// them costs a scan of every one), key logins only, and one client key
// (ed25519, no passphrase) for the user the tests run as. It is started by its
// absolute path (it starts itself again for each connection), the start
// waits for its "Server listening" line, and stop() ends it by its pid.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';


const keygen = (...args) => execFileSync('/usr/bin/ssh-keygen', ['-q', '-N', '', ...args], { stdio: 'ignore' });

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once sshd says it listens; rejects when it ends first.
function listening(child) {
  return new Promise((resolve, reject) => {
    let said = '';
    const lines = createInterface({ input: child.stderr });
    lines.on('line', (line) => {
      said += `${line}\n`;
      if (line.startsWith('Server listening on 127.0.0.1')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`sshd ended (${code}): ${said}`)));
  });
}

export async function startSshd({ hostKeys = ['ed25519', 'ecdsa', 'rsa'] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'velka-sshd-'));
  // sshd refuses to start without its privilege-separation folder.
  mkdirSync('/run/sshd', { recursive: true });
  const clientKey = join(dir, 'client_key');
  keygen('-t', 'ed25519', '-C', 'velka-test', '-f', clientKey);
  writeFileSync(join(dir, 'authorized_keys'), readFileSync(`${clientKey}.pub`));
  for (const type of hostKeys) {
    keygen('-t', type, ...(type === 'rsa' ? ['-b', '2048'] : []), '-f', join(dir, `ssh_host_${type}_key`));
  }
  let lastError;
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    writeFileSync(join(dir, 'sshd_config'), [
      `Port ${port}`, 'ListenAddress 127.0.0.1',
      ...hostKeys.map((type) => `HostKey ${join(dir, `ssh_host_${type}_key`)}`),
      `PidFile ${join(dir, 'sshd.pid')}`, `AuthorizedKeysFile ${join(dir, 'authorized_keys')}`,
      'UsePAM no', 'StrictModes no', 'PubkeyAuthentication yes', 'PasswordAuthentication no',
      'KbdInteractiveAuthentication no', 'AuthenticationMethods publickey', 'PermitRootLogin prohibit-password', '',
    ].join('\n'));
    const child = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', join(dir, 'sshd_config')], { stdio: ['ignore', 'ignore', 'pipe'] });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    try {
      await listening(child);
    } catch (error) {
      // A port taken meanwhile by someone else is given up for another one.
      lastError = error;
      continue;
    }
    return {
      port,
      user: userInfo().username,
      clientKey,
      // The host keys' SHA-256 fingerprints as ssh-keygen shows them.
      fingerprints: () => hostKeys.map((type) => execFileSync('/usr/bin/ssh-keygen',
        ['-l', '-E', 'sha256', '-f', join(dir, `ssh_host_${type}_key.pub`)], { encoding: 'utf8' }).split(' ')[1]),
      async stop() {
        if (child.exitCode === null && child.signalCode === null) {
          child.kill('SIGTERM');
          await exited;
        }
        rmSync(dir, { recursive: true, force: true });
      },
    };
  }
  rmSync(dir, { recursive: true, force: true });
  throw lastError;
}
