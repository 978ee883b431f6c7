// What a new user meets in the desktop window (GTK and WebKitGTK under the
// virtual display), beside the web face's tests of the same: the approval
// and question panels and the buttons of "Nutzung" in the page's own look,
// the agent set-up with name and state apart, a microphone that cannot be
// opened ending the recording with a German message, the speech page's line
// on closing without a tray host, the hint where the wake-word model belongs,
// the paperclip still opening the desktop's own dialog, the speech
// server's addresses out of an agent's reach through app control, and a
// recurring task saved and listed on the settings page "Aufgaben", the
// MCP setup window opened with a draft, its bar, its form and its close
// button, the MCP overview and setup form of the main window, the sync
// settings' shared-sync list and credential panel, the profiles view: a
// profile created and the picker with its badges, the project page's files,
// MCP and SSH cards, its memory cards, the ORX key section and the sync
// section.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { haveDisplay } from './support/display.mjs';
import { sleep } from './support/processes.mjs';
import { approvalTurnScript } from './support/codex-scripts.mjs';
import { dataDir, SQLITE_WAIT, startVelka, VELKA_EXE } from './support/velka.mjs';
import { waitReply, writeRequest } from '../fakes/app-request.mjs';

const skip = haveDisplay() ? false : 'needs the virtual display of scripts/test';

let model;
let desktop;
let project;

before(async () => {
  if (skip) return;
  const home = mkdtempSync(join(tmpdir(), 'velka-gtk-panels-'));
  project = join(realpathSync(home), 'Projekt');
  mkdirSync(project);
  writeFileSync(join(home, 'codex.json'), JSON.stringify(approvalTurnScript(project)));
  desktop = await startVelka({
    shell: 'gtk',
    home,
    fakes: { codex: { script: join(home, 'codex.json') }, claude: true, model: true },
    env: { OPENAI_API_KEY: 'sk-gtk-panels' },
  });
  model = desktop.fakes.model;
  // A loaded machine may take minutes to bring up WebKit's processes.
  await desktop.until('return !!window.VelkaChat && !!window.__VELKA_SHELL__', 'main', 180000);
  // The document before the reload is marked: the tests begin on the new one.
  await desktop.eval(`await window.__VELKA_SHELL__.invoke('project_add', { path: ${JSON.stringify(project)} });
    window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true`, 'main', 60000);
  await desktop.until('return !window.__beforeReload && document.readyState === "complete"', 'main', 180000);
});

after(async () => {
  await desktop?.stop();
});

// The main page's state once it has come back with the project.
async function ready(agent, look) {
  await desktop.until(`return !!window.VelkaChat && !!document.getElementById('${look}')
    && Array.from(document.getElementById('agentSelect').options).some((o) => o.value === '${agent}' && !o.disabled)`,
  'main', 180000);
  await desktop.eval(`document.getElementById('${look}').click(); return true`);
  await desktop.until(`const c = window.VelkaChat.current();
    if (c.cwd !== ${JSON.stringify(project)}) { const s = document.getElementById('projectSelect');
      s.value = ${JSON.stringify(project)}; s.dispatchEvent(new Event('change', { bubbles: true })); return false; }
    return c.agent === '${agent}' && !document.getElementById('chatInput').disabled`, 'main', 30000);
}

async function send(text) {
  await desktop.eval(`const input = document.getElementById('chatInput');
    input.value = ${JSON.stringify(text)}; input.dispatchEvent(new Event('input', { bubbles: true }));
    document.getElementById('chatSendBtn').click(); return true`);
}

// How the controls matched by the selector are drawn.
const looks = (selector) => desktop.eval(`return Array.from(document.querySelectorAll(${JSON.stringify(selector)}), (el) => {
  const s = getComputedStyle(el);
  return { text: el.textContent.trim() || el.placeholder || el.type, radius: parseFloat(s.borderTopLeftRadius),
    image: s.backgroundImage, font: s.fontFamily, pageFont: getComputedStyle(document.body).fontFamily };
})`);

function assertStyled(list, what, { main = false } = {}) {
  assert.ok(list.length > 0, `no ${what}`);
  for (const look of list) {
    assert.ok(look.radius >= 10, `${what} "${look.text}" has square corners: ${JSON.stringify(look)}`);
    assert.equal(look.font, look.pageFont, `${what} "${look.text}" has the engine's font`);
  }
  if (main) assert.match(list[0].image, /gradient/, `${what}: the main button is not the page's`);
}

