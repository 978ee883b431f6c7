// Requests that concern artifacts, typed or spoken, and the context block
// that goes with such a request to the agent: the artifacts it may work on,
// the one the user has open, and how to use the artifact tools. Pure
// functions; the chat workspace calls them when it sends.

export const ARTIFACT_NOUN = Object.freeze([
  'artefakt', 'artefakte', 'artefakts', 'artifact', 'artifacts', 'todo', 'todos', 'to-do', 'to-dos', 'aufgaben',
  'aufgabenliste', 'aufgabenlisten', 'einkaufsliste', 'einkaufszettel', 'checkliste', 'dashboard', 'diagramm',
  'notiz', 'notizen', 'liste', 'listen',
]);
export const CHANGE_VERB = Object.freeze([
  'füg', 'füge', 'fügen', 'ergänz', 'ergänze', 'ergänzen', 'trag', 'trage', 'tragen', 'notier', 'notiere',
  'notieren', 'markier', 'markiere', 'markieren', 'hak', 'hake', 'haken', 'lösch', 'lösche', 'löschen', 'entfern',
  'entferne', 'entfernen', 'änder', 'ändere', 'ändern', 'aktualisier', 'aktualisiere', 'aktualisieren', 'sortier',
  'sortiere', 'sortieren', 'verschieb', 'verschiebe', 'verschieben', 'setz', 'setze', 'setzen', 'erstell',
  'erstelle', 'erzeug', 'erzeuge', 'mach', 'mache', 'machen', 'bau', 'baue', 'zeichn', 'zeichne',
]);

export const CONTEXT_OPEN = '[Velka-Artifact-Kontext für diesen Auftrag]';
export const CONTEXT_CLOSE = '[/Velka-Artifact-Kontext]';
export const CATALOGUE_MAX = 100;
const NOT_LOADED = 'nicht vorgeladen; bitte velka_artifact_list aufrufen';
const NONE_ACTIVE = 'keines eindeutig ausgewählt';

const RULES = [
  'Nutze die Velka-MCP-Werkzeuge velka_artifact_list/open/find/patch/create/read/update/state_read/state_save für Artifact-Aufträge.',
  'Bei einem neuen visuellen Artifact oder einer gestalterischen Überarbeitung lies zuerst velka_artifact_design_guide und wende ihn als Standard an; ein ausdrücklicher Stilwunsch geht vor.',
  'Buttons im neuen Artifact-Inhalt verwenden standardmäßig ORX-Türkis/Mint (#00d4ff → #26e6c8), unabhängig vom Anbieter und Hauptfenster-Look; Nebenaktionen bleiben dunkel. Velkas Fenstertitelleiste bleibt neutral. Explizite Stilwünsche gehen vor.',
  'Wähle ein bestehendes Artifact nach Name und Bedeutung; bei „dieses“ oder „hier“ bevorzuge das geöffnete.',
  'Für kleine Änderungen nutze velka_artifact_patch: Velka liest intern die aktuelle Version und erhält den übrigen Inhalt.',
  'Mit velka_artifact_find findest du kurze Ausschnitte und eindeutige Anker; add_script ergänzt bei HTML eine Funktion ohne Volltext-Lektüre.',
  'Lies den vollständigen Inhalt nur für einen größeren Umbau und aktualisiere dann dieselbe ID.',
  'Erstelle nur dann ein neues Artifact, wenn der Nutzer eines anlegt oder noch kein passendes existiert.',
  'Sind mehrere Ziele oder Einfügepunkte plausibel oder fehlt eine Angabe, frage konkret nach und biete passende Optionen an.',
  'Bei einer Todo-Liste interpretiere den gesprochenen Wunsch als Änderung an den Aufgaben und bewahre bestehende Aufgaben und ihren Status.',
  'Lies aktuelle Nutzerdaten mit velka_artifact_state_read; ändere sie mit velka_artifact_state_save. Gib das Artifact mit velka_artifact_open zurück. Wiederhole Artifact-Inhalte niemals zusätzlich inline im Chat, unabhängig von der Art des Artifacts. Bei unklarem Umfang vor dem Anlegen nach global wiederverwendbar oder einmalig fragen.',
  'Die Antwort soll kurz sagen, was geändert wurde oder welche Angabe noch fehlt.',
].join(' ');

// A word counts in any letter case when no ASCII letter, digit or underscore
// touches it on either side; other letters (umlauts too) do not join words.
const wordsPattern = (words) => new RegExp(`(?<![A-Za-z0-9_])(?:${words.join('|')})(?![A-Za-z0-9_])`, 'iu');
const NOUN_PATTERN = wordsPattern(ARTIFACT_NOUN);
const VERB_PATTERN = wordsPattern(CHANGE_VERB);

export function wantsArtifactContext(text, activeArtifact = null) {
  const request = String(text ?? '').trim();
  if (NOUN_PATTERN.test(request)) return true;
  return !!activeArtifact && VERB_PATTERN.test(request);
}

const isObject = (value) => value !== null && typeof value === 'object';

function catalogueOf(artifacts) {
  if (!Array.isArray(artifacts)) return null;
  return artifacts.slice(0, CATALOGUE_MAX).filter(isObject)
    .map(({ id, title, kind, scope }) => ({ id, title, kind, scope }));
}

export function artifactTaskText(text, artifacts = null, activeArtifact = null) {
  const catalogue = catalogueOf(artifacts);
  const listed = catalogue && isObject(activeArtifact) ? catalogue.find((entry) => entry.id === activeArtifact.id) : null;
  // An artifact window is known by its id only: its title comes from the catalogue.
  const active = isObject(activeArtifact) && (!catalogue || listed)
    ? { id: activeArtifact.id, title: activeArtifact.title ?? listed?.title }
    : null;
  return [
    `${String(text ?? '')}\n`,
    CONTEXT_OPEN,
    `Globale und im aktuellen Projekt einmalige Artifacts: ${catalogue ? JSON.stringify(catalogue) : NOT_LOADED}.`,
    `Im Velka-Anzeigefenster oder einzigen Artifact-Fenster geöffnet: ${active ? JSON.stringify(active) : NONE_ACTIVE}.`,
    RULES,
    CONTEXT_CLOSE,
  ].join('\n');
}

// The request as the user wrote it: a trailing context block comes off.
export function visibleArtifactTaskText(text) {
  if (typeof text !== 'string' || !text.endsWith(CONTEXT_CLOSE)) return text;
  const at = text.indexOf(`\n\n${CONTEXT_OPEN}`);
  return at < 0 ? text : text.slice(0, at);
}
