// System notifications of the desktop shell on a private session bus: a
// page's send reaches the bus as the freedesktop `Notify` call, its body
// escaped for the markup that notification servers read.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { haveDisplay } from './support/display.mjs';
import { sleep } from './support/processes.mjs';
import { startVelka } from './support/velka.mjs';

const skip = haveDisplay() ? false : 'needs the virtual display of scripts/test';

let velka;
let folder;
const monitorLog = () => join(folder, 'monitor.log');
const monitored = () => (existsSync(monitorLog()) ? readFileSync(monitorLog(), 'utf8') : '');

before(async () => {
  if (skip) return;
  folder = mkdtempSync(join(tmpdir(), 'velka-bus-'));
  // dbus-run-session gives the program a bus of its own; dbus-monitor on it
  // writes down every call to the notification service.
  velka = await startVelka({
    shell: 'gtk',
    prefix: ['dbus-run-session', '--', 'sh', '-c',
      'dbus-monitor "type=method_call,interface=org.freedesktop.Notifications" > "$0" 2>&1 & exec "$@"', monitorLog()],
  });
  await velka.until('return typeof window.__VELKA_SHELL__ === "object" && document.readyState === "complete"');
});

after(async () => {
  // The program with its bus and monitor, and its web processes.
  await velka?.stop();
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
