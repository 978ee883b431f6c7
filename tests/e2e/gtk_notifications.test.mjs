// System notifications of the desktop shell on a private session bus: a
// page's send reaches the bus as the freedesktop `Notify` call, its body
// escaped for the markup that notification servers read.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startGtkVelka, startWindowManager, descendants, alive, sleep, haveDisplay } from './support/gtk.mjs';

const skip = haveDisplay() ? false : 'needs the virtual display of scripts/test';

let wm;
let velka;
let folder;
const monitorLog = () => join(folder, 'monitor.log');
const monitored = () => (existsSync(monitorLog()) ? readFileSync(monitorLog(), 'utf8') : '');

before(async () => {
  if (skip) return;
  wm = await startWindowManager();
  folder = mkdtempSync(join(tmpdir(), 'velka-bus-'));
  // dbus-run-session gives the program a bus of its own; dbus-monitor on it
  // writes down every call to the notification service.
  velka = await startGtkVelka({
    prefix: ['dbus-run-session', '--', 'sh', '-c',
      'dbus-monitor "type=method_call,interface=org.freedesktop.Notifications" > "$0" 2>&1 & exec "$@"', monitorLog()],
  });
  await velka.until('return typeof window.__VELKA_SHELL__ === "object" && document.readyState === "complete"');
});

after(async () => {
  if (velka) {
    // The program first, so that dbus-run-session ends with its bus and
    // monitor; its HOME goes once its web processes are gone too.
    const started = descendants(velka.child.pid);
    for (const p of started.filter((d) => d.comm === 'velka')) process.kill(p.pid, 'SIGTERM');
    const ended = await Promise.race([velka.exited.then(() => true), sleep(15000).then(() => false)]);
    if (!ended) for (const p of started) if (alive(p.pid)) process.kill(p.pid, 'SIGKILL');
    for (let i = 0; i < 100 && started.some((p) => alive(p.pid)); i++) await sleep(50);
    await velka.stop();
  }
  wm?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test('a page\'s notification reaches the bus with its body escaped', { skip }, async () => {
  // The monitor is in place once the bus has taken its name away.
  for (let i = 0; i < 100 && !/member=NameLost/.test(monitored()); i++) await sleep(50);
  assert.match(monitored(), /member=NameLost/);
  await velka.eval('await window.__VELKA_SHELL__.notification.sendNotification({ title: "Velka-Test", body: "a <b>" }); return true');
  const call = /member=Notify\n\s+string "Velka"\n\s+uint32 0\n\s+string ""\n\s+string "Velka-Test"\n\s+string "(.*)"\n/;
  for (let i = 0; i < 100 && !call.test(monitored()); i++) await sleep(50);
  assert.equal(call.exec(monitored())?.[1], 'a &lt;b&gt;', monitored());
});
