// The left bar's rules without the page: stored state, list paging, entries,
// marks, groups, the project tree, the request queue, keys and menus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LIST_COMMAND, MODEL_NAMES, PAGE_SIZE, addGroup, chatSections, createQueue, defaultState, displayName, dissolveGroup,
  entriesOf, isTextField, listArgs, menuPosition, mergeEntries, moveToGroup, newGroupId, nextPage, normalizeQuery,
  normalizeThreads, parseState, projectTree, pruneProjects, pruneStarred, removeFromGroup, renameGroup,
  serializeState, threadTime, threadTitle, toggleStar, withPage,
} from '../../ui/sidebar-core.mjs';

test('unusable stored text gives the default state; members fall back one by one', () => {
  for (const text of ['{kaputt', 'null', '[1,2]', '"text"', '7', '', undefined]) {
    assert.deepEqual(parseState(text), { open: true, mode: 'chat', starred: [], groups: [], expanded: [] }, String(text));
  }
  const state = parseState(JSON.stringify({
    open: 'no',
    mode: 'Projects',
    starred: [{ agent: 'codex', threadId: 't', cwd: '/p', extra: 1 }, { agent: '', threadId: 't', cwd: '/p' }, null],
    groups: [
      { id: 'g1', name: '  Arbeit  ', projects: ['/a', '/b', '/a', '', 3] },
      { id: 'g2', name: '   ', projects: ['/b', '/c'] },
      { id: '', name: 'x', projects: [] },
      { id: 'g3', name: 4, projects: [] },
      { id: 'g4', name: 'y', projects: 'z' },
    ],
    expanded: ['group:g1', 'group:g1', '', 5, 'project:/a'],
  }));
  assert.deepEqual(state, {
    open: true,
    mode: 'chat',
    starred: [{ agent: 'codex', threadId: 't', cwd: '/p' }],
    groups: [{ id: 'g1', name: 'Arbeit', projects: ['/a', '/b'] }, { id: 'g2', name: 'Gruppe', projects: ['/c'] }],
    expanded: ['group:g1', 'project:/a'],
  });
  assert.equal(parseState('{"open":false,"mode":"projects"}').mode, 'projects');
  assert.equal(parseState('{"open":false,"mode":"projects"}').open, false);
});

test('the written state reads back equal', () => {
  const state = defaultState();
  state.open = false;
  state.mode = 'projects';
  toggleStar(state, { agent: 'claude', cwd: '/p', id: 's1' });
  addGroup(state, 'g1', '/p');
  renameGroup(state, 'g1', `${'ä'.repeat(59)} b`);
  addGroup(state, 'g2');
  assert.deepEqual(parseState(serializeState(state)), state);
});

test('list commands, arguments and the next page', () => {
  assert.equal(PAGE_SIZE, 50);
  assert.deepEqual(LIST_COMMAND, { codex: 'codex_thread_list', claude: 'claude_thread_list', harness: 'harness_thread_list' });
  assert.deepEqual(MODEL_NAMES, { codex: 'Velka', claude: 'Claude', harness: 'ORX' });
  assert.equal(displayName('gemini'), 'gemini');
  const args = [
    ['codex', undefined, { cwd: '/p' }],
    ['codex', 'c2', { cwd: '/p', cursor: 'c2' }],
    ['claude', null, { cwd: '/p' }],
    ['claude', 50, { cwd: '/p', offset: 50 }],
    ['harness', 'x', { cwd: '/p', cursor: 'x' }],
  ];
  for (const [agent, page, want] of args) assert.deepEqual(listArgs(agent, '/p', page), want, `${agent} ${page}`);
  const pages = [
    ['claude', {}, 12, 0, null],
    ['claude', {}, 50, 0, 50],
    ['claude', {}, 50, 50, 100],
    ['harness', { nextCursor: 'x' }, 50, 0, null],
    ['codex', { nextCursor: 'c2' }, 3, 0, 'c2'],
    ['codex', { nextCursor: '' }, 3, 0, null],
    ['codex', {}, 50, 0, null],
    ['codex', null, 0, 0, null],
  ];
  for (const [agent, reply, count, offset, want] of pages) {
    assert.equal(nextPage(agent, reply, count, offset), want, `${agent} ${count} ${offset}`);
  }
  assert.deepEqual(normalizeThreads('claude', { sessions: [{ id: 's', title: 'T' }] }), [{ id: 's', title: 'T', name: 'T' }]);
  assert.deepEqual(normalizeThreads('codex', { data: 'x' }), []);
  assert.deepEqual(normalizeThreads('harness', null), []);
});

