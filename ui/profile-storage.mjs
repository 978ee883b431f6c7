// The active profile's view of the page's local storage. `openProfileStorage`
// asks the core for the active profile and applies a pending UI import from a
// profile merge; the page starts the modules that keep UI state only once it
// has finished (page-start.mjs), so that no module reads another profile's
// state or state from before the import. There is no top-level await here:
// a module graph that several modules reach by more than one path while it
// still waits is run unreliably by some engines (WebKitGTK skipped a whole
// module), so the page's start order is written out instead.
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

let opened = null;
let opening = null;

// Opens the storage once per page; every later call answers the same promise.
export function openProfileStorage() {
  if (!opening) {
    opening = openStorage().then((storage) => {
      opened = storage;
      return storage;
    });
  }
  return opening;
}

function current() {
  if (!opened) throw new Error('Profilspeicher ist noch nicht geladen.');
  return opened;
}

// The storage's face for the modules: calls go to the opened storage and
// fail, as a refusing page storage would, while it is not open yet.
export const profileStorage = Object.freeze({
  getItem: (name) => current().getItem(name),
  setItem: (name, value) => current().setItem(name, value),
  removeItem: (name) => current().removeItem(name),
});
