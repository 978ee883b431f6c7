// The rules of the settings kept equal across devices: the local snapshot,
// applying a server record, the start, pull and push. The page wiring (storage,
// elements, events, reload) is handed in, so the rules run the same in the
// page and in tests. Records are compared as JSON text: the snapshot is built
// in the record's key order and the speech settings keep the core's order on
// both sides.

export const PUSH_EVERY_MS = 10000;

export const SETTINGS_SYNC_TEXT = Object.freeze({
  outdated: 'Der Sync-Server benötigt ein Update für Velka-Einstellungen. DeepSeek-Chats bleiben nutzbar.',
  later: 'Einstellungen synchronisiert. Nach dem nächsten Start sind alle Ansichten aktualisiert.',
  startFailed: 'Velka-Einstellungen-Sync nicht verfügbar',
  pullFailed: 'Velka-Einstellungen konnten nicht übernommen werden',
  pushFailed: 'Velka-Einstellungen konnten nicht vorgemerkt werden',
  wakeFailed: 'Weckwort konnte auf diesem Gerät nicht aktiviert werden',
});

const TEXT = SETTINGS_SYNC_TEXT;

const wakeOf = (record) => !!(record.speech && typeof record.speech === 'object' && record.speech.wake_enabled === true);

// The record with the wake word taken out, to tell whether anything else differs.
function withoutWake(record) {
  const copy = { ...record, voiceAutoSend: false };
  if (copy.speech && typeof copy.speech === 'object') copy.speech = { ...copy.speech, wake_enabled: false };
  return JSON.stringify(copy);
}

const onOff = (on) => (on ? 'on' : 'off');

// `invoke(cmd, args)` calls a command; `storage` has getItem and setItem and
// may throw (it then reads as the default and ignores writes); `page` has
// `composerEmpty()`, `turnRunning()`, `syncStatus(text)`, `chatStatus(text)`,
// `wakeState(detail)`, `reload()` and `warn(text, error)`. `session` (the
// window's session storage, kept over a reload) remembers the record the page
// last reloaded for.
export const RELOADED_KEY = 'velka-settings-sync-reloaded';

export function createSettingsSync({ invoke, storage, page, session = null }) {
  const state = { ready: false, busy: false, last: '', wakeBlocked: false, desiredWake: false };

  const read = (key, fallback) => {
    try {
      const value = storage.getItem(key);
      return value === null || value === undefined ? fallback : value;
    } catch (_) {
      return fallback;
    }
  };
  const write = (key, value) => {
    try {
      storage.setItem(key, value);
    } catch (_) {
      // Kept for this load only; the next start takes the server's record again.
    }
  };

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

  // Runs one of the three operations unless another one runs; a skipped one
  // is not repeated.
  async function exclusive(run) {
    if (state.busy) return;
    state.busy = true;
    try {
      await run();
    } finally {
      state.busy = false;
    }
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
    // A device that could not follow the wake word does not retry it.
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
      page.wakeState(wake);
    } catch (error) {
      state.wakeBlocked = true;
      state.desiredWake = wanted;
      page.warn(TEXT.wakeFailed, error);
    }
    state.last = serverText;
    if (!othersChanged) return;
    if (!page.composerEmpty() || page.turnRunning()) {
      page.chatStatus(TEXT.later);
      return;
    }
    // One reload per record: a record this device cannot follow (an agent it
    // lacks, which the chat replaces at load) would otherwise differ after
    // every reload and reload the page again and again.
    let reloadedFor = null;
    try {
      reloadedFor = session ? session.getItem(RELOADED_KEY) : null;
      if (session) session.setItem(RELOADED_KEY, serverText);
    } catch (_) {
      // Without a session storage every record reloads.
    }
    if (reloadedFor !== serverText) page.reload();
  }

  const isRecord = (value) => value !== null && typeof value === 'object';

  function start() {
    return exclusive(async () => {
      try {
        const status = await invoke('harness_sync_status');
        if (!status || status.configured !== true) return;
        if ((await invoke('velka_sync_settings_supported')) === false) {
          page.syncStatus(TEXT.outdated);
          return;
        }
        await invoke('harness_sync_now');
        const server = await invoke('velka_sync_settings_get');
        if (isRecord(server)) {
          await apply(server);
        } else {
          const local = await snapshot();
          await invoke('velka_sync_settings_save', { settings: local });
          await invoke('harness_sync_now');
          state.last = JSON.stringify(local);
        }
        state.ready = true;
      } catch (error) {
        page.warn(TEXT.startFailed, error);
      }
    });
  }

  function pull() {
    return exclusive(async () => {
      try {
        const server = await invoke('velka_sync_settings_get');
        if (isRecord(server)) await apply(server);
      } catch (error) {
        page.warn(TEXT.pullFailed, error);
      }
    });
  }

  function push() {
    if (!state.ready) return Promise.resolve();
    return exclusive(async () => {
      try {
        const local = await snapshot();
        // Blocked here, the server keeps the other devices' wish for the wake
        // word, beside this device's own voice switch.
        if (state.wakeBlocked) local.speech = { ...local.speech, wake_enabled: state.desiredWake };
        const text = JSON.stringify(local);
        if (text === state.last) return;
        await invoke('velka_sync_settings_save', { settings: local });
        state.last = text;
      } catch (error) {
        page.warn(TEXT.pushFailed, error);
      }
    });
  }

  // The user's own change of the wake-word switch.
  function wakeChanged() {
    state.wakeBlocked = false;
  }

  return { start, pull, push, wakeChanged, state };
}
