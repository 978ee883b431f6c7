// What the computer-use switch and the run-mode dialog show for the core's
// replies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runModeView, switchView } from '../../ui/desktop-controls-core.mjs';

test('the switch: on, off with a driver, off without one', () => {
  const rows = [
    [{ enabled: true, command: '/x/cua-driver' }, 'PC-Steuerung ausschalten', 'true', 'PC-Steuerung ausschalten',
      'Verbunden auf diesem PC. Für Velka, Claude und ORX verfügbar. Nach dem ersten Verbinden einen neuen Chat starten.'],
    [{ enabled: true, command: '' }, 'PC-Steuerung ausschalten', 'true', 'PC-Steuerung ausschalten',
      'Verbunden auf diesem PC. Für Velka, Claude und ORX verfügbar. Nach dem ersten Verbinden einen neuen Chat starten.'],
    [{ enabled: false, command: '/x/cua-driver' }, 'PC-Steuerung verbinden', 'false', 'PC-Steuerung einschalten',
      'Cua Driver ist installiert. Die PC-Steuerung ist ausgeschaltet.'],
    [{ enabled: false, command: '' }, 'PC-Steuerung verbinden', 'false', 'PC-Steuerung einschalten',
      'Cua Driver wurde auf diesem PC noch nicht installiert.'],
    // Only a true `enabled` is on.
    [{ enabled: 'true', command: 'x' }, 'PC-Steuerung verbinden', 'false', 'PC-Steuerung einschalten',
      'Cua Driver ist installiert. Die PC-Steuerung ist ausgeschaltet.'],
  ];
  for (const [reply, toggleText, state, title, status] of rows) {
    assert.deepEqual(switchView(reply), { enabled: state === 'true', toggleText, state, title, status }, JSON.stringify(reply));
  }
});

test('the run-mode choices: the provider\'s flag marks one, availability gates Auto-Run', () => {
  const reason = 'Codex-Verwaltungsvorgaben erlauben Auto-Run nicht.';
  const rows = [
    [{ codex: false, claude: true, harness: false }, 'harness', { available: true }, ['true', 'false', true, '']],
    [{ codex: false, claude: true, harness: false }, 'claude', { available: true }, ['false', 'true', true, '']],
    [{ codex: true }, 'codex', { available: false, reason }, ['false', 'true', false, reason]],
    [{ codex: false }, 'codex', { available: true, reason: null }, ['true', 'false', true, '']],
    [{}, 'codex', null, ['true', 'false', false, '']],
  ];
  for (const [flags, provider, availability, [standardPressed, autoPressed, autoEnabled, shown]] of rows) {
    assert.deepEqual(runModeView(flags, provider, availability), { standardPressed, autoPressed, autoEnabled, reason: shown },
      JSON.stringify([flags, provider, availability]));
  }
});
