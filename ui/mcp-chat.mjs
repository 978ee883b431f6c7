// The MCP setup form: a dialog of the main page, and the whole content of the
// setup window (mcp-window.html). In the setup window the core hands the page
// the draft it was opened with, as window.__VELKA_MCP_CONTEXT__, before any
// script runs: the window's scope selectors take its project and agent, and
// the bar's buttons move, minimise and close the window through
// mcp_setup_control. The main page has no such context; there the form opens
// on `velka:mcp-open` and for drafts that other programs leave for the chosen
// project and agent, looked for every 2 s. Names, descriptions and errors from
// outside go into the form as text only.
import {
  NO_PROJECT,
  UNTESTED,
  connectedText,
  draftFor,
  emptyServer,
  first,
  formServer,
  openingDraft,
  sameNamed,
  scopeServers,
  tokenArgument,
  windowDraft,
} from './mcp-chat-core.mjs';
import { errorText, inApp, invoke } from './velka-shell.mjs';

const $ = (id) => document.getElementById(id);
const POLL_MS = 2000;

// The draft of the setup window, or null outside it.
export function setupContext() {
  const context = window.__VELKA_MCP_CONTEXT__;
  return context && typeof context === 'object' && !Array.isArray(context) ? context : null;
}

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'class') node.className = value;
    else if (key.startsWith('aria-') || key === 'role' || key === 'autocomplete') node.setAttribute(key, value);
    else node[key] = value;
  }
  node.append(...children);
  return node;
}

const field = (label, input, extra = []) => el('label', { class: 'mcp-field' }, [el('span', { class: 'mcp-field__label', text: label }), input, ...extra]);
const option = (value, text) => el('option', { value, text });

// The form's elements; built once, into the dialog or the window's body.
function buildForm() {
  const f = {};
  f.title = el('h2', { id: 'mcpFormTitle', class: 'mcp-form__title', text: 'MCP verbinden' });
  f.close = el('button', { type: 'button', id: 'mcpFormClose', class: 'dialog-close', text: '×', title: 'Schließen', 'aria-label': 'Schließen' });
  f.context = el('p', { id: 'mcpFormContext', class: 'mcp-form__context' });
  f.saved = el('select', { id: 'mcpSaved' });
  f.name = el('input', { id: 'mcpFormName', type: 'text', required: true, maxLength: 60, pattern: '[A-Za-z0-9_\\-]+', placeholder: 'mein-server', autocomplete: 'off' });
  f.description = el('input', { id: 'mcpDescription', type: 'text', maxLength: 200, placeholder: 'Verwaltet Domains und DNS-Einträge über das Webportal des Anbieters.' });
  f.usageRule = el('textarea', { id: 'mcpUsageRule', maxLength: 2000, rows: 3, placeholder: 'Bei Fragen oder Änderungen an Domains und DNS zuerst diesen MCP verwenden.' });
  f.transport = el('select', { id: 'mcpFormTransport' }, [option('http', 'HTTPS-Adresse'), option('stdio', 'Lokales Programm')]);
  f.url = el('input', { id: 'mcpFormUrl', type: 'url', maxLength: 2000, required: true, placeholder: 'https://mcp.example.com/mcp' });
  f.token = el('input', { id: 'mcpToken', type: 'password', autocomplete: 'off', placeholder: 'Optional – gespeicherten Token beibehalten' });
  f.removeToken = el('input', { id: 'mcpTokenRemove', type: 'checkbox' });
  f.command = el('input', { id: 'mcpFormCommand', type: 'text', maxLength: 500, required: true, placeholder: 'node' });
  f.args = el('textarea', { id: 'mcpFormArgs', rows: 3, placeholder: 'C:\\pfad\\server.mjs' });
  f.http = el('fieldset', { id: 'mcpHttpFields', class: 'mcp-form__group' }, [
    field('Adresse', f.url),
    field('Bearer-Token', f.token),
    el('label', { class: 'mcp-form__check' }, [f.removeToken, el('span', { text: 'Gespeicherten Token entfernen' })]),
  ]);
  f.stdio = el('fieldset', { id: 'mcpStdioFields', class: 'mcp-form__group' }, [
    field('Programm', f.command),
    field('Argumente (eine Zeile je Argument)', f.args),
  ]);
  f.status = el('p', { id: 'mcpFormStatus', class: 'mcp-form__status', role: 'status', 'aria-live': 'polite' });
  f.submit = el('button', { type: 'submit', id: 'mcpFormSave', class: 'star-button', text: 'Speichern und testen' });
  f.head = el('header', { class: 'mcp-form__head' }, [f.title, f.close]);
  f.form = el('form', { id: 'mcpForm', class: 'mcp-form' }, [
    f.head,
    f.context,
    field('Gespeicherte Verbindung', f.saved),
    field('Name', f.name),
    field('Kurzbeschreibung', f.description),
    field('Wann soll Velka diesen MCP nutzen?', f.usageRule),
    el('p', { class: 'mcp-form__note', text: 'Beschreibung und Nutzungsregel werden der KI ab der nächsten Nachricht mitgegeben.' }),
    field('Verbindung', f.transport),
    f.http,
    f.stdio,
    el('p', { class: 'mcp-form__note', text: 'Der Token wird lokal im Windows-Schlüsselspeicher gespeichert. Er wird nicht in den Chat oder die synchronisierte MCP-Vorlage übernommen.' }),
    f.status,
    el('div', { class: 'mcp-form__actions' }, [f.submit]),
  ]);
  return f;
}