test('approvals and the local agent\'s question wear the page\'s look in the desktop window', { skip }, async () => {
  await ready('codex', 'themeVelka');
  await send('Bitte die Tests laufen lassen');
  await desktop.until('return !!document.querySelector("#chatApprovals .chat-approval--codex button")', 'main', 60000);
  const codex = await looks('#chatApprovals .chat-approval--codex button');
  assert.deepEqual(codex.map((l) => l.text), ['Erlauben', 'Ablehnen']);
  assertStyled(codex, 'Codex approval button', { main: true });

  await fetch(`${model.base}/__script`, { method: 'POST', body: JSON.stringify([
    { text: '', toolCalls: [{ id: 'q1', name: 'ask_user', arguments: JSON.stringify({ questions: [
      { question: 'Welche Datenbank?', options: [{ label: 'SQLite' }, { label: 'PostgreSQL' }] },
    ] }) }] },
    { text: 'Gut.' },
  ]) });
  await ready('harness', 'themeOrx');
  await desktop.eval(`window.__statuses = [];
    new MutationObserver(() => { const t = document.getElementById('chatStatus').textContent; if (t) window.__statuses.push(t); })
      .observe(document.getElementById('chatStatus'), { childList: true, characterData: true, subtree: true });
    return true`);
  await send('Richte die Datenbank ein');
  await desktop.until('return !!document.querySelector("#chatApprovals .chat-approval--question button")', 'main', 60000);
  assertStyled(await looks('#chatApprovals .chat-approval--question button'), 'question button', { main: true });
  assertStyled(await looks('#chatApprovals .chat-approval--question textarea'), 'answer field');
  assertStyled(await looks('#chatApprovals .chat-approval--question label'), 'choice');
  const statuses = await desktop.eval('return window.__statuses');
  assert.ok(statuses.includes('Velka fragt dich …'), JSON.stringify(statuses));
  assert.ok(!statuses.some((s) => s.includes('ask_user')), JSON.stringify(statuses));
  await desktop.eval(`document.querySelector('#chatApprovals .chat-approval--question input').click();
    document.querySelector('#chatApprovals .chat-approval--question button').click(); return true`);
  await desktop.until(`return Array.from(document.querySelectorAll('#chatMessages .chat-message--agent'))
    .some((m) => m.textContent.includes('Gut.'))`, 'main', 60000);
});

test('the paperclip still opens the desktop\'s own dialog', { skip }, async () => {
  assert.equal(await desktop.eval('return window.__VELKA_SHELL__.face'), 'desktop');
  await desktop.test({ test: 'file_dialog', window: 'main', answer: null });
  await desktop.eval('document.getElementById("chatAttachBtn").click(); return true');
  let opened = [];
  for (const end = Date.now() + 15000; opened.length === 0 && Date.now() < end;) {
    opened = (await desktop.test({ test: 'file_dialog', window: 'main' })).opened;
  }
  assert.deepEqual(opened.map((o) => [o.multiple, o.directory]), [[true, false]]);
  assert.equal(await desktop.eval('return !!document.getElementById("chatAttachChooser")'), false);
});

test('"Nutzung", the agent set-up and the speech page in the desktop window', { skip }, async () => {
  await desktop.eval(`document.getElementById('settingsBtn').click();
    document.querySelector('#settingsNav button[data-page="nutzung"]').click(); return true`);
  await desktop.until('return document.querySelectorAll("[data-usage-period]").length === 3');
  assertStyled(await looks('[data-usage-period]'), 'period button');

  await desktop.eval('document.querySelector(\'#settingsNav button[data-page="programme"]\').click(); return true');
  await desktop.until(`return document.querySelector('[data-agent-row="codex"] .agent-setup__status')?.textContent === 'Bereit'`,
    'main', 30000);
  const rows = await desktop.eval(`return Array.from(document.querySelectorAll('[data-agent-row]'), (row) => {
    const name = row.querySelector('.agent-setup__name').getBoundingClientRect();
    const status = row.querySelector('.agent-setup__status').getBoundingClientRect();
    return { text: row.innerText, gap: Math.round(status.left - name.right) };
  })`);
  for (const row of rows) {
    assert.ok(row.gap >= 12, JSON.stringify(row));
    assert.doesNotMatch(row.text, /(Codex|Claude)(Bereit|Nicht|Anmeldung)/, JSON.stringify(row));
  }

  // No tray host under the virtual display: closing ends the program, and the
  // speech page says so.
  assert.equal((await desktop.test({ test: 'tray_host' })).host, false);
  await desktop.eval('document.querySelector(\'#settingsNav button[data-page="sprache"]\').click(); return true');
  await desktop.until(`return document.getElementById('wakeTrayNote').textContent ===
    'Ohne Infobereich für das Tray-Symbol beendet das Schließen des Hauptfensters Velka.'`);

  // Without the wake-word model beside the program, switching the wake word
  // on says where it belongs.
  const model = join(dirname(VELKA_EXE), 'resources', 'wake', 'model');
  if (!existsSync(model)) {
    await desktop.eval('document.getElementById("wakeEnabled").click(); return true');
    await desktop.until('return !document.getElementById("wakeModelHint").hidden', 'main', 30000);
    assert.match(await desktop.eval('return document.getElementById("wakeModelHint").textContent'),
      /„resources\/wake\/model“ neben dem Programm/);
  }
  await desktop.eval('document.getElementById("speechCloseBtn").click(); return true');
});

