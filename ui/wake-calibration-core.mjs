// The wake-word test's rules, free of the page: the controller that starts,
// polls and ends a test run in the core, and what the panel shows for a
// status. Timers are injected so the tests step them by hand.
import { errorText } from './velka-shell.mjs';

export const POLL_MS = 250;
export const RETRY_MS = 1000;

export const CALIBRATION_TEXT = Object.freeze({
  starting: 'Mikrofon wird vorbereitet …',
  note: 'Nur lokal. Keine Aufträge, keine gespeicherten Aufnahmen. Die Einstellung gilt nur für dieses Mikrofon; die Gegenprüfung bleibt aktiv.',
});

// Wake phases in which the microphone is taken by a capture or a playback.
export const SPEECH_BUSY_PHASES = Object.freeze(['capturing', 'transcribing', 'paused']);
const RETRY_PHASES = ['ready', 'error', 'stopped'];

// `invoke(cmd, args)` calls a command, `render(status)` shows a status;
// `schedule(fn, ms)` and `cancel(id)` are the timer.
export function createCalibrationController({
  invoke,
  render,
  schedule = (fn, ms) => setTimeout(fn, ms),
  cancel = (id) => clearTimeout(id),
}) {
  // Every start and finish counts the generation up: a reply to an older
  // start or poll finds it changed and is dropped.
  let generation = 0;
  let timer = null;
  let active = false;
  let starting = false;

  function clearTimer() {
    if (timer !== null) cancel(timer);
    timer = null;
  }
  function pollAfter(token, ms) {
    clearTimer();
    timer = schedule(() => {
      timer = null;
      poll(token);
    }, ms);
  }

  async function poll(token) {
    let reply;
    try {
      reply = await invoke('wake_calibration_status');
    } catch (error) {
      if (token !== generation) return;
      await finish(false);
      render({ active, phase: 'error', message: errorText(error) });
      return;
    }
    if (token !== generation) return;
    active = !!(reply && reply.active);
    render(reply);
    if (active) pollAfter(token, POLL_MS);
  }

  async function start() {
    if (starting || active) return;
    clearTimer();
    generation += 1;
    const token = generation;
    starting = true;
    render({ active: true, phase: 'starting', message: CALIBRATION_TEXT.starting });
    try {
      const reply = await invoke('wake_calibration_start');
      if (token !== generation) {
        // A finish came while the start was on its way: the run it started
        // ends here, unseen.
        await invoke('wake_calibration_finish', { save: false }).catch(() => {});
        return;
      }
      active = !!(reply && reply.active);
      render(reply);
      if (active) pollAfter(token, POLL_MS);
    } catch (error) {
      if (token === generation) render({ active: false, phase: 'error', message: errorText(error) });
    } finally {
      starting = false;
    }
  }

  async function finish(save = false) {
    generation += 1;
    const token = generation;
    clearTimer();
    if (!active && !starting) return;
    try {
      const reply = await invoke('wake_calibration_finish', { save });
      if (token !== generation) return;
      active = !!(reply && reply.active);
      render(reply);
    } catch (error) {
      if (token !== generation) return;
      // The run goes on in the core; polling keeps the stop button there.
      active = true;
      render({ active: true, phase: 'error', message: errorText(error) });
      pollAfter(token, RETRY_MS);
    }
  }

  return { start, finish, isActive: () => active || starting };
}

// What the panel shows for a status.
export function calibrationView(status) {
  const s = status || {};
  let count;
  if (s.phase === 'noise') {
    count = `Ruhephase: noch ${s.remaining ?? 0} Sekunden`;
  } else {
    count = `${s.hits ?? 0} von 3 erkannt`;
    if (s.gaps) count += ` · ${s.gaps} Audioaussetzer`;
  }
  return {
    message: s.message || '',
    device: s.device || '',
    level: Number(s.level) || 0,
    count,
    save: !!s.canSave,
    stop: !!s.active,
    retry: RETRY_PHASES.includes(s.phase),
  };
}

// The start button rests while a test runs, an agent works, the microphone
// is busy, or there is no command channel.
export function startDisabled({ active, agentBusy, speechBusy, canInvoke }) {
  return !!(active || agentBusy || speechBusy || !canInvoke);
}

// Busy flags of the chat workspace: busy when any agent runs.
export function agentsBusy(detail) {
  return !!detail && Object.values(detail).some((flag) => flag === true);
}
