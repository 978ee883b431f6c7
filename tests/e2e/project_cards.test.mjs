// The project page's files, MCP and SSH cards in Chromium against the web
// shell and the real core: registered files opened in the viewer or shown
// as text, a folder, a text file and builds (the cargo stand-in); the MCP
// servers of one project and agent tested against the fake MCP server over
// stdio and HTTP, saved and removed, shared as a template and set up from
// one; SSH connections against OpenSSH's sshd on a loopback port, their host
// keys trusted and a remote command run; answers that come after the
// project changed. Secrets go to a gnome-keyring of the test's own. The
// calls are read from the page's requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { startKeyring } from './support/keyring.mjs';
import { answerFrom, argsOf, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { png } from './support/png.mjs';
import { startSshd } from './support/sshd.mjs';
import { dataDir, SQLITE_WAIT, startVelka } from './support/velka.mjs';

const fakes = join(dirname(fileURLToPath(import.meta.url)), '..', 'fakes');
const FAKE_MCP = join(fakes, 'fake-mcp-server.mjs');
const XSS = '<img src=x onerror=alert(1)>';
const NOTES = '# Notizen\n\nErster Punkt.\n';

let keyring;
let sshd;
let mcp;
let mcpUrl;
let velka;
let browser;
let home;
let alpha;
let beta;
let cargoDir;
// The one main page of all tests, the calls it made since the test began,
// and its script errors and dialogs.
let page;
let calls;
let problems;
const ids = { docs: randomUUID(), api: randomUUID(), codex: randomUUID(), beta: randomUUID() };

const serversFile = () => join(dataDir(home), 'mcp-servers.json');
const storedServers = () => JSON.parse(readFileSync(serversFile(), 'utf8'));

before(async () => {
  keyring = await startKeyring();
  sshd = await startSshd({ hostKeys: ['ed25519', 'ecdsa'] });
  mcp = spawn(process.execPath, [FAKE_MCP, 'http'], {
    env: { ...process.env, FAKE_MCP_TOOLS: 'lesen,schreiben' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve) => createInterface({ input: mcp.stdout }).once('line', resolve));
  mcpUrl = `http://127.0.0.1:${JSON.parse(line).port}/mcp`;

  home = mkdtempSync(join(tmpdir(), 'velka-home-'));
  alpha = join(realpathSync(home), 'Alpha');
  beta = join(realpathSync(home), 'Beta');
  mkdirSync(alpha);
  mkdirSync(join(beta, 'src-desktop'), { recursive: true });
  writeFileSync(join(alpha, 'logo.PNG'), png(4, 3));
  writeFileSync(join(alpha, 'notes.md'), NOTES);
  writeFileSync(join(alpha, XSS), 'markup im Namen\n');
  writeFileSync(join(beta, 'src-desktop', 'Cargo.toml'), '[package]\nname = "demo"\n');
  // cargo is the stand-in; nothing else of tests/fakes goes on the path.
  const bin = join(home, 'bin');
  mkdirSync(bin);
  symlinkSync(join(fakes, 'cargo'), join(bin, 'cargo'));
  cargoDir = join(home, 'cargo');
  mkdirSync(cargoDir);
  writeFileSync(join(cargoDir, 'stderr'), 'Compiling demo v0.1.0\n');

  mkdirSync(dataDir(home), { recursive: true });
  const server = (id, name, transport, projects, agents) => ({ id, profileId: 'default', name, transport,
    command: transport === 'stdio' ? process.execPath : '', args: transport === 'stdio' ? [FAKE_MCP, 'stdio'] : [],
    url: transport === 'http' ? mcpUrl : '', projects, agents });
  writeFileSync(serversFile(), JSON.stringify([
    server(ids.docs, 'docs', 'stdio', [alpha], ['claude']),
    server(ids.codex, 'werkzeug', 'stdio', [alpha], ['codex']),
    server(ids.api, 'api', 'http', [beta, alpha], ['codex', 'claude']),
    server(ids.beta, 'fremd', 'stdio', [beta], ['claude']),
  ]));
  // A shared template as a sync may have brought it, with markup in its name.
  execFileSync('sqlite3', [...SQLITE_WAIT, join(dataDir(home), 'shared-sync.sqlite')], {
    input: 'CREATE TABLE mcp_templates(id TEXT PRIMARY KEY,payload TEXT);\n'
      + `INSERT INTO mcp_templates VALUES('t1','${JSON.stringify({ name: XSS, transport: 'http', url: 'https://mcp.example.com/mcp' })}');\n`,
  });
  velka = await startVelka({
    home,
    env: {
      DBUS_SESSION_BUS_ADDRESS: keyring.address,
      PATH: `${bin}:${process.env.PATH}`,
      FAKE_CARGO_DIR: cargoDir,
      // The stdio servers it starts list no tools.
      FAKE_MCP_TOOLS: '',
    },
  });
  for (const path of [alpha, beta]) await velka.call('project_add', { path });
  browser = await launchBrowser();
  ({ page, calls, problems } = await openCards());
});

after(async () => {
  await browser?.close();
  await velka?.stop();
  mcp?.kill();
  await sshd?.stop();
  await keyring?.stop();
});

// While set, `hold(cmd, args)` may give a promise that a request of the page
// waits for before it goes on to the core.
let hold = null;

// The main page with every agent ready and Claude chosen, showing the
// project page of Alpha.
async function openCards() {
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  calls = [];
  problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  await presetStorage(page, velka.url, { 'velka-theme': 'opus', 'velka-agent': 'claude', 'velka-project': alpha });
  const fixed = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (route) => {
    const cmd = commandOf(route.request());
    const args = argsOf(route.request(), {});
    if (cmd !== 'app_control_pending') calls.push({ cmd, args });
    const wait = hold ? hold(cmd, args) : null;
    if (wait) await wait;
    if (fixed[cmd] && (await answerFrom(fixed, route, args))) return;
    await route.continue();
  });
  // The sky draws into a tenth of the pixels at about eight frames a second.
  await page.addInitScript(() => {
    Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
    const frame = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 120);
  });
  await page.goto(velka.url);
  await page.waitForFunction((p) => !!window.VelkaSidebar && projectSelect.value === p && agentSelect.value === 'claude', alpha);
  await page.evaluate((p) => window.VelkaSidebar.showProject(p), alpha);
  await page.waitForFunction(() => document.body.dataset.view === 'project');
  return { page, calls, problems };
}