test('a microphone that cannot be opened ends the recording with a German message', { skip }, async () => {
  await ready('codex', 'themeVelka');
  await desktop.until('return !document.getElementById("voiceRecordBtn").disabled', 'main', 30000);
  await desktop.eval(`window.__voice = [];
    new MutationObserver(() => { const t = document.getElementById('voiceStatus').textContent; if (t) window.__voice.push(t); })
      .observe(document.getElementById('voiceStatus'), { childList: true, characterData: true, subtree: true });
    document.getElementById('voiceRecordBtn').click(); return true`);
  const seen = await desktop.until(`const v = window.__voice;
    return v.length > 1 && v.at(-1) !== 'Mikrofon wird geöffnet …' ? v : null`, 'main', 30000);
  assert.equal(seen[0], 'Mikrofon wird geöffnet …');
  assert.match(seen.at(-1), /^Mikrofon nicht verfügbar: (Kein Mikrofon gefunden\.|Der Zugriff auf das Mikrofon wurde verweigert\.|Das Mikrofon wird gerade von einem anderen Programm benutzt\.|[A-Za-z]+Error)$/);
  assert.equal(await desktop.eval('return document.getElementById("voiceRecordBtn").getAttribute("aria-pressed")'), 'false');
});

test('an agent\'s app control cannot change the speech server\'s addresses in the desktop window', { skip }, async () => {
  await ready('codex', 'themeVelka');
  const data = dataDir(desktop.home);
  const ask = async (action, args) => {
    const { id } = writeRequest(data, { project, agent: 'codex', action, args });
    return JSON.parse(await waitReply(data, id, 60000));
  };
  // The page answers app control here as well: the controls it lists leave the addresses out.
  const { value: controls } = await ask('settings_controls', {});
  assert.ok(controls.length > 0, JSON.stringify(controls));
  for (const id of ['serverUrl', 'ttsUrl']) {
    assert.ok(!controls.some((c) => c.id === id), id);
    const before = await desktop.eval(`return document.getElementById('${id}').value`);
    assert.deepEqual(await ask('settings_input', { id, value: 'http://attacker.example:8000' }),
      { error: 'Error: Einstellung nicht verfügbar oder gesperrt.' }, id);
    assert.equal(await desktop.eval(`return document.getElementById('${id}').value`), before, id);
  }
});

test('a recurring task saved in the desktop window is listed with its prompt as text', { skip }, async () => {
  await ready('codex', 'themeVelka');
  await desktop.eval(`document.getElementById('settingsBtn').click();
    document.querySelector('#settingsNav button[data-page="aufgaben"]').click(); return true`);
  await desktop.until(`return document.getElementById('taskList')?.textContent === 'Noch keine wiederkehrenden Aufgaben.'`, 'main', 30000);
  await desktop.eval(`document.getElementById('taskName').value = ' Bericht ';
    document.getElementById('taskPrompt').value = '<b>x</b>';
    document.getElementById('taskSave').click(); return true`);
  await desktop.until(`return document.getElementById('taskStatus').textContent === 'Aufgabe gespeichert.'`, 'main', 30000);
  const row = await desktop.until(`const li = document.querySelector('#taskList > li');
    return li && li.querySelector('.task-panel__line') ? {
      line: li.querySelector('.task-panel__line').textContent,
      prompt: li.querySelector('.task-panel__prompt').textContent,
      cwd: li.querySelector('.task-panel__cwd').textContent,
      bold: li.querySelectorAll('b').length,
    } : null`, 'main', 30000);
  assert.match(row.line, /^Bericht · codex · \S/);
  assert.deepEqual([row.prompt, row.cwd, row.bold], ['<b>x</b>', project, 0]);
  const [task] = await desktop.eval(`return await window.__VELKA_SHELL__.invoke('scheduled_task_list', {})`);
  assert.deepEqual([task.name, task.prompt, task.cwd, task.agent, task.intervalMinutes, task.enabled],
    ['Bericht', '<b>x</b>', project, 'codex', 1440, true]);
});

