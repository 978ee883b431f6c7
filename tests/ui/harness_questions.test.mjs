// Answers to the harness agent's questions, built on the page side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answerForQuestions, answerText, voiceAnswerForQuestion } from '../../ui/harness-questions.mjs';

const mode = { id: 'mode', options: [{ label: 'Desktop' }, { label: 'Web' }] };
const tools = (multiSelect) => ({ id: 't', multiSelect, options: [{ label: 'MCP' }, { label: 'SSH' }] });

test('answers from the panel values', () => {
  const rows = [
    ['a text and an option label', [{ id: 'name' }, mode], ['Velka', 'Desktop'],
      { answers: [{ id: 'name', selected: [], custom: 'Velka' }, { id: 'mode', selected: ['Desktop'] }] }],
    ['multiSelect keeps both labels and the free text', [tools(true)],
      [{ selected: ['MCP', 'SSH'], custom: ' später ' }],
      { answers: [{ id: 't', selected: ['MCP', 'SSH'], custom: 'später' }] }],
    ['a single choice keeps the first label', [tools(false)],
      [{ selected: ['MCP', 'SSH'], custom: 'später' }],
      { answers: [{ id: 't', selected: ['MCP'], custom: 'später' }] }],
    ['a label not among the options is dropped', [tools(true)], [{ selected: ['FTP', 'SSH'] }],
      { answers: [{ id: 't', selected: ['SSH'] }] }],
    ['blank text and no value', [{ id: 'a' }, { id: 'b' }], ['  '],
      { answers: [{ id: 'a', selected: [] }, { id: 'b', selected: [] }] }],
  ];
  for (const [name, questions, values, expected] of rows) {
    assert.deepEqual(answerForQuestions(questions, values), expected, name);
  }
  // Members in the order the module writes them.
  assert.equal(JSON.stringify(answerForQuestions([{ id: 'name' }, mode], ['Velka', 'Desktop'])),
    '{"answers":[{"id":"name","selected":[],"custom":"Velka"},{"id":"mode","selected":["Desktop"]}]}');
});

test('a spoken answer only for one waiting question', () => {
  assert.equal(voiceAnswerForQuestion([{ id: 'a' }, { id: 'b' }], 'Velka'), null);
  assert.equal(voiceAnswerForQuestion([{ id: 'a' }], '   '), null);
  assert.deepEqual(voiceAnswerForQuestion([{ id: 'a' }], 'Velka'),
    { answers: [{ id: 'a', selected: [], custom: 'Velka' }] });
  assert.deepEqual(voiceAnswerForQuestion([mode], ' Web '), { answers: [{ id: 'mode', selected: ['Web'] }] });
});

test('the answer as the chat shows it', () => {
  assert.equal(answerText({ answers: [{ id: 'x', selected: ['MCP', 'SSH'], custom: 'später' }] }), 'MCP, SSH; später');
  assert.equal(answerText({ answers: [{ id: 'a', selected: [] }, { id: 'b', selected: [], custom: ' frei ' }] }), 'frei');
  assert.equal(answerText({ outcome: 'rejected' }), '');
});
