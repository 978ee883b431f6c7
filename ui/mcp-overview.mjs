// The settings page "MCP & Skills": the active profile's MCP servers as cards
// with their test, switch, icon and skills. Saving here never sends a token,
// so a stored token stays as it is. Names, descriptions, tool names, skill
// texts and errors come from outside and go into the page as text only.
import { MCP_ICONS, mcpIconElement, mcpIconKey } from './mcp-icons.mjs';
import {
  countText,
  currentResult,
  emptyText,
  filterServers,
  fingerprint,
  isEnabled,
  missingText,
  offeredSkills,
  skillRefusal,
  testView,
} from './mcp-overview-core.mjs';
import { errorText, invoke } from './velka-shell.mjs';

const $ = (id) => document.getElementById(id);
const root = $('mcpOverview');
const search = $('mcpSearch');
const list = $('mcpOverviewList');
const statusLine = $('mcpOverviewStatus');

let servers = [];
let generation = 0;
const expanded = new Set();
// Server id -> {ok, tools | error, time, fingerprint}.
const results = new Map();
// Server id -> {cwd, entries | error}, once its skills panel was opened.
const skillLists = new Map();
const skillsOpen = new Set();

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'class') node.className = value;
    else if (key.startsWith('aria-') || key.startsWith('data-') || key === 'role' || key === 'for') node.setAttribute(key, value);
    else node[key] = value;
  }
  node.append(...children);
  return node;
}

function showStatus(text) {
  if (statusLine) statusLine.textContent = text;
}

const localTime = () => new Date().toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit', second: '2-digit' });

async function refresh() {
  const mine = ++generation;
  try {
    const reply = await invoke('mcp_server_list', {});
    if (mine !== generation) return;
    servers = Array.isArray(reply) ? reply : [];
    showStatus(countText(servers));
    render();
  } catch (error) {
    if (mine === generation) showStatus(errorText(error));
  }
}

// Saves a changed copy of a server (without a token); the button stays
// disabled while it runs.
async function saveServer(server, button) {
  if (button) button.disabled = true;
  try {
    await invoke('mcp_server_save', { server });
    window.dispatchEvent(new CustomEvent('velka:mcp-saved'));
  } catch (error) {
    showStatus(errorText(error));
  } finally {
    if (button) button.disabled = false;
  }
}

async function testServer(server, button) {
  button.disabled = true;
  showStatus('Verbindung wird geprüft …');
  const print = fingerprint(server);
  try {
    const tools = await invoke('mcp_server_test', { id: server.id });
    results.set(server.id, { ok: true, tools: Array.isArray(tools) ? tools.map(String) : [], time: localTime(), fingerprint: print });
    showStatus(countText(servers));
  } catch (error) {
    results.set(server.id, { ok: false, error: errorText(error), time: localTime(), fingerprint: print });
    showStatus(countText(servers));
  } finally {
    button.disabled = false;
  }
  render();
}

function iconPicker(server) {
  const current = mcpIconKey(server.icon);
  const row = el('div', { class: 'mcp-card__icons', role: 'group', 'aria-label': 'Symbol' });
  for (const [key, icon] of Object.entries(MCP_ICONS)) {
    const button = el('button', { type: 'button', class: 'mcp-card__icon-btn', title: icon.label,
      'aria-label': icon.label, 'aria-pressed': String(key === current), 'data-icon': key }, [mcpIconElement(key)]);
    button.addEventListener('click', () => { saveServer({ ...server, icon: key }, button); });
    row.append(button);
  }
  return el('div', { class: 'mcp-card__field' }, [el('span', { class: 'mcp-card__label', text: 'Symbol' }), row]);
}

function skillsPanel(server) {
  const count = Array.isArray(server.skillIds) ? server.skillIds.length : 0;
  const details = el('details', { class: 'mcp-card__skills' }, [el('summary', { text: `Skills (${count})` })]);
  const body = el('div', { class: 'mcp-card__skills-body' });
  details.append(body);
  const fill = () => fillSkills(server, body);
  details.addEventListener('toggle', () => {
    if (details.open) {
      skillsOpen.add(server.id);
      fill();
    } else {
      skillsOpen.delete(server.id);
    }
  });
  // A panel left open stays open across renders; its toggle event fills it.
  if (skillsOpen.has(server.id)) details.open = true;
  return details;
}

