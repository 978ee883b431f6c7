// The run-mode badge's rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { autoRunBadge, autoRunLabel, canEditAutoRun, isCurrentSelection } from '../../ui/auto-run-state.mjs';

test('labels: a running mode wins, then readiness and permission, then the switch', () => {
  // [switch, ready, allowed, running mode, label]
  const rows = [
    [false, true, true, null, 'Startet …'],
    [true, false, false, null, 'Startet …'],
    [false, false, false, true, 'Auto-Run läuft'],
    [true, true, true, false, 'Standard läuft'],
    [true, false, true, undefined, 'Auto-Run nicht verfügbar'],
    [true, true, false, undefined, 'Auto-Run nicht verfügbar'],
    [false, false, true, undefined, 'Auto-Run nicht verfügbar'],
    [true, true, true, undefined, 'Auto-Run'],
    [false, true, true, undefined, 'Standard'],
  ];
  for (const [enabled, ready, allowed, running, label] of rows) {
    assert.equal(autoRunLabel(enabled, ready, allowed, running), label, JSON.stringify([enabled, ready, allowed, running]));
  }
});

test('who may change the switch', () => {
  const rows = [
    [true, true, false, true],
    [false, true, false, false],
    [false, true, true, true],
    [true, false, true, false],
    [true, false, false, false],
  ];
  for (const [enabled, ready, allowed, want] of rows) {
    assert.equal(canEditAutoRun(enabled, ready, allowed), want, JSON.stringify([enabled, ready, allowed]));
  }
});

test('an answer belongs to the selection only when path and generation are both the same', () => {
  const key = (path, agent) => `${path}\u0000${agent}`;
  assert.equal(isCurrentSelection(key('/a', 'codex'), 3, key('/a', 'codex'), 3), true);
  assert.equal(isCurrentSelection(key('/a', 'codex'), 3, key('/a', 'codex'), 4), false);
  assert.equal(isCurrentSelection(key('/a', 'codex'), 3, key('/a', 'claude'), 3), false);
  assert.equal(isCurrentSelection(key('/a', 'codex'), 3, key('/b', 'codex'), 3), false);
});

test('title and state of the badge', () => {
  assert.deepEqual(autoRunBadge('Standard', null),
    { title: 'Ausführungsmodus: Standard. Zum Ändern anklicken.', state: 'standard' });
  assert.deepEqual(autoRunBadge('Auto-Run läuft', ''), { title: 'Ausführungsmodus: Auto-Run läuft. Zum Ändern anklicken.', state: 'active' });
  assert.deepEqual(autoRunBadge('Auto-Run nicht verfügbar', 'Codex-Verwaltungsvorgaben erlauben Auto-Run nicht.'),
    { title: 'Ausführungsmodus: Auto-Run nicht verfügbar. Codex-Verwaltungsvorgaben erlauben Auto-Run nicht.', state: 'unavailable' });
  assert.equal(autoRunBadge('Standard läuft').state, 'standard');
  assert.equal(autoRunBadge('Startet …').state, 'unavailable');
});
