// Keeps the non-secret preferences (look, agent, notifications, the voice
// switch and the speech settings) equal on every device of the same sync
// server, in the background. Records are compared as JSON text: the local
// snapshot is built in the record's key order and the speech settings keep the
// core's order on both sides. Paths and keys never leave the device; they are
// not in the record.
import { profileStorage } from './profile-storage.mjs';
import { errorText, inApp, invoke, shellApi } from './velka-shell.mjs';

const PUSH_EVERY_MS = 10000;

const TEXT = {
  outdated: 'Der Sync-Server benötigt ein Update für Velka-Einstellungen. DeepSeek-Chats bleiben nutzbar.',
  later: 'Einstellungen synchronisiert. Nach dem nächsten Start sind alle Ansichten aktualisiert.',
  startFailed: 'Velka-Einstellungen-Sync nicht verfügbar',
  pullFailed: 'Velka-Einstellungen konnten nicht übernommen werden',
  pushFailed: 'Velka-Einstellungen konnten nicht vorgemerkt werden',
  wakeFailed: 'Weckwort konnte auf diesem Gerät nicht aktiviert werden',
};

// A storage that refuses access reads as the default and ignores writes.
function read(key, fallback) {
  try {
    const value = profileStorage.getItem(key);
    return value === null || value === undefined ? fallback : value;
  } catch (_) {
    return fallback;
  }
}

function write(key, value) {
  try {
    profileStorage.setItem(key, value);
  } catch (_) {
    // Kept for this load only; the next start takes the server's record again.
  }
}

const onOff = (on) => (on ? 'on' : 'off');

async function snapshot() {
  const view = await invoke('speech_settings_get');
  const speech = view && view.settings;
  if (!speech || typeof speech !== 'object') throw new Error('Keine Spracheinstellungen.');
  return {
    theme: read('velka-theme', 'velka'),
    agent: read('velka-agent', 'codex'),
    notify: read('velka-notify-system', 'on') !== 'off',
    voiceAutoSend: speech.wake_enabled === true,
    speech,
  };
}

const wakeOf = (record) => !!(record.speech && typeof record.speech === 'object' && record.speech.wake_enabled === true);

// The record with the wake word taken out, to tell whether anything else differs.
function withoutWake(record) {
  const copy = { ...record, voiceAutoSend: false };
  if (copy.speech && typeof copy.speech === 'object') copy.speech = { ...copy.speech, wake_enabled: false };
  return JSON.stringify(copy);
}

const state = {
  ready: false,
  busy: false,
  last: '',
  wakeBlocked: false,
  desiredWake: false,
};

// Runs one of the three operations unless another one runs; a skipped one is
// not repeated.
async function exclusive(run) {
  if (state.busy) return;
  state.busy = true;
  try {
    await run();
  } finally {
    state.busy = false;
  }
}

function turnRunning() {
  const stop = document.getElementById('chatStopBtn');
  return !!stop && !stop.hidden;
}

function composerEmpty() {
  const input = document.getElementById('chatInput');
  return !input || input.value.trim() === '';
}

async function apply(server) {
  const record = { ...server, voiceAutoSend: wakeOf(server) };
  const serverText = JSON.stringify(record);
  const local = await snapshot();
  if (JSON.stringify(local) === serverText) {
    state.last = serverText;
    return;
  }
  const othersChanged = withoutWake(local) !== withoutWake(record);
  if (state.wakeBlocked && !othersChanged) {
    state.last = serverText;
    return;
  }
  write('velka-theme', String(record.theme));
  write('velka-agent', String(record.agent));
  write('velka-notify-system', onOff(record.notify === true));
  write('velka-voice-auto-send', onOff(record.voiceAutoSend));
  await invoke('speech_settings_set', { settings: record.speech });
  const wanted = wakeOf(record);
  try {
    const wake = await invoke('wake_set_enabled', { enabled: wanted });
    state.wakeBlocked = false;
    document.dispatchEvent(new CustomEvent('velka:wake-state', { detail: wake }));
  } catch (error) {
    state.wakeBlocked = true;
    state.desiredWake = wanted;
    console.warn(TEXT.wakeFailed, errorText(error));
  }
  state.last = serverText;
  if (!othersChanged) return;
  if (composerEmpty() && !turnRunning()) {
    location.reload();
  } else {
    const status = document.getElementById('chatStatus');
    if (status) status.textContent = TEXT.later;
  }
}

function startSync() {
  return exclusive(async () => {
    try {
      const status = await invoke('harness_sync_status');
      if (!status || status.configured !== true) return;
      if ((await invoke('velka_sync_settings_supported')) === false) {
        const line = document.getElementById('harnessSyncStatus');
        if (line) line.textContent = TEXT.outdated;
        return;
      }
      await invoke('harness_sync_now');
      const server = await invoke('velka_sync_settings_get');
      if (server !== null && typeof server === 'object') {
        await apply(server);
      } else {
        const local = await snapshot();
        await invoke('velka_sync_settings_save', { settings: local });
        await invoke('harness_sync_now');
        state.last = JSON.stringify(local);
      }
      state.ready = true;
    } catch (error) {
      console.warn(TEXT.startFailed, errorText(error));
    }
  });
}

function pull() {
  return exclusive(async () => {
    try {
      const server = await invoke('velka_sync_settings_get');
      if (server !== null && typeof server === 'object') await apply(server);
    } catch (error) {
      console.warn(TEXT.pullFailed, errorText(error));
    }
  });
}

function push() {
  if (!state.ready) return Promise.resolve();
  return exclusive(async () => {
    try {
      const local = await snapshot();
      // A device that could not follow the others' wake word keeps their
      // wish on the server rather than its own switch.
      if (state.wakeBlocked) local.speech = { ...local.speech, wake_enabled: state.desiredWake };
      const text = JSON.stringify(local);
      if (text === state.last) return;
      await invoke('velka_sync_settings_save', { settings: local });
      state.last = text;
    } catch (error) {
      console.warn(TEXT.pushFailed, errorText(error));
    }
  });
}

// Runs after the profile's storage is open (page-start.mjs), so the storage
// keys read are the active profile's.
export function start() {
  const shell = shellApi();
  if (!inApp() || typeof shell.listen !== 'function') return;
  Promise.resolve(shell.listen('velka://harness-sync', () => pull())).catch(() => {});
  document.addEventListener('velka:sync-configured', () => startSync());
  document.addEventListener('velka:sync-completed', () => pull());
  document.getElementById('wakeEnabled')?.addEventListener('change', () => {
    state.wakeBlocked = false;
  });
  setInterval(() => push(), PUSH_EVERY_MS);
  startSync();
}
