// The left bar's rules without the page: stored state, list paging, entries,
// marks, groups, the project tree, the request queue, keys and menus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LIST_COMMAND, MODEL_NAMES, PAGE_SIZE, ROW_HEIGHT, SECTION_HEIGHT, addGroup, chatRows, chatSections, createQueue, defaultState, displayName, dissolveGroup,
  entriesOf, isTextField, listArgs, menuPosition, mergeEntries, moveToGroup, newGroupId, nextPage, normalizeQuery,
  normalizeThreads, parseState, projectTree, pruneProjects, pruneStarred, removeFromGroup, renameGroup,
  rowTops, rowWindow, serializeState, threadTime, threadTitle, toggleStar, windowCovers, withPage,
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

// ---- The list's window ----

const chat = (id, cwd = '/p') => ({ agent: 'codex', cwd, id, title: id, time: 0 });
const many = (n) => Array.from({ length: n }, (_, i) => chat(`t${i}`));

// Rows and spacers of a window add up to the list, in order, without overlap.
function checkWindow(tops, { ranges, spacers }) {
  assert.equal(spacers.length, ranges.length + 1);
  let y = 0;
  let last = 0;
  ranges.forEach(([start, end], i) => {
    assert.ok(start >= last && end > start, JSON.stringify(ranges));
    y += spacers[i];
    assert.equal(y, tops[start], `spacer ${i}`);
    y = tops[end];
    last = end;
  });
  assert.equal(y + spacers.at(-1), tops.at(-1));
  assert.ok(spacers.every((h) => h >= 0), JSON.stringify(spacers));
}

test('rows of the chat mode: the marked ones under their heading, then the rest, with their heights and tops', () => {
  const rows = chatRows({ starred: [chat('a')], rest: [chat('b'), chat('b', '/q')] });
  assert.deepEqual(rows.map((r) => [r.kind, r.key, r.height]), [
    ['section', 'section:starred', SECTION_HEIGHT],
    ['chat', 'chat:codex:/p:a', ROW_HEIGHT],
    ['chat', 'chat:codex:/p:b', ROW_HEIGHT],
    ['chat', 'chat:codex:/q:b', ROW_HEIGHT],
  ]);
  assert.equal(rows[1].entry.id, 'a');
  assert.deepEqual(chatRows({ starred: [], rest: [chat('b')] }).map((r) => r.kind), ['chat']);
  assert.deepEqual(chatRows(), []);
  assert.deepEqual(rowTops(rows.map((r) => r.height)), [0, 28, 58, 88, 118]);
  assert.deepEqual(rowTops([]), [0]);
  assert.deepEqual(rowTops([10, -5, 'x', 20]), [0, 10, 10, 10, 30]);
});