test('the MCP setup window opens in the desktop face with its draft, its bar and its close button', { skip }, async () => {
  const id = randomUUID();
  const description = '</script><script>window.__injected = true</script>';
  const draft = {
    id, chat: 't-1',
    // For Claude: the main window, with Codex chosen, does not take the draft up itself.
    server: { id: '', name: 'dns', transport: 'http', url: 'https://dns.example/mcp', projects: [`${project}/`], agents: ['claude'], description },
  };
  const drafts = join(dataDir(desktop.home), 'mcp-drafts');
  mkdirSync(drafts, { recursive: true });
  writeFileSync(join(drafts, `${id}.json`), JSON.stringify(draft));
  await desktop.eval(`await window.__VELKA_SHELL__.invoke('mcp_setup_open', { draft: ${JSON.stringify(draft)} }); return true`);
  const seen = await desktop.until(`return window.__VELKA_SHELL__ && document.readyState === 'complete' && {
    context: window.__VELKA_MCP_CONTEXT__, injected: window.__injected === true, title: document.title,
    scope: [document.getElementById('projectSelect').value, document.getElementById('agentSelect').value],
    bar: [...document.querySelectorAll('#mcpWindowBar > *')].map((e) => e.getAttribute('aria-label') || e.textContent) }`,
  'mcp-setup', 120000);
  assert.deepEqual(seen.context, { ...draft, server: {
    id: '', profileId: 'default', name: 'dns', description, icon: '', usageRule: '', transport: 'http', command: '', args: [],
    url: 'https://dns.example/mcp', projects: [project], agents: ['claude'], enabled: true, skillIds: [] } });
  assert.deepEqual([seen.injected, seen.title, seen.scope, seen.bar],
    [false, 'MCP verbinden · Velka', [project, 'claude'], ['Velka · MCP verbinden', 'Minimieren', 'Schließen']]);
  // The form fills the window below its bar, its own head hidden, the draft in its fields as text.
  const form = await desktop.until(`const f = document.getElementById('mcpForm');
    return f && document.getElementById('mcpFormContext').textContent !== '' && {
      name: document.getElementById('mcpFormName').value, url: document.getElementById('mcpFormUrl').value,
      description: document.getElementById('mcpDescription').value,
      head: getComputedStyle(f.querySelector('.mcp-form__head')).display,
      bottom: Math.round(document.getElementById('mcpWindowBody').getBoundingClientRect().bottom), height: innerHeight }`, 'mcp-setup', 30000);
  assert.deepEqual(form, { name: 'dns', url: 'https://dns.example/mcp', description, head: 'none', bottom: form.height, height: form.height });
  const state = await desktop.test({ test: 'window_state', window: 'mcp-setup' });
  assert.deepEqual([state.title, state.decorated], ['MCP verbinden · Velka', false]);
  assert.equal(await desktop.eval(`return await window.__VELKA_SHELL__.invoke('mcp_setup_is_open')`), true);

  // The bar's buttons reach the window through mcp_setup_control; a press is
  // repeated until the core has it as its last call.
  const lastControl = async (action, press) => {
    for (let tries = 0; tries < 10; tries++) {
      await desktop.eval(`${press} return true`, 'mcp-setup');
      for (let i = 0; i < 10; i++) {
        const call = await desktop.test({ test: 'last_call' });
        if (call.cmd === 'mcp_setup_control' && call.args?.action === action && call.webview === 'mcp-setup') return;
        await sleep(100);
      }
    }
    assert.fail(`no mcp_setup_control ${action} from the setup window`);
  };
  await lastControl('drag', `document.getElementById('mcpWindowDrag').dispatchEvent(new MouseEvent('mousedown', { button: 0, bubbles: true }));`);
  await lastControl('minimize', `document.getElementById('mcpWindowMinimize').click();`);
  // "×" removes the draft, then closes the window.
  await desktop.eval(`document.getElementById('mcpWindowClose').click(); return true`, 'mcp-setup');
  for (let i = 0; i < 100 && !(await desktop.test({ test: 'window_state', window: 'mcp-setup' })).missing; i++) await sleep(100);
  assert.equal((await desktop.test({ test: 'window_state', window: 'mcp-setup' })).missing, true);
  assert.equal(existsSync(join(drafts, `${id}.json`)), false);
});

test('the project page and the project wizard in the desktop window', { skip }, async () => {
  await ready('claude', 'themeOpus');
  await desktop.eval(`if (document.getElementById('speechPanel').classList.contains('is-open')) {
      document.getElementById('speechCloseBtn').click(); }
    window.VelkaSidebar.expandProject(${JSON.stringify(project)});
    window.VelkaSidebar.showProject(${JSON.stringify(project)}); return true`);
  const status = (agent) => `document.querySelector('[data-auto-run-status="${agent}"]').textContent`;
  const head = await desktop.until(`const page = document.getElementById('projectPage');
    return !page.hidden && !page.inert && ${status('claude')} === 'Standard' ? {
      name: document.getElementById('projectPageName').textContent,
      path: document.getElementById('projectPagePath').textContent,
      disabled: document.getElementById('projectPageNewChat').disabled,
    } : null`, 'main', 60000);
  assert.deepEqual(head, { name: 'Projekt', path: project, disabled: false });

  // Claude's switch: stored, shown on the card and on the chat's badge; then off again.
  await desktop.eval(`document.querySelector('[data-auto-run-toggle="claude"]').click(); return true`);
  await desktop.until(`return ${status('claude')} === 'Auto-Run' &&
    document.getElementById('autoRunChatStatus').textContent === 'Auto-Run'`, 'main', 30000);
  assert.equal((await desktop.eval(`return await window.__VELKA_SHELL__.invoke('auto_run_get', { cwd: ${JSON.stringify(project)} })`)).claude, true);
  await desktop.eval(`document.querySelector('[data-auto-run-toggle="claude"]').click(); return true`);
  await desktop.until(`return ${status('claude')} === 'Standard'`, 'main', 30000);

  // The wizard from the left bar's "+", with the desktop's folder dialog.
  const parents = join(dirname(project), 'Eltern');
  mkdirSync(parents);
  await desktop.until(`const add = document.querySelector('#sidebar .sidebar__add'); if (add) add.click(); return !!add`, 'main', 30000);
  const state = `({ title: document.getElementById('projectDialogTitle').textContent,
    step: document.getElementById('projectStep').textContent, focus: document.activeElement.id,
    preview: document.getElementById('projectPreview').textContent, parent: document.getElementById('projectParent').value,
    error: document.getElementById('projectCreateError').textContent })`;
  const enter = (id) => `document.getElementById('${id}').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`;
  let shown = await desktop.eval(`return ${state}`);
  assert.deepEqual([shown.title, shown.step, shown.focus], ['Neues Projekt', 'Schritt 1 von 3', 'projectName']);
  shown = await desktop.eval(`${enter('projectName')} return ${state}`);
  assert.deepEqual([shown.step, shown.error], ['Schritt 1 von 3', 'Bitte gib einen Projektnamen ein.']);
  await desktop.test({ test: 'file_dialog', window: 'main', answer: parents });
  await desktop.eval(`const name = document.getElementById('projectName'); name.value = 'Portal';
    name.dispatchEvent(new Event('input')); ${enter('projectName')}
    document.getElementById('projectParent').value = '/nirgends//';
    document.getElementById('projectParentBrowse').click(); return true`);
  shown = await desktop.until(`return document.getElementById('projectParent').value === ${JSON.stringify(parents)} && ${state}`);
  assert.deepEqual([shown.step, shown.preview], ['Schritt 2 von 3', `Ziel: ${parents}/Portal`]);
  const [asked] = (await desktop.test({ test: 'file_dialog', window: 'main' })).opened;
  assert.deepEqual([asked.directory, asked.multiple, asked.title, asked.defaultPath],
    [true, false, 'Übergeordneten Projektordner auswählen', '/nirgends//']);
  shown = await desktop.eval(`${enter('projectParent')} return ${state}`);
  assert.deepEqual([shown.step, shown.focus], ['Schritt 3 von 3', 'projectKind']);
  await desktop.eval(`document.getElementById('projectCreateConfirm').click(); return true`);
  await desktop.until(`return document.getElementById('projectDialog').hidden &&
    document.getElementById('projectPageName').textContent === 'Portal'`, 'main', 30000);
  assert.ok(existsSync(join(parents, 'Portal')));
});

