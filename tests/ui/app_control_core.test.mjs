// App control's rules: the order of the refusals, the chat actions against
// recorded commands, the settings rules, the MCP filter and the polling run
// with its `handled` set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ACTIONS, HANDLED_LIMIT, LIMITATIONS, MESSAGES, answerError, controlAllowed, controlLabel, createPoller,
  inputRefusal, perform, searchExcerpt, serversFor,
} from '../../ui/app-control-core.mjs';

const CWD = '/home/u/Projekt';

// A page side whose commands answer from `answers` (a function of the
// arguments; a thrown text is the command's failure) and record each call.
function pageSide(answers = {}, { ghost = false } = {}) {
  const calls = [];
  const renamed = [];
  const events = [];
  const names = new Map();
  const side = {
    calls,
    renamed,
    events,
    names,
    ghostActive: () => ghost,
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (!answers[cmd]) throw `Command ${cmd} not found`;
      return answers[cmd](args);
    },
    current: () => ({ agent: 'codex', threadId: 't1', cwd: CWD }),
    chatName: (agent, cwd, id, fallback) => names.get(`${agent}:${cwd}:${id}`) ?? fallback,
    renameChat: (agent, cwd, id, name) => {
      renamed.push([agent, cwd, id, name]);
      names.set(`${agent}:${cwd}:${id}`, name.trim());
      return name.trim();
    },
    emit: (name, detail) => events.push([name, detail]),
    settings: {
      state: { theme: 'velka', notifications: true },
      get() {
        return { ...this.state };
      },
      setTheme(theme) {
        this.state.theme = theme;
      },
      setNotifications(on) {
        this.state.notifications = on;
      },
    },
  };
  return side;
}

const request = (action, args, agent = 'codex') => ({ id: 'r', agent, action, args, project: CWD });

async function refusal(promise) {
  try {
    await promise;
  } catch (error) {
    return answerError(error);
  }
  return 'no refusal';
}

test('refusals: ghost mode first, then the agent, then the action', async () => {
  const ghost = pageSide({}, { ghost: true });
  for (const r of [request('status'), request('status', {}, 'gemini'), request('nope')]) {
    assert.equal(await refusal(perform(r, ghost)), `Error: ${MESSAGES.ghost}`);
  }
  assert.deepEqual(ghost.calls, []);
  const side = pageSide();
  assert.equal(await refusal(perform(request('status', {}, 'gemini'), side)), 'Error: Unbekannter Anbieter.');
  for (const action of ['nope', 'toString', '__proto__', 'constructor', undefined]) {
    assert.equal(await refusal(perform(request(action), side)), 'Error: Aktion wird nicht unterstützt.', String(action));
  }
  // A failed command keeps its own text.
  assert.equal(await refusal(perform(request('mcp_list'), side)), 'Command mcp_server_list not found');
});

test('status names the view, the thirteen actions, the scope and the limits', async () => {
  const status = await perform(request('status'), pageSide());
  assert.deepEqual(status, {
    current: { agent: 'codex', threadId: 't1', cwd: CWD },
    actions: ['status', 'chats_list', 'chats_search', 'chat_read', 'chat_create', 'chat_rename', 'settings_get',
      'settings_set', 'settings_open', 'settings_controls', 'settings_input', 'settings_click', 'mcp_list'],
    scope: 'Aktives Profil; Chataktionen im gebundenen Projekt',
    settings: ['theme', 'notifications'],
    limitations: [
      'Claude-Chaterstellung benötigt eine erste Nachricht und wird hier noch nicht unterstützt.',
      'Umbenennung gilt als lokaler Velka-Anzeigename.',
      'Keine Zugangsdaten, Rechtefreigaben, Profilwechsel oder beliebige internen Befehle.',
    ],
  });
  assert.equal(ACTIONS.length, 13);
  assert.equal(LIMITATIONS.length, 3);
});

test('chats_list: one page of the agent list with local names, filtered by name', async () => {
  const side = pageSide({
    claude_thread_list: () => ({ sessions: [{ id: 's1', title: 'Bericht' }, { id: 's2', title: 'Plan' }, { id: 's3' }] }),
    codex_thread_list: () => ({ data: [{ id: 'c1', name: null, preview: 'Vorschau' }], nextCursor: 'n2' }),
    harness_thread_list: () => ({ data: [{ id: 'h1', title: 'Harness' }] }),
  });
  side.names.set(`claude:${CWD}:s2`, 'Mein BERICHT');
  assert.deepEqual(await perform(request('chats_list', { query: 'bericht' }, 'claude'), side), {
    chats: [{ id: 's1', name: 'Bericht' }, { id: 's2', name: 'Mein BERICHT' }],
    nextCursor: null,
    search: 'Titel in dieser Ergebnisseite; weitere Seiten über cursor',
  });
  assert.deepEqual((await perform(request('chats_list', { cursor: 'c' }), side)).chats, [{ id: 'c1', name: 'Vorschau' }]);
  assert.deepEqual((await perform(request('chats_list', undefined, 'harness'), side)).chats, [{ id: 'h1', name: 'Harness' }]);
  assert.deepEqual(side.calls.map((c) => [c.cmd, c.args]), [
    ['claude_thread_list', { cwd: CWD, cursor: null }],
    ['codex_thread_list', { cwd: CWD, cursor: 'c' }],
    ['harness_thread_list', { cwd: CWD, cursor: null }],
  ]);
  assert.deepEqual((await perform(request('chats_list', { query: 'x' }, 'claude'), side)).chats, []);
});

