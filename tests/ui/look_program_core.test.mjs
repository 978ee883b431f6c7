// Looks and agents: the pure mapping shared by the page's modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BUSY_TEXT, LOOK_TO_AGENT, agentToLook, lookToAgent, programName, providerProjectForSwitch,
} from '../../ui/look-program-core.mjs';

test('each look belongs to one agent and back', () => {
  const rows = [['velka', 'codex'], ['opus', 'claude'], ['orx', 'harness']];
  for (const [look, agent] of rows) {
    assert.equal(lookToAgent(look), agent);
    assert.equal(agentToLook(agent), look);
  }
  assert.deepEqual(Object.keys(LOOK_TO_AGENT), ['velka', 'opus', 'orx']);
  assert.ok(Object.isFrozen(LOOK_TO_AGENT));
});

test('anything that is not a look or agent maps to null', () => {
  for (const value of ['toString', 'constructor', '__proto__', 'hasOwnProperty', 'VELKA', ' orx', '', null, undefined, 1, {}]) {
    assert.equal(lookToAgent(value), null, String(value));
  }
  for (const value of ['Codex', 'gemini', 'toString', '', null, undefined]) {
    assert.equal(agentToLook(value), null, String(value));
  }
});

test('display names, with Codex for an unknown agent', () => {
  const rows = [['codex', 'Codex'], ['claude', 'Claude'], ['harness', 'DeepSeek'],
    ['gemini', 'Codex'], ['toString', 'Codex'], [undefined, 'Codex']];
  for (const [agent, name] of rows) assert.equal(programName(agent), name, String(agent));
});

test('the busy text names no agent', () => {
  assert.equal(BUSY_TEXT, 'Velka arbeitet noch – warte, bis der Auftrag fertig ist, oder drück Stop.');
  for (const name of ['Codex', 'Claude', 'DeepSeek', 'ORX', 'Opus']) assert.ok(!BUSY_TEXT.includes(name));
});

test('the project after an agent switch', () => {
  const available = ['/p/a', '/p/b'];
  const rows = [
    // current, saved, view, available, expected
    ['/p/a', '/p/b', 'chat', available, '/p/b'],
    ['/p/a', '/p/b', 'project', available, '/p/a'],
    ['/p/a', '/p/gone', 'chat', available, '/p/a'],
    ['/p/a', '', 'chat', available, '/p/a'],
    ['/p/a', null, 'chat', available, '/p/a'],
    ['/p/a', '/p/b', 'chat', new Set(available), '/p/b'],
    ['/p/a', '/p/b', 'chat', undefined, '/p/a'],
    ['', '/p/b', undefined, available, '/p/b'],
  ];
  for (const [current, saved, view, paths, expected] of rows) {
    assert.equal(providerProjectForSwitch(current, saved, view, paths), expected,
      JSON.stringify([current, saved, view]));
  }
});
