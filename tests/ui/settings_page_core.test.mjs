// The settings pages and the rules for choosing one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SETTINGS_PAGES, findPage, notificationsOn, startPage, stepPage,
} from '../../ui/settings-page-core.mjs';

test('eleven pages in three groups, in navigation order', () => {
  assert.deepEqual(SETTINGS_PAGES.map((p) => p.id),
    ['allgemein', 'profile', 'sprache', 'darstellung', 'programme', 'mcp', 'nutzung', 'computer', 'lernen', 'aufgaben', 'sync']);
  const groups = [];
  for (const page of SETTINGS_PAGES) if (groups.at(-1) !== page.group) groups.push(page.group);
  assert.deepEqual(groups, ['Dein Velka', 'Assistent', 'Deine Geräte']);
  assert.equal(findPage('programme').label, 'KI & Anbindungen');
  assert.equal(findPage('sync').description, 'Velka auf deinen Geräten auf demselben Stand halten.');
  assert.ok(Object.isFrozen(SETTINGS_PAGES) && Object.isFrozen(SETTINGS_PAGES[0]));
});

test('the start page is the stored one when it exists', () => {
  const rows = [['mcp', 'mcp'], ['sync', 'sync'], ['gibtsnicht', 'allgemein'], [null, 'allgemein'],
    ['', 'allgemein'], ['MCP', 'allgemein'], ['toString', 'allgemein']];
  for (const [stored, expected] of rows) assert.equal(startPage(stored), expected, String(stored));
});

test('stepping wraps at both ends', () => {
  const rows = [['allgemein', 1, 'profile'], ['sync', 1, 'allgemein'], ['allgemein', -1, 'sync'],
    ['programme', -1, 'darstellung'], ['gibtsnicht', 1, 'allgemein']];
  for (const [from, step, expected] of rows) assert.equal(stepPage(from, step), expected, `${from} ${step}`);
});

test('anything but "off" leaves notifications on', () => {
  for (const [stored, on] of [['off', false], ['on', true], [null, true], ['', true], ['OFF', true]]) {
    assert.equal(notificationsOn(stored), on, String(stored));
  }
});
