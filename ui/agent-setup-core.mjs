// The agent set-up view without the page: the row rules, the texts, and the
// controller that refreshes the agents' states, follows started logins and
// runs the first-start checklist. Everything outside (commands, the shell's
// events and URL opener, the clock, timers, document events) is handed in,
// so node tests can drive it.

export const SETUP_AGENTS = Object.freeze(['codex', 'claude']);
export const AGENT_TITLES = Object.freeze({ codex: 'Codex', claude: 'Claude' });

// The makers' installation guides.
export const INSTALL_GUIDES = Object.freeze({
  codex: 'https://developers.openai.com/codex/cli',
  claude: 'https://docs.anthropic.com/en/docs/claude-code/setup',
});

export const LOGIN_POLL_MS = 3000;
export const LOGIN_TIMEOUT_MS = 300000;

export const SETUP_TEXT = Object.freeze({
  title: 'Anbindungen einrichten',
  initialize: 'Anbindungen initialisieren',
  check: 'Status prüfen',
  installOpened: 'Installationsanleitung geöffnet. Danach initialisieren.',
  loginPending: 'Anmeldung im Browser bestätigen …',
  loginExpired: 'Anmeldung noch nicht bestätigt. Nach Abschluss „Status prüfen“ wählen.',
  initializing: 'Anbindungen werden initialisiert …',
  checkedPending: 'Anbindungen geprüft. Bitte die gestarteten Anmeldungen im Browser bestätigen.',
  needsAction: 'Initialisierung abgeschlossen. Die angezeigten Punkte benötigen noch eine Aktion.',
  allReady: 'Alle geprüften Anbindungen sind bereit.',
});

// The row of one agent, given its set-up state: the button's label, the
// status text, the button's action, the status element's state and whether
// the button is hidden.
export function setupAction(state) {
  if (!state || state.installed !== true) {
    return { label: 'Installieren', status: 'Nicht installiert', action: 'install', state: 'install', hidden: false };
  }
  if (state.logged_in !== true) {
    return { label: 'Anmelden', status: 'Anmeldung nötig', action: 'login', state: 'login', hidden: false };
  }
  return { label: 'Erneut prüfen', status: 'Bereit', action: 'refresh', state: 'ready', hidden: true };
}

export const loggedInText = (agent) => `${AGENT_TITLES[agent] || agent} ist angemeldet und bereit.`;
export const progressText = (name) => `${name} wird geprüft …`;
export const checkLine = (item) => `${item && item.ready === true ? '✓' : '⚠'} ${item && item.name}: ${item && item.message}`;