// Each test starts on Alpha's project page with Claude, its calls counted
// from there.
async function startOnAlpha() {
  if (await page.evaluate(() => agentSelect.value) !== 'claude') await pick(page, 'agentSelect', 'claude');
  if (await page.evaluate(() => projectSelect.value) !== alpha) await pick(page, 'projectSelect', alpha);
  await page.waitForFunction((p) => projectSelect.value === p && agentSelect.value === 'claude', alpha);
  calls.length = 0;
}

const sent = (calls, cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const waitList = (page, id, rows) => page.waitForFunction(([list, want]) => JSON.stringify(Array.from(
  document.getElementById(list).children, (row) => row.querySelector('.workspace-row__name')?.textContent ?? row.textContent))
  === JSON.stringify(want), [id, rows]);
// Waits for an output line's text; a wait that ends without it names what
// the line says.
async function waitOutput(page, id, text) {
  try {
    await page.waitForFunction(([o, t]) => document.getElementById(o).textContent === t, [id, text], { timeout: 20000 });
  } catch (error) {
    const shown = await page.evaluate((o) => document.getElementById(o).textContent, id);
    throw new Error(`${id} shows ${JSON.stringify(shown)}, not ${JSON.stringify(text)}: ${error.message}`);
  }
}
// Clicks the button of that label in the row of that name.
const clickRow = (page, list, name, label) => page.evaluate(([l, n, b]) => {
  const row = Array.from(document.getElementById(l).children).find((r) => r.querySelector('.workspace-row__name')?.textContent === n);
  Array.from(row.querySelectorAll('button')).find((x) => x.textContent === b).click();
}, [list, name, label]);
const pick = (page, id, value) => page.evaluate(([i, v]) => {
  const select = document.getElementById(i);
  select.value = v;
  select.dispatchEvent(new Event('change', { bubbles: true }));
}, [id, value]);

test('files: registered files opened as image or text, a folder, a new text file and two builds', async () => {
  await startOnAlpha();
  await waitList(page, 'artifactList', ['Noch keine Dateien aufgenommen.']);
  await page.click('#workspaceFiles summary >> text=Dateien und Ordner verwalten');

  for (const path of ['logo.PNG', 'notes.md', XSS]) {
    await page.fill('#artifactPath', ` ${path} `);
    await page.click('#artifactRegister');
    await waitOutput(page, 'artifactOutput', `Datei aufgenommen: ${path}`);
  }
  await waitList(page, 'artifactList', ['logo.PNG', 'notes.md', XSS]);
  assert.equal(await page.evaluate(() => artifactList.querySelectorAll('img').length), 0);
  assert.deepEqual(sent(calls, 'artifact_register').map((a) => a.relativePath), ['logo.PNG', 'notes.md', XSS]);
  // A file taken up twice: the core's message, the path kept.
  await page.click('#artifactRegister');
  await waitOutput(page, 'artifactOutput', 'Datei ist bereits als Artefakt eingetragen.');
  assert.equal(await page.inputValue('#artifactPath'), ` ${XSS} `);

  // "logo.PNG" opens in the image viewer; "notes.md" shows its text.
  await clickRow(page, 'artifactList', 'logo.PNG', 'Ansehen');
  await page.waitForFunction(() => viewerPanel.classList.contains('is-open') && viewerName.textContent === 'logo.PNG');
  assert.equal(sent(calls, 'artifact_preview').length, 0);
  assert.equal(sent(calls, 'artifact_image_path').length, 1);
  await page.click('#viewerClose');
  await clickRow(page, 'artifactList', 'notes.md', 'Ansehen');
  await waitOutput(page, 'artifactOutput', NOTES);

  // A folder: the trimmed path, the folder's text in the output.
  await page.fill('#workspaceFolder', ' src/teil ');
  await page.click('#workspaceFolderCreate');
  await waitOutput(page, 'artifactOutput', `Ordner angelegt: ${join(alpha, 'src', 'teil')}`);
  assert.ok(existsSync(join(alpha, 'src', 'teil')));
  assert.deepEqual(sent(calls, 'project_subfolder_create'), [{ project: alpha, relative: 'src/teil' }]);

  // A new text file in it: its content as typed, the list reloaded.
  await page.fill('#artifactPath', 'src/teil/entwurf.md');
  await page.fill('#artifactContent', '  Eingerückt\n');
  await page.click('#artifactCreate');
  await waitOutput(page, 'artifactOutput', 'Artefakt erstellt: src/teil/entwurf.md');
  await waitList(page, 'artifactList', ['logo.PNG', 'notes.md', XSS, 'src/teil/entwurf.md']);
  assert.equal(readFileSync(join(alpha, 'src', 'teil', 'entwurf.md'), 'utf8'), '  Eingerückt\n');
  await page.click('#artifactCreate');
  await waitOutput(page, 'artifactOutput', 'Datei existiert bereits.');
  assert.equal(await page.inputValue('#artifactContent'), '  Eingerückt\n');

  // "Rust bauen" without Cargo.toml: the running line first, then the message.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  hold = (cmd) => (cmd === 'artifact_build' ? held : null);
  await page.click('#workspaceFiles summary >> text=Projekt bauen');
  await page.click('#artifactBuildRust');
  await waitOutput(page, 'artifactOutput', 'Build läuft …');
  hold = null;
  release();
  await waitOutput(page, 'artifactOutput', 'Cargo.toml fehlt in diesem Projekt.');
  assert.deepEqual(sent(calls, 'artifact_build'), [{ project: alpha, recipe: 'rust' }]);

  // The desktop-app build in Beta runs cargo in its sub-folder.
  await pick(page, 'projectSelect', beta);
  await waitList(page, 'artifactList', ['Noch keine Dateien aufgenommen.']);
  await page.click('#artifactBuildDesktop');
  await waitOutput(page, 'artifactOutput', 'Build erfolgreich.\n\nCompiling demo v0.1.0\n');
  assert.deepEqual(readFileSync(join(cargoDir, 'args'), 'utf8').split('\0'), ['build', '']);
  assert.deepEqual(sent(calls, 'artifact_build').at(-1), { project: beta, recipe: 'desktop' });
  assert.deepEqual(problems, []);
});

test('MCP: the project\'s and agent\'s servers, a test, save and remove, sharing and a shared template', async () => {
  await startOnAlpha();
  const template = `Geteilte Vorlage: ${XSS}`;
  await waitList(page, 'mcpList', ['docs · lokal', 'api · HTTPS', template]);
  assert.equal(await page.evaluate(() => mcpList.querySelectorAll('img').length), 0);

  // "Testen": the tools' names, or "keine".
  await clickRow(page, 'mcpList', 'api · HTTPS', 'Testen');
  await waitOutput(page, 'mcpOutput', 'Werkzeuge: lesen, schreiben');
  await clickRow(page, 'mcpList', 'docs · lokal', 'Testen');
  await waitOutput(page, 'mcpOutput', 'Werkzeuge: keine');
  assert.deepEqual(sent(calls, 'mcp_server_test'), [{ id: ids.api }, { id: ids.docs }]);

  // Another agent lists its own.
  await pick(page, 'agentSelect', 'codex');
  await waitList(page, 'mcpList', ['werkzeug · lokal', 'api · HTTPS', template]);
  await pick(page, 'agentSelect', 'claude');
  await waitList(page, 'mcpList', ['docs · lokal', 'api · HTTPS', template]);

  // The share fold shows the five members; sharing stores the template,
  // and the sync event lists it.
  const shown = await page.evaluate(() => document.querySelector('#mcpList .workspace-json').textContent);
  assert.equal(shown, JSON.stringify({ name: 'docs', transport: 'stdio', command: process.execPath, args: [FAKE_MCP, 'stdio'], url: '' }, null, 2));
  await page.evaluate(() => {
    const fold = document.querySelector('#mcpList .workspace-fold--share');
    fold.open = true;
    Array.from(fold.querySelectorAll('button')).find((b) => b.textContent === 'Diese Vorlage freigeben').click();
  });
  await waitOutput(page, 'mcpOutput', 'Vorlage für den nächsten Abgleich freigegeben. Änderungen später erneut freigeben.');
  assert.deepEqual(sent(calls, 'shared_mcp_publish'), [{ id: ids.docs }]);
  await velka.test({ test: 'emit', event: 'velka://harness-sync', payload: null });
  await page.waitForFunction(() => Array.from(mcpList.children).some((r) => r.textContent.startsWith('Geteilte Vorlage: docs')));
  // So does the page's own report of a finished sync.
  const lists = sent(calls, 'mcp_server_list').length;
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('velka:sync-completed')));
  await until(() => sent(calls, 'mcp_server_list').length === lists + 1);
  await waitList(page, 'mcpList', ['docs · lokal', 'api · HTTPS', template, 'Geteilte Vorlage: docs']);

  // A template fills the add form and opens it; nothing is saved.
  const saves = sent(calls, 'mcp_server_save').length;
  await clickRow(page, 'mcpList', template, 'Prüfen und für diesen Agenten einrichten');
  await waitOutput(page, 'mcpOutput', 'Lokale Pfade prüfen und anschließend speichern. Die Vorlage ist noch nicht aktiv.');
  assert.deepEqual(await page.evaluate(() => ({ open: mcpAddFold.open, focus: document.activeElement.id, name: mcpName.value,
    transport: mcpTransport.value, command: mcpCommand.value, args: mcpArgs.value, url: mcpUrl.value })),
  { open: true, focus: 'mcpName', name: XSS, transport: 'http', command: '', args: '', url: 'https://mcp.example.com/mcp' });
  assert.equal(sent(calls, 'mcp_server_save').length, saves);

  // Saving: an empty line between two arguments gives two; the list reloads.
  await page.fill('#mcpName', ' neu ');
  await page.selectOption('#mcpTransport', 'stdio');
  await page.fill('#mcpCommand', process.execPath);
  await page.evaluate((fake) => { mcpArgs.value = `${fake}\n\nstdio`; }, FAKE_MCP);
  await page.fill('#mcpUrl', '');
  await page.click('#mcpSave');
  await waitOutput(page, 'mcpOutput', 'Gespeichert: neu. Teste die Verbindung vor dem Chat.');
  const [save] = sent(calls, 'mcp_server_save');
  assert.deepEqual(save, { server: { id: '', profileId: '', name: 'neu', transport: 'stdio', command: process.execPath,
    args: [FAKE_MCP, 'stdio'], url: '', projects: [alpha], agents: ['claude'] } });
  await page.waitForFunction(() => Array.from(mcpList.children).some((r) => r.textContent.startsWith('neu · lokal')));
  const saved = storedServers().find((s) => s.name === 'neu');
  assert.deepEqual([saved.profileId, saved.args], ['default', [FAKE_MCP, 'stdio']]);
  // The same name again: the core's message, the form kept.
  await page.click('#mcpSave');
  await waitOutput(page, 'mcpOutput', 'Ein MCP-Server mit diesem Namen existiert bereits.');
  assert.equal(await page.inputValue('#mcpName'), ' neu ');

  await clickRow(page, 'mcpList', 'neu · lokal', 'Entfernen');
  await waitOutput(page, 'mcpOutput', 'Verbindung entfernt.');
  await page.waitForFunction(() => !Array.from(mcpList.children).some((r) => r.textContent.startsWith('neu · lokal')));
  assert.ok(!storedServers().some((s) => s.name === 'neu'));
  assert.deepEqual(sent(calls, 'mcp_server_delete'), [{ id: saved.id }]);

  // Without a project: the hint, and nothing sent.
  const before = sent(calls, 'mcp_server_save').length;
  await pick(page, 'projectSelect', '');
  await page.waitForFunction(() => projectSelect.value === '');
  await page.click('#mcpSave');
  await waitOutput(page, 'mcpOutput', 'Bitte zuerst ein Projekt wählen.');
  assert.equal(sent(calls, 'mcp_server_save').length, before);
  assert.deepEqual(problems, []);
});