test('chats_search reads at most ten chats per request and cuts an excerpt around the hit', async () => {
  const rows = Array.from({ length: 25 }, (_, i) => ({ id: `t${i}`, name: `Chat ${i}` }));
  const body = (id) => `${'a'.repeat(150)}TREFFER in ${id}${'b'.repeat(600)}`;
  const side = pageSide({
    codex_thread_list: () => ({ data: rows, nextCursor: 'weiter' }),
    codex_thread_read: ({ threadId }) => {
      if (threadId === 't12') throw 'kaputt';
      return threadId === 't13' ? { text: 'nichts' } : { text: body(threadId) };
    },
  });
  assert.equal(await refusal(perform(request('chats_search', { query: '  ' }), side)), 'Error: Suchbegriff fehlt.');
  assert.equal(await refusal(perform(request('chats_search', {}), side)), 'Error: Suchbegriff fehlt.');
  assert.deepEqual(side.calls, []);

  const found = await perform(request('chats_search', { query: 'Treffer', offset: 10.7, cursor: 'c0' }), side);
  assert.deepEqual(side.calls.slice(1).map((c) => c.args.threadId), rows.slice(10, 20).map((r) => r.id));
  assert.equal(found.matches.length, 9);
  assert.deepEqual(found.matches[2], { id: 't12', error: 'Chat nicht lesbar' });
  const text = JSON.stringify({ text: body('t10') });
  const at = text.indexOf('TREFFER');
  assert.deepEqual(found.matches[0], { id: 't10', name: 'Chat 10', excerpt: text.slice(at - 100, at + 500) });
  assert.equal(found.matches[0].excerpt.length, 600);
  assert.deepEqual([found.nextOffset, found.cursor, found.nextCursor], [20, 'c0', 'weiter']);

  side.calls.length = 0;
  const last = await perform(request('chats_search', { query: 'treffer', offset: 20 }), side);
  assert.equal(side.calls.length, 6);
  assert.deepEqual([last.nextOffset, last.cursor], [null, null]);
  for (const offset of [-3, '5', null]) {
    side.calls.length = 0;
    await perform(request('chats_search', { query: 'x', offset }), side);
    assert.equal(side.calls[1].args.threadId, 't0', String(offset));
  }
  assert.equal(searchExcerpt('abc', 'zz'), null);
  assert.equal(searchExcerpt('xxABCyy', 'abc'), 'xxABCyy');
});

test('chat_read cuts the JSON text at 60,000 characters', async () => {
  const side = pageSide({ harness_thread_read: ({ threadId }) => ({ t: 'x'.repeat(threadId === 'lang' ? 59_993 : 59_992) }) });
  const exact = await perform(request('chat_read', { threadId: 'genau' }, 'harness'), side);
  assert.deepEqual([exact.content.length, exact.truncated], [60_000, false]);
  const long = await perform(request('chat_read', { threadId: 'lang' }, 'harness'), side);
  assert.deepEqual([long.content.length, long.truncated], [60_000, true]);
  assert.equal(long.content, JSON.stringify({ t: 'x'.repeat(59_993) }).slice(0, 60_000));
  for (const args of [{}, { threadId: 5 }]) {
    assert.equal(await refusal(perform(request('chat_read', args, 'harness'), side)), 'Error: threadId fehlt.');
  }
  assert.deepEqual(side.calls.map((c) => c.args), [{ cwd: CWD, threadId: 'genau' }, { cwd: CWD, threadId: 'lang' }]);
});

