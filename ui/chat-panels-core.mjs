// The texts of the chat workspace's side panels: the memory rows, the sync
// status line and its rows, the ORX key section's state and which folders a
// synced project may be given. Pure functions; chat-panels.mjs draws them.

export const TEXT = Object.freeze({
  noMemories: 'Noch keine Erinnerungen gespeichert.',
  noHarnessMemories: 'Noch keine DeepSeek-Erinnerungen gespeichert.',
  projectChanged: 'Projekt wurde gewechselt. Bitte Erinnerung neu öffnen.',
  emptyMemory: 'Bitte eine Erinnerung eingeben.',
  noProject: 'Bitte zuerst ein Projekt wählen.',
  noContext: 'Für diesen Auftrag wurde kein passender Eintrag gefunden.',
  unconfigured: 'Noch kein Sync-Server eingerichtet.',
  syncing: 'Velka-Daten werden abgeglichen …',
  chooseFolder: 'Projekt wählen',
  noFolder: 'Bitte einen lokalen Projektordner wählen.',
  keyReady: 'ORX Qwen ist bereit.',
  keyMissing: 'Für ORX Qwen fehlt noch der API-Schlüssel.',
  keyPresent: 'Schlüssel vorhanden',
  keyPrompt: 'API-Schlüssel eingeben',
  emptyKey: 'Bitte API-Schlüssel eingeben.',
  deleted: '(gelöscht)',
});

// The longest memory text the edit field takes.
export const MEMORY_MAX = 2000;

const SEP = ' · ';

export const scopeLabel = (scope) => (scope === 'personal' ? 'Alle Projekte' : 'Dieses Projekt');

// The line under a memory of the memory store: its scope and its source.
export const memoryLine = (entry) => `${scopeLabel(entry && entry.scope)}${SEP}${String(entry?.source ?? '')}`;

// A date-time in the German way, or '' for what is no time.
export function germanDateTime(ms) {
  const date = new Date(typeof ms === 'number' ? ms : NaN);
  return Number.isNaN(date.getTime()) ? '' : date.toLocaleString('de-DE');
}

// The sync section's status line for a `harness_sync_status` reply.
export function syncStatusText(status, formatTime = germanDateTime) {
  const s = status && typeof status === 'object' ? status : {};
  let text = TEXT.unconfigured;
  if (s.configured === true) {
    const last = s.lastSuccess === null || s.lastSuccess === undefined ? '' : formatTime(s.lastSuccess);
    text = `${Number(s.pending) || 0} ausstehend${SEP}${Number(s.conflicts) || 0} Konflikte${SEP}` +
      `letzter Abgleich ${last || 'noch keiner'}`;
  }
  if (typeof s.lastError === 'string' && s.lastError !== '') text += `${SEP}Fehler: ${s.lastError}`;
  return text;
}

// What "Jetzt abgleichen" appends after a run.
export const syncDoneText = (reply) =>
  `${SEP}${Number(reply?.uploaded) || 0} gesendet, ${Number(reply?.downloaded) || 0} empfangen`;

// A memory conflict as its row reads it.
export function conflictText(conflict) {
  const side = (deleted, text) => (deleted === true ? TEXT.deleted : String(text ?? ''));
  return `Konflikt im DeepSeek-Gedächtnis${SEP}hier: ${side(conflict.localDeleted, conflict.localText)}` +
    `${SEP}Server: ${side(conflict.remoteDeleted, conflict.remoteText)}`;
}

// The folders a synced project may be given: every project option but the
// chats folder and the general workspace.
export const mappableFolders = (options, chatsPath, generalPath) =>
  options.filter((o) => o && o.value !== '' && o.value !== chatsPath && o.value !== generalPath);

// The key section for a key status.
export const keyView = (present) => ({
  placeholder: present ? TEXT.keyPresent : TEXT.keyPrompt,
  status: present ? TEXT.keyReady : TEXT.keyMissing,
  removable: present,
});

// The memory scope selector: "project" only with a project.
export const scopeChoice = (hasProject, chosen) => ({
  projectDisabled: !hasProject,
  value: hasProject ? chosen : 'personal',
});
