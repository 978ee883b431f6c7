// The project page's head and auto-run rows, and the project wizard's steps,
// checks and target line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  NO_PROJECT_HINT, NO_PROJECT_NAME, WIZARD_TEXT, autoRunRow, parentFolder, projectHead, stepError, wizardTarget, wizardView,
} from '../../ui/project-page-core.mjs';

test('the head names the chats folder, a left-bar project, else the last path component', () => {
  const chats = '/home/u/Documents/Velka/Chats';
  const projects = [{ name: 'Portal (Kunde)', path: '/srv/portal' }, { name: '', path: '/srv/leer' }];
  // [path, name]
  const rows = [
    [chats, 'Chats'],
    ['/srv/portal', 'Portal (Kunde)'],
    ['/srv/portal/', 'portal'],
    ['/home/u/Documents/Velka/Allgemein', 'Allgemein'],
    ['/srv/leer', 'leer'],
    ['C:\\Daten\\Alt\\', 'Alt'],
    ['/', '/'],
    ['/srv/<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
  ];
  for (const [path, name] of rows) {
    assert.deepEqual(projectHead(path, chats, projects), { name, folder: path, enabled: true }, path);
  }
  // Without a path; and a chats folder not known yet names nothing "Chats".
  const none = { name: NO_PROJECT_NAME, folder: NO_PROJECT_HINT, enabled: false };
  assert.deepEqual(projectHead('', chats, projects), none);
  assert.deepEqual(projectHead(undefined, chats, null), none);
  assert.equal(projectHead('/x/Chats2', '', []).name, 'Chats2');
});

test('an auto-run row: the switch, who may change it, and the status line with Codex\'s reason', () => {
  const forbidden = 'Codex-Verwaltungsvorgaben erlauben Auto-Run nicht.';
  // [input, checked, disabled, status]
  const rows = [
    [{ enabled: false, ready: true }, false, false, 'Standard'],
    [{ enabled: true, ready: true }, true, false, 'Auto-Run'],
    [{ enabled: false, ready: false }, false, true, 'Auto-Run nicht verfügbar'],
    [{ enabled: true, ready: false }, true, true, 'Auto-Run nicht verfügbar'],
    [{ enabled: false, ready: true, allowed: false, reason: forbidden }, false, true, `Auto-Run nicht verfügbar · ${forbidden}`],
    // A switch left on may still be switched off when auto-run is no longer allowed.
    [{ enabled: true, ready: true, allowed: false, reason: forbidden }, true, false, `Auto-Run nicht verfügbar · ${forbidden}`],
    [{ enabled: 'true', ready: 1 }, false, true, 'Auto-Run nicht verfügbar'],
    [{ enabled: false, ready: true, allowed: true, reason: '' }, false, false, 'Standard'],
  ];
  for (const [input, checked, disabled, status] of rows) {
    assert.deepEqual(autoRunRow(input), { checked, disabled, status }, JSON.stringify(input));
  }
});

test('the wizard\'s steps show one block, the step line and their buttons', () => {
  assert.deepEqual(wizardView(0), {
    blocks: [true, false, false], stepText: 'Schritt 1 von 3',
    previewHidden: true, backHidden: true, nextHidden: false, confirmHidden: true,
  });
  assert.deepEqual(wizardView(1), {
    blocks: [false, true, false], stepText: 'Schritt 2 von 3',
    previewHidden: false, backHidden: false, nextHidden: false, confirmHidden: true,
  });
  assert.deepEqual(wizardView(2), {
    blocks: [false, false, true], stepText: 'Schritt 3 von 3',
    previewHidden: false, backHidden: false, nextHidden: true, confirmHidden: false,
  });
});

test('a step needs a field that is not blank', () => {
  // [step, value, message]
  const rows = [
    [0, '', WIZARD_TEXT.noName],
    [0, ' \t\u00a0', WIZARD_TEXT.noName],
    [0, ' Portal ', ''],
    [1, '', WIZARD_TEXT.noParent],
    [1, '   ', WIZARD_TEXT.noParent],
    [1, '/srv', ''],
    [2, 'empty', ''],
    [0, undefined, WIZARD_TEXT.noName],
  ];
  for (const [step, value, message] of rows) assert.equal(stepError(step, value), message, JSON.stringify([step, value]));
});

test('the target line joins the parent without its trailing separators and the name with one slash', () => {
  // [parent, name, line]
  const rows = [
    ['/home/u/Projekte', 'Portal', 'Ziel: /home/u/Projekte/Portal'],
    ['/home/u/Projekte//', 'Portal', 'Ziel: /home/u/Projekte/Portal'],
    ['  /home/u/Projekte\\/ ', '  Portal ', 'Ziel: /home/u/Projekte/Portal'],
    ['/', 'Portal', 'Ziel: /Portal'],
    ['///', 'Portal', 'Ziel: /Portal'],
    ['', 'Portal', 'Zielpfad wählen'],
    ['   ', 'Portal', 'Zielpfad wählen'],
    ['/srv', '  ', 'Zielpfad wählen'],
    ['/srv', '', 'Zielpfad wählen'],
  ];
  for (const [parent, name, line] of rows) assert.equal(wizardTarget(parent, name), line, JSON.stringify([parent, name]));
  assert.equal(parentFolder(' /srv/a// '), '/srv/a');
});
