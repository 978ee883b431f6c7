// Rules of chat turns: visible runs, follow-ups, approval lines, Codex item
// status, the question panel's answers and the once-per-frame repaint.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  claudeApprovalLine, codexApprovalLine, codexItemStatus, followUpLine, followUpRequest, followUpsOf,
  frameThrottle, harnessApprovalTool, isCompactText, questionPanelAnswer, runVisible, sendStateUnclear,
  shownFollowUps, toolStatus,
} from '../../ui/chat-turns-core.mjs';

test('a run is visible only in its agent, folder and chat', () => {
  const sel = { agent: 'harness', cwd: '/p', threadId: null };
  const rows = [
    [{ agent: 'harness', cwd: '/p', threadId: null }, true],
    [{ agent: 'harness', cwd: '/p', threadId: undefined }, true],
    [{ agent: 'harness', cwd: '/p', threadId: 'c1' }, false],
    [{ agent: 'claude', cwd: '/p', threadId: null }, false],
    [{ agent: 'harness', cwd: '/q', threadId: null }, false],
    [{ agent: 'harness', cwd: '/p', threadId: null, scheduled: true }, false],
    [null, false],
  ];
  for (const [run, visible] of rows) assert.equal(runVisible(run, sel), visible, JSON.stringify(run));
  assert.equal(runVisible({ agent: 'harness', cwd: '/p', threadId: 'c1', scheduled: true }, { ...sel, threadId: 'c1' }), true);
});

test('follow-ups: which are shown, their line, and one request for a run', () => {
  const entries = [
    { agent: 'harness', cwd: '/a', threadId: 'c1', runId: 'r1', text: 'T1', display: 'D1', images: [], provider: 'orx', model: 'm1' },
    { agent: 'harness', cwd: '/a', threadId: null, runId: 'r1', text: 'T2', display: 'D2', images: ['/a/b.png'], provider: 'x', model: 'm2' },
    { agent: 'harness', cwd: '/a', threadId: 'c2', runId: 'r2', text: 'T3', display: 'D3', images: [] },
    { agent: 'claude', cwd: '/a', threadId: null, runId: 'r3', text: 'T4', display: 'D4', images: [] },
    { agent: 'harness', cwd: '/a', threadId: null, runId: 'r1', text: 'T5', display: 'D5', images: [], sending: true },
  ];
  const shown = shownFollowUps(entries, { agent: 'harness', cwd: '/a', threadId: 'c1' });
  assert.deepEqual(shown.map((e) => e.display), ['D1', 'D2', 'D5']);
  assert.equal(followUpLine(entries[0]), 'Wartet auf den laufenden Auftrag: D1');
  assert.equal(followUpLine({ ...entries[0], error: 'Noch nicht gesendet' }), 'Noch nicht gesendet: D1');
  const batch = followUpsOf(entries, 'r1');
  assert.deepEqual(batch.map((e) => e.text), ['T1', 'T2']);
  assert.deepEqual(followUpRequest(batch, 'c9', 'r9'), {
    cwd: '/a', threadId: 'c9', runId: 'r9', text: 'T1\n\nT2', images: ['/a/b.png'], provider: 'orx', model: 'm1',
  });
});

test('approval lines', () => {
  const rows = [
    [{ method: 'item/commandExecution/requestApproval', params: { command: 'ls' } }, 'Codex möchte einen Befehl ausführen: ls'],
    [{ method: 'item/commandExecution/requestApproval', params: {} }, 'Codex möchte einen Befehl ausführen: Befehl ohne Vorschau'],
    [{ method: 'item/fileChange/requestApproval', params: { reason: 'Neue Datei' } }, 'Codex möchte Dateien ändern: Neue Datei'],
    [{ method: 'item/fileChange/requestApproval' }, 'Codex möchte Dateien ändern: Änderung ohne Beschreibung'],
    [{ method: 'mcpServer/elicitation/request', params: { serverName: 's', _meta: { tool_title: 'Suche', tool_params: { q: '<b>' } } } },
      'Codex möchte ein MCP-Werkzeug verwenden: Suche · {"q":"<b>"}'],
    [{ method: 'mcpServer/elicitation/request', params: { serverName: 's' } }, 'Codex möchte ein MCP-Werkzeug verwenden: s · {}'],
    [{ method: 'mcpServer/elicitation/request', params: {} }, 'Codex möchte ein MCP-Werkzeug verwenden: Werkzeug · {}'],
  ];
  for (const [approval, line] of rows) assert.equal(codexApprovalLine(approval), line);
  const long = { title: 'Bash', input: { command: 'x'.repeat(900) } };
  assert.equal(claudeApprovalLine({ title: 'Bash', input: { command: 'ls' } }), 'Bash: {"command":"ls"}');
  assert.equal(Array.from(claudeApprovalLine(long)).length, 'Bash: '.length + 800);
  assert.equal(harnessApprovalTool({ toolName: 'shell', reason: 'weil' }), 'shell · weil');
  assert.equal(harnessApprovalTool({ toolName: 'shell' }), 'shell');
});

