// Keeps the non-secret preferences (look, agent, notifications, the voice
// switch and the speech settings) equal on every device of the same sync
// server, in the background. Paths and keys never leave the device; they are
// not in the exchanged record.
import { profileStorage } from './profile-storage.mjs';
import { createSettingsSync, PUSH_EVERY_MS } from './settings-sync-core.mjs';
import { errorText, inApp, invoke, shellApi } from './velka-shell.mjs';

function setText(id, text) {
  const line = document.getElementById(id);
  if (line) line.textContent = text;
}

// Runs after the profile's storage is open (page-start.mjs), so the storage
// keys read are the active profile's.
export function start() {
  const shell = shellApi();
  if (!inApp() || typeof shell.listen !== 'function') return;
  const sync = createSettingsSync({
    invoke,
    storage: profileStorage,
    session: window.sessionStorage,
    page: {
      composerEmpty: () => (document.getElementById('chatInput')?.value ?? '').trim() === '',
      turnRunning: () => {
        const stop = document.getElementById('chatStopBtn');
        return !!stop && !stop.hidden;
      },
      syncStatus: (text) => setText('harnessSyncStatus', text),
      chatStatus: (text) => setText('chatStatus', text),
      wakeState: (detail) => document.dispatchEvent(new CustomEvent('velka:wake-state', { detail })),
      reload: () => location.reload(),
      warn: (text, error) => console.warn(text, errorText(error)),
    },
  });
  Promise.resolve(shell.listen('velka://harness-sync', () => sync.pull())).catch(() => {});
  document.addEventListener('velka:sync-configured', () => sync.start());
  document.addEventListener('velka:sync-completed', () => sync.pull());
  document.getElementById('wakeEnabled')?.addEventListener('change', () => sync.wakeChanged());
  setInterval(() => sync.push(), PUSH_EVERY_MS);
  sync.start();
}
