// The credential panel of the sync settings against the web shell, the real
// core with its vault script and a gnome-keyring on a bus of its own, and the
// fake sync server: the status before and after a connection, switching on as
// the first device, showing the pairing code and hiding it again, a typed
// code that never stays, another vault's code, a failing sync pass and
// switching off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { inBackground } from './support/clocked.mjs';
import { argsOf, commandOf } from './support/pending-agents.mjs';
import { startKeyring } from './support/keyring.mjs';
import { DEVICE_CODE, startSyncServer } from './support/sync-server.mjs';
import { startVelka } from './support/velka.mjs';

const TEXT = {
  unconnected: 'Zuerst den Sync-Server verbinden.',
  off: 'Schlüssel-Sync deaktiviert.',
  on: 'Schlüssel-Sync für dieses Profil aktiviert.',
  syncing: 'Zugangsdaten werden verschlüsselt abgeglichen …',
  synced: 'Zugangsdaten erfolgreich verschlüsselt abgeglichen.',
  shown: 'Code nur direkt im anderen Velka eingeben. Er wird nach 30 Sekunden ausgeblendet.',
  otherVault: 'Der Kopplungscode passt nicht zu diesem Sync-Profil.',
};
const OTHER_CODE = 'ab'.repeat(32);
const keyId = (code) => createHash('sha256').update(Buffer.from(code, 'hex')).digest('hex');

let keyring;
let server;
let velka;
let browser;
let panel;

before(async () => {
  [keyring, server] = await Promise.all([startKeyring(), startSyncServer()]);
  await server.script({ features: ['velka-profiles-v1', 'velka-knowledge-v1', 'velka-shared-v1', 'velka-settings-v1'] });
  velka = await startVelka({ env: { DBUS_SESSION_BUS_ADDRESS: keyring.address } });
  browser = await launchBrowser();
  panel = await openPanel();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
  server?.stop();
  await keyring?.stop();
});

// The main page on the settings page "sync" with the credential panel open,
// on Playwright's clock; the status line's texts and the command calls are
// recorded in order.
async function openPanel() {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const calls = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/__velka/ipc')) calls.push({ cmd: commandOf(request), args: argsOf(request) });
  });
  await presetStorage(page, velka.url, { 'velka-settings-section': 'sync', 'velka-sidebar': '{"open":false}' });
  await page.clock.install();
  // A page in the background draws no sky.
  await inBackground(page);
  await page.addInitScript(() => {
    window.__statuses = [];
    document.addEventListener('DOMContentLoaded', () => {
      const line = document.getElementById('secretSyncStatus');
      if (!line) return;
      new MutationObserver(() => window.__statuses.push(line.textContent))
        .observe(line, { childList: true, characterData: true, subtree: true });
    });
  });
  await page.goto(velka.url);
  await page.evaluate(() => { harnessSyncPanel.open = true; document.querySelector('.secret-sync-panel').open = true; });
  const sent = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const status = () => page.evaluate(() => secretSyncStatus.textContent);
  const field = () => page.evaluate(() => ({ value: secretSyncCode.value, type: secretSyncCode.type }));
  const buttons = () => page.evaluate(() => [secretSyncEnable, secretSyncReveal, secretSyncDisable].map((b) => b.disabled));
  const waitStatus = (text) => page.waitForFunction((t) => secretSyncStatus.textContent === t, text)
    .catch(async (e) => { throw new Error(`${e.message}; the status reads "${await status()}"`); });
  return { page, problems, calls, sent, status, field, buttons, waitStatus };
}

const MASKED_EMPTY = { value: '', type: 'password' };

test('the panel before and after the connection, and switching on as the first device', async () => {
  const { page, sent, field, waitStatus } = panel;
  assert.deepEqual(await page.evaluate(() => {
    const f = secretSyncCode;
    return [f.type, f.maxLength, f.autocomplete, f.spellcheck, f.placeholder,
      Array.from(document.querySelectorAll('.secret-sync-panel button'), (b) => [b.id, b.textContent])];
  }), ['password', 64, 'off', false, '64-stelliger Kopplungscode',
    [['secretSyncEnable', 'Schlüssel-Sync aktivieren'], ['secretSyncReveal', 'Kopplungscode anzeigen'],
      ['secretSyncDisable', 'Deaktivieren']]]);
  await waitStatus(TEXT.unconnected);

  // The connection saved as the form does it: the panel follows without a reload.
  await page.evaluate(() => { window.__sameDocument = true; });
  await page.evaluate(async ([url, code]) => {
    await window.__VELKA_SHELL__.invoke('harness_sync_configure', { serverUrl: url, deviceToken: code });
    document.dispatchEvent(new CustomEvent('velka:sync-configured'));
  }, [server.url, DEVICE_CODE]);
  await waitStatus(TEXT.off);
  assert.equal(await page.evaluate(() => window.__sameDocument), true);

  // First device: a field of blanks sends no code; the vault is written once
  // the sync pass has run.
  await page.evaluate(() => { secretSyncCode.value = '   '; window.__statuses.length = 0; secretSyncEnable.click(); });
  await waitStatus(TEXT.synced);
  assert.deepEqual(sent('secret_sync_configure'), [{ enabled: true, secretCode: null }]);
  assert.deepEqual(await page.evaluate(() => window.__statuses), [TEXT.syncing, TEXT.synced]);
  assert.deepEqual(await field(), MASKED_EMPTY);
  const { state } = await server.log();
  assert.ok(state.data.default.secrets.envelope, 'the vault was written');
  assert.equal((await velka.call('secret_sync_status')).enabled, true);
});