test('times and titles of threads', () => {
  const times = [
    ['codex', { updatedAt: 100 }, 100000],
    ['claude', { updatedAt: 12000 }, 12000],
    ['harness', { updatedAt: '', createdAt: 5 }, 5],
    ['codex', { createdAt: '7' }, 7000],
    ['claude', { updatedAt: '2024-01-02T03:04:05Z' }, Date.parse('2024-01-02T03:04:05Z')],
    ['claude', { updatedAt: 'gestern' }, 0],
    ['codex', {}, 0],
    ['codex', { updatedAt: null, createdAt: null }, 0],
  ];
  for (const [agent, thread, want] of times) assert.equal(threadTime(agent, thread), want, JSON.stringify(thread));
  const titles = [
    ['codex', { name: 'N', preview: 'P' }, 'N'],
    ['codex', { name: '', preview: 'P' }, 'P'],
    ['claude', {}, 'Claude-Chat'],
    ['harness', { name: ' ' }, 'DeepSeek-Chat'],
    ['gemini', {}, 'Codex-Chat'],
  ];
  for (const [agent, thread, want] of titles) assert.equal(threadTitle(agent, thread), want);
  const merged = mergeEntries([
    entriesOf('claude', '/p', [{ id: 's', updatedAt: 12000 }]),
    entriesOf('codex', '/p', [{ id: 't', updatedAt: 100 }]),
  ]);
  assert.deepEqual(merged.map((e) => e.id), ['t', 's']);
});

test('the same id in two folders counts twice, twice in one folder once; later pages append', () => {
  const a = entriesOf('codex', '/a', [{ id: 'x', updatedAt: 1 }, { id: 'x', updatedAt: 2 }, { name: 'ohne id' }, null]);
  const b = entriesOf('codex', '/b', [{ id: 'x', updatedAt: 1 }]);
  assert.equal(a.length, 1);
  assert.equal(mergeEntries([a, b]).length, 2);
  const equal = mergeEntries([entriesOf('harness', '/a', [{ id: 'h1', updatedAt: 5 }, { id: 'h2', updatedAt: 5 }])]);
  assert.deepEqual(equal.map((e) => e.id), ['h1', 'h2']);
  const first = withPage([], 'codex', '/a', [{ id: 'x' }, { id: 'y' }], false);
  const more = withPage(first, 'codex', '/a', [{ id: 'y' }, { id: 'z' }], true);
  assert.deepEqual(more.map((e) => e.id), ['x', 'y', 'z']);
  assert.deepEqual(withPage(more, 'codex', '/a', [{ id: 'q' }], false).map((e) => e.id), ['q']);
});

test('marks: toggled, pruned only by the list they belong to, shown on top', () => {
  const state = defaultState();
  toggleStar(state, { agent: 'codex', cwd: '/a', id: 'x' });
  toggleStar(state, { agent: 'codex', cwd: '/b', id: 'x' });
  assert.equal(pruneStarred(state, 'codex', '/a', ['y']), true);
  assert.deepEqual(state.starred, [{ agent: 'codex', threadId: 'x', cwd: '/b' }]);
  const entries = mergeEntries([
    entriesOf('codex', '/b', [{ id: 'x', name: 'Markierter', updatedAt: 1 }, { id: 'y', name: 'Neuer', updatedAt: 2 }]),
    entriesOf('harness', '/g', [{ id: 'h', name: 'Allgemein', updatedAt: 3 }]),
  ]);
  const plain = chatSections(state, entries, { generalPath: '/g' });
  assert.deepEqual([plain.starred.map((e) => e.id), plain.rest.map((e) => e.id)], [['x'], ['y']]);
  const searched = chatSections(state, entries, { generalPath: '/g', query: normalizeQuery('  ALLG ') });
  assert.deepEqual([searched.starred, searched.rest.map((e) => e.id)], [[], ['h']]);
  const renamed = chatSections(state, entries, { title: (e) => (e.id === 'y' ? 'Umbenannt' : e.title), query: 'umbe' });
  assert.deepEqual(renamed.rest.map((e) => e.title), ['Umbenannt']);
  toggleStar(state, { agent: 'codex', cwd: '/b', id: 'x' });
  assert.deepEqual(state.starred, []);
});

test('groups: new, rename, move, take out, dissolve', () => {
  assert.match(newGroupId(1700000000000, () => 0.5), /^gloyw3v28iiii$/);
  assert.match(newGroupId(), /^g[0-9a-z]+[0-9a-z]{4}$/);
  const state = defaultState();
  addGroup(state, 'g1', '/a');
  const second = addGroup(state, 'g2', '/a');
  assert.deepEqual(state.groups.map((g) => [g.id, g.name, g.projects]), [['g1', 'Neue Gruppe', []], ['g2', 'Neue Gruppe', ['/a']]]);
  assert.deepEqual(state.expanded, ['group:g1', 'group:g2']);
  const names = [['   ', 'Neue Gruppe'], ['x'.repeat(80), 'x'.repeat(60)], ['  Büro ', 'Büro']];
  for (const [name, want] of names) {
    renameGroup(state, 'g2', name);
    assert.equal(second.name, want, JSON.stringify(name));
  }
  assert.equal(moveToGroup(state, '/a', 'nope'), false);
  assert.equal(moveToGroup(state, '/b', 'g1'), true);
  assert.equal(moveToGroup(state, '/a', 'g1'), true);
  assert.deepEqual(state.groups.map((g) => g.projects), [['/b', '/a'], []]);
  assert.equal(removeFromGroup(state, '/b'), true);
  assert.equal(removeFromGroup(state, '/b'), false);
  assert.equal(dissolveGroup(state, 'g1'), true);
  assert.deepEqual(state.groups.map((g) => g.id), ['g2']);
  assert.deepEqual(state.expanded, ['group:g2']);
});