const context = setupContext();
const inWindow = !!(context && $('mcpWindowBar'));
const dialog = inWindow ? null : $('mcpDialog');
const host = inWindow ? $('mcpWindowBody') : dialog;
const f = host ? buildForm() : null;
if (f) host.append(f.form);

// The current draft, the id of the server being edited ('' for a new one),
// whether a save or close runs, whether an opening is under way, the saved
// servers of the draft's project and agent.
let draft = null;
let savedId = '';
let busy = false;
let opening = false;
let shownInWindow = false;
let offered = [];

const isOpen = () => (inWindow ? shownInWindow : !!(dialog && dialog.open));

function showStatus(text) {
  if (f) f.status.textContent = text;
}

function setBusy(on) {
  busy = on;
  if (f) f.submit.disabled = on;
}

function showTransport() {
  const http = f.transport.value !== 'stdio';
  f.http.hidden = !http;
  f.http.disabled = !http;
  f.stdio.hidden = http;
  f.stdio.disabled = http;
}

function fillFields(server) {
  f.name.value = typeof server.name === 'string' ? server.name : '';
  f.description.value = typeof server.description === 'string' ? server.description : '';
  f.usageRule.value = typeof server.usageRule === 'string' ? server.usageRule : '';
  f.transport.value = server.transport === 'stdio' ? 'stdio' : 'http';
  f.url.value = typeof server.url === 'string' ? server.url : '';
  f.command.value = typeof server.command === 'string' ? server.command : '';
  f.args.value = Array.isArray(server.args) ? server.args.join('\n') : '';
  showTransport();
}

function clearSecrets() {
  f.token.value = '';
  f.removeToken.checked = false;
}

function fillSaved() {
  f.saved.replaceChildren(option('', 'Neue Verbindung'), ...offered.map((s) => option(s.id, s.name)));
  f.saved.value = offered.some((s) => s.id === savedId) ? savedId : '';
}

function reportError(text) {
  if (inWindow) {
    showStatus(text);
    return;
  }
  window.dispatchEvent(new CustomEvent('velka:mcp-error', { detail: text }));
}

// Opens the form for a draft (or a new connection of the chosen project and
// agent). In the main window's small mode the setup window takes it instead.
async function openForm(given) {
  if (!f || isOpen() || opening) return;
  const project = $('projectSelect')?.value ?? '';
  const agent = $('agentSelect')?.value ?? '';
  const next = openingDraft(given, project, agent);
  if (!next) {
    reportError(NO_PROJECT);
    return;
  }
  if (!inWindow && document.body.classList.contains('is-mini')) {
    await invoke('mcp_setup_open', { draft: windowDraft(next) });
    return;
  }
  opening = true;
  try {
    f.form.reset();
    clearSecrets();
    showStatus('');
    draft = next;
    savedId = typeof next.server.id === 'string' ? next.server.id : '';
    offered = scopeServers(await invoke('mcp_server_list', {}), draft);
    const existing = sameNamed(offered, draft);
    if (existing) {
      savedId = existing.id;
      draft.server = { ...existing };
    }
    fillSaved();
    fillFields(draft.server);
    f.context.textContent = `${first(draft.server.projects)} · ${first(draft.server.agents)}`;
    if (inWindow) shownInWindow = true;
    else dialog.showModal();
    f.name.focus();
  } finally {
    opening = false;
  }
}

// Closing removes the draft from the drafts folder first, so that it is not
// offered again; a failure to remove it keeps the form open.
async function closeForm() {
  if (busy) return;
  setBusy(true);
  try {
    if (draft && typeof draft.id === 'string') {
      await invoke('mcp_chat_dismiss', { id: draft.id });
      delete draft.id;
    }
    if (inWindow) await invoke('mcp_setup_control', { action: 'close' });
    else dialog.close();
  } catch (error) {
    showStatus(errorText(error));
  } finally {
    setBusy(false);
  }
}