test('status of a Codex item, unclear sends and /compact', () => {
  const rows = [
    [{ type: 'commandExecution', command: 'ls -la' }, { status: 'Befehl: ls -la' }],
    [{ type: 'commandExecution', command: 'y'.repeat(150) }, { status: `Befehl: ${'y'.repeat(100)}` }],
    [{ type: 'fileChange' }, { status: 'Velka ändert Dateien …' }],
    [{ type: 'mcpToolCall', server: 'srv' }, { status: 'Werkzeug: srv' }],
    [{ type: 'mcpToolCall', tool: 't', server: 'srv' }, { status: 'Werkzeug: t' }],
    [{ type: 'mcpToolCall' }, { status: 'Werkzeug: MCP' }],
    [{ type: 'imageView', path: '/p/a.png' }, { status: 'Velka sieht sich ein Bild an …', viewed: '/p/a.png' }],
    [{ type: 'reasoning' }, { status: 'Velka arbeitet …' }],
  ];
  for (const [item, status] of rows) assert.deepEqual(codexItemStatus(item), status);
  assert.equal(sendStateUnclear('Der Versandstatus ist unklar. Bitte …'), true);
  assert.equal(sendStateUnclear('Zeitüberschreitung'), false);
  assert.equal(isCompactText('  /Compact \n'), true);
  assert.equal(isCompactText('/compact jetzt'), false);
});

test('question panel answers', () => {
  const questions = [
    { id: 'q1', question: 'Welche?', options: [{ label: 'MCP' }, { label: 'SSH' }] },
    { id: 'q2', question: 'Welche alle?', multiSelect: true, options: [{ label: 'A' }, { label: 'B' }] },
    { id: 'q3', question: 'Frei?' },
  ];
  assert.deepEqual(questionPanelAnswer(questions, [{ selected: ['MCP'] }, { selected: [] }, { custom: 'x' }]),
    { error: 'Bitte beantworte jede Frage.' });
  assert.deepEqual(questionPanelAnswer(questions, [
    { selected: ['MCP'], custom: ' eigene ' }, { selected: ['A', 'B'], custom: 'dazu' }, { custom: ' frei ' },
  ]), {
    answer: { answers: [
      { id: 'q1', selected: [], custom: 'eigene' },
      { id: 'q2', selected: ['A', 'B'], custom: 'dazu' },
      { id: 'q3', selected: [], custom: 'frei' },
    ] },
  });
});

test('a repaint runs once per frame however often it is asked for', () => {
  const frames = [];
  let paints = 0;
  const ask = frameThrottle((fn) => frames.push(fn), () => { paints += 1; });
  for (let i = 0; i < 50; i += 1) ask();
  assert.equal(frames.length, 1);
  frames.shift()();
  assert.equal(paints, 1);
  ask();
  assert.equal(frames.length, 1);
});

test('a running tool is named in the status line, the question to the user is not', () => {
  assert.equal(toolStatus('run_command'), 'Velka nutzt run_command …');
  assert.equal(toolStatus('ask_user'), 'Velka fragt dich …');
  assert.equal(toolStatus('ask_user_x'), 'Velka nutzt ask_user_x …');
  assert.equal(toolStatus(undefined), 'Velka nutzt  …');
});