test('the window: which rows exist for a view, and the spacers for the rest', () => {
  const tops = (n) => rowTops(Array(n).fill(30));
  // 15,000 rows of 30 px: 450,000 px.
  const long = tops(15000);
  const marked = rowTops(chatRows({ starred: [chat('m')], rest: many(2000) }).map((r) => r.height));
  const cases = [
    { name: 'empty list', tops: tops(0), view: { top: 0, height: 600, margin: 300 }, ranges: [], spacers: [0] },
    { name: 'empty list keeps nothing', tops: tops(0), view: { top: 0, height: 600, margin: 0, keep: [0, -1, 1] }, ranges: [], spacers: [0] },
    { name: 'fewer rows than the view', tops: tops(5), view: { top: 0, height: 600, margin: 0 }, ranges: [[0, 5]], spacers: [0, 0] },
    { name: 'the top of a long list', tops: long, view: { top: 0, height: 600, margin: 300 }, ranges: [[0, 30]], spacers: [0, 450000 - 900] },
    { name: 'a row cut by the view counts', tops: long, view: { top: 15, height: 600, margin: 0 }, ranges: [[0, 21]], spacers: [0, 450000 - 630] },
    { name: 'the middle', tops: long, view: { top: 300000, height: 600, margin: 300 }, ranges: [[9990, 10030]], spacers: [299700, 450000 - 300900] },
    { name: 'scrolled to the end', tops: long, view: { top: 449400, height: 600, margin: 300 }, ranges: [[14970, 15000]], spacers: [449100, 0] },
    { name: 'a view past the end', tops: tops(10), view: { top: 5000, height: 600, margin: 300 }, ranges: [], spacers: [300] },
    // A project's chats below the view: a folded group above moved them, nothing of them is seen.
    { name: 'a list wholly below the view', tops: tops(100), view: { top: -2000, height: 600, margin: 300 }, ranges: [], spacers: [3000] },
    { name: 'a list reaching into the view from below', tops: tops(100), view: { top: -700, height: 600, margin: 300 }, ranges: [[0, 7]], spacers: [0, 2790] },
    { name: 'the focused row far above stays with its neighbours', tops: long, view: { top: 300000, height: 600, margin: 0, keep: [4, 5, 6] },
      ranges: [[4, 7], [10000, 10020]], spacers: [120, 299790, 450000 - 300600] },
    { name: 'kept rows beside the window merge with it', tops: long, view: { top: 300, height: 300, margin: 0, keep: [19, 20, 21] },
      ranges: [[10, 22]], spacers: [300, 450000 - 660] },
    { name: 'kept rows outside the list are ignored', tops: tops(3), view: { top: 0, height: 30, margin: 0, keep: [-1, 3, 1.5] }, ranges: [[0, 1]], spacers: [0, 60] },
    // The heading of the marked chats is 28 px: the marked row and the first rows stand at the top.
    { name: 'a marked row, drawn at the top', tops: marked, view: { top: 0, height: 100, margin: 0 }, ranges: [[0, 4]], spacers: [0, marked.at(-1) - 118] },
    { name: 'a marked row out of view, the view at the end', tops: marked, view: { top: marked.at(-1) - 90, height: 90, margin: 0 },
      ranges: [[1999, 2002]], spacers: [marked.at(-1) - 90, 0] },
  ];
  for (const c of cases) {
    const got = rowWindow(c.tops, c.view);
    assert.deepEqual(got, { ranges: c.ranges, spacers: c.spacers }, c.name);
    checkWindow(c.tops, got);
  }
  // Every scroll position of a list of mixed heights: the rows meeting the view are there, the others are not.
  const mixed = rowTops(chatRows({ starred: many(3), rest: many(40) }).map((r) => r.height));
  for (let top = 0; top <= mixed.at(-1); top += 7) {
    const got = rowWindow(mixed, { top, height: 100, margin: 50 });
    checkWindow(mixed, got);
    const drawn = new Set(got.ranges.flatMap(([s, e]) => Array.from({ length: e - s }, (_, i) => s + i)));
    for (let i = 0; i < mixed.length - 1; i += 1) {
      const meets = mixed[i + 1] > top - 50 && mixed[i] < top + 150;
      assert.equal(drawn.has(i), meets, `row ${i} at ${top}`);
    }
  }
});

test('the drawn window covers a view until it comes near its edge', () => {
  const tops = rowTops(Array(1000).fill(30));
  const { ranges } = rowWindow(tops, { top: 3000, height: 600, margin: 600 });
  assert.deepEqual(ranges, [[80, 140]]);
  const cases = [
    [{ top: 3000, height: 600, slack: 300 }, true],
    [{ top: 2700, height: 600, slack: 300 }, true],
    [{ top: 2690, height: 600, slack: 300 }, false],
    [{ top: 3300, height: 600, slack: 300 }, true],
    [{ top: 3310, height: 600, slack: 300 }, false],
    [{ top: 20000, height: 600, slack: 0 }, false],
  ];
  for (const [view, covered] of cases) assert.equal(windowCovers(tops, ranges, view), covered, JSON.stringify(view));
  // Nothing to show is always covered; a kept range alone does not cover the view.
  assert.equal(windowCovers(rowTops([]), [], { top: 0, height: 600 }), true);
  assert.equal(windowCovers(tops, [[3, 6]], { top: 3000, height: 600 }), false);
});
