// The notification centre of the main page (VelkaNotify): cards in a stack at
// the top centre, the bell with its list, the activity marks on the look
// buttons, two live regions for screen readers and, while the page is in the
// background, system notifications. It listens to the agents' core events
// itself; other modules hand in toasts and their own error cards. The rules
// are in notify-core.mjs.
import {
  AGENTS, DURATION, MARK_SYMBOLS, activityMark, announcement, badgeText, bellLabel, createStore, fromEvent,
  isRepeatedError, isSuppressed, markLabel, stackAfterAdd, timeText, trim, wantsSystemNotification,
} from './notify-core.mjs';
import { profileStorage } from './profile-storage.mjs';
import { errorText, inApp, invoke, shellApi } from './velka-shell.mjs';

// Starts once the profile's storage is open (page-start.mjs).
export function start() {
  const SWITCH_KEY = 'velka-notify-system';
  const LOOK_BUTTONS = Object.freeze({ codex: 'themeVelka', claude: 'themeOpus', harness: 'themeOrx' });
  const TIMED = new Set(['done', 'failed', 'error']);
  // The window shell's kind of attention request that flashes the taskbar button once.
  const ATTENTION_INFORMATIONAL = 2;

  const store = createStore();
  const byId = (id) => document.getElementById(id);

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // ---- Page elements ----

  const stack = element('section', 'star-notify');
  stack.setAttribute('aria-label', 'Benachrichtigungen');
  stack.dataset.ui = '';

  const list = element('div', 'star-panel star-notify-list');
  list.id = 'notifyList';
  list.setAttribute('role', 'dialog');
  list.setAttribute('aria-label', 'Benachrichtigungen');
  list.dataset.ui = '';
  list.tabIndex = -1;
  list.inert = true;

  function liveRegion(politeness) {
    const region = element('div', 'star-notify-live');
    region.setAttribute('aria-live', politeness);
    region.setAttribute('aria-atomic', 'true');
    region.dataset.live = politeness;
    return region;
  }
  const politeRegion = liveRegion('polite');
  const assertiveRegion = liveRegion('assertive');

  const bell = element('button', 'icon-btn notify-bell');
  bell.type = 'button';
  bell.id = 'notifyBtn';
  bell.hidden = true;
  bell.setAttribute('aria-label', 'Benachrichtigungen');
  bell.setAttribute('aria-controls', 'notifyList');
  bell.setAttribute('aria-expanded', 'false');
  bell.innerHTML = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15z"/>'
    + '<path d="M10 20.5a2 2 0 0 0 4 0"/></svg>';
  const badge = element('span', 'notify-bell__badge');
  badge.setAttribute('aria-hidden', 'true');
  bell.append(badge);

  document.body.append(stack, list, politeRegion, assertiveRegion);
  {
    const newChat = byId('newChatBtn');
    const topbar = document.querySelector('.topbar');
    if (newChat && newChat.parentElement) newChat.before(bell);
    else (topbar || document.body).append(bell);
  }

  // Each look button keeps its text at load as its base label.
  const marks = {};
  for (const agent of AGENTS) {
    const button = byId(LOOK_BUTTONS[agent]);
    if (!button) continue;
    const indicator = element('span', 'theme-switch__indicator');
    indicator.hidden = true;
    indicator.setAttribute('aria-hidden', 'true');
    marks[agent] = { button, indicator, base: button.textContent.trim() };
    button.append(indicator);
  }

  // ---- Page state ----

  const cards = new Map(); // entry id -> { entry, node, timer }
  let visibleCards = []; // entries, oldest first
  const waiting = new Set(); // entry ids whose display time waits for the page to be seen
  const running = { codex: false, claude: false, harness: false };
  const finished = { codex: null, claude: null, harness: null };
  let listOpen = false;

  const pageSeen = () => document.visibilityState === 'visible' && document.hasFocus();

  // ---- Announcing ----

  const announceTimers = new Map();
  function announce(region, text) {
    region.textContent = '';
    clearTimeout(announceTimers.get(region));
    announceTimers.set(region, setTimeout(() => { region.textContent = text; }, DURATION.announce));
  }

  // ---- Opening a chat ----

  function openChat(entry) {
    window.dispatchEvent(new CustomEvent('velka:open-chat', {
      detail: { agent: entry.agent, threadId: entry.threadId, cwd: entry.cwd ?? null },
    }));
    if (entry.kind === 'approval') byId('chatApprovals')?.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }

  // The chat workspace's view, read defensively: it may be missing or fail.
  function shownChat() {
    try {
      const chat = window.VelkaChat;
      return chat && typeof chat.current === 'function' ? chat.current() : null;
    } catch (_) {
      return null;
    }
  }

  function folderOf(given) {
    try {
      const chat = window.VelkaChat;
      if (given.threadId && chat && typeof chat.cwdFor === 'function') {
        const folder = chat.cwdFor(given.agent, given.threadId);
        if (folder) return folder;
      }
    } catch (_) {
      // The shown project below is the next best guess.
    }
    const shown = shownChat();
    return shown && shown.agent === given.agent && shown.cwd ? shown.cwd : null;
  }

  // ---- Cards ----

  function startTimer(card) {
    const duration = DURATION[card.entry.kind];
    if (!TIMED.has(card.entry.kind) || card.timer) return;
    card.timer = setTimeout(() => removeCard(card.entry.id), duration);
  }

  function startWaitingTimers() {
    if (!pageSeen()) return;
    for (const id of waiting) {
      const card = cards.get(id);
      if (card) startTimer(card);
    }
    waiting.clear();
  }
  window.addEventListener('focus', startWaitingTimers);
  document.addEventListener('visibilitychange', startWaitingTimers);

  function fadeOut(node) {
    if (node.contains(document.activeElement) && !bell.hidden) bell.focus();
    node.classList.remove('is-open');
    setTimeout(() => node.remove(), DURATION.removal);
  }

  function removeCard(id) {
    const card = cards.get(id);
    if (!card) return;
    cards.delete(id);
    waiting.delete(id);
    clearTimeout(card.timer);
    visibleCards = visibleCards.filter((e) => e.id !== id);
    fadeOut(card.node);
  }

  function dot() {
    const node = element('span', 'star-notify__dot');
    node.setAttribute('aria-hidden', 'true');
    return node;
  }

  function button(className, text, onClick) {
    const node = element('button', className, text);
    node.type = 'button';
    node.addEventListener('click', (e) => {
      e.stopPropagation();
      onClick();
    });
    return node;
  }

  function buildCard(entry) {
    const node = element('div', 'star-panel star-notify__card');
    node.dataset.entry = String(entry.id);
    node.dataset.kind = entry.kind;
    const body = element('div', 'star-notify__body');
    body.append(element('p', 'star-notify__title', entry.title), element('p', 'star-notify__text', entry.text));
    node.append(dot(), body);
    if (entry.kind === 'approval') {
      const actions = element('div', 'star-notify__actions');
      actions.append(
        button('star-button star-notify__view', 'Ansehen', () => openChat(entry)),
        button('star-notify__later', 'Später', () => removeCard(entry.id)),
      );
      body.append(actions);
    } else if (entry.threadId) {
      const open = () => {
        openChat(entry);
        removeCard(entry.id);
      };
      node.setAttribute('role', 'button');
      node.tabIndex = 0;
      node.addEventListener('click', open);
      node.addEventListener('keydown', (e) => {
        if (e.target !== node || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        open();
      });
    }
    const close = button('star-notify__close', '✕', () => removeCard(entry.id));
    close.setAttribute('aria-label', 'Benachrichtigung schließen');
    node.append(close);
    return node;
  }

  // The card gains `is-open` right after a layout forced here: an animation
  // frame would not come while the window is minimised.
  function showCard(entry) {
    const { visible, removed } = stackAfterAdd(visibleCards, entry);
    for (const old of removed) removeCard(old.id);
    visibleCards = visible;
    const card = { entry, node: buildCard(entry), timer: 0 };
    cards.set(entry.id, card);
    stack.append(card.node);
    void card.node.offsetWidth;
    card.node.classList.add('is-open');
    if (!TIMED.has(entry.kind)) return;
    if (pageSeen()) startTimer(card);
    else waiting.add(entry.id);
  }

  function toast(message) {
    const text = String(message ?? '');
    const node = element('div', 'star-panel star-notify__toast', text);
    stack.append(node);
    void node.offsetWidth;
    node.classList.add('is-open');
    announce(politeRegion, text);
    setTimeout(() => fadeOut(node), DURATION.toast);
  }

  // ---- System notifications ----

  function switchValue() {
    try {
      return profileStorage.getItem(SWITCH_KEY);
    } catch (_) {
      return null;
    }
  }

  // The page's focus and the switch count as they are when the entry arrives.
  async function sendSystemNotification(entry) {
    const shell = shellApi();
    const conditions = { inApp: inApp(), pageSeen: pageSeen(), fullscreen: false, switchValue: switchValue() };
    // Only the window is asked about fullscreen, and only when the rest holds.
    if (!wantsSystemNotification(conditions)) return;
    const appWindow = shell.window ? shell.window.getCurrentWindow() : null;
    try {
      conditions.fullscreen = appWindow ? await appWindow.isFullscreen() : false;
    } catch (_) {
      // A window that cannot tell gets only the page's card.
      return;
    }
    if (!wantsSystemNotification(conditions)) return;
    const notification = shell.notification;
    try {
      if (notification) {
        let granted = await notification.isPermissionGranted();
        if (!granted) granted = (await notification.requestPermission()) === 'granted';
        if (granted) await notification.sendNotification({ title: entry.title, body: entry.text });
      } else {
        await invoke('plugin:notification|notify', { options: { title: entry.title, body: entry.text } });
      }
    } catch (error) {
      console.error(`Velka: Windows-Benachrichtigung nicht möglich: ${errorText(error)}`);
    }
    if (entry.kind !== 'approval' || !appWindow) return;
    try {
      await appWindow.requestUserAttention(ATTENTION_INFORMATIONAL);
    } catch (error) {
      console.error(`Velka: Taskleiste konnte nicht blinken: ${errorText(error)}`);
    }
  }

  // ---- Bell, list and marks ----

  function updateBadge() {
    const unread = store.unread();
    bell.hidden = store.entries().length === 0;
    badge.textContent = badgeText(unread);
    bell.setAttribute('aria-label', bellLabel(unread));
    const entries = store.entries();
    for (const agent of AGENTS) {
      const mark = marks[agent];
      if (!mark) continue;
      const state = activityMark(entries, agent, running[agent], finished[agent]);
      mark.indicator.hidden = !state.mark;
      mark.indicator.textContent = state.mark ? MARK_SYMBOLS[state.mark] : '';
      mark.indicator.dataset.mark = state.mark || '';
      mark.button.setAttribute('aria-label', markLabel(mark.base, state));
    }
  }

  function listEntry(entry, now) {
    const node = element(entry.threadId ? 'button' : 'div', 'star-notify-list__entry');
    if (entry.threadId) {
      node.type = 'button';
      node.addEventListener('click', () => {
        openChat(entry);
        closeList(false);
      });
    } else {
      node.tabIndex = 0;
    }
    node.dataset.entry = String(entry.id);
    node.dataset.kind = entry.kind;
    node.classList.toggle('is-unread', !entry.read);
    const resolvedApproval = entry.kind === 'approval' && entry.resolved;
    node.append(dot(), element('span', 'star-notify-list__title', entry.title),
      element('span', 'star-notify-list__text', entry.text),
      element('span', 'star-notify-list__time', resolvedApproval ? 'erledigt' : timeText(entry.time, now)));
    return node;
  }

  // Drawn anew on each change; the entry that had the focus gets it back.
  function drawList() {
    const focused = list.contains(document.activeElement) ? document.activeElement.closest('[data-entry]') : null;
    const focusedId = focused ? focused.dataset.entry : null;
    const entries = store.entries();
    const now = Date.now();
    const heading = element('h2', 'star-notify-list__heading', 'Benachrichtigungen');
    if (entries.length === 0) {
      list.replaceChildren(heading, element('p', 'star-notify-list__empty', 'Noch keine Benachrichtigungen.'));
    } else {
      const items = element('ul', 'star-notify-list__items');
      for (const entry of entries) {
        const li = element('li');
        li.append(listEntry(entry, now));
        items.append(li);
      }
      list.replaceChildren(heading, items);
    }
    if (focusedId) list.querySelector(`[data-entry="${focusedId}"]`)?.focus();
  }

  function openList() {
    listOpen = true;
    drawList();
    list.inert = false;
    list.classList.add('is-open');
    bell.setAttribute('aria-expanded', 'true');
    store.markAllRead();
    updateBadge();
    (list.querySelector('[data-entry]') || list).focus();
  }

  function closeList(focusBell) {
    if (!listOpen) return;
    listOpen = false;
    list.classList.remove('is-open');
    list.inert = true;
    bell.setAttribute('aria-expanded', 'false');
    if (focusBell) bell.focus();
  }

  bell.addEventListener('click', () => (listOpen ? closeList(false) : openList()));
  document.addEventListener('keydown', (e) => {
    if (!listOpen || e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    closeList(true);
  }, true);
  document.addEventListener('pointerdown', (e) => {
    if (!listOpen || !(e.target instanceof Node)) return;
    if (list.contains(e.target) || bell.contains(e.target)) return;
    closeList(false);
  }, true);

  // ---- Applying actions ----

  function addEntry(given) {
    const now = Date.now();
    if (isRepeatedError(store.entries(), given, now)) return;
    const suppressed = isSuppressed(given, shownChat(), pageSeen());
    const cwd = folderOf(given);
    const entry = store.add({ ...given, ...(cwd ? { cwd } : {}) }, { read: suppressed || listOpen });
    if (entry.kind === 'done' || entry.kind === 'failed') finished[entry.agent] = entry.kind;
    if (suppressed) return;
    showCard(entry);
    announce(entry.kind === 'approval' ? assertiveRegion : politeRegion, announcement(entry));
    sendSystemNotification(entry);
  }

  function apply(actions) {
    // Most events (a streamed answer's deltas among them) change nothing here.
    if (!actions.length) return;
    for (const action of actions) {
      if (action.type === 'finish') {
        if (action.agent in finished) finished[action.agent] = action.kind;
      } else if (action.type === 'add') {
        addEntry(action.item);
      } else if (action.type === 'resolve') {
        const entry = store.resolve(action.key);
        if (entry) removeCard(entry.id);
      } else if (action.type === 'resolvePrefix') {
        for (const entry of store.resolvePrefix(action.prefix)) removeCard(entry.id);
      }
    }
    updateBadge();
    if (listOpen) drawList();
  }

  function show(given) {
    if (!given || typeof given !== 'object') return;
    const agent = AGENTS.includes(given.agent) ? given.agent : null;
    apply([{ type: 'add', item: {
      kind: String(given.kind ?? ''), title: trim(given.title), text: trim(given.text),
      agent, threadId: given.threadId ?? null, key: given.key ?? null,
    } }]);
  }

  document.addEventListener('velka:provider-activity', (e) => {
    const detail = e.detail || {};
    for (const agent of AGENTS) {
      if (typeof detail[agent] !== 'boolean') continue;
      if (detail[agent] && !running[agent]) finished[agent] = null;
      running[agent] = detail[agent];
    }
    updateBadge();
  });

  window.VelkaNotify = Object.freeze({ toast, show });

  {
    const shell = shellApi();
    if (shell && typeof shell.listen === 'function') {
      for (const channel of AGENTS) {
        Promise.resolve(shell.listen(`velka://${channel}`, (event) => apply(fromEvent(channel, event && event.payload))))
          .catch(() => {});
      }
    }
  }
}