// The hint after a checklist run.
export function finalHint({ loginPending, loginFailed, items, state }) {
  if (loginPending) return SETUP_TEXT.checkedPending;
  const allReady = Array.isArray(items) && items.every((item) => item && item.ready === true);
  const allInstalled = !!state && SETUP_AGENTS.every((agent) => state[agent] && state[agent].installed === true);
  if (loginFailed || !allReady || !allInstalled) return SETUP_TEXT.needsAction;
  return SETUP_TEXT.allReady;
}

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// The controller. `invoke(cmd, args)` calls a command, `listen(event,
// handler)` subscribes to a core event and resolves to its unsubscribe
// function, `openUrl(url)` opens the browser, `emit(name, detail)` fires a
// document event, `onChange(view)` redraws.
export function createAgentSetup({
  invoke,
  listen = async () => () => {},
  openUrl = async () => {},
  emit = () => {},
  onChange = () => {},
  now = () => Date.now(),
  setInterval: startTimer = (fn, ms) => setInterval(fn, ms),
  clearInterval: stopTimer = (id) => clearInterval(id),
}) {
  let state = null;
  const rowStatus = {}; // agent -> a text in place of the state's own
  const pending = new Map(); // agent -> deadline of its started login
  let hint = '';
  let lines = [];
  let checklistRunning = false;
  let refreshing = null;
  let poll = null;

  function view() {
    const rows = SETUP_AGENTS.map((agent) => {
      const row = setupAction(state && state[agent]);
      return {
        agent,
        title: AGENT_TITLES[agent],
        ...row,
        status: rowStatus[agent] ?? row.status,
        disabled: checklistRunning || pending.has(agent),
      };
    });
    return { rows, hint, lines: lines.slice(), checklistRunning };
  }
  const changed = () => onChange(view());

  function stopPolling() {
    if (poll !== null) stopTimer(poll);
    poll = null;
  }
  function startPolling() {
    if (poll === null) poll = startTimer(() => { refresh().catch(() => {}); }, LOGIN_POLL_MS);
  }

  // One refresh at a time: a second call gets the running one.
  function refresh() {
    if (refreshing) return refreshing;
    refreshing = (async () => {
      try {
        const next = await invoke('agent_setup_status');
        state = next;
        for (const agent of SETUP_AGENTS) {
          delete rowStatus[agent];
          if (!pending.has(agent)) continue;
          if (next && next[agent] && next[agent].logged_in === true) {
            pending.delete(agent);
            hint = loggedInText(agent);
          } else if (now() >= pending.get(agent)) {
            pending.delete(agent);
            hint = SETUP_TEXT.loginExpired;
          } else {
            rowStatus[agent] = SETUP_TEXT.loginPending;
          }
        }
        if (pending.size === 0) stopPolling();
        changed();
        emit('velka:agent-setup-status', next);
        return next;
      } finally {
        refreshing = null;
      }
    })();
    return refreshing;
  }

  // A refresh whose failure goes to the hint line.
  async function check() {
    try {
      await refresh();
    } catch (error) {
      hint = errorText(error);
      changed();
    }
  }

  async function login(agent) {
    await invoke('agent_setup_login', { agent });
    pending.set(agent, now() + LOGIN_TIMEOUT_MS);
    rowStatus[agent] = SETUP_TEXT.loginPending;
    startPolling();
    changed();
  }

  async function press(agent) {
    const { action } = view().rows.find((row) => row.agent === agent) || {};
    if (!action || checklistRunning || pending.has(agent)) return;
    try {
      if (action === 'install') {
        await openUrl(INSTALL_GUIDES[agent]);
        rowStatus[agent] = SETUP_TEXT.installOpened;
        changed();
      } else if (action === 'login') {
        await login(agent);
      } else {
        await refresh();
      }
    } catch (error) {
      rowStatus[agent] = errorText(error);
      changed();
    }
  }

  async function initialize() {
    if (checklistRunning) return;
    checklistRunning = true;
    lines = [];
    hint = SETUP_TEXT.initializing;
    changed();
    let unlisten = () => {};
    try {
      unlisten = await listen('velka://initialization', (event) => {
        if (!checklistRunning) return;
        lines = [progressText(event && event.payload)];
        changed();
      });
      const items = await invoke('agent_initialize');
      lines = (Array.isArray(items) ? items : []).map(checkLine);
      changed();
      let current = null;
      try {
        current = await refresh();
      } catch (error) {
        hint = errorText(error);
      }
      let loginFailed = false;
      for (const agent of SETUP_AGENTS) {
        const agentState = current && current[agent];
        if (!agentState || agentState.installed !== true || agentState.logged_in === true || pending.has(agent)) continue;
        try {
          await login(agent);
        } catch (error) {
          loginFailed = true;
          rowStatus[agent] = errorText(error);
        }
      }
      emit('velka:initialized', null);
      hint = finalHint({ loginPending: pending.size > 0, loginFailed, items, state: current });
    } catch (error) {
      hint = errorText(error);
    } finally {
      checklistRunning = false;
      Promise.resolve().then(() => unlisten()).catch(() => {});
      changed();
    }
  }

  return { refresh, check, press, login, initialize, view };
}
