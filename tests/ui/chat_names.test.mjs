// The chat workspace's small rules: names, titles, chat lists, remembered
// folders, status lines and the agent chosen at start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  NAME_ERROR, STATUS_EMPTY_CHATS_FOLDER, STATUS_NO_CHATS, agentName, chatListFrom, chatName, chatTitle,
  createChatFolders, listStatus, parseSettings, projectPathPreview, readyFromSetup, startAgent, storeChatName, viewKey,
} from '../../ui/chat-names.mjs';

function memoryStorage() {
  const map = new Map();
  return { map, getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)) };
}

test('agent names', () => {
  for (const [agent, name] of [['codex', 'Codex'], ['claude', 'Claude'], ['harness', 'DeepSeek Harness'], ['x', 'Codex']]) {
    assert.equal(agentName(agent), name);
  }
});

test('a chat name is 1 to 120 UTF-16 units, trimmed, and not blank', () => {
  const storage = memoryStorage();
  const refused = ['x'.repeat(121), ' '.repeat(5), '', 42, null, undefined, ` ${'😀'.repeat(60)}`];
  for (const name of refused) {
    assert.throws(() => storeChatName(storage, 'codex', '/p', 't1', name), { message: NAME_ERROR }, String(name));
  }
  assert.equal(storage.map.size, 0);
  assert.equal(storeChatName(storage, 'codex', '/p', 't1', `  ${'x'.repeat(116)}  `), 'x'.repeat(116));
  assert.equal(storeChatName(storage, 'claude', '/p', 't1', '😀'.repeat(60)), '😀'.repeat(60));
  assert.equal(storage.getItem('velka-chat-name:codex:/p:t1'), 'x'.repeat(116));
  assert.equal(chatName(storage, 'codex', '/p', 't1', 'Fallback'), 'x'.repeat(116));
  assert.equal(chatName(storage, 'codex', '/q', 't1', 'Fallback'), 'Fallback');
  const broken = { getItem: () => { throw new Error('kaputt'); } };
  assert.equal(chatName(broken, 'codex', '/p', 't1', 'Fallback'), 'Fallback');
});

test('the 101st remembered chat drops the first-entered one, even when remembered again', () => {
  const folders = createChatFolders();
  for (let i = 0; i < 100; i += 1) folders.remember('codex', `t${i}`, `/p${i}`);
  assert.equal(folders.remember('codex', 't0', '/neu'), true);
  assert.equal(folders.folderFor('codex', 't0'), '/neu');
  folders.remember('claude', 't100', '/q');
  assert.equal(folders.size, 100);
  assert.equal(folders.folderFor('codex', 't0'), null);
  assert.equal(folders.folderFor('codex', 't1'), '/p1');
  assert.equal(folders.folderFor('claude', 't100'), '/q');
  assert.equal(folders.remember('codex', '', '/p'), false);
  assert.equal(folders.remember('codex', 'x', ''), false);
  assert.equal(folders.folderFor('codex', 'x'), null);
});

test('chat lists of the three agents', () => {
  const sessions = (n) => Array.from({ length: n }, (_, i) => ({ id: `s${i}`, title: `T${i}` }));
  const fifty = chatListFrom('claude', { sessions: sessions(50) });
  assert.equal(fifty.nextCursor, '50');
  assert.equal(fifty.threads[3].name, 'T3');
  assert.equal(chatListFrom('claude', { sessions: sessions(49) }).nextCursor, null);
  assert.deepEqual(chatListFrom('harness', { data: [{ id: 'h' }], nextCursor: 'x' }), { threads: [{ id: 'h' }], nextCursor: null });
  assert.deepEqual(chatListFrom('codex', { data: [{ id: 'c' }], nextCursor: 'n2' }), { threads: [{ id: 'c' }], nextCursor: 'n2' });
  assert.deepEqual(chatListFrom('codex', { data: [] }), { threads: [], nextCursor: null });
  assert.deepEqual(chatListFrom('codex', null), { threads: [], nextCursor: null });
});

test('chat titles', () => {
  const rows = [
    [{ agent: 'codex', thread: { name: 'N', preview: 'P' } }, 'N'],
    [{ agent: 'codex', thread: { name: null, preview: 'P' } }, 'P'],
    [{ agent: 'codex', thread: { name: '', preview: '' } }, 'Codex-Chat'],
    [{ agent: 'harness', thread: {} }, 'DeepSeek Harness-Chat'],
    [{ agent: 'claude', entry: { name: 'Sitzung' }, thread: { name: 'nein' } }, 'Sitzung'],
    [{ agent: 'claude', entry: null }, 'Claude-Chat'],
    [{ agent: 'codex', thread: { name: 'N' }, storedName: 'Meiner' }, 'Meiner'],
    [{ agent: 'codex', general: true, thread: { name: 'N' }, storedName: 'Meiner' }, 'Velka Chat'],
  ];
  for (const [input, title] of rows) assert.equal(chatTitle(input), title, JSON.stringify(input));
});

test('status lines after a list load', () => {
  assert.equal(listStatus(3, false), '3 Chats geladen');
  assert.equal(listStatus(1, true), '1 Chats geladen');
  assert.equal(listStatus(0, true), STATUS_EMPTY_CHATS_FOLDER);
  assert.equal(listStatus(0, false), STATUS_NO_CHATS);
});

test('the agent shown at start', () => {
  const all = ['codex', 'claude', 'harness'];
  const rows = [
    [{ settings: { agent: 'claude' }, storedAgent: 'codex', isDefault: true, enabled: all }, 'claude'],
    [{ settings: { agent: 'claude' }, storedAgent: null, isDefault: true, enabled: ['codex', 'harness'] }, 'harness'],
    [{ settings: null, storedAgent: 'codex', isDefault: true, enabled: all }, 'codex'],
    [{ settings: null, storedAgent: 'codex', isDefault: false, enabled: all }, 'harness'],
    [{ settings: {}, storedAgent: 'gemini', isDefault: true, enabled: all }, 'harness'],
  ];
  for (const [input, agent] of rows) assert.equal(startAgent(input), agent, JSON.stringify(input));
  assert.deepEqual(parseSettings('{"agent":"claude"}'), { agent: 'claude' });
  for (const raw of ['{', '[1]', 'null', '3', null]) assert.equal(parseSettings(raw), null, String(raw));
});

test('readiness from the set-up status, and the other small rules', () => {
  assert.deepEqual(readyFromSetup({ codex: { installed: true, logged_in: false }, claude: { installed: true, logged_in: true } }),
    { codex: false, claude: true });
  assert.deepEqual(readyFromSetup(null), { codex: false, claude: false });
  assert.equal(viewKey('codex', '/p'), 'codex\u0000/p');
  assert.equal(projectPathPreview('/home/u/Projekte//', ' Neu '), 'Ziel: /home/u/Projekte/Neu');
  assert.equal(projectPathPreview('', 'Neu'), 'Zielpfad wählen');
});