test('pruneProjects: a removed folder leaves its group, marks and open nodes; the empty group stays', () => {
  const state = parseState(JSON.stringify({
    starred: [{ agent: 'codex', threadId: 't', cwd: '/weg' }, { agent: 'codex', threadId: 't', cwd: '/chats' }],
    groups: [{ id: 'g1', name: 'A', projects: ['/weg'] }, { id: 'g2', name: 'B', projects: ['/da'] }],
    expanded: ['project:/weg', 'project:/da', 'group:g1', 'group:g9'],
  }));
  assert.equal(pruneProjects(state, ['/chats', '/general', '/da']), true);
  assert.equal(pruneProjects(state, ['/chats', '/general', '/da']), false);
  assert.deepEqual(state.groups, [{ id: 'g1', name: 'A', projects: [] }, { id: 'g2', name: 'B', projects: ['/da'] }]);
  assert.deepEqual(state.starred, [{ agent: 'codex', threadId: 't', cwd: '/chats' }]);
  assert.deepEqual(state.expanded, ['project:/da', 'group:g1']);
});

test('the project tree in order, and searched', () => {
  const state = parseState(JSON.stringify({
    groups: [
      { id: 'g2', name: 'Kunden', projects: ['/c', '/fehlt', '/a'] },
      { id: 'g1', name: 'Leer', projects: [] },
    ],
  }));
  const projects = [{ path: '/a', name: 'Alpha' }, { path: '/b', name: 'Beta' }, { path: '/c', name: 'Gamma' }, { path: '/d', name: 'Delta' }];
  const shape = (nodes) => nodes.map((n) => (n.kind === 'group' ? `${n.group.name}[${n.projects.map((p) => p.name)}]` : n.project.name));
  assert.deepEqual(shape(projectTree(state, projects)), ['Kunden[Gamma,Alpha]', 'Leer[]', 'Beta', 'Delta']);
  assert.deepEqual(shape(projectTree(state, projects, 'kunden')), ['Kunden[]']);
  assert.deepEqual(shape(projectTree(state, projects, 'alp')), ['Kunden[Alpha]']);
  assert.deepEqual(shape(projectTree(state, projects, 'x', (path) => path === '/d')), ['Delta']);
  assert.deepEqual(shape(projectTree(state, projects, 'nichts')), []);
});

test('the queue runs at most four tasks at once, the rest in order', async () => {
  const queue = createQueue();
  let running = 0;
  let most = 0;
  const order = [];
  const releases = [];
  const tasks = Array.from({ length: 10 }, (_, i) => queue.run(async () => {
    running += 1;
    most = Math.max(most, running);
    order.push(i);
    await new Promise((resolve) => releases.push(resolve));
    running -= 1;
    return i;
  }));
  while (order.length < 10) {
    await new Promise((resolve) => setImmediate(resolve));
    assert.ok(queue.running <= 4);
    releases.shift()?.();
  }
  releases.forEach((release) => release());
  assert.deepEqual(await Promise.all(tasks), [...Array(10).keys()]);
  assert.equal(most, 4);
  assert.deepEqual(order, [...Array(10).keys()]);
  await assert.rejects(queue.run(() => Promise.reject(new Error('kaputt'))), /kaputt/);
  assert.equal(await queue.run(() => 'weiter'), 'weiter');
});

test('text fields for Ctrl+B and the place of menus', () => {
  const fields = [
    [{ tag: 'INPUT', type: 'search' }, true],
    [{ tag: 'input', type: 'checkbox' }, false],
    [{ tag: 'input' }, true],
    [{ tag: 'TEXTAREA', id: 'chatInput' }, false],
    [{ tag: 'TEXTAREA', id: 'other' }, true],
    [{ tag: 'SELECT' }, true],
    [{ tag: 'DIV', editable: true }, true],
    [{ tag: 'BUTTON' }, false],
  ];
  for (const [field, want] of fields) assert.equal(isTextField(field), want, JSON.stringify(field));
  const view = { width: 200, height: 100, viewWidth: 1000, viewHeight: 600 };
  const places = [
    [{ anchor: { left: 40, bottom: 70 } }, { x: 52, y: 70 }],
    [{ anchor: { left: 900, bottom: 560 } }, { x: 792, y: 492 }],
    [{ pointer: { x: 3, y: 4 } }, { x: 8, y: 8 }],
    [{ pointer: { x: 300, y: 200 } }, { x: 300, y: 200 }],
  ];
  for (const [where, want] of places) assert.deepEqual(menuPosition({ ...view, ...where }), want);
});