test('chat_rename reads the chat first and changes only the local name', async () => {
  const side = pageSide({ codex_thread_read: ({ threadId }) => {
    if (threadId === 'weg') throw 'thread not found';
    return { thread: { id: threadId } };
  } });
  assert.equal(await refusal(perform(request('chat_rename', { threadId: 'weg', name: 'Neu' }), side)), 'thread not found');
  assert.deepEqual(side.renamed, []);
  assert.deepEqual(await perform(request('chat_rename', { threadId: 't1', name: '  Neu  ' }), side),
    { renamed: true, name: 'Neu', scope: 'Lokaler Velka-Anzeigename' });
  assert.deepEqual(side.renamed, [['codex', CWD, 't1', '  Neu  ']]);
  assert.deepEqual(side.calls.map((c) => c.cmd), ['codex_thread_read', 'codex_thread_read']);
});

test('chat_create: the title rules, Claude refused before any command, the new id and its local name', async () => {
  const side = pageSide({
    codex_thread_new: () => ({ thread: { id: 'neu-1' } }),
    harness_thread_create: (args) => ({ id: 'h-9', title: args.title }),
  });
  const long = ` ${'x'.repeat(121)} `;
  for (const [args, agent] of [[{ name: long }, 'codex'], [{ name: '   ' }, 'codex'], [{ name: 5 }, 'harness'], [{ name: long }, 'claude']]) {
    assert.equal(await refusal(perform(request('chat_create', args, agent), side)),
      'Error: Chatname muss 1 bis 120 Zeichen lang sein.');
  }
  assert.equal(await refusal(perform(request('chat_create', {}, 'claude'), side)),
    'Error: Leere Claude-Chats werden noch nicht unterstützt.');
  assert.deepEqual(side.calls, []);

  const fits = ` ${'y'.repeat(120)} `;
  assert.deepEqual(await perform(request('chat_create', { name: fits }), side),
    { id: 'neu-1', name: 'y'.repeat(120), created: true, started: false });
  assert.deepEqual(await perform(request('chat_create', {}, 'harness'), side),
    { id: 'h-9', name: 'Neuer Chat', created: true, started: false });
  assert.deepEqual(side.calls, [
    { cmd: 'codex_thread_new', args: { cwd: CWD, title: 'y'.repeat(120) } },
    { cmd: 'harness_thread_create', args: { cwd: CWD, title: 'Neuer Chat' } },
  ]);
  assert.deepEqual(side.events, [
    ['velka:app-chat-created', { agent: 'codex', cwd: CWD, threadId: 'neu-1' }],
    ['velka:app-chat-created', { agent: 'harness', cwd: CWD, threadId: 'h-9' }],
  ]);
  const none = pageSide({ codex_thread_new: () => ({ thread: {} }) });
  assert.equal(await refusal(perform(request('chat_create', {}), none)), 'Error: Keine Chat-ID zurückgegeben.');
  assert.deepEqual(none.renamed, []);
});

test('settings: only the two keys with their values, answered with the state after the change', async () => {
  const side = pageSide();
  assert.deepEqual(await perform(request('settings_set', { key: 'theme', value: 'opus' }), side), { theme: 'opus', notifications: true });
  assert.deepEqual(await perform(request('settings_set', { key: 'notifications', value: false }), side), { theme: 'opus', notifications: false });
  for (const args of [{ key: 'theme', value: 'rot' }, { key: 'notifications', value: 'false' }, { key: 'agent', value: 'codex' }, {}]) {
    assert.equal(await refusal(perform(request('settings_set', args), side)),
      'Error: Einstellung oder Wert wird nicht unterstützt. settings_get/status verwenden.');
  }
  assert.deepEqual(await perform(request('settings_get'), side), { theme: 'opus', notifications: false });
});

test('controls: locked ids and types, labels, and the values each kind takes', () => {
  const rows = [
    ['notifySystemToggle', 'checkbox', true], ['miniRestRange', 'range', true], ['harnessToken', 'text', false],
    ['APIKEYField', 'text', false], ['computerUseToggle', 'checkbox', false], ['profileName', 'text', false],
    ['syncNow', 'button', false], ['plain', 'password', false], ['plain', 'file', false], ['plain', 'hidden', false],
    ['', 'text', false], ['autoRunBtn', 'button', false], ['updateCheck', 'button', false],
    // Addresses: where recordings and keys are sent.
    ['serverUrl', 'url', false], ['ttsURL', 'text', false], ['serverModel', 'text', false],
    ['proxyHost', 'text', false], ['apiEndpoint', 'text', false], ['homePage', 'url', false],
    ['speechLanguage', 'select-one', true], ['ttsVoice', 'text', true],
  ];
  for (const [id, type, allowed] of rows) assert.equal(controlAllowed(id, type), allowed, `${id} ${type}`);
  assert.equal(controlLabel({ ariaLabel: null, labelText: '  Sternenschweif \n', ownText: '', id: 'setTrail' }), 'Sternenschweif');
  assert.equal(controlLabel({ ariaLabel: 'Knopf', labelText: 'x', ownText: 'y', id: 'b' }), 'Knopf');
  assert.equal(controlLabel({ ariaLabel: '', labelText: '', ownText: '  ', id: 'b' }), 'b');
  assert.equal(controlLabel({ ariaLabel: 'z'.repeat(200), id: 'b' }).length, 160);

  const options = [{ value: 'a', disabled: false }, { value: 'b', disabled: true }];
  assert.equal(inputRefusal('button', 'x'), MESSAGES.notInput);
  assert.equal(inputRefusal('checkbox', 'true'), MESSAGES.boolean);
  assert.equal(inputRefusal('checkbox', false), null);
  assert.equal(inputRefusal('text', 'x'.repeat(4001)), MESSAGES.text);
  assert.equal(inputRefusal('text', 'x'.repeat(4000)), null);
  assert.equal(inputRefusal('text', 4), MESSAGES.text);
  assert.equal(inputRefusal('select', 'b', options), MESSAGES.choice);
  assert.equal(inputRefusal('select', 'a', options), null);
});