test('SSH: a connection saved, its host keys looked at twice and trusted, then a test and a command', async () => {
  await startOnAlpha();
  await waitList(page, 'sshList', ['Noch keine SSH-Verbindung gespeichert.']);
  await page.click('#workspaceSsh summary >> text=SSH-Verbindung hinzufügen');
  await page.fill('#sshName', ' srv ');
  await page.fill('#sshHost', ' 127.0.0.1 ');
  await page.fill('#sshPort', '');
  await page.fill('#sshUser', sshd.user);
  await page.fill('#sshKey', sshd.clientKey);
  await page.click('#sshSave');
  await waitOutput(page, 'sshOutput', 'Ungültiger SSH-Port.');
  assert.equal(await page.inputValue('#sshName'), ' srv ');
  await page.fill('#sshPort', String(sshd.port));
  await page.click('#sshSave');
  await waitOutput(page, 'sshOutput', 'SSH-Profil gespeichert. Prüfe jetzt den Hostschlüssel.');
  const label = `srv · ${sshd.user}@127.0.0.1:${sshd.port}`;
  await waitList(page, 'sshList', [label]);
  assert.deepEqual(sent(calls, 'ssh_profile_save').at(-1), { profile: { id: '', name: 'srv', host: '127.0.0.1',
    port: sshd.port, user: sshd.user, keyPath: sshd.clientKey } });

  // Looking twice adds the trust buttons twice.
  const trusts = () => page.evaluate(() => Array.from(document.querySelectorAll('#sshList .workspace-trust'), (b) => b.textContent));
  const fingerprints = sshd.fingerprints().sort();
  for (let look = 1; look <= 2; look++) {
    await clickRow(page, 'sshList', label, 'Hostschlüssel prüfen');
    await page.waitForFunction((n) => document.querySelectorAll('#sshList .workspace-trust').length === n, look * fingerprints.length);
  }
  const output = await page.evaluate(() => sshOutput.textContent);
  assert.match(output, /^Fingerabdruck: SHA256:\S+, SHA256:\S+\. Vergleiche ihn mit einer vertrauenswürdigen Quelle\.$/);
  const offered = await trusts();
  assert.deepEqual(offered.slice(0, 2).sort(), fingerprints.map((f) => `Vertrauen: ${f}`));
  assert.deepEqual(offered.slice(2).sort(), offered.slice(0, 2).sort());
  // Each trust button leaves with the stored message.
  for (let left = offered.length; left > 0; left--) {
    await page.evaluate(() => sshOutput.replaceChildren());
    await page.evaluate(() => document.querySelector('#sshList .workspace-trust').click());
    await waitOutput(page, 'sshOutput', 'Hostschlüssel gespeichert.');
    await page.waitForFunction((n) => document.querySelectorAll('#sshList .workspace-trust').length === n, left - 1);
  }
  const [profile] = await velka.call('ssh_profile_list');
  assert.equal(sent(calls, 'ssh_host_trust').length, 4);
  assert.ok(sent(calls, 'ssh_host_trust').every((a) => a.id === profile.id && fingerprints.includes(a.fingerprint)));

  await clickRow(page, 'sshList', label, 'Verbinden');
  await waitOutput(page, 'sshOutput', 'VELKA_SSH_OK\n');
  await page.click('#workspaceSsh summary >> text=Remote-Befehl vorbereiten');
  await page.fill('#sshCommand', 'echo "$((6 * 7))"');
  await clickRow(page, 'sshList', label, 'Befehl ausführen');
  await waitOutput(page, 'sshOutput', '42\n');
  assert.deepEqual(sent(calls, 'ssh_run'), [{ id: profile.id, command: 'echo "$((6 * 7))"' }]);

  await clickRow(page, 'sshList', label, 'Entfernen');
  await waitList(page, 'sshList', ['Noch keine SSH-Verbindung gespeichert.']);
  assert.deepEqual(await velka.call('ssh_profile_list'), []);
  assert.deepEqual(problems, []);
});