test('the memory cards, the ORX key section and the sync section in the desktop window', { skip }, async () => {
  const xss = '<img src=x onerror=alert(1)>';
  await ready('harness', 'themeOrx');
  await desktop.eval(`window.VelkaSidebar.showProject(${JSON.stringify(project)}); return true`);
  await desktop.until(`return !document.getElementById('projectPage').hidden &&
    !document.getElementById('projectHarnessMemory').hidden &&
    document.getElementById('harnessMemoryList').textContent !== ''`, 'main', 60000);
  // A memory of this project, its text as typed; then the harness card's own.
  await desktop.eval(`document.getElementById('memoryInput').value = ${JSON.stringify(xss)};
    document.getElementById('memoryAddBtn').click(); return true`);
  const row = await desktop.until(`const p = document.querySelector('#memoryList li p');
    return p && { text: p.textContent, line: p.parentElement.querySelector('small').textContent,
      images: document.querySelectorAll('#projectMemory img').length,
      buttons: Array.from(p.parentElement.querySelectorAll('button'), (b) => b.textContent) }`, 'main', 30000);
  assert.deepEqual(row, { text: xss, line: 'Dieses Projekt · Nutzer in Velka', images: 0, buttons: ['Bearbeiten', 'Löschen'] });
  await desktop.eval(`document.getElementById('harnessMemoryInput').value = 'Kurz antworten';
    document.getElementById('harnessMemoryAddBtn').click(); return true`);
  await desktop.until(`return Array.from(document.querySelectorAll('#harnessMemoryList li'), (li) => li.textContent)
    .some((t) => t.startsWith('Kurz antwortenDieses Projekt'))`, 'main', 30000);

  // The key comes from the variable here; the fields are the harness's; the
  // sync section has no server and counts the new harness memory.
  const settings = await desktop.until(`const status = document.getElementById('harnessApiKeyStatus').textContent;
    const sync = document.getElementById('harnessSyncStatus').textContent;
    return status && sync.startsWith('Noch kein') && { status, route: document.getElementById('harnessRoute').hidden,
      key: document.getElementById('harnessApiKey').type, placeholder: document.getElementById('harnessApiKey').placeholder,
      provider: document.getElementById('harnessProvider').value, now: document.getElementById('harnessSyncNow').disabled, sync }`,
  'main', 30000);
  assert.deepEqual(settings, { status: 'ORX Qwen ist bereit.', route: false, key: 'password', placeholder: 'Schlüssel vorhanden',
    provider: 'orx', now: true, sync: 'Noch kein Sync-Server eingerichtet.' });
  await desktop.eval(`document.getElementById('harnessSyncSave').click(); return true`);
  await desktop.until(`return Array.from(document.querySelectorAll('#chatMessages .chat-message--error'))
    .some((m) => m.textContent.endsWith('Ungültige Server-Adresse.'))`, 'main', 30000);
});

