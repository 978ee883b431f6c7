// The mini window's title bar and chat list, and the fading of its chat
// bubbles while the user does nothing. Shown while the body has `is-mini`
// (set by shell.mjs, announced as `velka:mini`).
import { createFadeClock } from './mini-fade-core.mjs';
import { profileStorage } from './profile-storage.mjs';
import { shellApi } from './velka-shell.mjs';

// Starts once the profile's storage is open (page-start.mjs).
export function start() {
  const SIDE_KEY = 'velka-mini-side';
  const REST_KEY = 'velka-mini-rest';
  const EMPTY_TITLE = 'Velka Chat';
  const RECENT_LIMIT = 40;
  const HOLD_RECHECK_MS = 1000;
  const AGENT_NAMES = Object.freeze({ codex: 'Velka', claude: 'Claude', harness: 'ORX' });
  // An answer: an agent message or an artifact card of the message list.
  const ANSWER = '.chat-message--agent, .chat-artifact';

  const byId = (id) => document.getElementById(id);
  const bar = byId('miniBar');
  const side = byId('miniSide');
  const messages = byId('chatMessages');
  const chatInput = byId('chatInput');
  const isMini = () => document.body.classList.contains('is-mini');

  function read(key) {
    try {
      return profileStorage.getItem(key);
    } catch (_) {
      return null;
    }
  }

  function write(key, value) {
    try {
      profileStorage.setItem(key, value);
    } catch (_) {
      // Kept for this run only.
    }
  }

  function sidebar() {
    return window.VelkaSidebar || null;
  }

  function callSidebar(name, ...args) {
    const left = sidebar();
    if (!left || typeof left[name] !== 'function') return undefined;
    try {
      return left[name](...args);
    } catch (error) {
      console.warn(`Velka: Seitenleiste (${name}):`, error);
      return undefined;
    }
  }

  // ---- Title ----

  const titleText = () => (byId('chatTitle')?.textContent || '').trim() || EMPTY_TITLE;

  function mirrorTitle() {
    const text = titleText();
    for (const el of [bar?.querySelector('.mini-bar__title'), byId('activeChatLabel')]) {
      if (!el) continue;
      el.textContent = text;
      el.title = text;
    }
  }

  {
    const title = byId('chatTitle');
    if (title) new MutationObserver(mirrorTitle).observe(title, { childList: true, characterData: true, subtree: true });
    mirrorTitle();
  }

  // ---- Chat list ----

  const sideOpen = () => read(SIDE_KEY) === 'open';

  function applySide() {
    document.body.classList.toggle('mini-side-closed', !sideOpen());
    byId('miniListBtn')?.setAttribute('aria-pressed', String(sideOpen()));
  }

  function setSide(open) {
    write(SIDE_KEY, open ? 'open' : 'closed');
    applySide();
  }

  function currentChat() {
    const shown = callSidebar('current');
    return shown && typeof shown === 'object' ? shown : null;
  }

  function chatButton(item, current) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'mini-chat';
    const title = typeof item.title === 'string' && item.title.trim() ? item.title : EMPTY_TITLE;
    const agent = AGENT_NAMES[item.agent] ? item.agent : 'codex';
    const dot = document.createElement('span');
    dot.className = `mini-chat__dot mini-chat__dot--${agent}`;
    dot.setAttribute('aria-hidden', 'true');
    const text = document.createElement('span');
    text.className = 'mini-chat__title';
    text.textContent = title;
    button.append(dot, text);
    button.title = `${title} · ${AGENT_NAMES[agent]}`;
    if (current && current.agent === item.agent && current.threadId === item.id && current.cwd === item.cwd) {
      button.setAttribute('aria-current', 'true');
    }
    button.addEventListener('click', () => {
      setSide(false);
      callSidebar('openThread', item);
    });
    return button;
  }

  function renderList() {
    if (!side || !isMini()) return;
    const left = sidebar();
    const general = left && typeof left.generalPath === 'string' && left.generalPath ? left.generalPath : null;
    const current = currentChat();

    const head = document.createElement('div');
    head.className = 'mini-side__head';
    const label = document.createElement('span');
    label.className = 'mini-side__label';
    label.textContent = 'Zuletzt';
    const generalBtn = document.createElement('button');
    generalBtn.type = 'button';
    generalBtn.className = 'mini-chat mini-chat--general';
    generalBtn.textContent = EMPTY_TITLE;
    generalBtn.disabled = !general || !!byId('projectSelect')?.disabled;
    if (general && current && current.cwd === general) generalBtn.setAttribute('aria-current', 'true');
    generalBtn.addEventListener('click', () => {
      setSide(false);
      window.dispatchEvent(new CustomEvent('velka:open-general-chat'));
    });
    head.append(label, generalBtn);

    const recent = callSidebar('recent');
    const items = (Array.isArray(recent) ? recent : [])
      .filter((item) => item && typeof item === 'object' && item.cwd !== general)
      .slice(0, RECENT_LIMIT);
    const list = document.createElement('div');
    list.className = 'mini-side__list';
    list.setAttribute('role', 'list');
    if (items.length === 0) {
      const empty = document.createElement('p');
      empty.className = 'mini-side__empty';
      empty.textContent = 'Noch keine Chats.';
      list.append(empty);
    } else {
      for (const item of items) list.append(chatButton(item, current));
    }
    side.replaceChildren(head, list);
  }

  byId('miniListBtn')?.addEventListener('click', () => setSide(!sideOpen()));
  byId('miniNewChatBtn')?.addEventListener('click', () => {
    setSide(false);
    callSidebar('newChat');
  });
  {
    const title = bar?.querySelector('.mini-bar__title');
    // The title is the frameless window's grip; a double click leaves mini mode.
    title?.addEventListener('mousedown', (e) => {
      if (e.button !== 0 || e.detail > 1) return;
      const appWindow = shellApi()?.window?.getCurrentWindow();
      appWindow?.startDragging().catch(() => {});
    });
    title?.addEventListener('dblclick', () => window.VelkaWindow?.exitMini());
  }
  window.addEventListener('velka:sidebar-changed', renderList);

  // ---- Resting visibility ----

  // 0 when missing, not a number or out of range.
  function restPercent() {
    const text = read(REST_KEY);
    const value = Number(text);
    return text !== null && text.trim() !== '' && Number.isFinite(value) && value >= 0 && value <= 100 ? value : 0;
  }

  function applyRest(percent) {
    document.body.style.setProperty('--mini-rest', String(percent / 100));
    const shown = byId('miniRestValue');
    if (shown) shown.textContent = `${percent} %`;
  }

  {
    const range = byId('miniRestRange');
    const percent = restPercent();
    applyRest(percent);
    if (range) {
      range.value = String(percent);
      range.addEventListener('input', () => {
        write(REST_KEY, range.value);
        applyRest(Number(range.value));
      });
    }
  }

  // ---- Fading ----

  const clock = createFadeClock();
  let listening = false;
  let refreshTimer = 0;
  let nextFadeId = 1;
  let lastAnswerText = null;

  const fadeIdOf = (el) => {
    if (!el.dataset.fadeId) el.dataset.fadeId = String(nextFadeId++);
    return el.dataset.fadeId;
  };

  function refresh() {
    clearTimeout(refreshTimer);
    if (!isMini()) {
      document.body.classList.remove('mini-awake');
      return;
    }
    const now = Date.now();
    const hold = !listening && document.activeElement === chatInput && !!chatInput && chatInput.value.trim() !== '';
    clock.setHold(hold);
    clock.sweep(now);
    document.body.classList.toggle('mini-awake', clock.isAwake(now));
    for (const el of messages ? messages.querySelectorAll(ANSWER) : []) {
      el.classList.toggle('is-fresh', !!el.dataset.fadeId && clock.isFresh(el.dataset.fadeId, now));
    }
    // Sending may empty the input without an input event, and a focus change
    // by mouse reports only on focus-out: while held, look again each second.
    const next = hold ? now + HOLD_RECHECK_MS : clock.nextChange(now);
    if (next !== null) refreshTimer = setTimeout(refresh, hold ? HOLD_RECHECK_MS : next - now + 20);
  }

  function wake() {
    if (!isMini() || listening) return;
    clock.wake(Date.now());
    refresh();
  }

  for (const type of ['pointermove', 'pointerdown', 'keydown', 'wheel', 'focusin', 'input']) {
    window.addEventListener(type, wake, { capture: true, passive: true });
  }
  chatInput?.addEventListener('focusout', refresh);
  chatInput?.addEventListener('input', refresh);

  function markFresh(el) {
    clock.markFresh(fadeIdOf(el), Date.now());
  }

  const lastAnswer = () => (messages ? Array.from(messages.querySelectorAll(ANSWER)).pop() || null : null);

  // New answers are fresh. A re-rendered history (nodes taken out of the list
  // itself) marks only its last answer, and only when its text is new.
  function onMessages(records) {
    if (!isMini()) return;
    const rerendered = records.some((r) => r.type === 'childList' && r.target === messages && r.removedNodes.length > 0);
    if (rerendered) {
      const last = lastAnswer();
      if (last && last.textContent !== lastAnswerText) markFresh(last);
    } else {
      const touched = new Set();
      for (const r of records) {
        const nodes = r.type === 'childList' ? Array.from(r.addedNodes) : [r.target];
        for (const node of nodes) {
          const el = node instanceof Element ? node : node.parentElement;
          const answer = el && el.closest ? el.closest(ANSWER) : null;
          if (answer && messages.contains(answer)) touched.add(answer);
        }
      }
      for (const answer of touched) markFresh(answer);
    }
    const last = lastAnswer();
    lastAnswerText = last ? last.textContent : null;
    refresh();
  }

  const observer = messages ? new MutationObserver(onMessages) : null;

  window.addEventListener('velka:answer-completed', () => {
    if (!isMini()) return;
    const last = lastAnswer();
    if (!last) return;
    markFresh(last);
    setSide(false);
    messages.scrollTop = messages.scrollHeight;
    refresh();
  });

  window.addEventListener('velka:wake-listening', (e) => {
    listening = e.detail === true;
    if (!listening) return;
    clock.reset();
    if (isMini()) setSide(false);
    refresh();
  });

  // ---- Entering and leaving ----

  window.addEventListener('velka:mini', (e) => {
    const on = e.detail === true;
    if (bar) bar.hidden = !on;
    if (side) side.hidden = !on;
    if (!on) {
      observer?.disconnect();
      refresh();
      return;
    }
    applySide();
    callSidebar('setView', 'chat');
    callSidebar('ensureLoaded');
    renderList();
    const last = lastAnswer();
    lastAnswerText = last ? last.textContent : null;
    observer?.observe(messages, { childList: true, subtree: true, characterData: true });
    clock.wake(Date.now());
    refresh();
  });
}