// Loads a server's skills the first time its panel opens; later openings
// show what was loaded.
async function fillSkills(server, body) {
  const cwd = Array.isArray(server.projects) && typeof server.projects[0] === 'string' ? server.projects[0] : '';
  let loaded = skillLists.get(server.id);
  if (!loaded || loaded.cwd !== cwd) {
    loaded = { cwd, pending: invoke('learning_list', { cwd }) };
    skillLists.set(server.id, loaded);
  }
  if (loaded.pending) {
    body.replaceChildren(el('p', { class: 'settings-note', text: 'Skills werden geladen …' }));
    try {
      const reply = await loaded.pending;
      loaded.entries = reply && Array.isArray(reply.entries) ? reply.entries : [];
    } catch (error) {
      loaded.error = errorText(error);
    }
    delete loaded.pending;
  }
  if (!body.isConnected) return;
  if (loaded.error !== undefined) {
    body.replaceChildren(el('p', { class: 'mcp-card__error', text: loaded.error }));
    return;
  }
  drawSkills(server, body, offeredSkills(loaded.entries), cwd);
}

function drawSkills(server, body, offered, cwd) {
  const assigned = new Set(Array.isArray(server.skillIds) ? server.skillIds : []);
  const parts = [el('p', { class: 'settings-note', text: 'Anleitungen für die Nutzung dieses MCP. Zuordnungen werden lokal gespeichert; die Skills selbst verwenden Velkas vorhandenen Wissensspeicher.' })];
  const boxes = [];
  if (offered.length === 0) {
    parts.push(el('p', { class: 'settings-note', text: 'Noch keine aktiven Skills in diesem Bereich.' }));
  } else {
    for (const entry of offered) {
      const box = el('input', { type: 'checkbox', checked: assigned.has(entry.id) });
      box.dataset.skillId = entry.id;
      boxes.push(box);
      parts.push(el('label', { class: 'mcp-card__skill' }, [box, el('span', { text: `${entry.slug ?? ''} – ${entry.description ?? ''}` })]));
    }
  }
  const missing = missingText(server.skillIds, offered);
  if (missing) parts.push(el('p', { class: 'settings-note mcp-card__missing', text: missing }));
  const keep = el('button', { type: 'button', class: 'text-btn', text: 'Zuordnung speichern' });
  keep.addEventListener('click', () => {
    saveServer({ ...server, skillIds: boxes.filter((b) => b.checked).map((b) => b.dataset.skillId) }, keep);
  });
  parts.push(el('div', { class: 'settings-actions' }, [keep]));
  parts.push(newSkillForm(server, cwd));
  body.replaceChildren(...parts);
}

function newSkillForm(server, cwd) {
  const slug = el('input', { type: 'text', required: true, pattern: '[a-z][a-z0-9\\-]{1,63}', placeholder: 'z. B. dns-aenderungen', class: 'mcp-field__input' });
  const description = el('input', { type: 'text', required: true, maxLength: 300, placeholder: 'Wann soll Velka diesen Skill verwenden?', class: 'mcp-field__input' });
  const instructions = el('textarea', { required: true, rows: 8, placeholder: 'Ablauf, Regeln und Prüfung – keine Zugangsdaten', class: 'mcp-field__input' });
  const submit = el('button', { type: 'submit', class: 'star-button', text: 'Skill erstellen und zuordnen' });
  const field = (label, input) => el('label', { class: 'mcp-field' }, [el('span', { class: 'mcp-field__label', text: label }), input]);
  const form = el('form', { class: 'mcp-card__new-skill' }, [
    field('Skill-Name', slug), field('Kurzbeschreibung', description), field('Anleitung', instructions),
    el('div', { class: 'settings-actions' }, [submit]),
  ]);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const refusal = skillRefusal(instructions.value, server.skillIds);
    if (refusal) {
      showStatus(refusal);
      return;
    }
    submit.disabled = true;
    let entry;
    try {
      entry = await invoke('learning_save', { cwd, kind: 'skill', input: { scope: 'project', slug: slug.value, description: description.value, body: instructions.value } });
    } catch (error) {
      showStatus(errorText(error));
      submit.disabled = false;
      return;
    }
    // The new skill is offered from now on, whether or not it is assigned.
    skillLists.delete(server.id);
    try {
      await invoke('mcp_server_save', { server: { ...server, skillIds: [...(server.skillIds || []), entry.id] } });
      window.dispatchEvent(new CustomEvent('velka:mcp-saved'));
    } catch (error) {
      showStatus(`Skill gespeichert, Zuordnung fehlgeschlagen. Bitte aus der Liste auswählen. ${errorText(error)}`);
      render();
    } finally {
      submit.disabled = false;
    }
  });
  return el('details', { class: 'mcp-card__create' }, [el('summary', { text: 'Neuen Skill für diesen MCP erstellen' }), form]);
}

