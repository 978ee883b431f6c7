// The notification rules: events to actions, the list, the card stack, the
// badge, the time texts, text shortening and the activity marks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  activityMark, badgeText, createStore, fromEvent, isRepeatedError, isSuppressed, markLabel, stackAfterAdd,
  timeText, trim, wantsSystemNotification,
} from '../../ui/notify-core.mjs';

const approval = (method, params, requestId = 7) => ({ kind: 'approval', threadId: 't1', requestId, method, params });
const addOf = (actions) => actions.filter((a) => a.type === 'add').map((a) => a.item);

test('codex approvals give one approval item with its key', () => {
  assert.deepEqual(fromEvent('codex', approval('item/commandExecution/requestApproval', { command: 'npm run build' })), [{
    type: 'add',
    item: {
      kind: 'approval', title: 'Freigabe nötig', text: 'Codex möchte einen Befehl ausführen: npm run build',
      agent: 'codex', threadId: 't1', key: 'codex:t1:7',
    },
  }]);
  const rows = [
    [approval('item/fileChange/requestApproval', { reason: 'Login-Seite anlegen' }, 'a'),
      'Codex möchte Dateien ändern: Login-Seite anlegen', 'codex:t1:"a"'],
    [approval('item/fileChange/requestApproval', {}), 'Codex möchte Dateien ändern: Änderung ohne Beschreibung', 'codex:t1:7'],
    [approval('item/commandExecution/requestApproval', null), 'Codex möchte einen Befehl ausführen: Befehl ohne Vorschau', 'codex:t1:7'],
    [approval('mcpServer/elicitation/request', { _meta: { tool_title: 'Datei lesen' }, serverName: 'fs', arguments: { path: '/geheim' } }),
      'Codex möchte ein MCP-Werkzeug verwenden: Datei lesen', 'codex:t1:7'],
    [approval('mcpServer/elicitation/request', { serverName: 'fs' }), 'Codex möchte ein MCP-Werkzeug verwenden: fs', 'codex:t1:7'],
    [approval('mcpServer/elicitation/request', {}), 'Codex möchte ein MCP-Werkzeug verwenden: Werkzeug', 'codex:t1:7'],
  ];
  for (const [payload, text, key] of rows) {
    const [one] = addOf(fromEvent('codex', payload));
    assert.deepEqual([one.text, one.key], [text, key], payload.method);
  }
});

test('codex resolutions, disconnects, errors and finished turns', () => {
  const completed = (status) => ({ kind: 'notification', method: 'turn/completed', params: { threadId: 't1', turn: { status } } });
  const rows = [
    [{ kind: 'approvalResolved', threadId: 't1', requestId: 7 }, [{ type: 'resolve', key: 'codex:t1:7' }]],
    [completed('completed'), [{ type: 'resolvePrefix', prefix: 'codex:t1:' }, { type: 'finish', agent: 'codex', kind: 'done' }]],
    [completed('failed'), [{ type: 'resolvePrefix', prefix: 'codex:t1:' }, { type: 'add', item: {
      kind: 'failed', title: 'Aufgabe fehlgeschlagen', text: 'Codex · Chat', agent: 'codex', threadId: 't1', key: null } }]],
    [completed('interrupted'), [{ type: 'resolvePrefix', prefix: 'codex:t1:' }]],
    [{ kind: 'notification', method: 'item/agentMessage/delta', params: { threadId: 't1', delta: 'x' } }, []],
    [{ kind: 'disconnected' }, [{ type: 'resolvePrefix', prefix: 'codex:' }, { type: 'add', item: {
      kind: 'error', title: 'Codex-Verbindung beendet', text: 'Codex antwortet nicht mehr.', agent: 'codex', threadId: null, key: null } }]],
    [{ kind: 'error', message: 'Ungültige Antwort' }, [{ type: 'add', item: {
      kind: 'error', title: 'Fehler bei Codex', text: 'Ungültige Antwort', agent: 'codex', threadId: null, key: null } }]],
    [{ kind: 'error', message: '  ' }, [{ type: 'add', item: {
      kind: 'error', title: 'Fehler bei Codex', text: 'Unbekannter Fehler', agent: 'codex', threadId: null, key: null } }]],
    [{ kind: 'sonstwas' }, []],
  ];
  for (const [payload, want] of rows) assert.deepEqual(fromEvent('codex', payload), want, JSON.stringify(payload));
});