test('the MCP overview tests a server and the setup form saves one in the desktop window', { skip }, async () => {
  await ready('codex', 'themeVelka');
  const fake = join(dirname(fileURLToPath(import.meta.url)), '..', 'fakes', 'fake-mcp-server.mjs');
  const saved = await desktop.eval(`return await window.__VELKA_SHELL__.invoke('mcp_server_save', { server: { id: '', name: 'werkzeug',
    description: '<img src=x onerror="window.__injected = true">', transport: 'stdio', command: ${JSON.stringify(process.execPath)},
    args: [${JSON.stringify(fake)}, 'stdio'], projects: [${JSON.stringify(project)}], agents: ['codex'] } })`);
  await desktop.eval(`document.getElementById('settingsBtn').click();
    document.querySelector('#settingsNav button[data-page="mcp"]').click(); return true`);
  const card = `document.querySelector('#mcpOverviewList .mcp-card[data-server-id="${saved.id}"]')`;
  await desktop.until(`return document.getElementById('mcpOverviewStatus').textContent === '1 Server · 1 aktiviert' && !!${card}`, 'main', 30000);
  await desktop.eval(`${card}.querySelector('.mcp-card__head').click(); return true`);
  await desktop.eval(`${card}.querySelector('.settings-actions .star-button').click(); return true`);
  const tested = await desktop.until(`const c = ${card}; const s = c && c.querySelector('.mcp-card__status');
    return s && s.textContent !== 'Noch nicht geprüft' && { status: s.textContent, detail: c.querySelector('.mcp-card__tools-count')?.textContent,
      description: c.querySelector('.mcp-card__description').textContent, icon: c.querySelector('.mcp-card__icon svg')?.getAttribute('viewBox'),
      images: c.querySelectorAll('img').length }`, 'main', 60000);
  assert.match(tested.status, /^Erreichbar · \d\d:\d\d:\d\d$/);
  assert.deepEqual([tested.detail, tested.description, tested.icon, tested.images],
    ['1 Werkzeuge verfügbar', '<img src=x onerror="window.__injected = true">', '0 0 24 24', 0]);

  // "MCP hinzufügen" opens the form for the chat's project and agent; it saves and tests a local program.
  await desktop.eval(`document.getElementById('mcpAdd').click(); return true`);
  const opened = await desktop.until(`return document.getElementById('mcpDialog').open && { focus: document.activeElement?.id }`, 'main', 30000);
  assert.deepEqual(opened, { focus: 'mcpFormName' });
  assert.equal(await desktop.eval(`return document.getElementById('mcpFormContext').textContent`), `${project} · codex`);
  // The chat's status line may move on (a Codex turn of an earlier test): every text it shows is kept.
  await desktop.eval(`window.__mcpStatuses = [];
    new MutationObserver(() => window.__mcpStatuses.push(document.getElementById('chatStatus').textContent))
      .observe(document.getElementById('chatStatus'), { childList: true, characterData: true, subtree: true });
    const $ = (id) => document.getElementById(id);
    $('mcpFormName').value = 'lokal';
    $('mcpFormTransport').value = 'stdio'; $('mcpFormTransport').dispatchEvent(new Event('change'));
    $('mcpFormCommand').value = ${JSON.stringify(process.execPath)};
    $('mcpFormArgs').value = ${JSON.stringify(`${fake}

stdio`)};
    $('mcpFormSave').click(); return true`);
  const done = await desktop.until(`const s = document.getElementById('mcpFormStatus').textContent;
    return s.startsWith('Verbunden') && { status: s, chat: window.__mcpStatuses }`, 'main', 60000);
  assert.equal(done.status, 'Verbunden: 1 Werkzeuge. Ab deiner nächsten Nachricht in diesem Chat verfügbar.');
  assert.ok(done.chat.includes('MCP lokal: 1 Werkzeuge verbunden. Für die nächste Nachricht bereit.'), JSON.stringify(done.chat));
  const list = await desktop.eval(`return await window.__VELKA_SHELL__.invoke('mcp_server_list')`);
  assert.deepEqual(list.find((s) => s.name === 'lokal').args, [fake, 'stdio']);
  await desktop.eval(`document.getElementById('mcpFormClose').click(); return true`);
  await desktop.until(`return !document.getElementById('mcpDialog').open`);
  assert.equal(await desktop.eval('return window.__injected === true'), false);
  await desktop.eval('document.getElementById("speechCloseBtn").click(); return true');
});

test('the sync settings in the desktop window: a shared-sync conflict settled, the credential panel\'s code field', { skip }, async () => {
  const title = '<img src=x onerror=alert(1)>';
  const payload = JSON.stringify({ title }).replaceAll("'", "''");
  execFileSync('sqlite3', [...SQLITE_WAIT, join(dataDir(desktop.home), 'shared-sync.sqlite')], {
    input: 'CREATE TABLE IF NOT EXISTS baseline(kind TEXT,id TEXT,version INTEGER,payload TEXT,PRIMARY KEY(kind,id));\n' +
      'CREATE TABLE IF NOT EXISTS conflicts(kind TEXT,id TEXT,version INTEGER,payload TEXT,PRIMARY KEY(kind,id));\n' +
      `INSERT INTO conflicts VALUES('artifact','a-gtk',2,'${payload}');`,
  });
  const reply = await desktop.eval('return await window.VelkaSharedSync.refresh()');
  assert.deepEqual(reply.conflicts, [{ kind: 'artifact', id: 'a-gtk', version: 2, remote: { title } }]);
  const row = await desktop.eval(`const item = document.querySelector('#sharedSyncConflicts .chat-dock__memory-item');
    return { text: item.querySelector('p').textContent, open: item.querySelector('details').open,
      images: document.querySelectorAll('#sharedSyncConflicts img').length,
      buttons: Array.from(item.querySelectorAll('button'), (b) => b.textContent) }`);
  assert.deepEqual(row, { text: `Konflikt: ${title} (artifact)`, open: false, images: 0,
    buttons: ['Lokale Fassung behalten', 'Serverfassung übernehmen'] });
  await desktop.eval(`document.querySelector('#sharedSyncConflicts button').click(); return true`);
  await desktop.until(`return document.getElementById('sharedSyncConflicts').childElementCount === 0`, 'main', 30000);

  // Without a sync server the credential panel asks for one; a typed code
  // leaves the field when the window loses focus.
  await desktop.until(`return document.getElementById('secretSyncStatus').textContent === 'Zuerst den Sync-Server verbinden.'`,
    'main', 30000);
  const field = await desktop.eval(`const f = document.getElementById('secretSyncCode');
    f.value = 'abc123'; const typed = f.value; window.dispatchEvent(new Event('blur'));
    return { typed, value: f.value, type: f.type, max: f.maxLength, auto: f.autocomplete, spell: f.spellcheck }`);
  assert.deepEqual(field, { typed: 'abc123', value: '', type: 'password', max: 64, auto: 'off', spell: false });
});

