// Requests that concern artifacts and the context block sent with them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { artifactTaskText, visibleArtifactTaskText, wantsArtifactContext } from '../../ui/artifact-voice.mjs';

const ACTIVE = { project: '/p', id: 'todo-abc123', title: 'Todo' };

test('wantsArtifactContext knows nouns always and change verbs only with an active artifact', () => {
  const cases = [
    ['Füge meiner Todo-Liste Milch hinzu', null, true],
    ['Erstelle ein Dashboard', null, true],
    ['  NOTIZEN  ', null, true],
    ['to-dos bitte', null, true],
    ['Füge Milch hinzu', null, false],
    ['Füge Milch hinzu', ACTIVE, true],
    ['Ändere die Farbe', null, false],
    ['Ändere die Farbe', ACTIVE, true],
    ['ändere die Farbe', ACTIVE, true],
    ['Erkläre mir Rust', null, false],
    ['Erkläre mir Rust', ACTIVE, false],
    ['Das sind Todosammlungen', null, false],
    ['my_todos_x', null, false],
    ['Machbarkeit prüfen', ACTIVE, false],
    ['', ACTIVE, false],
  ];
  for (const [text, active, wanted] of cases) assert.equal(wantsArtifactContext(text, active), wanted, text);
});

const SENTENCES = [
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
];

test('artifactTaskText writes the block byte for byte', () => {
  const catalogue = [{ scope: 'global', id: 'todo-abc123', title: 'Todo', kind: 'html', versions: 2, updated: 7 }];
  assert.equal(artifactTaskText('Füge Milch hinzu', catalogue, ACTIVE), [
    'Füge Milch hinzu',
    '',
    '[Velka-Artifact-Kontext für diesen Auftrag]',
    'Globale und im aktuellen Projekt einmalige Artifacts: [{"id":"todo-abc123","title":"Todo","kind":"html","scope":"global"}].',
    'Im Velka-Anzeigefenster oder einzigen Artifact-Fenster geöffnet: {"id":"todo-abc123","title":"Todo"}.',
    SENTENCES.join(' '),
    '[/Velka-Artifact-Kontext]',
  ].join('\n'));
  assert.equal(SENTENCES.length, 12);
});

test('artifactTaskText names the catalogue and the active artifact as far as they are known', () => {
  const lines = (...args) => artifactTaskText('x', ...args).split('\n');
  assert.equal(lines(null, ACTIVE)[3], 'Globale und im aktuellen Projekt einmalige Artifacts: nicht vorgeladen; bitte velka_artifact_list aufrufen.');
  assert.equal(lines(null, ACTIVE)[4], 'Im Velka-Anzeigefenster oder einzigen Artifact-Fenster geöffnet: {"id":"todo-abc123","title":"Todo"}.');
  const other = [{ id: 'plan-abc123', title: 'Plan', kind: 'markdown', scope: 'once' }];
  assert.equal(lines(other, ACTIVE)[4], 'Im Velka-Anzeigefenster oder einzigen Artifact-Fenster geöffnet: keines eindeutig ausgewählt.');
  const window = { project: '/p', id: 'plan-abc123' };
  assert.equal(lines(other, window)[4], 'Im Velka-Anzeigefenster oder einzigen Artifact-Fenster geöffnet: {"id":"plan-abc123","title":"Plan"}.');
  assert.equal(lines([], null)[3], 'Globale und im aktuellen Projekt einmalige Artifacts: [].');
  const many = Array.from({ length: 130 }, (_, i) => ({ id: `a${i}-abc123`, title: `A${i}`, kind: 'svg', scope: 'once', updated: i }));
  const listed = JSON.parse(lines(many, null)[3].slice('Globale und im aktuellen Projekt einmalige Artifacts: '.length, -1));
  assert.equal(listed.length, 100);
  assert.deepEqual(Object.keys(listed[99]), ['id', 'title', 'kind', 'scope']);
  assert.equal(listed[99].id, 'a99-abc123');
});

test('visibleArtifactTaskText gives the request back and leaves other texts alone', () => {
  const request = 'Erstelle ein Dashboard\n\nmit zwei Spalten';
  assert.equal(visibleArtifactTaskText(artifactTaskText(request, null, null)), request);
  const cases = [
    'Erstelle ein Dashboard',
    'Text\n\n[Velka-Artifact-Kontext für diesen Auftrag]\nohne Ende',
    '[/Velka-Artifact-Kontext]',
  ];
  for (const text of cases) assert.equal(visibleArtifactTaskText(text), text);
});