test('claude and harness events', () => {
  const claude = (event) => fromEvent('claude', { runId: 'r1', event });
  const harness = (event) => fromEvent('harness', { runId: 'h1', chatId: 'c9', event });
  const rows = [
    [claude({ kind: 'approval', id: 'x', title: 'Bash ausführen' }), [{ type: 'add', item: {
      kind: 'approval', title: 'Freigabe nötig', text: 'Bash ausführen', agent: 'claude', threadId: null, key: 'claude:r1:x' } }]],
    [claude({ kind: 'approval', id: 'y' }).map((a) => a.item.text), ['Claude möchte ein Werkzeug verwenden']],
    [claude({ kind: 'error', message: 'Abbruch' }).map((a) => [a.item.title, a.item.text]), [['Fehler bei Claude', 'Abbruch']]],
    [claude({ kind: 'completed', success: false, sessionId: 's5', message: 'Zeitüberschreitung' }), [
      { type: 'resolvePrefix', prefix: 'claude:r1:' },
      { type: 'add', item: { kind: 'failed', title: 'Aufgabe fehlgeschlagen', text: 'Claude · Chat · Zeitüberschreitung',
        agent: 'claude', threadId: 's5', key: null } }]],
    [claude({ kind: 'completed', success: false, stopped: true, sessionId: 's5' }), [{ type: 'resolvePrefix', prefix: 'claude:r1:' }]],
    [claude({ kind: 'completed', success: true, sessionId: 's5' }), [
      { type: 'resolvePrefix', prefix: 'claude:r1:' }, { type: 'finish', agent: 'claude', kind: 'done' }]],
    [harness({ kind: 'completed', success: true, message: 'ok' }), [{ type: 'finish', agent: 'harness', kind: 'done' }]],
    [harness({ kind: 'completed', success: false, stopped: true }), []],
    [harness({ kind: 'delta', text: 'x' }), []],
    [harness({ kind: 'completed', success: false, message: '' }).map((a) => [a.item.text, a.item.threadId]),
      [['DeepSeek Harness · Chat', 'c9']]],
  ];
  for (const [got, want] of rows) assert.deepEqual(got, want);
});

test('payloads that are no object and unknown channels give nothing', () => {
  for (const [channel, payload] of [['codex', null], ['codex', 'approval'], ['claude', [1]], ['harness', 3],
    ['artifact', { kind: 'error', message: 'x' }], ['velka://codex', { kind: 'error', message: 'x' }]]) {
    assert.deepEqual(fromEvent(channel, payload), [], `${channel} ${JSON.stringify(payload)}`);
  }
});

test('texts are flattened and cut to 160 UTF-16 units, never inside a surrogate pair', () => {
  const long = 'x'.repeat(300);
  assert.equal(trim(long), 'x'.repeat(159) + '…');
  assert.equal(trim(long).length, 160);
  assert.equal(trim('  a \n b  '), 'a b');
  assert.equal(trim('a\t\u00a0\u2003b'), 'a b');
  assert.equal(trim('x'.repeat(160)), 'x'.repeat(160));
  // The 159th unit starts an emoji: it goes with its pair, 158 units remain.
  const emoji = trim('x'.repeat(158) + '😀' + 'y'.repeat(20));
  assert.equal(emoji, 'x'.repeat(158) + '…');
  assert.ok(!/[\ud800-\udbff](?![\udc00-\udfff])/.test(emoji));
  // An emoji just before the cut stays whole.
  assert.equal(trim('x'.repeat(157) + '😀' + 'y'.repeat(20)), 'x'.repeat(157) + '😀…');
  const [item] = addOf(fromEvent('codex', approval('item/commandExecution/requestApproval', { command: long })));
  assert.equal(item.text.length, 160);
  assert.ok(item.text.startsWith('Codex möchte einen Befehl ausführen: xxx') && item.text.endsWith('…'));
  assert.equal(trim(null), '');
});

test('the list keeps 50 entries, newest first, and settles approvals once', () => {
  let now = 1000;
  const store = createStore(() => now);
  for (let i = 0; i < 55; i++) store.add({ kind: 'done', title: `t${i}`, text: '', agent: 'codex' });
  now = 2000;
  const added = store.add({ kind: 'approval', title: 'Freigabe nötig', text: 'x', agent: 'codex', threadId: 't1', key: 'codex:t1:7' });
  const entries = store.entries();
  assert.equal(entries.length, 50);
  assert.deepEqual([entries[0].id, entries[0].time, entries[0].read, entries[0].resolved], [56, 2000, false, false]);
  assert.equal(entries[1].title, 't54');
  assert.equal(store.unread(), 50);
  assert.equal(store.resolve('codex:t1:7'), added);
  assert.equal(added.resolved, true);
  assert.equal(store.resolve('codex:t1:7'), null);
  assert.equal(store.unread(), 50);
  store.markAllRead();
  assert.equal(store.unread(), 0);
  const read = store.add({ kind: 'error', title: 'e', text: 'f' }, { read: true });
  assert.deepEqual([read.read, read.threadId, read.key], [true, null, null]);

  const runs = createStore(() => 0);
  runs.add({ kind: 'approval', key: 'claude:r1:a' });
  runs.add({ kind: 'approval', key: 'claude:r2:a' });
  runs.add({ kind: 'approval', key: 'claude:r1:b' });
  assert.deepEqual(runs.resolvePrefix('claude:r1:').map((e) => e.key), ['claude:r1:b', 'claude:r1:a']);
  assert.deepEqual(runs.entries().filter((e) => !e.resolved).map((e) => e.key), ['claude:r2:a']);
  assert.deepEqual(runs.resolvePrefix('claude:r1:'), []);
});