test('mcp_list keeps the servers of the agent and its project, folders compared lower-cased', async () => {
  const servers = [
    { name: 'a', description: 'A', enabled: true, agents: ['codex'], projects: ['/HOME/u/projekt'], command: 'x' },
    { name: 'b', description: 'B', enabled: false, agents: ['claude'], projects: [CWD] },
    { name: 'c', description: 'C', enabled: true, agents: ['codex', 'claude'], projects: ['/anders'] },
    { name: 'd', description: '', enabled: false, agents: ['codex'], projects: [CWD, '/anders'] },
    { name: 'e', agents: 'codex', projects: [CWD] },
  ];
  assert.deepEqual(await perform(request('mcp_list'), pageSide({ mcp_server_list: () => servers })), [
    { name: 'a', description: 'A', enabled: true },
    { name: 'd', description: '', enabled: false },
  ]);
  assert.deepEqual(serversFor(null, 'codex', CWD), []);
});

// A poller whose listing answers from `listings`, one per run.
function pollerWith(listings, { failReply = () => false } = {}) {
  const replies = [];
  const performed = [];
  const invoke = async (cmd, args) => {
    if (cmd === 'app_control_pending') {
      const next = listings.shift();
      if (next instanceof Error) throw next.message;
      return next;
    }
    if (failReply(args.id)) throw 'Datei nicht schreibbar';
    replies.push(args);
    return null;
  };
  const poller = createPoller({
    invoke,
    performRequest: async (r) => {
      performed.push(r.id);
      if (r.action === 'bad') throw new Error('Aktion wird nicht unterstützt.');
      return { ok: r.id };
    },
  });
  return { poller, replies, performed };
}

test('polling answers each request once, in order, and keeps the newest 500 ids', async () => {
  const { poller, replies, performed } = pollerWith([
    [{ id: 'a' }, { id: 'b', action: 'bad' }, { id: 'a' }],
    new Error('Lesefehler'),
    [{ id: 'b' }, { id: 'c' }],
  ]);
  await poller.poll();
  assert.deepEqual(replies, [
    { id: 'a', result: { value: { ok: 'a' } } },
    { id: 'b', result: { error: 'Error: Aktion wird nicht unterstützt.' } },
  ]);
  await poller.poll();
  await poller.poll();
  assert.deepEqual(performed, ['a', 'b', 'c']);
  assert.equal(poller.polling, false);

  const many = Array.from({ length: HANDLED_LIMIT + 1 }, (_, i) => ({ id: `r${i}` }));
  const big = pollerWith([many, [{ id: 'r0' }, { id: 'r500' }]]);
  await big.poller.poll();
  assert.equal(big.poller.handled().length, HANDLED_LIMIT);
  assert.equal(big.poller.handled()[0], 'r1');
  await big.poller.poll();
  assert.deepEqual(big.performed.slice(HANDLED_LIMIT + 1), ['r0']);
});

test('a failed answer ends the run; a run still going keeps the next tick out', async () => {
  const { poller, replies, performed } = pollerWith([[{ id: 'x' }, { id: 'y' }], [{ id: 'z' }]], { failReply: (id) => id === 'x' });
  await poller.poll();
  assert.deepEqual([performed, replies], [['x'], []]);

  let release;
  const gate = new Promise((r) => { release = r; });
  let listings = 0;
  const slow = createPoller({
    invoke: async (cmd) => {
      if (cmd === 'app_control_pending') {
        listings += 1;
        return [{ id: 'w' }];
      }
      return null;
    },
    performRequest: () => gate,
  });
  const first = slow.poll();
  await new Promise((r) => setImmediate(r));
  assert.equal(slow.polling, true);
  await slow.poll();
  release(1);
  await first;
  assert.equal(listings, 1);
});
