// The profiles view's rules without page access: symbols, badges, the
// abbreviation check, the rows' status, what a merge carries over and which
// remote profiles can be added.

export const DEFAULT_PROFILE = 'default';

// The symbols in the order of the choice; '' is the choice "AB".
export const SYMBOLS = Object.freeze([
  { id: 'briefcase', label: 'Arbeit' },
  { id: 'home', label: 'Privat' },
  { id: 'building', label: 'Firma' },
  { id: 'user', label: 'Person' },
  { id: 'code', label: 'Entwicklung' },
].map((symbol) => Object.freeze(symbol)));

export const isSymbol = (icon) => SYMBOLS.some((symbol) => symbol.id === icon);

const text = (value) => (typeof value === 'string' ? value : '');

// The first characters of the first two words of the trimmed name,
// upper-cased; whole characters, never halves of one.
export function initials(name) {
  const words = text(name).trim().split(/\s+/u).filter((word) => word !== '');
  return words.slice(0, 2).map((word) => Array.from(word)[0]).join('').toUpperCase();
}

// What a profile's badge shows: { icon } for one of the symbols, else
// { text } with its abbreviation or its initials.
export function badgeOf(profile) {
  const icon = text(profile && profile.icon);
  if (isSymbol(icon)) return { icon };
  const abbreviation = text(profile && profile.abbreviation);
  return { text: abbreviation !== '' ? abbreviation : initials(profile && profile.name) };
}

// The abbreviation as it is saved, or null when it is refused: trimmed,
// upper-cased, then 0 to 3 letters or digits.
export function normalAbbreviation(value) {
  const abbreviation = text(value).trim().toUpperCase();
  return /^[\p{Alphabetic}\p{N}]{0,3}$/u.test(abbreviation) ? abbreviation : null;
}

export const startProfileOf = (state) => (state && typeof state.startupProfile === 'string' ? state.startupProfile : null);

// "Startprofil" and/or "Aktiv", joined.
export function statusOf(profile, state) {
  const parts = [];
  if (profile.id === startProfileOf(state)) parts.push('Startprofil');
  if (profile.id === (state && state.active)) parts.push('Aktiv');
  return parts.join(' · ');
}

export const profilesOf = (state) => (state && Array.isArray(state.items) ? state.items.filter((p) => p && typeof p.id === 'string') : []);

// The profiles a merge can go into: only with the default profile active
// and others beside it.
export function mergeTargets(state) {
  const items = profilesOf(state);
  if (!state || state.active !== DEFAULT_PROFILE || items.length < 2) return [];
  return items.filter((profile) => profile.id !== DEFAULT_PROFILE);
}

// The line a finished or refused merge leaves for the page "profile", or
// null when there is none.
export function mergeResultText(state) {
  const result = state && state.mergeResult;
  if (!result || typeof result !== 'object') return null;
  if (result.ok === true) return `Zusammenführung abgeschlossen. Sicherung: ${text(result.backup)}`;
  return `Zusammenführung nicht durchgeführt: ${text(result.error)}`;
}

// Every entry of the unscoped store whose key begins with "velka-", key to
// text: the default profile's own (the other profiles' begin "profile:").
export function uiStateOf(store) {
  const state = {};
  for (let i = 0; i < store.length; i++) {
    const key = store.key(i);
    if (typeof key !== 'string' || !key.startsWith('velka-')) continue;
    const value = store.getItem(key);
    if (value !== null) state[key] = value;
  }
  return state;
}

// The remote profiles that can be added here: neither the default profile
// nor one already on this machine, each with its texts (missing ones empty).
export function remoteAdditions(remote, state) {
  if (!Array.isArray(remote)) return [];
  const local = new Set(profilesOf(state).map((profile) => profile.id));
  const seen = new Set();
  const added = [];
  for (const profile of remote) {
    if (!profile || typeof profile.id !== 'string' || profile.id === '') continue;
    if (profile.id === DEFAULT_PROFILE || local.has(profile.id) || seen.has(profile.id)) continue;
    seen.add(profile.id);
    added.push({ id: profile.id, name: text(profile.name), abbreviation: text(profile.abbreviation), icon: text(profile.icon) });
  }
  return added;
}

// The stored agent settings of a profile, given the fields' values; a field
// the page lacks keeps what was stored.
export function agentSettings(storedText, fields) {
  let stored = {};
  try {
    const parsed = JSON.parse(storedText);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) stored = parsed;
  } catch (_) {
    // Nothing usable stored.
  }
  const pick = (name) => (typeof fields[name] === 'string' ? fields[name] : text(stored[name]));
  return { agent: pick('agent'), provider: pick('provider'), model: pick('model') };
}
