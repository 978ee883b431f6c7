// The run-mode badge's rules: the label for an agent's auto-run switch, its
// readiness, whether auto-run is allowed and the mode of a running turn; who
// may change the switch; and whether an answer still belongs to the selection.

export const UNAVAILABLE = 'Auto-Run nicht verfügbar';
export const CHECKING = 'Wird geprüft …';
const CLICK_HINT = 'Zum Ändern anklicken.';

// running: undefined when nothing runs, null while the run's mode is not
// known yet, else true for auto-run and false for standard.
export function autoRunLabel(enabled, ready, allowed, running) {
  if (running === null) return 'Startet …';
  if (running === true) return 'Auto-Run läuft';
  if (running === false) return 'Standard läuft';
  if (!ready || !allowed) return UNAVAILABLE;
  return enabled ? 'Auto-Run' : 'Standard';
}

// A switched-on auto-run may always be switched off again.
export function canEditAutoRun(enabled, ready, allowed) {
  return !!ready && (!!allowed || !!enabled);
}

export function isCurrentSelection(requestedPath, requestedGeneration, currentPath, currentGeneration) {
  return requestedPath === currentPath && requestedGeneration === currentGeneration;
}

// Title (also the spoken label) and state of the badge for a label.
export function autoRunBadge(label, reason) {
  const why = typeof reason === 'string' && reason !== '' ? reason : CLICK_HINT;
  let state = 'unavailable';
  if (label.startsWith('Auto-Run') && label !== UNAVAILABLE) state = 'active';
  else if (label.startsWith('Standard')) state = 'standard';
  return { title: `Ausführungsmodus: ${label}. ${why}`, state };
}