function card(server) {
  const result = currentResult(results, server);
  const view = testView(result);
  const open = expanded.has(server.id);
  const description = typeof server.description === 'string' && server.description !== '' ? server.description : 'Kurzbeschreibung hinzufügen';
  const head = el('button', { type: 'button', class: 'mcp-card__head', 'aria-expanded': String(open) }, [
    el('span', { class: 'mcp-card__icon' }, [mcpIconElement(server.icon)]),
    el('span', { class: 'mcp-card__names' }, [
      el('strong', { class: 'mcp-card__name', text: server.name ?? '' }),
      el('span', { class: 'mcp-card__description', text: description }),
    ]),
  ]);
  head.addEventListener('click', () => {
    if (expanded.has(server.id)) expanded.delete(server.id);
    else expanded.add(server.id);
    render();
  });
  const dot = el('span', { class: `mcp-card__dot mcp-card__dot--${view.state}`, title: view.dot, role: 'img', 'aria-label': view.dot });
  const active = isEnabled(server);
  const toggle = el('input', { type: 'checkbox', checked: active, role: 'switch', 'aria-label': `${server.name ?? ''} aktivieren` });
  toggle.addEventListener('change', async () => {
    toggle.checked = active;
    await saveServer({ ...server, enabled: !active }, toggle);
  });
  const switchLabel = el('label', { class: 'mcp-card__switch' }, [
    el('span', { class: 'mcp-card__switch-text', text: active ? 'Aktiv' : 'Deaktiviert' }),
    el('span', { class: 'switch' }, [toggle, el('span', { class: 'switch__track', 'aria-hidden': 'true' })]),
  ]);
  const node = el('article', { class: 'mcp-card', 'data-server-id': server.id ?? '' }, [
    el('header', { class: 'mcp-card__top' }, [head, dot, switchLabel]),
  ]);
  if (!open) return node;

  const testButton = el('button', { type: 'button', class: 'star-button', text: 'Verbindung testen' });
  testButton.addEventListener('click', () => { testServer(server, testButton); });
  const edit = el('button', { type: 'button', class: 'text-btn', text: 'Bearbeiten' });
  edit.addEventListener('click', () => {
    results.delete(server.id);
    window.dispatchEvent(new CustomEvent('velka:mcp-open', { detail: { draft: { server } } }));
  });
  const panel = el('div', { class: 'mcp-card__panel' }, [
    el('p', { class: 'mcp-card__projects', text: (server.projects || []).join(', ') }),
    el('p', { class: 'mcp-card__status', text: view.status }),
  ]);
  if (view.detail) panel.append(el('p', { class: result.ok ? 'mcp-card__tools-count' : 'mcp-card__error', text: view.detail }));
  panel.append(el('div', { class: 'settings-actions' }, [testButton, edit]), iconPicker(server));
  if (result && result.ok) {
    panel.append(el('details', { class: 'mcp-card__tools' }, [
      el('summary', { text: 'Werkzeuge anzeigen' }),
      el('ul', {}, result.tools.map((name) => el('li', { text: name }))),
    ]));
  }
  panel.append(skillsPanel(server));
  node.append(panel);
  return node;
}

function render() {
  if (!list) return;
  const shown = filterServers(servers, search ? search.value : '');
  if (shown.length === 0) {
    list.replaceChildren(el('p', { class: 'settings-note mcp-list__empty', text: emptyText(search ? search.value : '') }));
    return;
  }
  list.replaceChildren(...shown.map(card));
}

if (root) {
  search?.addEventListener('input', render);
  $('mcpRefresh')?.addEventListener('click', () => { refresh(); });
  $('mcpAdd')?.addEventListener('click', () => { window.dispatchEvent(new CustomEvent('velka:mcp-open')); });
  window.addEventListener('velka:mcp-error', (event) => { showStatus(errorText(event.detail)); });
  window.addEventListener('velka:mcp-saved', () => {
    results.clear();
    refresh();
  });
  document.addEventListener('velka:settings-page', (event) => {
    if (event.detail && event.detail.page === 'mcp') refresh();
  });
  refresh();
}
