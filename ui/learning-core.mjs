// The knowledge view's rules without the page: an entry's state label, its
// heading and meta line, and the texts of a knowledge conflict.

const truthy = (value) => value === true || value === 1;
const falsy = (value) => value === false || value === 0;

// The state label of an entry: the first rule that applies wins.
export function knowledgeState(settings, item) {
  const entry = item || {};
  if (truthy(entry.deleted)) return 'Gelöscht';
  if (falsy(entry.enabled)) return 'Deaktiviert';
  if (truthy(settings && settings.enabled)) return 'Aktiv';
  return 'Lernen pausiert';
}

export const isDeleted = (item) => truthy(item && item.deleted);
export const isEnabled = (item) => !falsy(item && item.enabled);

const text = (value) => (value === undefined || value === null ? '' : String(value));

// A time in milliseconds as local date and time.
export function localTime(ms) {
  const date = new Date(Number(ms));
  return Number.isNaN(date.getTime()) ? '' : date.toLocaleString('de-DE');
}

export function entryHeading(item) {
  return item.kind === 'skill' ? `Skill: ${text(item.slug)}` : 'Erinnerung';
}

export function entryMeta(settings, item, formatTime = localTime) {
  return [
    item.scope === 'personal' ? 'Persönlich' : 'Projekt',
    `Quelle: ${text(item.source_agent)}`,
    `Fassung ${text(item.revision)}`,
    Number(item.server_version) !== 0 && item.server_version !== undefined && item.server_version !== null
      ? 'Synchronisiert'
      : 'Lokal',
    formatTime(item.updated_at),
    knowledgeState(settings, item),
  ].join(' · ');
}

// "Dieses Gerät" and "Server" lines of a conflict: a deletion reads
// "(gelöscht)" whatever body came with it.
export function conflictSides(conflict) {
  const local = conflict.local && typeof conflict.local === 'object' ? conflict.local : {};
  const remote = conflict.remote && typeof conflict.remote === 'object' ? conflict.remote : {};
  return {
    title: `Wissenskonflikt · Serverfassung ${text(conflict.remoteVersion)}`,
    local: `Dieses Gerät: ${truthy(local.deleted) ? '(gelöscht)' : text(local.body)}`,
    remote: `Server: ${truthy(conflict.remoteDeleted) ? '(gelöscht)' : text(remote.body)}`,
  };
}

// The text of a `velka://learning` event.
export const learningEventText = (payload) =>
  typeof payload === 'string' ? payload : 'Velka-Wissen ist vorübergehend nicht verfügbar.';