test('the profiles view in the desktop window: a profile created, its symbol drawn in the picker', { skip }, async () => {
  await desktop.until('return !!window.VelkaChat && !document.getElementById(\'profileSwitch\').hidden', 'main', 60000);
  // Opening the page refreshes the view, the editor too: the rows drawn anew
  // show that it is done.
  await desktop.eval(`if (document.getElementById('speechPanel').inert) document.getElementById('settingsBtn').click();
    document.getElementById('profileList').firstElementChild.dataset.old = '1';
    document.querySelector('#settingsNav button[data-page="profile"]').click(); return true`);
  await desktop.until(`const row = document.getElementById('profileList').firstElementChild; return !!row && !row.dataset.old`);
  await desktop.eval(`document.getElementById('profileName').value = 'Werkstatt';
    document.getElementById('profileAbbreviation').value = 'x-y';
    document.getElementById('profileCreate').click(); return true`);
  await desktop.until(`return document.getElementById('profileStatus').textContent === 'Kürzel: maximal drei Buchstaben oder Zahlen.'`);
  // The refused abbreviation sent nothing.
  const before = await desktop.eval(`return await window.__VELKA_SHELL__.invoke('velka_profiles')`);
  assert.deepEqual(before.items.map((p) => p.name), ['Standard']);
  assert.equal(await desktop.eval(`return document.querySelectorAll('#profileCreate').length`), 1);
  await desktop.eval(`document.getElementById('profileAbbreviation').value = '';
    document.getElementById('profileStatus').textContent = '';
    document.querySelector('#profileSymbols button[data-icon="code"]').click();
    document.getElementById('profileCreate').click(); return true`);
  assert.equal(await desktop.until(`return document.getElementById('profileStatus').textContent`, 'main', 30000),
    'Profil angelegt. Zum Wechseln die Profilauswahl in der Leiste öffnen.');
  const profiles = await desktop.eval(`return await window.__VELKA_SHELL__.invoke('velka_profiles')`);
  const made = profiles.items.find((p) => p.name === 'Werkstatt');
  assert.deepEqual([made.abbreviation, made.icon], ['', 'code']);

  await desktop.eval(`document.getElementById('speechCloseBtn').click();
    document.getElementById('profileSwitch').click(); return true`);
  const picker = await desktop.until(`const d = document.getElementById('profilePicker');
    if (!d.open || d.querySelectorAll('.profile-row').length < 3) return null;
    return { label: d.getAttribute('aria-label'), rows: Array.from(d.querySelectorAll('.profile-row'), (row) => {
      const icon = row.querySelector('svg');
      const box = icon ? icon.getBoundingClientRect() : null;
      return [row.querySelector('.profile-row__name').textContent, row.querySelector('.profile-row__status').textContent,
        icon ? icon.dataset.icon : row.querySelector('.profile-badge').textContent, box ? box.width > 0 && box.height > 0 : null];
    }), badge: document.getElementById('profileSwitch').getAttribute('aria-label') }`, 'main', 30000);
  assert.deepEqual(picker, {
    label: 'Profil wechseln',
    badge: 'Standard: Profil wechseln',
    rows: [['Standard', 'Aktiv', 'S', null], ['Werkstatt', '', 'code', true], ['Ghost-Modus', 'Temporär', 'ghost', true]],
  });
  // The active row only closes the picker.
  await desktop.eval(`document.querySelector('#profilePickerRows .profile-row').click(); return true`);
  await desktop.until(`return !document.getElementById('profilePicker').open`);
  assert.equal((await desktop.eval(`return await window.__VELKA_SHELL__.invoke('velka_profiles')`)).active, 'default');
});

