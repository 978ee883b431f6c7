// The rules of the project page and the project wizard without the page: the
// head's name and folder line, one auto-run row's state, and the wizard's
// steps, checks and target line.
import { autoRunLabel, canEditAutoRun } from './auto-run-state.mjs';

export const NO_PROJECT_NAME = 'Kein Projekt gewählt';
export const NO_PROJECT_HINT = 'Wähle links ein Projekt oder füge mit + eines hinzu.';
export const CHATS_NAME = 'Chats';

// The head for the selected folder: `chatsPath` is the chats folder's text and
// `projects` the left bar's projects ({ name, path }).
export function projectHead(path, chatsPath, projects) {
  const folder = typeof path === 'string' ? path : '';
  if (folder === '') return { name: NO_PROJECT_NAME, folder: NO_PROJECT_HINT, enabled: false };
  let name;
  if (chatsPath && folder === chatsPath) name = CHATS_NAME;
  else {
    const project = (Array.isArray(projects) ? projects : []).find((p) => p && p.path === folder);
    if (project && project.name != null && String(project.name) !== '') name = String(project.name);
    else name = folder.split(/[\\/]/).filter((part) => part !== '').pop() || folder;
  }
  return { name, folder, enabled: true };
}

// One agent's row: whether its checkbox is checked and may be changed, and
// its status line. Only Codex carries an allowance and a reason.
export function autoRunRow({ enabled, ready, allowed = true, reason = '' }) {
  const on = enabled === true;
  const label = autoRunLabel(on, ready === true, allowed !== false);
  return {
    checked: on,
    disabled: !canEditAutoRun(on, ready === true, allowed !== false),
    status: typeof reason === 'string' && reason !== '' ? `${label} · ${reason}` : label,
  };
}

// ---- Wizard ----

export const WIZARD_STEPS = 3;
export const WIZARD_TEXT = Object.freeze({
  newTitle: 'Neues Projekt',
  existingTitle: 'Bestehenden Ordner öffnen',
  noName: 'Bitte gib einen Projektnamen ein.',
  noParent: 'Bitte gib einen übergeordneten Ordner an.',
  noTarget: 'Zielpfad wählen',
  creating: 'Wird erstellt …',
  confirm: 'Projekt erstellen',
  noDialog: 'Die Ordnerauswahl ist nur in der Desktop-App verfügbar.',
  browseTitle: 'Übergeordneten Projektordner auswählen',
});

// What a step shows: its block, the step line and the buttons.
export function wizardView(step) {
  return {
    blocks: Array.from({ length: WIZARD_STEPS }, (_, i) => i === step),
    stepText: `Schritt ${step + 1} von ${WIZARD_STEPS}`,
    previewHidden: step === 0,
    backHidden: step === 0,
    nextHidden: step === WIZARD_STEPS - 1,
    confirmHidden: step !== WIZARD_STEPS - 1,
  };
}

// The message for a step whose field holds `value`, or '' when it may go on.
export function stepError(step, value) {
  if (String(value ?? '').trim() !== '') return '';
  return step === 0 ? WIZARD_TEXT.noName : WIZARD_TEXT.noParent;
}

// The parent folder of the target line: trimmed, without trailing slashes or
// backslashes; the root itself stays "/".
export function parentFolder(parent) {
  const trimmed = String(parent ?? '').trim();
  const base = trimmed.replace(/[\\/]+$/, '');
  return base === '' && trimmed.startsWith('/') ? '/' : base;
}

// The target line: the new project's folder, parent and name joined by "/".
export function wizardTarget(parent, name) {
  const base = parentFolder(parent);
  const leaf = String(name ?? '').trim();
  if (base === '' || leaf === '') return WIZARD_TEXT.noTarget;
  return `Ziel: ${base === '/' ? '' : base}/${leaf}`;
}
