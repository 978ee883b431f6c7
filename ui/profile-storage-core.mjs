// Profile-scoped storage without page access. The page's local storage is
// shared by all profiles; each profile sees it through a view that prefixes
// its keys, except the default profile, which keeps the plain keys so that
// state from before profiles existed stays its own.

export const DEFAULT_PROFILE = 'default';
export const IMPORT_DONE_KEY = 'velka-profile-import-done';

const OPEN_WINDOWS_KEY = 'velka-artifact-open-windows';
const WINDOW_POSITIONS_KEY = 'velka-artifact-windows';
const DEFAULT_SETTINGS_KEY = 'velka-profile-settings-default';

export function storedKey(profileId, name) {
  return profileId === DEFAULT_PROFILE ? String(name) : `profile:${profileId}:${name}`;
}

// `store` is anything with getItem/setItem/removeItem (the page's local
// storage or a memory store); failures of the store reach the caller.
export function createProfileStorage(store, profileId) {
  const id = String(profileId);
  return Object.freeze({
    profileId: id,
    getItem: (name) => store.getItem(storedKey(id, name)),
    setItem: (name, value) => store.setItem(storedKey(id, name), String(value)),
    removeItem: (name) => store.removeItem(storedKey(id, name)),
  });
}

// A store that lives only as long as the page.
export function createMemoryStore() {
  const values = new Map();
  return Object.freeze({
    getItem: (key) => (values.has(String(key)) ? values.get(String(key)) : null),
    setItem: (key, value) => { values.set(String(key), String(value)); },
    removeItem: (key) => { values.delete(String(key)); },
  });
}

function parseJson(text) {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch (_) {
    return { ok: false };
  }
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isKeyPart = (v) => (typeof v === 'string' && v !== '') || (typeof v === 'number' && Number.isFinite(v));

// Open artifact windows of both sides, the source's first; one entry per
// project and id, at the source entry's place but with the target's entry.
function joinOpenWindows(sourceList, targetList) {
  const identity = (entry) => (isPlainObject(entry) && isKeyPart(entry.project) && isKeyPart(entry.id)
    ? JSON.stringify([entry.project, entry.id]) : null);
  const targetByKey = new Map();
  for (const entry of targetList) {
    const key = identity(entry);
    if (key !== null && !targetByKey.has(key)) targetByKey.set(key, entry);
  }
  const joined = [];
  const seen = new Set();
  for (const entry of [...sourceList, ...targetList]) {
    const key = identity(entry);
    if (key === null || seen.has(key)) continue;
    seen.add(key);
    joined.push(targetByKey.has(key) ? targetByKey.get(key) : entry);
  }
  return joined;
}

// The value to store for a key both sides hold, or null to keep the target's.
function joinedValue(key, sourceText, targetText) {
  if (key !== OPEN_WINDOWS_KEY && key !== WINDOW_POSITIONS_KEY) return null;
  const source = parseJson(sourceText);
  const target = parseJson(targetText);
  if (!source.ok || !target.ok) return null;
  if (key === OPEN_WINDOWS_KEY) {
    if (!Array.isArray(source.value) || !Array.isArray(target.value)) return null;
    return JSON.stringify(joinOpenWindows(source.value, target.value));
  }
  if (!isPlainObject(source.value) || !isPlainObject(target.value)) return null;
  return JSON.stringify({ ...source.value, ...target.value });
}

// Carries the default profile's UI state (`source`: stored key to text) into
// the target profile's storage. The target's own values win; the two artifact
// window keys are joined. Returns the names written.
export function mergeProfileUi(storage, source, targetProfile) {
  const written = [];
  if (!isPlainObject(source)) return written;
  for (const [sourceKey, value] of Object.entries(source)) {
    if (typeof value !== 'string' || sourceKey.startsWith('profile:')) continue;
    const key = sourceKey === DEFAULT_SETTINGS_KEY ? `velka-profile-settings-${targetProfile}` : sourceKey;
    const current = storage.getItem(key);
    const next = current === null ? value : joinedValue(key, value, current);
    if (next === null || next === current) continue;
    storage.setItem(key, next);
    written.push(key);
  }
  return written;
}