test('the project page\'s files, MCP and SSH cards in the desktop window', { skip }, async () => {
  const fake = join(dirname(fileURLToPath(import.meta.url)), '..', 'fakes', 'fake-mcp-server.mjs');
  writeFileSync(join(project, 'liesmich.md'), 'Hallo aus der Datei.\n');
  await desktop.eval(`await window.__VELKA_SHELL__.invoke('mcp_server_save', { server: { id: '', name: 'karte',
    transport: 'stdio', command: ${JSON.stringify(process.execPath)}, args: ${JSON.stringify([fake, 'stdio'])},
    projects: [${JSON.stringify(project)}], agents: ['claude'] } }); return true`);
  await ready('claude', 'themeOpus');
  await desktop.eval(`window.VelkaSidebar.showProject(${JSON.stringify(project)}); return true`);
  const names = (list) => `Array.from(document.getElementById('${list}').children,
    (row) => row.querySelector('.workspace-row__name')?.textContent ?? row.textContent)`;
  const click = (list, name, label) => `Array.from(document.getElementById('${list}').children)
    .find((r) => r.querySelector('.workspace-row__name')?.textContent === ${JSON.stringify(name)})
    .querySelectorAll('button').forEach((b) => { if (b.textContent === '${label}') b.click(); });`;
  const output = (id) => `document.getElementById('${id}').textContent`;
  await desktop.until(`return ${names('mcpList')}.includes('karte · lokal') &&
    ${names('artifactList')}.includes('Noch keine Dateien aufgenommen.') &&
    ${names('sshList')}.includes('Noch keine SSH-Verbindung gespeichert.') &&
    ${names('aiArtifactList')}.includes('Noch keine KI-Artifacts.')`, 'main', 60000);

  // A file taken up and shown as text.
  await desktop.eval(`document.getElementById('artifactPath').value = 'liesmich.md';
    document.getElementById('artifactRegister').click(); return true`);
  await desktop.until(`return ${names('artifactList')}.includes('liesmich.md')`, 'main', 30000);
  await desktop.eval(`${click('artifactList', 'liesmich.md', 'Ansehen')} return true`);
  assert.equal(await desktop.until(`return ${output('artifactOutput')} === 'Hallo aus der Datei.\\n' && ${output('artifactOutput')}`,
    'main', 30000), 'Hallo aus der Datei.\n');

  // The server's tools, through the probe bridge.
  await desktop.eval(`${click('mcpList', 'karte · lokal', 'Testen')} return true`);
  assert.equal(await desktop.until(`return ${output('mcpOutput')}.startsWith('Werkzeuge') && ${output('mcpOutput')}`,
    'main', 60000), 'Werkzeuge: echo');

  // An SSH connection saved and listed, then removed.
  await desktop.eval(`const $ = (id) => document.getElementById(id);
    $('sshName').value = 'srv'; $('sshHost').value = '127.0.0.1'; $('sshPort').value = '2222'; $('sshUser').value = 'u';
    $('sshSave').click(); return true`);
  await desktop.until(`return ${output('sshOutput')} === 'SSH-Profil gespeichert. Prüfe jetzt den Hostschlüssel.' &&
    ${names('sshList')}.includes('srv · u@127.0.0.1:2222')`, 'main', 30000);
  await desktop.eval(`${click('sshList', 'srv · u@127.0.0.1:2222', 'Entfernen')} return true`);
  await desktop.until(`return ${names('sshList')}.includes('Noch keine SSH-Verbindung gespeichert.')`, 'main', 30000);
});

test('the left bar\'s long chat list in the desktop window: rows around the view only, the right rows once scrolled', { skip }, async () => {
  // 2,000 Codex chats of the chats folder, newer than any other, as the chat
  // workspace hands a loaded list to the bar.
  await desktop.eval(`if (!document.getElementById('sidebar').classList.contains('is-open')) document.getElementById('sidebarBtn').click();
    document.querySelector('.sidebar__mode[data-mode="chat"]').click();
    const { path } = await window.__VELKA_SHELL__.invoke('chat_workspace');
    const threads = Array.from({ length: 2000 }, (_, i) => ({ id: 'lang' + i, name: 'Lang ' + i, updatedAt: 4e9 - i }));
    window.dispatchEvent(new CustomEvent('velka:threads', { detail: { agent: 'codex', cwd: path, threads, nextCursor: null } }));
    return true`);
  // Each drawn row of the list stands where its number puts it.
  const rows = `const box = document.querySelector('.sidebar__rows');
    const drawn = Array.from(box.querySelectorAll('.sidebar-chat')).filter((r) => r.textContent.startsWith('Lang '));
    const list = document.querySelector('.sidebar__list').getBoundingClientRect();
    const top = box.getBoundingClientRect().top;
    const at = (n) => drawn.find((r) => r.textContent === 'Lang ' + n)?.getBoundingClientRect();`;
  const first = await desktop.until(`${rows}
    return drawn.length > 0 && at(0) && { count: drawn.length, misplaced: drawn.filter((r) => Math.round(r.getBoundingClientRect().top - top) !== Number(r.textContent.slice(5)) * 30).length,
      first: at(0).top - list.top }`, 'main', 60000);
  assert.ok(first.count < 500, `${first.count} rows drawn`);
  assert.equal(first.misplaced, 0);
  // Scrolled to row 1500: it stands at the top of the view, the first rows are gone.
  const seen = await desktop.until(`${rows}
    const scroller = document.querySelector('.sidebar__list');
    if (!at(1500)) { scroller.scrollTop = box.offsetTop + 1500 * 30; return false; }
    return { top: Math.round(at(1500).top - list.top), inView: at(1500).bottom <= list.bottom, zero: !!at(0), count: drawn.length,
      misplaced: drawn.filter((r) => Math.round(r.getBoundingClientRect().top - top) !== Number(r.textContent.slice(5)) * 30).length }`, 'main', 60000);
  assert.deepEqual(seen, { top: 0, inView: true, zero: false, count: seen.count, misplaced: 0 });
  assert.ok(seen.count < 500, `${seen.count} rows drawn`);
});
