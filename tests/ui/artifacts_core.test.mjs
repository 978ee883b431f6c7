// The artifact views' pure functions: card data, artifact results in Codex
// and Claude histories, and the icon and texts of each kind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  artifactFromCodexItem, artifactFromResultText, isClaudeArtifactTool, isValidArtifactId, kindIcon, kindLabel,
  normalizeArtifact, versionText,
} from '../../ui/artifacts-core.mjs';

const PLAN = { id: 'plan-abc123', version: 2, title: 'Plan', kind: 'markdown' };

test('normalizeArtifact keeps valid card data and refuses the rest', () => {
  assert.deepEqual(normalizeArtifact(PLAN), PLAN);
  assert.deepEqual(normalizeArtifact({ ...PLAN, title: '', extra: 1 }), { ...PLAN, title: 'plan-abc123' });
  assert.deepEqual(normalizeArtifact({ ...PLAN, title: undefined }), { ...PLAN, title: 'plan-abc123' });
  assert.deepEqual(normalizeArtifact({ ...PLAN, title: 42 }), { ...PLAN, title: '42' });
  const refused = [
    ['an id with a path', { ...PLAN, id: '../x' }],
    ['an id in upper case', { ...PLAN, id: 'Plan-abc123' }],
    ['version 0', { ...PLAN, version: 0 }],
    ['the version as text', { ...PLAN, version: '2' }],
    ['a fractional version', { ...PLAN, version: 1.5 }],
    ['the kind pdf', { ...PLAN, kind: 'pdf' }],
    ['a kind from the prototype', { ...PLAN, kind: 'toString' }],
    ['null', null],
    ['a text', 'plan-abc123'],
  ];
  for (const [name, value] of refused) assert.equal(normalizeArtifact(value), null, name);
});

test('normalizeArtifact cuts a title to 120 UTF-16 units without splitting a surrogate pair', () => {
  const rows = [
    ['120 units stay', 'a'.repeat(120), 'a'.repeat(120)],
    ['121 units lose one', 'a'.repeat(121), 'a'.repeat(120)],
    ['an emoji that ends at the cut stays', 'a'.repeat(118) + '😀b', 'a'.repeat(118) + '😀'],
    ['121 units ending in an emoji: the cut goes back by one', 'a'.repeat(119) + '😀', 'a'.repeat(119)],
  ];
  for (const [name, title, expected] of rows) {
    const card = normalizeArtifact({ ...PLAN, title });
    assert.equal(card.title, expected, name);
    // A lone surrogate makes encodeURIComponent throw.
    assert.doesNotThrow(() => encodeURIComponent(card.title), name);
  }
});

test('the id rule', () => {
  for (const id of ['plan-abc123', 'a-b-c-x1y2z3', '--abcdef', `${'a'.repeat(40)}-abc123`]) {
    assert.equal(isValidArtifactId(id), true, id);
  }
  for (const id of ['-abc123', 'Plan-abc123', 'plan-abc12', 'plan-abc-23', 'plan_abc123', `${'a'.repeat(41)}-abc123`, 5]) {
    assert.equal(isValidArtifactId(id), false, String(id));
  }
});

test('artifactFromResultText', () => {
  assert.deepEqual(artifactFromResultText(JSON.stringify(PLAN)), PLAN);
  for (const text of ['kein JSON', '', null, '{"id":"plan-abc123"}']) assert.equal(artifactFromResultText(text), null, String(text));
});

test('artifactFromCodexItem takes only successful calls of the own artifact tools', () => {
  const item = (over = {}) => ({
    type: 'mcpToolCall', server: 'velka', tool: 'velka_artifact_patch', error: null,
    result: { content: [{ type: 'text', text: JSON.stringify(PLAN) }] }, ...over,
  });
  const half = JSON.stringify(PLAN).length >> 1;
  const cards = [
    ['a text part', item()],
    ['text parts joined, other parts left out', item({ result: { content: [
      { type: 'text', text: JSON.stringify(PLAN).slice(0, half) }, { type: 'image', data: 'x' },
      { type: 'text', text: JSON.stringify(PLAN).slice(half) }] } })],
    ['a result text', item({ tool: 'velka_artifact_open', result: JSON.stringify(PLAN) })],
    ['the structured content', item({ tool: 'velka_artifact_create', result: { structuredContent: { content: [{ type: 'text', text: JSON.stringify(PLAN) }] } } })],
  ];
  for (const [name, value] of cards) assert.deepEqual(artifactFromCodexItem(value), PLAN, name);
  const none = [
    ['another server', item({ server: 'memory' })],
    ['another tool', item({ tool: 'memory_search' })],
    ['an error', item({ error: { message: 'kaputt' } })],
    ['a result with isError', item({ result: { isError: true, content: [{ type: 'text', text: JSON.stringify(PLAN) }] } })],
    ['another item type', item({ type: 'agentMessage' })],
    ['no result', item({ result: null })],
    ['null', null],
  ];
  for (const [name, value] of none) assert.equal(artifactFromCodexItem(value), null, name);
});

test('isClaudeArtifactTool', () => {
  const rows = [
    ['mcp__velka__velka_artifact_create', true],
    ['mcp__velka__velka_artifact_update', true],
    ['mcp__velka__velka_artifact_patch', true],
    ['mcp__velka__velka_artifact_open', true],
    ['mcp__velka__velka_artifact_list', false],
    ['mcp__other__velka_artifact_create', false],
    ['velka_artifact_create', false],
    [null, false],
  ];
  for (const [name, expected] of rows) assert.equal(isClaudeArtifactTool(name), expected, String(name));
});

test('kind icons, labels and version texts', () => {
  const kinds = [
    ['html', '</>', 'HTML-Seite'],
    ['markdown', '¶', 'Dokument'],
    ['svg', '◇', 'Grafik'],
    ['mermaid', '⇄', 'Diagramm'],
    ['pdf', '▣', 'Artifact'],
    ['constructor', '▣', 'Artifact'],
    [undefined, '▣', 'Artifact'],
  ];
  for (const [kind, icon, label] of kinds) {
    assert.equal(kindIcon(kind), icon, String(kind));
    assert.equal(kindLabel(kind), label, String(kind));
  }
  const versions = [[1, 'Version 1'], [0, 'Version 1'], [null, 'Version 1'], [2, 'Version 2 · aktualisiert'], [3, 'Version 3 · aktualisiert']];
  for (const [version, text] of versions) assert.equal(versionText(version), text, String(version));
});
