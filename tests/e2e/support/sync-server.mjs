// The fake sync server of tests/fakes for the page tests, on 127.0.0.1.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// The device code the fake accepts (its own DEVICE_CODE; importing the fake
// would start it here).
export const DEVICE_CODE = 'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90';

const fake = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'fakes', 'sync-server.mjs');

// Starts the server; answers { url, script(s), log(), open(gate), stop() }.
export async function startSyncServer() {
  const child = spawn(process.execPath, [fake], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the sync server ended (${code})`)));
  });
  const url = `http://127.0.0.1:${JSON.parse(line).port}`;
  const post = (path, body) => fetch(url + path, { method: 'POST', body: body === undefined ? '' : JSON.stringify(body) });
  return {
    url,
    script: (script) => post('/__script', script),
    open: (gate) => post(`/__open?${encodeURIComponent(gate)}`),
    log: async () => (await fetch(url + '/__log')).json(),
    stop: () => child.kill('SIGTERM'),
  };
}