test('the pairing code: shown for 30 seconds, hidden at once on blur or the next press', async () => {
  const { page, sent, field, buttons, waitStatus } = panel;
  const reveal = async () => {
    await page.evaluate(() => secretSyncReveal.click());
    await waitStatus(TEXT.shown);
    await page.waitForFunction(() => secretSyncCode.type === 'text');
    return field();
  };
  const shown = await reveal();
  assert.match(shown.value, /^[0-9a-f]{64}$/i);
  assert.equal(shown.value, await velka.call('secret_sync_pairing_code'));
  assert.equal(keyId(shown.value), (await server.log()).state.data.default.secrets.envelope.keyId);
  await page.clock.runFor(29000);
  assert.deepEqual(await field(), { value: shown.value, type: 'text' });
  await page.clock.runFor(1000);
  assert.deepEqual(await field(), MASKED_EMPTY);

  await reveal();
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.deepEqual(await field(), MASKED_EMPTY);

  // The next press hides it before its command runs: "Deaktivieren".
  await reveal();
  await page.evaluate(() => { secretSyncDisable.click(); window.__afterPress = { value: secretSyncCode.value, type: secretSyncCode.type }; });
  assert.deepEqual(await page.evaluate(() => window.__afterPress), MASKED_EMPTY);
  await waitStatus(TEXT.off);
  assert.deepEqual(sent('secret_sync_configure').at(-1), { enabled: false, secretCode: null });
  assert.deepEqual(await buttons(), [false, false, false]);
  assert.equal((await velka.call('secret_sync_status')).enabled, false);
});

test('a typed code never stays: erased on blur, and cleared before the vault answers while every button waits', async () => {
  const { page, sent, field, buttons, waitStatus } = panel;
  const configured = sent('secret_sync_configure').length;
  await page.evaluate((code) => { secretSyncCode.value = code; }, OTHER_CODE);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.deepEqual(await field(), MASKED_EMPTY);
  assert.equal(sent('secret_sync_configure').length, configured, 'nothing was sent');

  // The vault request waits at the server: the field is already empty and
  // no second action can start.
  await server.script({ replies: [{ method: 'GET', path: '/v1/sync/secrets', gate: 'vault' }] });
  await page.evaluate((code) => { secretSyncCode.value = code; }, OTHER_CODE);
  await page.evaluate(() => secretSyncEnable.click());
  await until(() => sent('secret_sync_configure').length === configured + 1);
  assert.deepEqual(await field(), MASKED_EMPTY);
  assert.deepEqual(await buttons(), [true, true, true]);
  await server.open('vault');
  // The vault holds this device's key: another code does not fit it.
  await waitStatus(TEXT.otherVault);
  assert.deepEqual(sent('secret_sync_configure').at(-1), { enabled: true, secretCode: OTHER_CODE });
  assert.deepEqual(await buttons(), [false, false, false]);
});

test('a sync pass that fails after switching on shows its message; credential sync stays on', async () => {
  const { page, waitStatus } = panel;
  // Three failures: the page's pass, the test's own, and one to spare for
  // a background pass that may come between them.
  const failing = { method: 'GET', path: '/v1/sync/events', status: 500, body: '{"error":"kaputt"}' };
  await server.script({ replies: [failing, failing, failing] });
  await page.evaluate(() => { window.__statuses.length = 0; secretSyncEnable.click(); });
  await page.waitForFunction((t) => window.__statuses.length >= 2 && window.__statuses[0] === t, TEXT.syncing);
  const shown = await panel.status();
  const failure = await velka.call('harness_sync_now').then(() => null, (e) => e.message.replace(/^harness_sync_now: /, ''));
  assert.ok(failure, 'the second scripted failure fails the pass as well');
  assert.equal(shown, failure);
  assert.equal((await velka.call('secret_sync_status')).enabled, true);
  assert.deepEqual(panel.problems, []);
});
