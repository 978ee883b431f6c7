// The main page's own module: the star sky with its looks and the page's
// `window.Velka` interface, the opening of the settings dialog and the speech
// settings. It starts first among the page's modules (main.mjs).
import { profileStorage } from './profile-storage.mjs';
import { errorText, inApp, invoke, shellApi, toast, webFace } from './velka-shell.mjs';
import { lookToAgent } from './look-program-core.mjs';
import { createStarScene } from './star-scene.mjs';
import {
  MODES, STATUS_VERB, THEMES, TUNING_SLIDERS, createConfig, formatSliderValue, loadTuning, modeOfState,
  motionScaleFor, nextMode, pinnedQuality, pointerNdc, stateOfMode, toLevel, tuningDefaults,
} from './star-scene-core.mjs';

// The page's own start: once the profile's storage is open (page-start.mjs).
export function start() {
  const $ = (id) => document.getElementById(id);

  // ---- Star sky ----
  const CONFIG = createConfig();
  const MOTION_SCALE = motionScaleFor(window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  const isLook = (name) => lookToAgent(name) !== null;

  function storedTheme() {
    try {
      const stored = profileStorage.getItem('velka-theme');
      return isLook(stored) ? stored : null;
    } catch (_) {
      return null;
    }
  }

  let currentTheme = storedTheme() || CONFIG.THEME;

  // The status line changes its text only with the phase; its texts and the
  // dot's scales are strings made once, so the frame loop allocates nothing.
  const STATUS_TEXT = Object.fromEntries(Object.entries(THEMES).map(([look, theme]) => [look,
    Object.fromEntries(Object.entries(STATUS_VERB).map(([phase, verb]) => [phase, `${theme.NAME} ${verb}`]))]));
  const statusBox = $('status');
  const statusText = $('statusText');
  const statusDot = $('statusDot');
  const DOT_SCALES = Array.from({ length: 91 }, (_, i) => `scale(${(1 + i / 100).toFixed(2)})`);
  // Each text goes to the page once here, so the engine converts it now
  // rather than inside the frame loop.
  for (const scale of DOT_SCALES) if (statusDot) statusDot.style.transform = scale;
  for (const texts of Object.values(STATUS_TEXT)) {
    for (const text of Object.values(texts)) if (statusText) statusText.textContent = text;
  }
  let lastShownPhase = null;
  let dotStep = -1;
  function showStatus(level, phase) {
    if (phase !== lastShownPhase) {
      lastShownPhase = phase;
      if (statusBox) {
        statusBox.classList.toggle('is-speaking', phase === 'speaking');
        statusBox.classList.toggle('is-thinking', phase === 'thinking');
      }
      if (statusText) statusText.textContent = STATUS_TEXT[currentTheme][phase];
    }
    const step = Math.round(Math.min(Math.max(level, 0), 1) * 90);
    if (step !== dotStep && statusDot) {
      dotStep = step;
      statusDot.style.transform = DOT_SCALES[step];
    }
  }

  let sky;
  try {
    sky = createStarScene({
      canvas: $('scene'), config: CONFIG, theme: currentTheme, motionScale: MOTION_SCALE, onFrame: showStatus,
      quality: pinnedQuality(window.location.search),
    });
  } catch (error) {
    // Without WebGL nothing else of this module runs.
    const fallback = $('fallback');
    fallback.hidden = false;
    fallback.style.display = 'grid';
    throw error;
  }
  // The sky draws the vignette itself; the page's own one is for a page without it.
  document.querySelector('.vignette').hidden = true;
  window.addEventListener('resize', sky.onResize);
  // Any input brings the sky back to its full frame rate.
  for (const type of ['pointermove', 'pointerdown', 'wheel', 'keydown']) {
    window.addEventListener(type, sky.wake, { passive: true, capture: true });
  }

  // Clicks are mirrored to the core; changes through window.Velka are not.
  function report(kind, value) {
    if (!inApp()) return;
    invoke('velka_ui_changed', { change: { kind, value } }).catch(() => {});
  }

  // ---- Looks ----
  const lookButtons = { velka: $('themeVelka'), opus: $('themeOpus'), orx: $('themeOrx') };

  function applyThemeUI() {
    const look = THEMES[currentTheme];
    const root = document.documentElement.style;
    root.setProperty('--bg', look.BACKGROUND);
    root.setProperty('--accent', look.UI.ACCENT);
    root.setProperty('--dot-idle', look.UI.DOT_IDLE);
    root.setProperty('--dot-speaking', look.UI.DOT_SPEAKING);
    root.setProperty('--dot-thinking', look.UI.DOT_THINKING);
    for (const [name, button] of Object.entries(lookButtons)) {
      if (button) button.setAttribute('aria-pressed', name === currentTheme ? 'true' : 'false');
    }
    lastShownPhase = null;
  }

  // Announced last: a listener may set the previous look back at once, and
  // that inner change must overwrite what this one stored.
  function setTheme(name) {
    if (!isLook(name) || name === currentTheme) return;
    currentTheme = name;
    sky.setLook(name);
    applyThemeUI();
    try {
      profileStorage.setItem('velka-theme', name);
    } catch (_) {
      // The look holds for this load.
    }
    window.dispatchEvent(new CustomEvent('velka:theme', { detail: name }));
  }

  for (const [name, button] of Object.entries(lookButtons)) {
    if (!button) continue;
    button.addEventListener('click', () => {
      setTheme(name);
      report('theme', currentTheme);
    });
  }

  // ---- State controls ----
  const controlsBar = document.querySelector('.controls');
  const themeSwitch = document.querySelector('.theme-switch');
  const stateButtons = Array.from(document.querySelectorAll('.state-btn'));
  const modeBtn = $('modeBtn');
  let modeIndex = 0;

  function setVoiceMode(key) {
    modeIndex = MODES.findIndex((mode) => mode.key === key);
    sky.voice.setMode(key);
    sky.wake();
    if (modeBtn) modeBtn.textContent = MODES[modeIndex].label;
    for (const button of stateButtons) {
      button.setAttribute('aria-pressed', button.dataset.state === key ? 'true' : 'false');
    }
  }

  function cycleMode() {
    const next = nextMode(MODES[modeIndex].key);
    setVoiceMode(next);
    report('state', stateOfMode(next));
  }

  for (const button of stateButtons) {
    button.addEventListener('click', () => {
      setVoiceMode(button.dataset.state);
      report('state', stateOfMode(button.dataset.state));
    });
  }
  if (modeBtn) {
    modeBtn.addEventListener('click', cycleMode);
    modeBtn.addEventListener('pointerdown', (e) => e.stopPropagation());
  }
  document.addEventListener('keydown', (e) => {
    if (e.code !== 'Space' || e.target !== document.body) return;
    e.preventDefault();
    cycleMode();
  });

  const micBtn = $('micBtn');
  if (micBtn) {
    micBtn.addEventListener('click', () => {
      const muted = micBtn.getAttribute('aria-pressed') !== 'true';
      micBtn.setAttribute('aria-pressed', muted ? 'true' : 'false');
      const label = muted ? 'Mikrofon einschalten' : 'Mikrofon stummschalten';
      micBtn.setAttribute('aria-label', label);
      micBtn.title = label;
      toast(muted ? 'Mikrofon stummgeschaltet' : 'Mikrofon ist an');
    });
  }
  const endBtn = $('endBtn');
  if (endBtn) {
    endBtn.addEventListener('click', () => {
      setVoiceMode('silent');
      toast('Gespräch beendet');
    });
  }

  // ---- Pointer: parallax and the trail ----
  // Over the floating regions the sky does not follow the pointer, except
  // over the chat's transparent parts.
  const chatDock = $('chatDock');
  const DOCK_CONTROLS = 'button, a, input, textarea, select, label, .chat-dock__composer, .chat-composer, .chat-approval';
  const ndc = new Float64Array(2);
  function onPointerMove(e) {
    const target = e.target instanceof Element ? e.target : null;
    if (target) {
      const ignored = chatDock && chatDock.contains(target)
        ? target.closest(DOCK_CONTROLS) !== null
        : target.closest('[data-ui]') !== null;
      if (ignored) {
        sky.pointerIgnored();
        return;
      }
    }
    pointerNdc(e.clientX, e.clientY, window.innerWidth, window.innerHeight, ndc);
    sky.pointerMove(ndc[0], ndc[1], performance.now() / 1000);
  }
  window.addEventListener('pointermove', onPointerMove, { passive: true });
  window.addEventListener('pointerdown', onPointerMove, { passive: true });
  document.addEventListener('pointerout', (e) => {
    if (!e.relatedTarget) sky.resetPointer();
  });
  window.addEventListener('pointercancel', sky.resetPointer);
  window.addEventListener('pointerup', (e) => {
    if (e.pointerType === 'touch') sky.resetPointer();
  });
  window.addEventListener('blur', sky.resetPointer);

  // ---- Scene switches (not stored: every load starts with these) ----
  const SWITCHES = [
    ['setTrail', CONFIG.TRAIL.ENABLED, (on) => sky.setTrailEnabled(on)],
    ['setParallax', true, (on) => sky.setParallax(on)],
    ['setBgStars', true, (on) => sky.setBackgroundStarsVisible(on)],
    ['setAura', true, (on) => sky.setAuraVisible(on)],
    ['setBlackHole', CONFIG.BLACK_HOLE.ENABLED, (on) => sky.setBlackHoleEnabled(on)],
  ];
  for (const [id, start, apply] of SWITCHES) {
    const input = $(id);
    if (!input) continue;
    input.checked = start;
    input.addEventListener('change', () => apply(input.checked));
  }

  // ---- Scene sliders (stored per profile as velka-tuning) ----
  const tuning = (() => {
    let text = null;
    try {
      text = profileStorage.getItem('velka-tuning');
    } catch (_) {
      // An unreadable store gives the defaults.
    }
    return loadTuning(text);
  })();
  const sliderInputs = new Map();

  function storeTuning() {
    try {
      profileStorage.setItem('velka-tuning', JSON.stringify(tuning));
    } catch (_) {
      // The values hold for this load.
    }
  }

  function setSlider(key, v) {
    const entry = sliderInputs.get(key);
    if (entry) {
      entry.input.value = String(v);
      entry.output.textContent = formatSliderValue(v);
    }
    sky.tune(key, v);
  }

  {
    const list = $('sliderList');
    let firstGroup = true;
    for (const slider of TUNING_SLIDERS) {
      if (!list) break;
      if (slider.group) {
        if (!firstGroup) {
          const divider = document.createElement('div');
          divider.className = 'settings__divider';
          list.append(divider);
        }
        firstGroup = false;
        const title = document.createElement('p');
        title.className = 'settings__title';
        title.textContent = slider.group;
        list.append(title);
      }
      const id = `tune-${slider.key}`;
      const row = document.createElement('div');
      row.className = 'slider';
      const head = document.createElement('div');
      head.className = 'slider__head';
      const label = document.createElement('label');
      label.htmlFor = id;
      label.textContent = slider.label;
      const output = document.createElement('output');
      output.className = 'slider__value';
      output.htmlFor = id;
      const input = document.createElement('input');
      input.type = 'range';
      input.id = id;
      input.min = String(slider.min);
      input.max = String(slider.max);
      input.step = String(slider.step);
      head.append(label, output);
      row.append(head, input);
      list.append(row);
      sliderInputs.set(slider.key, { input, output });
      input.addEventListener('input', () => {
        const v = Number(input.value);
        setSlider(slider.key, v);
        tuning[slider.key] = v;
        storeTuning();
      });
    }
    for (const slider of TUNING_SLIDERS) setSlider(slider.key, tuning[slider.key]);
  }

  const resetSlidersBtn = $('resetSlidersBtn');
  if (resetSlidersBtn) {
    resetSlidersBtn.addEventListener('click', () => {
      const defaults = tuningDefaults();
      for (const slider of TUNING_SLIDERS) {
        tuning[slider.key] = defaults[slider.key];
        setSlider(slider.key, defaults[slider.key]);
      }
      storeTuning();
      toast('Standardwerte wiederhergestellt');
    });
  }
  // The vortex sliders act only while the sky works.
  const previewVortexBtn = $('previewVortexBtn');
  if (previewVortexBtn) {
    previewVortexBtn.addEventListener('click', () => {
      setVoiceMode('thinking');
      toast('Modus: Arbeitet');
    });
  }

  // ---- The page's scene interface ----
  function showControls(visible) {
    if (controlsBar) controlsBar.hidden = !visible;
    if (themeSwitch) themeSwitch.hidden = !visible;
  }

  window.Velka = Object.freeze({
    setState(state) {
      const mode = modeOfState(state);
      if (mode) setVoiceMode(mode);
    },
    getState: () => stateOfMode(sky.voice.mode),
    setTheme,
    getTheme: () => currentTheme,
    setLevel(level) {
      sky.voice.externalLevel = toLevel(level);
      sky.wake();
    },
    showControls,
  });

  applyThemeUI();
  setVoiceMode('silent');
  if (new URLSearchParams(window.location.search).get('controls') === '0') showControls(false);

  // The core mirrors the sky: its events drive the scene, and one snapshot
  // at load brings what happened before the page was there.
  async function connectCore() {
    const shell = shellApi();
    const velka = window.Velka;
    const events = [
      ['velka://state', velka.setState],
      ['velka://theme', velka.setTheme],
      ['velka://level', velka.setLevel],
      ['velka://controls', velka.showControls],
    ];
    await Promise.all(events.map(([name, apply]) =>
      Promise.resolve().then(() => shell.listen(name, (e) => apply(e.payload))).catch(() => {})));
    let snapshot;
    try {
      snapshot = await invoke('velka_snapshot');
    } catch (error) {
      console.warn('Velka: Startzustand nicht verfügbar', errorText(error));
      return;
    }
    if (snapshot === null || typeof snapshot !== 'object') return;
    if (storedTheme() !== null) report('theme', currentTheme);
    else velka.setTheme(snapshot.theme);
    velka.setState(snapshot.state);
    velka.showControls(snapshot.show_controls);
  }
  if (inApp()) connectCore();

  sky.start();

  // ---- Settings dialog: opening, closing, focus ----
  const panel = $('speechPanel');
  const trigger = $('settingsBtn');
  const backdrop = $('backdrop');
  const FOCUSABLE = 'button, input, select, textarea, summary';

  $('speechOffline').hidden = inApp();
  $('speechBody').hidden = !inApp();

  const isOpen = () => panel.classList.contains('is-open');

  function openSettings() {
    panel.classList.add('is-open');
    panel.inert = false;
    trigger.setAttribute('aria-expanded', 'true');
    backdrop.classList.add('is-open');
    openSpeech();
  }

  // The current page's button takes the focus once the dialog is drawn.
  function focusCurrentPage() {
    setTimeout(() => {
      if (!isOpen()) return;
      const current = document.querySelector('#settingsNav button[aria-current="true"]');
      if (current) current.focus();
    }, 50);
  }

  function closeSettings() {
    const wasOpen = isOpen();
    panel.classList.remove('is-open');
    panel.inert = true;
    trigger.setAttribute('aria-expanded', 'false');
    backdrop.classList.remove('is-open');
    if (!wasOpen) return;
    const sidebar = $('sidebar');
    const target = !sidebar || sidebar.inert ? $('sidebarBtn') : $('sidebarSettings');
    if (target) target.focus({ preventScroll: true });
  }

  trigger.addEventListener('click', () => (isOpen() ? closeSettings() : openSettings()));
  $('speechCloseBtn').addEventListener('click', closeSettings);
  backdrop.addEventListener('click', () => {
    if (isOpen()) closeSettings();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && isOpen()) closeSettings();
  });

  // Tab and Shift+Tab wrap inside the open dialog; controls of hidden pages
  // and summaries taken out of the tab order do not count.
  const rendered = (el) => (typeof el.checkVisibility === 'function'
    ? el.checkVisibility({ visibilityProperty: true }) : el.getClientRects().length > 0);
  panel.addEventListener('keydown', (e) => {
    if (e.key !== 'Tab') return;
    const items = Array.from(panel.querySelectorAll(FOCUSABLE))
      .filter((el) => !el.disabled && el.tabIndex >= 0 && rendered(el));
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  });

  // ---- SPRACHERKENNUNG: the page "Sprache" ----
  // Every change is stored in the core at once; the page keeps no settings
  // of its own. Store operations run one after another through queueSave,
  // so a key is never stored before the address it belongs to.
  const speechApi = inApp() ? shellApi() : null;
  let speechSettings = null;
  let speechSaving = Promise.resolve();
  let ttsPreview = null;
  let ttsPreviewUrl = null;

  const SPEECH_TEXT = {
    saved: 'Gespeichert',
    keySaved: 'Schlüssel gespeichert',
    keyRemoved: 'Schlüssel entfernt',
    noKey: 'kein Schlüssel',
    recovered: 'Die Einstellungen waren beschädigt und wurden zurückgesetzt.',
    notLoaded: '✗ Die Einstellungen konnten nicht geladen werden.',
    testRunning: 'Test läuft …',
    recognised: '✓ Erkannt',
    matches: 'stimmt mit dem Beispielsatz überein',
    differs: 'erkannt, weicht aber vom Beispielsatz ab',
    previewRunning: 'Hörprobe wird erzeugt …',
    previewPlaying: '✓ Hörprobe wird abgespielt.',
    noReadyChat: 'Wähle zuerst einen bereiten Anbieter und Chat.',
    // Closing the main window hides it only where a tray host shows the icon.
    trayStays: 'Beim Schließen läuft Velka im Tray weiter.',
    trayMissing: 'Ohne Infobereich für das Tray-Symbol beendet das Schließen des Hauptfensters Velka.',
    modelMissing: 'Das lokale Weckwort-Modell fehlt.',
  };
  const WAKE_PHASE_TEXT = {
    calibrating: 'Weckwort-Test läuft. Sprachaufträge sind pausiert.',
    off: 'Weckwort ausgeschaltet.',
    armed: 'Velka wartet lokal auf „Hey Velka“.',
    capturing: 'Velka hört deine Nachricht.',
    transcribing: 'Sprache wird erkannt …',
    paused: 'Weckwort während Aufnahme oder Wiedergabe pausiert.',
    error: 'Weckwort nicht verfügbar.',
  };
  const speech = Object.fromEntries(['wakeEnabled', 'wakeStatus', 'wakeTrayNote', 'wakeModelHint', 'speechLanguage',
    'serverUrl', 'serverModel',
    'serverKey', 'serverKeyRemove', 'speechTestBtn', 'speechResult', 'ttsUrl', 'ttsModel', 'ttsVoice', 'ttsSpeed',
    'ttsKey', 'ttsKeyRemove', 'ttsTestBtn', 'ttsResult'].map((id) => [id, $(id)]));

  // A command whose failure is also shown as a toast.
  async function speechCall(cmd, args) {
    try {
      return await invoke(cmd, args);
    } catch (error) {
      toast(errorText(error));
      throw error;
    }
  }

  function queueSave(task) {
    speechSaving = speechSaving.catch(() => {}).then(task);
    return speechSaving.catch(() => {});
  }

  function showResult(area, state, head, lines = []) {
    area.className = state ? `test-result ${state}` : 'test-result';
    const parts = [];
    if (head) {
      const strong = document.createElement('strong');
      strong.className = 'test-result__head';
      strong.textContent = head;
      parts.push(strong);
    }
    for (const line of lines) {
      const span = document.createElement('span');
      span.textContent = line;
      parts.push(span);
    }
    area.replaceChildren(...parts);
  }

  function setKeyField(field, remove, hasKey) {
    field.value = '';
    field.placeholder = hasKey ? SPEECH_TEXT.keySaved : SPEECH_TEXT.noKey;
    remove.hidden = !hasKey;
  }
  const setKeyState = (hasKey) => setKeyField(speech.serverKey, speech.serverKeyRemove, hasKey);
  const setTtsKeyState = (hasKey) => setKeyField(speech.ttsKey, speech.ttsKeyRemove, hasKey);

  function saveSpeech() {
    return queueSave(async () => {
      await speechCall('speech_settings_set', { settings: speechSettings });
      const view = await speechCall('speech_settings_get');
      setKeyState(!!view.has_api_key);
      setTtsKeyState(!!view.has_tts_api_key);
      toast(SPEECH_TEXT.saved);
    });
  }

  function syncServerFields() {
    const server = speechSettings.server;
    const url = speech.serverUrl.value.trim();
    const model = speech.serverModel.value.trim() || 'whisper-1';
    const changed = server.url !== url || server.model !== model;
    server.url = url;
    server.model = model;
    return changed;
  }

  function syncTtsFields() {
    const tts = speechSettings.tts;
    const url = speech.ttsUrl.value.trim();
    const model = speech.ttsModel.value.trim() || 'tts-1';
    const voice = speech.ttsVoice.value.trim() || 'alloy';
    const typed = Number(speech.ttsSpeed.value);
    // Whole percent: the core keeps the speed as an integer.
    const speed = Math.round(Math.min(Math.max(Number.isFinite(typed) && typed !== 0 ? typed : 100, 50), 200));
    const changed = tts.url !== url || tts.model !== model || tts.voice !== voice || tts.speed !== speed;
    Object.assign(tts, { url, model, voice, speed });
    return changed;
  }

  // The note on closing follows whether a tray host shows the icon now, as
  // the close of the main window does; a browser tab's close ends nothing.
  async function showTrayNote() {
    let icon = null;
    try {
      icon = await speechApi.tray.getById('main');
    } catch (_) {
      icon = null;
    }
    speech.wakeTrayNote.textContent = icon ? SPEECH_TEXT.trayStays : webFace() ? '' : SPEECH_TEXT.trayMissing;
  }

  // Where the wake-word model belongs, after an action failed for want of it;
  // a wake word that is on again takes the hint away.
  function showModelHint(failure) {
    if (failure === SPEECH_TEXT.modelMissing) speech.wakeModelHint.hidden = false;
  }
  document.addEventListener('velka:wake-failed', (event) => showModelHint(event.detail));

  async function openSpeech() {
    if (!speechApi) {
      focusCurrentPage();
      return;
    }
    showTrayNote();
    const view = await speechCall('speech_settings_get').catch(() => null);
    if (!view || !view.settings) {
      speech.speechTestBtn.disabled = true;
      speech.ttsTestBtn.disabled = true;
      showResult(speech.speechResult, 'is-error', SPEECH_TEXT.notLoaded);
      return;
    }
    speechSettings = view.settings;
    speech.wakeEnabled.checked = speechSettings.wake_enabled === true;
    if (view.recovered === true) toast(SPEECH_TEXT.recovered);
    speech.speechLanguage.value = speechSettings.language;
    speech.serverUrl.value = speechSettings.server.url;
    speech.serverModel.value = speechSettings.server.model;
    speech.ttsUrl.value = speechSettings.tts.url;
    speech.ttsModel.value = speechSettings.tts.model;
    speech.ttsVoice.value = speechSettings.tts.voice;
    speech.ttsSpeed.value = String(speechSettings.tts.speed);
    setKeyState(!!view.has_api_key);
    setTtsKeyState(!!view.has_tts_api_key);
    speech.speechTestBtn.disabled = false;
    speech.ttsTestBtn.disabled = false;
    showResult(speech.speechResult, '', '');
    focusCurrentPage();
  }

  speech.speechLanguage.addEventListener('change', () => {
    if (!speechSettings) return;
    speechSettings.language = speech.speechLanguage.value;
    saveSpeech();
  });
  for (const field of [speech.serverUrl, speech.serverModel]) {
    field.addEventListener('change', () => {
      if (speechSettings && syncServerFields()) saveSpeech();
    });
  }
  for (const field of [speech.ttsUrl, speech.ttsModel, speech.ttsVoice, speech.ttsSpeed]) {
    field.addEventListener('change', () => {
      if (speechSettings && syncTtsFields()) saveSpeech();
    });
  }
  // A typed key is stored (after `before`), the remove button removes it;
  // an empty field does nothing.
  function wireKey({ field, remove, command, setState, before = async () => {}, focusOnRemove = false }) {
    field.addEventListener('change', () => {
      const key = field.value.trim();
      if (!key) return;
      queueSave(async () => {
        await before();
        await speechCall(command, { key });
        setState(true);
        toast(SPEECH_TEXT.keySaved);
      });
    });
    remove.addEventListener('click', () => {
      queueSave(async () => {
        await speechCall(command, { key: null });
        setState(false);
        toast(SPEECH_TEXT.keyRemoved);
        if (focusOnRemove) field.focus();
      });
    });
  }
  wireKey({
    field: speech.serverKey, remove: speech.serverKeyRemove, command: 'speech_api_key_set', setState: setKeyState,
    focusOnRemove: true,
  });
  wireKey({
    field: speech.ttsKey, remove: speech.ttsKeyRemove, command: 'speech_tts_api_key_set', setState: setTtsKeyState,
    // The address shown is saved first: the key's origin is that address.
    before: async () => {
      if (speechSettings && syncTtsFields()) await speechCall('speech_settings_set', { settings: speechSettings });
    },
  });

  function stopPreview() {
    if (ttsPreview) ttsPreview.pause();
    if (ttsPreviewUrl) URL.revokeObjectURL(ttsPreviewUrl);
    ttsPreview = null;
    ttsPreviewUrl = null;
  }

  speech.ttsTestBtn.addEventListener('click', async () => {
    const button = speech.ttsTestBtn;
    button.disabled = true;
    showResult(speech.ttsResult, 'is-running', SPEECH_TEXT.previewRunning);
    try {
      // Pending store operations finish first; only a failed save of the
      // fields shown here ends the sample (an older failure was shown already).
      let saved = Promise.resolve();
      if (speechSettings && syncTtsFields()) {
        saveSpeech();
        saved = speechSaving;
      }
      await speechSaving.catch(() => {});
      await saved;
      const audio = await speechCall('speech_tts_preview');
      stopPreview();
      const url = URL.createObjectURL(new Blob([new Uint8Array(audio.bytes)], { type: audio.mime_type }));
      const element = new Audio(url);
      ttsPreview = element;
      ttsPreviewUrl = url;
      const release = () => {
        URL.revokeObjectURL(url);
        if (ttsPreviewUrl === url) {
          ttsPreview = null;
          ttsPreviewUrl = null;
        }
      };
      element.addEventListener('ended', release, { once: true });
      element.addEventListener('error', release, { once: true });
      await element.play();
      showResult(speech.ttsResult, 'is-ok', SPEECH_TEXT.previewPlaying);
    } catch (error) {
      showResult(speech.ttsResult, 'is-error', `✗ ${errorText(error)}`);
    } finally {
      button.disabled = false;
    }
  });

  function formatDuration(ms) {
    if (ms < 1000) return `${ms} ms`;
    return `${(ms / 1000).toLocaleString('de-DE', { maximumFractionDigits: 1 })} s`;
  }

  speech.speechTestBtn.addEventListener('click', async () => {
    const button = speech.speechTestBtn;
    button.disabled = true;
    showResult(speech.speechResult, 'is-running', SPEECH_TEXT.testRunning);
    try {
      if (speechSettings && syncServerFields()) saveSpeech();
      await speechSaving.catch(() => {});
      const result = await speechCall('speech_test');
      if (result.ok) {
        const parts = [result.matches ? SPEECH_TEXT.matches : SPEECH_TEXT.differs];
        if (typeof result.transcribe_ms === 'number') parts.push(`Dauer ${formatDuration(result.transcribe_ms)}`);
        showResult(speech.speechResult, 'is-ok', SPEECH_TEXT.recognised, [`„${result.text ?? ''}“`, parts.join(' · ')]);
      } else {
        showResult(speech.speechResult, 'is-error', `✗ ${result.message ?? ''}`);
      }
    } catch (error) {
      showResult(speech.speechResult, 'is-error', `✗ ${errorText(error)}`);
    } finally {
      button.disabled = false;
    }
  });

  // The wake switch mirrors the core's wake status; the chat dock's switch
  // and the calibration view follow through velka:wake-state.
  function renderWake(status) {
    if (!status || typeof status !== 'object') return;
    const on = status.enabled === true;
    speech.wakeEnabled.checked = on;
    const autoSend = $('voiceAutoSend');
    if (autoSend instanceof HTMLInputElement) autoSend.checked = on;
    else if (autoSend) autoSend.setAttribute('aria-pressed', on ? 'true' : 'false');
    speech.wakeStatus.textContent = status.error || WAKE_PHASE_TEXT[status.phase] || status.phase || '';
    if (status.error) showModelHint(status.error);
    else if (on) speech.wakeModelHint.hidden = true;
    document.dispatchEvent(new CustomEvent('velka:wake-state', { detail: status }));
  }

  speech.wakeEnabled.addEventListener('change', async () => {
    const box = speech.wakeEnabled;
    const on = box.checked;
    const autoSend = $('voiceAutoSend');
    if (on && autoSend && autoSend.disabled) {
      box.checked = false;
      speech.wakeStatus.textContent = SPEECH_TEXT.noReadyChat;
      return;
    }
    box.disabled = true;
    try {
      renderWake(await speechCall('wake_set_enabled', { enabled: on }));
    } catch (error) {
      const failure = errorText(error);
      showModelHint(failure);
      const status = await invoke('wake_status').catch(() => null);
      renderWake(status);
      // A wake word left off by the failure shows why, not only for the toast's moment.
      if (!status || !status.error) speech.wakeStatus.textContent = failure;
    } finally {
      box.disabled = false;
    }
  });

  if (speechApi) {
    Promise.resolve()
      .then(() => speechApi.listen('velka://wake', (event) => renderWake(event && event.payload && event.payload.status)))
      .catch(() => {});
    invoke('wake_status').then(renderWake, () => {});
  }
}