test('the stack shows at most four cards and keeps approvals longest', () => {
  const card = (id, kind) => ({ id, kind });
  const rows = [
    [[card(1, 'approval'), card(2, 'done'), card(3, 'approval'), card(4, 'error')], card(5, 'done'), [2], [1, 3, 4, 5]],
    [[card(1, 'approval'), card(2, 'approval'), card(3, 'approval'), card(4, 'approval')], card(5, 'approval'), [1], [2, 3, 4, 5]],
    [[card(1, 'approval'), card(2, 'approval'), card(3, 'approval'), card(4, 'approval')], card(5, 'error'), [1], [2, 3, 4, 5]],
    [[card(1, 'error'), card(2, 'done')], card(3, 'approval'), [], [1, 2, 3]],
  ];
  for (const [visible, entry, removed, left] of rows) {
    const after = stackAfterAdd(visible, entry);
    assert.deepEqual([after.removed.map((c) => c.id), after.visible.map((c) => c.id)], [removed, left]);
  }
});

test('badge and time texts', () => {
  for (const [count, text] of [[0, ''], [-1, ''], [1, '1'], [3, '3'], [9, '9'], [10, '9+'], [12, '9+']]) {
    assert.equal(badgeText(count), text, String(count));
  }
  const at = new Date(2026, 11, 16, 14, 2, 0).getTime();
  for (const [age, text] of [[30000, 'jetzt'], [59999, 'jetzt'], [180000, '3 Min.'], [3599999, '59 Min.'], [7200000, '14:02']]) {
    assert.equal(timeText(at, at + age), text, String(age));
  }
  assert.equal(timeText(new Date(2026, 0, 1, 9, 5).getTime(), Date.UTC(2027, 0, 1)), '09:05');
});

test('repeated errors, suppressed cards and when a system notification goes out', () => {
  const store = createStore(() => 0);
  store.add({ kind: 'error', title: 'Fehler bei Codex', text: 'x' });
  const same = { kind: 'error', title: 'Fehler bei Codex', text: 'x' };
  assert.equal(isRepeatedError(store.entries(), same, 9999), true);
  assert.equal(isRepeatedError(store.entries(), same, 10000), false);
  assert.equal(isRepeatedError(store.entries(), { ...same, text: 'y' }, 1), false);
  assert.equal(isRepeatedError(store.entries(), { ...same, kind: 'failed' }, 1), false);

  const shown = { agent: 'codex', threadId: 't1', cwd: '/p' };
  const failed = { kind: 'failed', agent: 'codex', threadId: 't1' };
  const rows = [
    [failed, shown, true, true], [failed, shown, false, false], [{ ...failed, threadId: 't2' }, shown, true, false],
    [{ ...failed, agent: 'claude' }, shown, true, false], [{ ...failed, kind: 'approval' }, shown, true, false],
    [{ ...failed, threadId: null }, { ...shown, threadId: null }, true, false], [failed, null, true, false],
    [{ ...failed, kind: 'done' }, shown, true, true],
  ];
  for (const [given, current, seen, want] of rows) assert.equal(isSuppressed(given, current, seen), want, JSON.stringify([given, seen]));

  const base = { inApp: true, pageSeen: false, fullscreen: false, switchValue: null };
  const cases = [
    [base, true], [{ ...base, switchValue: 'on' }, true], [{ ...base, switchValue: 'off' }, false],
    [{ ...base, fullscreen: true }, false], [{ ...base, pageSeen: true }, false], [{ ...base, inApp: false }, false],
  ];
  for (const [given, want] of cases) assert.equal(wantsSystemNotification(given), want, JSON.stringify(given));
});

test('activity marks and the look buttons\' labels', () => {
  const store = createStore(() => 0);
  const rows = [
    [[], false, null, null, 'Velka'],
    [[], true, 'done', 'working', 'Velka, arbeitet'],
    [[], false, 'done', 'done', 'Velka, fertig'],
    [[], false, 'failed', 'failed', 'Velka, fehlgeschlagen'],
  ];
  for (const [entries, running, finished, mark, label] of rows) {
    const got = activityMark(entries, 'codex', running, finished);
    assert.deepEqual([got.mark, markLabel('Velka', got)], [mark, label]);
  }
  store.add({ kind: 'error', agent: 'codex' });
  store.add({ kind: 'approval', agent: 'codex', key: 'codex:t1:1' });
  store.add({ kind: 'error', agent: 'claude' });
  const unread = activityMark(store.entries(), 'codex', true, 'done');
  assert.deepEqual([unread.mark, markLabel('Velka', unread)], ['notification', 'Velka, 2 neue Benachrichtigungen']);
  store.resolve('codex:t1:1');
  assert.equal(activityMark(store.entries(), 'codex', true, null).count, 1);
  store.markAllRead();
  assert.equal(activityMark(store.entries(), 'codex', true, null).mark, 'working');
});
