// Page-wide wiring: the look chooses the agent, a request to open a chat of
// another agent is made again once the agent has switched, and the sky shows
// no browser context menu. And the window modes: fullscreen, a normal window
// and the small mini window, with the geometry of each kept per profile.
import { BUSY_TEXT, agentToLook, lookToAgent } from './look-program-core.mjs';
// Also makes this module start after the scene, which reads its look from the
// profile's storage; the start-up step below needs that look.
import { profileStorage } from './profile-storage.mjs';
import { errorText, inApp, invoke, shellApi, toast } from './velka-shell.mjs';
import {
  MINI_MIN, WINDOW_MIN, miniPosition, miniSize, parseWindowStore, storedMode, windowSize,
} from './window-modes-core.mjs';

// Starts once the profile's storage is open (page-start.mjs).
export function start() {
  const RETRY_POLL_MS = 100;
  const RETRY_LIMIT_MS = 3000;

  const agentSelect = () => document.getElementById('agentSelect');

  function setLook(look) {
    const velka = window.Velka;
    if (velka && typeof velka.setTheme === 'function') velka.setTheme(look);
  }

  // The look chooses the agent. While the agent cannot change (a task runs or
  // voice input is on) the look is set back, here and in the core.
  function followLook(look) {
    const agent = lookToAgent(look);
    const select = agentSelect();
    if (!agent || !select || select.value === agent) return;
    if (!Array.from(select.options).some((option) => option.value === agent)) return;
    if (select.disabled) {
      const kept = agentToLook(select.value);
      if (kept) {
        setLook(kept);
        invoke('velka_ui_changed', { change: { kind: 'theme', value: kept } }).catch(() => {});
      }
      toast(BUSY_TEXT);
      return;
    }
    select.value = agent;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }

  window.addEventListener('velka:theme', (e) => followLook(e.detail));
  {
    const velka = window.Velka;
    if (velka && typeof velka.getTheme === 'function') followLook(velka.getTheme());
  }

  // The chat workspace opens only chats of the selected agent; a request for
  // another agent switches the look first and is then sent once more.
  let pendingRetry = 0;
  window.addEventListener('velka:open-chat', (e) => {
    const detail = e.detail;
    if (!detail || !detail.threadId || !detail.agent || detail.retried === true) return;
    const select = agentSelect();
    if (select && select.value === detail.agent) return;
    const look = agentToLook(detail.agent);
    if (!look) return;
    if (select && select.disabled) {
      toast(BUSY_TEXT);
      return;
    }
    const chat = window.VelkaChat;
    if (chat) {
      try {
        chat.pendingOpen = true;
      } catch (_) {
        // A chat workspace that does not take the flag opens its newest chat.
      }
    }
    setLook(look);
    clearInterval(pendingRetry);
    const started = Date.now();
    const poll = setInterval(() => {
      const now = agentSelect();
      if (now && now.value === detail.agent && !now.disabled) {
        clearInterval(poll);
        setTimeout(() => {
          window.dispatchEvent(new CustomEvent('velka:open-chat', { detail: { ...detail, retried: true } }));
        }, 0);
      } else if (Date.now() - started >= RETRY_LIMIT_MS) {
        clearInterval(poll);
      }
    }, RETRY_POLL_MS);
    pendingRetry = poll;
  });

  // No browser menu over the sky; text, fields, messages and approvals keep it.
  const KEEPS_MENU = 'input, textarea, [contenteditable]:not([contenteditable="false"]), .chat-message, .chat-approval';
  document.addEventListener('contextmenu', (e) => {
    const target = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    if (target && (target.isContentEditable || target.closest(KEEPS_MENU))) return;
    const selection = window.getSelection();
    if (selection && !selection.isCollapsed && selection.toString() !== '') return;
    e.preventDefault();
  });

  // ---- Window modes ----

  const WINDOW_KEY = 'velka-window';
  const SAVE_DELAY_MS = 400;
  const MODE_SWITCH_FAILED = 'Fensterwechsel fehlgeschlagen. Bitte Velka aktualisieren und erneut versuchen.';
  const MINI_FAILED = 'Mini-Modus konnte nicht vollständig aktiviert werden. Bitte Velka aktualisieren.';

  const shell = shellApi();
  // Outside the app there is no window to switch: no mode changes, nothing stored.
  const appWindow = inApp() && shell && shell.window ? shell.window.getCurrentWindow() : null;
  const byId = (id) => document.getElementById(id);

  function readWindowStore() {
    try {
      return parseWindowStore(profileStorage.getItem(WINDOW_KEY));
    } catch (_) {
      return {};
    }
  }

  function writeWindowStore(fields) {
    try {
      profileStorage.setItem(WINDOW_KEY, JSON.stringify({ ...readWindowStore(), ...fields }));
    } catch (_) {
      // Without storage the modes still work for this run.
    }
  }

  let currentMode = 'fullscreen';

  function showMode(mode) {
    currentMode = mode;
    document.body.classList.toggle('is-mini', mode === 'mini');
    const button = byId('windowModeBtn');
    if (button) {
      const label = mode === 'fullscreen' ? 'Als Fenster anzeigen' : 'Vollbild';
      button.setAttribute('aria-label', label);
      button.title = `${label} (F11)`;
      button.classList.toggle('is-windowed', mode !== 'fullscreen');
    }
    window.dispatchEvent(new CustomEvent('velka:mini', { detail: mode === 'mini' }));
  }

  // One transition at a time: a request while one runs is dropped, so a double
  // click or a held key does nothing more. `transitions` counts the ones
  // started, so that a geometry save can tell one began while it waited.
  let transitioning = false;
  let transitions = 0;
  let savePostponed = false;

  async function gate(change) {
    if (!appWindow || transitioning) return;
    transitioning = true;
    transitions += 1;
    try {
      await rememberGeometry(true);
      await change();
    } finally {
      transitioning = false;
      if (savePostponed) {
        savePostponed = false;
        scheduleSave();
      }
      // Told once a switch is over, so that what waits for the window's own
      // set-up (the tests) need not guess.
      window.dispatchEvent(new CustomEvent('velka:window-mode-done', { detail: currentMode }));
    }
  }

  async function logicalInnerSize(scale) {
    const inner = await appWindow.innerSize();
    return { width: inner.width / scale, height: inner.height / scale };
  }

  // Keeps the size of the normal window and the mini window's size and place.
  // A minimised window reports 0 x 0 far off screen, which is never kept.
  async function rememberGeometry(withinTransition = false) {
    if (!appWindow || (!withinTransition && transitioning)) return;
    const mode = currentMode;
    const started = transitions;
    const moved = () => currentMode !== mode || started !== transitions || (!withinTransition && transitioning);
    try {
      if (await appWindow.isMinimized()) return;
      const scale = await appWindow.scaleFactor();
      if (mode === 'mini') {
        const size = await logicalInnerSize(scale);
        if (size.width < MINI_MIN.width || size.height < MINI_MIN.height) return;
        const position = await appWindow.outerPosition();
        // Minimised while the size was read: the position is the far-off one.
        if (moved() || await appWindow.isMinimized()) return;
        writeWindowStore({
          mini: {
            x: Math.round(position.x / scale), y: Math.round(position.y / scale),
            width: Math.round(size.width), height: Math.round(size.height),
          },
        });
      } else if (mode === 'window') {
        if (await appWindow.isFullscreen() || await appWindow.isMaximized()) return;
        const size = await logicalInnerSize(scale);
        if (size.width < WINDOW_MIN.width || size.height < WINDOW_MIN.height || moved()) return;
        writeWindowStore({ width: Math.round(size.width), height: Math.round(size.height) });
      }
    } catch (_) {
      // Geometry that cannot be read is not kept.
    }
  }

  let saveTimer = 0;
  function scheduleSave() {
    clearTimeout(saveTimer);
    saveTimer = setTimeout(saveNowOrLater, SAVE_DELAY_MS);
  }

  function saveNowOrLater() {
    if (transitioning) {
      savePostponed = true;
      return;
    }
    rememberGeometry();
  }

  async function setWindowMode(fullscreen) {
    if (!appWindow) return;
    try {
      if (currentMode === 'mini') {
        await appWindow.setAlwaysOnTop(false);
        await appWindow.setResizable(true);
        await appWindow.setMinSize(null);
      }
      if (fullscreen) {
        await appWindow.setDecorations(false);
        await appWindow.setFullscreen(true);
      } else {
        await appWindow.setFullscreen(false);
        // A frameless window could neither be moved nor framed.
        await appWindow.setDecorations(true);
        await appWindow.setSize(windowSize(readWindowStore()));
        await appWindow.center();
      }
      await invoke('window_fit_main');
      writeWindowStore({ mode: fullscreen ? 'fullscreen' : 'window', fullscreen });
      showMode(fullscreen ? 'fullscreen' : 'window');
    } catch (error) {
      console.error(`Velka: Vollbild lässt sich nicht umschalten: ${errorText(error)}`);
      toast(MODE_SWITCH_FAILED);
    }
  }

  // What would cover the small window closes first; the settings dialog through
  // its own close button, so that it does not come back open.
  function closeCovering() {
    const panel = byId('speechPanel');
    if (panel && panel.classList.contains('is-open')) byId('speechCloseBtn')?.click();
    for (const menu of document.querySelectorAll('.sidebar-menu')) menu.hidden = true;
    const dialog = byId('projectDialog');
    if (dialog) dialog.hidden = true;
  }

  async function enterMiniNow() {
    if (!appWindow || currentMode === 'mini') return;
    writeWindowStore({ miniReturn: currentMode === 'window' ? 'window' : 'fullscreen' });
    closeCovering();
    // The page takes its mini layout before the window shrinks.
    showMode('mini');
    try {
      if (await appWindow.isFullscreen()) await appWindow.setFullscreen(false);
      if (await appWindow.isMaximized()) await appWindow.unmaximize();
      await appWindow.setDecorations(false);
      const store = readWindowStore();
      const size = miniSize(store);
      await appWindow.setMinSize(MINI_MIN);
      await appWindow.setSize(size);
      await appWindow.setResizable(true);
      const monitors = await shell.window.availableMonitors();
      const primary = await shell.window.primaryMonitor();
      const position = miniPosition(store, size, monitors, primary);
      if (position) await appWindow.setPosition(position);
      if (store.miniOnTop !== false) await appWindow.setAlwaysOnTop(true);
      await invoke('window_fit_main');
      writeWindowStore({ mode: 'mini' });
    } catch (error) {
      // The mini layout stays, so that its exit button and F11 still work.
      console.error(`Velka: Mini-Modus lässt sich nicht einschalten: ${errorText(error)}`);
      toast(MINI_FAILED);
    }
  }

  function exitMiniNow() {
    if (currentMode !== 'mini') return undefined;
    return setWindowMode(readWindowStore().miniReturn !== 'window');
  }

  // F11 and the mode button: from mini always to fullscreen, else the other one.
  function toggleFullscreen() {
    return gate(async () => {
      if (currentMode === 'mini') return setWindowMode(true);
      return setWindowMode(!(await appWindow.isFullscreen()));
    });
  }

  const enterMini = () => gate(enterMiniNow);
  const exitMini = () => gate(exitMiniNow);
  const toggleMini = () => (currentMode === 'mini' ? exitMini() : enterMini());

  async function setMiniOnTop(on) {
    writeWindowStore({ miniOnTop: !!on });
    if (currentMode !== 'mini' || !appWindow) return;
    try {
      await appWindow.setAlwaysOnTop(!!on);
    } catch (_) {
      // Applied with the next mini mode.
    }
  }

  function minimizeWindow() {
    if (appWindow) appWindow.minimize().catch(() => {});
  }

  window.VelkaWindow = Object.freeze({
    enterMini,
    exitMini,
    toggleMini,
    saveGeometry: () => rememberGeometry(),
    mode: () => currentMode,
    minimize: minimizeWindow,
    setMiniOnTop,
  });

  // Fields where Ctrl+Shift+M is typing, not a switch (renaming a project);
  // the chat input is none of them.
  const TYPING_INPUTS = new Set(['text', 'search', 'url', 'email', 'password', 'number', 'tel', '']);
  function isTypingField(element) {
    if (!(element instanceof Element) || element.id === 'chatInput') return false;
    if (element.isContentEditable) return true;
    const tag = element.tagName;
    if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
    return tag === 'INPUT' && TYPING_INPUTS.has((element.getAttribute('type') || '').toLowerCase());
  }

  document.addEventListener('keydown', (e) => {
    if (e.key === 'F11') {
      e.preventDefault();
      if (!e.repeat) toggleFullscreen();
      return;
    }
    const isM = e.key === 'm' || e.key === 'M' || e.code === 'KeyM';
    if (!isM || !e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return;
    if (isTypingField(document.activeElement)) return;
    e.preventDefault();
    if (!e.repeat) toggleMini();
  });

  byId('miniModeBtn')?.addEventListener('click', () => enterMini());
  byId('windowModeBtn')?.addEventListener('click', () => toggleFullscreen());
  byId('miniExitBtn')?.addEventListener('click', () => exitMini());
  byId('miniMinimizeBtn')?.addEventListener('click', minimizeWindow);
  byId('windowMinimizeBtn')?.addEventListener('click', minimizeWindow);
  byId('windowQuitBtn')?.addEventListener('click', () => {
    if (appWindow) appWindow.close().catch(() => {});
  });
  {
    const onTop = byId('miniOnTopToggle');
    if (onTop) {
      onTop.checked = readWindowStore().miniOnTop !== false;
      onTop.addEventListener('change', () => setMiniOnTop(onTop.checked));
    }
  }

  if (appWindow) {
    window.addEventListener('resize', scheduleSave);
    // Each a promise: a page that cannot listen still switches its modes.
    appWindow.onMoved(scheduleSave).catch(() => {});
    appWindow.onResized(() => saveNowOrLater()).catch(() => {});
    // A close keeps the geometry first: the request is held once, the geometry
    // saved and the close asked for again, which the core then carries out.
    let closing = false;
    appWindow.onCloseRequested(async (e) => {
      if (closing) {
        closing = false;
        return;
      }
      e.preventDefault();
      closing = true;
      await rememberGeometry();
      try {
        await appWindow.close();
      } catch (_) {
        closing = false;
      }
    }).catch(() => {});

    byId('miniModeBtn').hidden = false;
    const store = readWindowStore();
    const mode = storedMode(store);
    if (mode === 'mini') {
      currentMode = store.miniReturn === 'window' ? 'window' : 'fullscreen';
      enterMini();
    } else {
      gate(() => setWindowMode(mode !== 'window'));
    }
  }
}
