// The credential sync panel of the sync settings: switching credential sync
// on and off, entering the first device's pairing code and showing this
// device's. A code stays on the page only as long as it must: a typed one until
// it is sent or the window loses focus, a shown one for 30 seconds at most.
import { errorText, inApp, invoke } from './velka-shell.mjs';

const SHOWN_MS = 30000;

const TEXT = {
  on: 'Schlüssel-Sync für dieses Profil aktiviert.',
  off: 'Schlüssel-Sync deaktiviert.',
  unconnected: 'Zuerst den Sync-Server verbinden.',
  syncing: 'Zugangsdaten werden verschlüsselt abgeglichen …',
  synced: 'Zugangsdaten erfolgreich verschlüsselt abgeglichen.',
  shown: 'Code nur direkt im anderen Velka eingeben. Er wird nach 30 Sekunden ausgeblendet.',
};

function setup() {
  const field = document.getElementById('secretSyncCode');
  if (!field || !inApp()) return;
  const status = document.getElementById('secretSyncStatus');
  const buttons = ['secretSyncEnable', 'secretSyncReveal', 'secretSyncDisable'].map((id) => document.getElementById(id));
  const [enable, reveal, disable] = buttons;
  let hideTimer = 0;

  const say = (text) => {
    if (status) status.textContent = text;
  };

  function hideCode() {
    clearTimeout(hideTimer);
    hideTimer = 0;
    field.value = '';
    field.type = 'password';
  }

  async function showStatus() {
    try {
      const reply = await invoke('secret_sync_status');
      say(reply && reply.enabled === true ? TEXT.on : TEXT.off);
    } catch (_) {
      say(TEXT.unconnected);
    }
  }

  // One action at a time: the buttons stay disabled until it has ended.
  function action(run) {
    return async () => {
      for (const b of buttons) if (b) b.disabled = true;
      try {
        await run();
      } catch (error) {
        say(errorText(error));
      } finally {
        for (const b of buttons) if (b) b.disabled = false;
      }
    };
  }

  enable?.addEventListener('click', action(async () => {
    const typed = field.value.trim();
    hideCode();
    await invoke('secret_sync_configure', { enabled: true, secretCode: typed === '' ? null : typed });
    say(TEXT.syncing);
    await invoke('harness_sync_now');
    say(TEXT.synced);
  }));

  disable?.addEventListener('click', action(async () => {
    hideCode();
    await invoke('secret_sync_configure', { enabled: false, secretCode: null });
    await showStatus();
  }));

  reveal?.addEventListener('click', action(async () => {
    hideCode();
    const code = await invoke('secret_sync_pairing_code');
    field.value = typeof code === 'string' ? code : '';
    field.type = 'text';
    hideTimer = setTimeout(hideCode, SHOWN_MS);
    say(TEXT.shown);
  }));

  window.addEventListener('blur', hideCode);
  document.addEventListener('velka:sync-configured', () => {
    showStatus();
  });
  showStatus();
}

setup();
