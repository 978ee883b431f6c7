// The active profile's view of the page's local storage. Every module that
// keeps UI state imports this module and runs only once it has finished: it
// asks the core for the active profile and applies a pending UI import from a
// profile merge before it hands out `profileStorage`, so that no module reads
// another profile's state or state from before the import.
import {
  DEFAULT_PROFILE,
  IMPORT_DONE_KEY,
  createMemoryStore,
  createProfileStorage,
  mergeProfileUi,
} from './profile-storage-core.mjs';
import { errorText, inApp, invoke } from './velka-shell.mjs';

// The start-up commands answer at once; a core that does not answer must not
// leave the page without storage.
const ANSWER_LIMIT_MS = 10000;

// Looked up on every call, so that a storage the browser refuses fails the
// call like the page's own storage would.
const pageStore = Object.freeze({
  getItem: (key) => window.localStorage.getItem(key),
  setItem: (key, value) => window.localStorage.setItem(key, value),
  removeItem: (key) => window.localStorage.removeItem(key),
});

function ask(cmd) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject('Keine Antwort.'), ANSWER_LIMIT_MS);
  });
  return Promise.race([invoke(cmd), limit]).finally(() => clearTimeout(timer));
}

async function activeProfile() {
  const store = await ask('velka_profiles');
  const id = store && store.active;
  if (typeof id !== 'string' || id === '') throw 'Kein aktives Profil.';
  return id;
}

// Applies the UI state that the last profile merge carried over, once per
// merge. A failure leaves the marker alone so that the next load tries again.
async function applyPendingImport(storage) {
  let reply;
  try {
    reply = await ask('velka_profile_ui_import');
  } catch (error) {
    console.warn('Velka: Übernommene Einstellungen nicht verfügbar:', errorText(error));
    return;
  }
  if (reply === null || typeof reply !== 'object') return;
  const id = typeof reply.id === 'number' ? String(reply.id) : reply.id;
  if (typeof id !== 'string' || id === '') return;
  try {
    if (storage.getItem(IMPORT_DONE_KEY) === id) return;
    const source = reply.source;
    if (source === null || typeof source !== 'object' || Array.isArray(source)) {
      console.warn('Velka: Übernommene Einstellungen sind unvollständig.');
      return;
    }
    mergeProfileUi(storage, source, storage.profileId);
    storage.setItem(IMPORT_DONE_KEY, id);
  } catch (error) {
    console.warn('Velka: Übernommene Einstellungen nicht gespeichert:', errorText(error));
  }
}

// Without a known profile the page keeps its state in memory for this load
// and says so, rather than reading or overwriting some profile's state.
function showVolatileNote(reason) {
  const note = document.createElement('p');
  note.id = 'storageNote';
  note.className = 'storage-note';
  note.setAttribute('role', 'status');
  note.setAttribute('data-ui', '');
  note.textContent = `Profil nicht geladen – Einstellungen gelten nur bis zum nächsten Laden: ${reason}`;
  document.body.append(note);
}

async function openStorage() {
  if (!inApp()) return createProfileStorage(pageStore, DEFAULT_PROFILE);
  let profile;
  try {
    profile = await activeProfile();
  } catch (error) {
    showVolatileNote(errorText(error));
    return createProfileStorage(createMemoryStore(), DEFAULT_PROFILE);
  }
  const storage = createProfileStorage(pageStore, profile);
  await applyPendingImport(storage);
  return storage;
}

export const profileStorage = await openStorage();
