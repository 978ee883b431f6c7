// Self-update on the page: one quiet check of the release feed at load, the
// installed version and the last result in the settings section
// "Velka-Updates", a card at the top right that offers a newer version, and
// the installation, which starts only on the user's click. The core answers
// an installation only when it fails; otherwise the program restarts.
import { inApp, invoke } from './velka-shell.mjs';

const TEXT = Object.freeze({
  outside: 'Updates gibt es in der Desktop-App.',
  checking: 'Gitea-Release wird geprüft …',
  upToDate: 'Velka ist aktuell.',
  noRelease: 'Noch kein Demo-Release vorhanden.',
  installing: 'Velka sichert deine Daten und lädt das signierte Update. Die App startet anschließend neu.',
  again: 'Bitte erneut nach einem Update suchen.',
});

const $ = (id) => document.getElementById(id);

// The message of a failure: a text as it is, else a non-empty `message`,
// else the failure as text.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string' && error.message !== '') return error.message;
  return String(error);
}

function setText(el, text) {
  if (el) el.textContent = text;
}

function setHidden(el, hidden) {
  if (el) el.hidden = hidden;
}

function setDisabled(el, disabled) {
  if (el) el.disabled = disabled;
}

function start() {
  const el = {
    version: $('updateVersion'),
    check: $('updateCheckBtn'),
    install: $('updateInstallBtn'),
    status: $('updateStatus'),
    card: $('updateOffer'),
    cardVersion: $('updateOfferVersion'),
    cardNotes: $('updateOfferNotes'),
    cardError: $('updateOfferError'),
    cardInstall: $('updateOfferInstallBtn'),
    cardLater: $('updateOfferLaterBtn'),
  };

  if (!inApp()) {
    setText(el.version, TEXT.outside);
    setDisabled(el.check, true);
    return;
  }

  let checking = null;
  let availableVersion = null;
  let dismissedVersion = null;

  function showCardError(text) {
    setText(el.cardError, text);
    setHidden(el.cardError, text === '');
  }

  function showResult(result) {
    setText(el.version, `Installiert: ${result.currentVersion}`);
    const offered = typeof result.availableVersion === 'string' && result.availableVersion !== ''
      ? result.availableVersion : null;
    availableVersion = offered;
    setHidden(el.install, offered === null);
    if (offered === null) {
      setHidden(el.card, true);
      setText(el.status, result.releaseReady ? TEXT.upToDate : TEXT.noRelease);
      return;
    }
    setDisabled(el.install, false);
    setDisabled(el.cardInstall, false);
    setDisabled(el.cardLater, false);
    const notes = typeof result.notes === 'string' ? result.notes : '';
    setText(el.status, `Version ${offered} ist verfügbar. ${notes}`.trim());
    if (offered === dismissedVersion) return;
    setText(el.cardVersion, `Version ${offered}`);
    setText(el.cardNotes, notes);
    setHidden(el.cardNotes, notes === '');
    showCardError('');
    setHidden(el.cardInstall, false);
    setHidden(el.card, false);
  }

  function checkForUpdates(automatic) {
    if (checking) return checking;
    setDisabled(el.check, true);
    if (!automatic) {
      availableVersion = null;
      setHidden(el.install, true);
      setHidden(el.card, true);
      setText(el.status, TEXT.checking);
    }
    checking = (async () => {
      try {
        showResult(await invoke('update_check'));
      } catch (error) {
        const kind = automatic ? 'Automatische Updateprüfung' : 'Updateprüfung';
        setText(el.status, `${kind} fehlgeschlagen: ${errorText(error)}`);
      } finally {
        setDisabled(el.check, false);
        checking = null;
      }
    })();
    return checking;
  }

  async function installUpdate() {
    if (availableVersion === null || (el.install && el.install.disabled)) return;
    for (const button of [el.install, el.cardInstall, el.cardLater, el.check]) setDisabled(button, true);
    showCardError('');
    setText(el.status, TEXT.installing);
    try {
      if (window.VelkaWindow) await window.VelkaWindow.saveGeometry();
      if (window.VelkaArtifactWindows) await window.VelkaArtifactWindows.saveSession();
      await invoke('update_install');
    } catch (error) {
      const text = `${errorText(error)} ${TEXT.again}`;
      setText(el.status, text);
      showCardError(text);
      availableVersion = null;
      setHidden(el.install, true);
      setHidden(el.cardInstall, true);
      setDisabled(el.cardLater, false);
      setDisabled(el.check, false);
    }
  }

  invoke('update_current').then(
    (version) => setText(el.version, `Installiert: ${version}`),
    (error) => setText(el.version, errorText(error)),
  );
  el.check?.addEventListener('click', () => { checkForUpdates(false); });
  el.install?.addEventListener('click', () => { installUpdate(); });
  el.cardInstall?.addEventListener('click', () => { installUpdate(); });
  el.cardLater?.addEventListener('click', () => {
    dismissedVersion = availableVersion;
    setHidden(el.card, true);
  });
  checkForUpdates(true);
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
}
