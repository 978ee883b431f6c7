// What the computer-use switch and the run-mode dialog show for the core's
// replies: the switch's texts and states for a {enabled, command} reply, and
// the dialog's choices for a project's auto-run flags and Codex's verdict.

export const SWITCHING_ON = 'Cua Driver wird bei Bedarf sicher geladen und anschließend geprüft …';
export const SWITCHING_OFF = 'PC-Steuerung wird beendet …';
const STATUS_ON = 'Verbunden auf diesem PC. Für Velka, Claude und ORX verfügbar. Nach dem ersten Verbinden einen neuen Chat starten.';
const STATUS_INSTALLED = 'Cua Driver ist installiert. Die PC-Steuerung ist ausgeschaltet.';
const STATUS_MISSING = 'Cua Driver wurde auf diesem PC noch nicht installiert.';

// The switch for a reply of computer_use_status or computer_use_set.
export function switchView(reply) {
  const enabled = !!(reply && reply.enabled === true);
  const command = reply && typeof reply.command === 'string' ? reply.command : '';
  let status = STATUS_MISSING;
  if (enabled) status = STATUS_ON;
  else if (command !== '') status = STATUS_INSTALLED;
  return {
    enabled,
    toggleText: enabled ? 'PC-Steuerung ausschalten' : 'PC-Steuerung verbinden',
    state: enabled ? 'true' : 'false',
    title: enabled ? 'PC-Steuerung ausschalten' : 'PC-Steuerung einschalten',
    status,
  };
}

// The dialog's choices for the flags of auto_run_get (provider -> boolean)
// and the availability {available, reason} that applies to the provider.
export function runModeView(flags, provider, availability) {
  const auto = !!(flags && flags[provider] === true);
  const reason = availability && typeof availability.reason === 'string' ? availability.reason : '';
  return {
    standardPressed: auto ? 'false' : 'true',
    autoPressed: auto ? 'true' : 'false',
    autoEnabled: !!(availability && availability.available === true),
    reason,
  };
}
