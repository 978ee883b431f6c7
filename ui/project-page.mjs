// The project page of the main window: the head with the selected project's
// name, folder and actions, and the auto-run card with one switch per agent.
// It shows the project of the selector `projectSelect` and is shown and
// usable only in the view "project". Other modules reach it only through
// events; the page's further cards are run by their own modules.
import { CHECKING, isCurrentSelection } from './auto-run-state.mjs';
import { readyFromSetup } from './chat-names.mjs';
import { autoRunRow, projectHead } from './project-page-core.mjs';
import { errorText, inApp, invoke, shellApi, toast } from './velka-shell.mjs';

const NO_CHANNEL_TEXT = 'Auto-Run ist in der lokalen Velka-App verfügbar.';
const REVEAL_FAILED = 'Der Ordner lässt sich nicht öffnen: ';
const NO_OPENER = 'Nur in der Desktop-App verfügbar.';

const $ = (id) => document.getElementById(id);
const page = $('projectPage');
const select = $('projectSelect');
const nameLine = $('projectPageName');
const pathLine = $('projectPagePath');
const newChatButton = $('projectPageNewChat');
const revealButton = $('projectPageReveal');
const errorLine = $('autoRunProjectError');
const toggles = Array.from(page.querySelectorAll('[data-auto-run-toggle]'));
const statusOf = (agent) => page.querySelector(`[data-auto-run-status="${agent}"]`);

// visible: the view is "project"; card: the folder and generation of the
// auto-run card's newest refresh.
const state = { visible: false, card: { path: null, generation: 0 } };

const selected = () => select.value || '';

function setError(text) {
  errorLine.textContent = text;
  errorLine.hidden = text === '';
}

function renderHead() {
  if (!state.visible) return;
  const chat = window.VelkaChat;
  const sidebar = window.VelkaSidebar;
  const chatsPath = chat && typeof chat.chatPath === 'function' ? chat.chatPath() : '';
  const projects = sidebar && typeof sidebar.projects === 'function' ? sidebar.projects() : [];
  const head = projectHead(selected(), chatsPath, projects);
  nameLine.textContent = head.name;
  pathLine.textContent = head.folder;
  newChatButton.disabled = !head.enabled;
  revealButton.disabled = !head.enabled;
}

async function refreshAutoRun() {
  const path = selected();
  const generation = ++state.card.generation;
  state.card.path = path;
  setError('');
  for (const toggle of toggles) {
    toggle.disabled = true;
    toggle.checked = false;
    statusOf(toggle.dataset.autoRunToggle).textContent = CHECKING;
  }
  if (path === '') return;
  if (!inApp()) {
    setError(NO_CHANNEL_TEXT);
    return;
  }
  const current = () => isCurrentSelection(path, generation, selected(), state.card.generation);
  try {
    const [flags, setup, key] = await Promise.all([
      invoke('auto_run_get', { cwd: path }),
      invoke('agent_setup_status'),
      invoke('harness_api_key_status'),
    ]);
    if (!current()) return;
    const ready = { ...readyFromSetup(setup), harness: key === true };
    let allowed = true;
    let reason = '';
    if (ready.codex) {
      try {
        const availability = await invoke('codex_auto_run_availability', { cwd: path });
        allowed = !!(availability && availability.available === true);
        reason = availability && typeof availability.reason === 'string' ? availability.reason : '';
      } catch (error) {
        allowed = false;
        reason = errorText(error);
      }
      if (!current()) return;
    }
    for (const toggle of toggles) {
      const agent = toggle.dataset.autoRunToggle;
      const codex = agent === 'codex';
      const row = autoRunRow({
        enabled: !!flags && flags[agent] === true,
        ready: ready[agent] === true,
        allowed: codex ? allowed : true,
        reason: codex ? reason : '',
      });
      toggle.checked = row.checked;
      toggle.disabled = row.disabled;
      statusOf(agent).textContent = row.status;
    }
  } catch (error) {
    if (current()) setError(errorText(error));
  }
}

async function changeSwitch(toggle) {
  const path = selected();
  const provider = toggle.dataset.autoRunToggle;
  const requested = toggle.checked;
  toggle.disabled = true;
  setError('');
  try {
    await invoke('auto_run_set', { cwd: path, provider, enabled: requested });
    document.dispatchEvent(new CustomEvent('velka:auto-run-changed', { detail: { cwd: path, provider } }));
  } catch (error) {
    if (selected() !== path) return;
    const message = errorText(error);
    toggle.checked = !requested;
    setError(message);
    // The refresh clears the line as it starts.
    refreshAutoRun();
    setError(message);
  }
}

function setVisible(view) {
  state.visible = view === 'project';
  page.hidden = !state.visible;
  page.inert = !state.visible;
  renderHead();
  if (state.visible) refreshAutoRun();
}

// The chat workspace sets the selector itself when it loads its projects, and
// the left bar redraws after that: a card drawn for another folder follows.
function selectionSettled() {
  renderHead();
  if (state.visible && state.card.path !== selected()) refreshAutoRun();
}

newChatButton.addEventListener('click', () => {
  const sidebar = window.VelkaSidebar;
  if (sidebar && typeof sidebar.newChat === 'function') sidebar.newChat();
});

revealButton.addEventListener('click', () => {
  const path = selected();
  if (path === '') return;
  const opener = shellApi() && shellApi().opener;
  Promise.resolve()
    .then(() => {
      if (!inApp() || !opener || typeof opener.revealItemInDir !== 'function') throw NO_OPENER;
      return opener.revealItemInDir(path);
    })
    .catch((error) => toast(REVEAL_FAILED + errorText(error)));
});

for (const toggle of toggles) toggle.addEventListener('change', () => changeSwitch(toggle));

window.addEventListener('velka:view', (e) => setVisible(e.detail));
window.addEventListener('velka:sidebar-changed', selectionSettled);
document.addEventListener('velka-projects-loaded', selectionSettled);
select.addEventListener('change', () => {
  renderHead();
  if (state.visible) refreshAutoRun();
});
document.addEventListener('velka:agent-setup-status', () => {
  if (state.visible) refreshAutoRun();
});
for (const name of ['velka:auto-run-changed', 'velka:auto-run-reset']) {
  document.addEventListener(name, (e) => {
    const detail = e.detail || {};
    if (state.visible && detail.cwd === selected()) refreshAutoRun();
  });
}

setVisible(document.body.dataset.view);
