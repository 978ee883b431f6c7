// The agent set-up section of the settings page "programme": one row per
// outside agent with its state and button, the hint line, the check button
// and "Anbindungen initialisieren" with the checklist's results. The rules
// live in agent-setup-core.mjs; this module draws them.
import { createAgentSetup, SETUP_TEXT } from './agent-setup-core.mjs';

function element(doc, tag, className, text) {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function button(doc, className, text) {
  const el = element(doc, 'button', className, text);
  el.type = 'button';
  return el;
}

// Fills the section with its parts; returns the elements the view updates.
function buildSection(doc, root, agents) {
  root.classList.add('agent-setup');
  const rows = {};
  const list = element(doc, 'div', 'agent-setup__rows');
  for (const { agent, title } of agents) {
    const row = element(doc, 'div', 'agent-setup__row');
    row.dataset.agentRow = agent;
    const status = element(doc, 'span', 'agent-setup__status');
    status.setAttribute('role', 'status');
    const action = button(doc, 'text-btn agent-setup__action');
    action.dataset.agentAction = agent;
    row.append(element(doc, 'span', 'agent-setup__name', title), status, action);
    list.append(row);
    rows[agent] = { status, action };
  }
  const hint = element(doc, 'p', 'agent-setup__hint');
  hint.id = 'agentSetupHint';
  hint.setAttribute('role', 'status');
  const actions = element(doc, 'div', 'settings-actions');
  const initialize = button(doc, 'star-button', SETUP_TEXT.initialize);
  initialize.id = 'agentInitBtn';
  const check = button(doc, 'text-btn', SETUP_TEXT.check);
  check.id = 'agentCheckBtn';
  actions.append(initialize, check);
  const results = element(doc, 'ul', 'agent-setup__results');
  results.id = 'agentInitList';
  root.append(list, hint, actions, results);
  return { rows, hint, initialize, check, results };
}

export function mountAgentSetup(root, { doc = root.ownerDocument, shell = null, ...rest } = {}) {
  const invoke = shell && typeof shell.invoke === 'function'
    ? (cmd, args) => shell.invoke(cmd, args)
    : () => Promise.reject('Kein Befehlskanal.');
  const controller = createAgentSetup({
    invoke,
    listen: shell && typeof shell.listen === 'function' ? (event, handler) => shell.listen(event, handler) : undefined,
    openUrl: (url) => {
      const opener = shell && shell.opener;
      if (!opener || typeof opener.openUrl !== 'function') return Promise.reject('Kein Befehlskanal.');
      return opener.openUrl(url);
    },
    emit: (name, detail) => doc.dispatchEvent(new CustomEvent(name, { detail })),
    onChange: (view) => draw(view),
    ...rest,
  });
  const parts = buildSection(doc, root, controller.view().rows);

  function draw(view) {
    for (const row of view.rows) {
      const { status, action } = parts.rows[row.agent];
      status.textContent = row.status;
      status.dataset.state = row.state;
      action.textContent = row.label;
      action.hidden = row.hidden;
      action.disabled = row.disabled;
    }
    parts.hint.textContent = view.hint;
    parts.initialize.disabled = view.checklistRunning;
    parts.results.replaceChildren(...view.lines.map((line) => element(doc, 'li', 'agent-setup__result', line)));
  }

  for (const [agent, { action }] of Object.entries(parts.rows)) {
    action.addEventListener('click', () => controller.press(agent));
  }
  parts.initialize.addEventListener('click', () => controller.initialize());
  parts.check.addEventListener('click', () => controller.check());
  draw(controller.view());
  controller.check();
  return controller;
}

function start() {
  const root = document.getElementById('agentSetup');
  if (!root) return;
  mountAgentSetup(root, { doc: document, shell: window.__VELKA_SHELL__ || null });
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
}