test('answers of artifact_list and mcp_server_list that come after the project changed leave the new cards alone', async () => {
  let release;
  const late = new Promise((resolve) => { release = resolve; });
  await startOnAlpha();
  await page.waitForFunction(() => artifactList.children.length > 0 && mcpList.children.length > 0);
  // A reload of Alpha's cards whose answers wait.
  hold = (cmd, args) => ((cmd === 'artifact_list' && args.project === alpha) || cmd === 'mcp_server_list' ? late : null);
  const asked = calls.length;
  await page.evaluate(() => document.dispatchEvent(new Event('velka-projects-loaded')));
  await until(() => calls.slice(asked).filter((c) => c.cmd === 'mcp_server_list').length === 1
    && calls.slice(asked).some((c) => c.cmd === 'artifact_list'));
  hold = null;
  await pick(page, 'projectSelect', beta);
  await waitList(page, 'artifactList', ['Noch keine Dateien aufgenommen.']);
  // Beta's servers for Claude, and the template.
  await page.waitForFunction(() => Array.from(mcpList.children, (r) => r.querySelector('.workspace-row__name')?.textContent)
    .slice(0, 2).join('|') === 'api · HTTPS|fremd · lokal');
  const cards = () => page.evaluate(() => ({
    files: Array.from(artifactList.children, (r) => r.textContent), mcp: Array.from(mcpList.children, (r) => r.textContent),
    outputs: [artifactOutput.textContent, mcpOutput.textContent],
  }));
  const drawn = await cards();
  const answered = Promise.all(['mcp_server_list', 'artifact_list']
    .map((cmd) => page.waitForResponse((r) => commandOf(r.request()) === cmd)));
  release();
  await answered;
  // One more round trip through the core after the late answers went out.
  await page.evaluate(() => window.__VELKA_SHELL__.invoke('project_list'));
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.deepEqual(await cards(), drawn);
  assert.deepEqual(problems, []);
});