async function save() {
  if (busy || !draft) return;
  setBusy(true);
  const server = formServer(draft.server, savedId, {
    name: f.name.value, description: f.description.value, usageRule: f.usageRule.value, transport: f.transport.value,
    url: f.url.value, command: f.command.value, args: f.args.value,
  });
  const bearerToken = tokenArgument(f.removeToken.checked, f.token.value);
  // Whether this save stored the server: only then does a later failure
  // count as "saved, not tested".
  let stored = false;
  try {
    showStatus('Verbindung wird gespeichert …');
    const saved = await invoke('mcp_server_save', { server, bearerToken });
    stored = true;
    savedId = saved.id;
    draft.server = { ...saved };
    clearSecrets();
    if (typeof draft.id === 'string') {
      await invoke('mcp_chat_dismiss', { id: draft.id });
      delete draft.id;
    }
    showStatus('Gespeichert. Verbindung wird getestet …');
    const tools = await invoke('mcp_server_test', { id: savedId });
    const count = Array.isArray(tools) ? tools.length : 0;
    showStatus(connectedText(count));
    window.dispatchEvent(new CustomEvent('velka:mcp-saved', { detail: {
      name: saved.name, tools: count, project: first(saved.projects), agent: first(saved.agents) } }));
  } catch (error) {
    showStatus(stored && savedId ? UNTESTED + errorText(error) : errorText(error));
  } finally {
    setBusy(false);
  }
}

function chooseSaved() {
  const chosen = offered.find((s) => s.id === f.saved.value);
  if (chosen) {
    savedId = chosen.id;
    draft.server = { ...chosen };
  } else {
    savedId = '';
    draft.server = emptyServer(draft.server);
  }
  fillFields(draft.server);
  clearSecrets();
  showStatus('');
}

if (f) {
  f.transport.addEventListener('change', showTransport);
  f.saved.addEventListener('change', () => { if (draft) chooseSaved(); });
  f.form.addEventListener('input', (event) => {
    if (!busy && event.target !== f.saved) showStatus('');
  });
  f.form.addEventListener('submit', (event) => {
    event.preventDefault();
    save();
  });
  f.close.addEventListener('click', () => { closeForm(); });
  showTransport();
}

// The setup window: its scope selectors, its bar and its draft.

// Gives a hidden scope selector the one value it offers.
function offer(select, value) {
  if (!select) return;
  select.replaceChildren(option(value, value));
  select.value = value;
}

function control(action) {
  invoke('mcp_setup_control', { action }).catch((error) => showStatus(errorText(error)));
}

function startSetupWindow() {
  const server = context.server && typeof context.server === 'object' ? context.server : {};
  offer($('projectSelect'), first(server.projects));
  offer($('agentSelect'), first(server.agents));
  $('mcpWindowMinimize')?.addEventListener('click', () => control('minimize'));
  $('mcpWindowDrag')?.addEventListener('mousedown', (event) => {
    if (event.button === 0) control('drag');
  });
  $('mcpWindowClose')?.addEventListener('click', () => { closeForm(); });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeForm();
  });
  openForm(context).catch((error) => {
    shownInWindow = true;
    showStatus(errorText(error));
  });
}

// The main window: the dialog, `velka:mcp-open` and the drafts poll.

let polling = false;

async function poll() {
  if (polling || isOpen() || opening || !inApp()) return;
  polling = true;
  try {
    const project = $('projectSelect')?.value ?? '';
    const agent = $('agentSelect')?.value ?? '';
    if (await invoke('mcp_setup_is_open', {})) return;
    const drafts = await invoke('mcp_chat_drafts', {});
    if (($('projectSelect')?.value ?? '') !== project || ($('agentSelect')?.value ?? '') !== agent) return;
    const found = draftFor(drafts, project, agent);
    if (found) await openForm(found);
  } catch (_) {
    // The next poll tries again.
  } finally {
    polling = false;
  }
}

function startMainWindow() {
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    closeForm();
  });
  window.addEventListener('velka:mcp-open', (event) => {
    const given = event.detail && typeof event.detail === 'object' ? event.detail.draft : undefined;
    openForm(given).catch((error) => reportError(errorText(error)));
  });
  setInterval(() => { poll(); }, POLL_MS);
}

if (inWindow) startSetupWindow();
else if (dialog && f) startMainWindow();
