// The left bar's rules without the page: its stored state, the agents' chat
// lists and their paging, chat entries, marks, project groups, the project
// tree and the search. Pure functions; the page module (sidebar.mjs) draws.
import { programName } from './look-program-core.mjs';

export const PAGE_SIZE = 50;
export const GROUP_NAME_LIMIT = 60;
export const LIST_LIMIT = 4;
export const STATE_KEY = 'velka-sidebar';
const NEW_GROUP_NAME = 'Neue Gruppe';

export const LIST_COMMAND = Object.freeze({
  codex: 'codex_thread_list',
  claude: 'claude_thread_list',
  harness: 'harness_thread_list',
});

// The agents' names as the bar shows them.
export const MODEL_NAMES = Object.freeze({ codex: 'Velka', claude: 'Claude', harness: 'ORX' });

const own = (object, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(object, key);
const isText = (value) => typeof value === 'string' && value !== '';

export function displayName(agent) {
  return own(MODEL_NAMES, agent) ? MODEL_NAMES[agent] : String(agent);
}

export function hasListCommand(agent) {
  return own(LIST_COMMAND, agent);
}

// ---- Stored state ----

export function defaultState() {
  return { open: true, mode: 'chat', starred: [], groups: [], expanded: [] };
}

// Characters, not UTF-16 units, so that a cut never splits one.
function cutName(name) {
  const trimmed = name.trim();
  const chars = Array.from(trimmed);
  return chars.length <= GROUP_NAME_LIMIT ? trimmed : chars.slice(0, GROUP_NAME_LIMIT).join('').trimEnd();
}

// The state of the stored text; anything unusable falls back member by member.
export function parseState(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (_) {
    return defaultState();
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return defaultState();
  const state = defaultState();
  if (typeof value.open === 'boolean') state.open = value.open;
  if (value.mode === 'projects') state.mode = 'projects';
  for (const mark of Array.isArray(value.starred) ? value.starred : []) {
    if (mark && isText(mark.agent) && isText(mark.threadId) && isText(mark.cwd)) {
      state.starred.push({ agent: mark.agent, threadId: mark.threadId, cwd: mark.cwd });
    }
  }
  const grouped = new Set();
  for (const group of Array.isArray(value.groups) ? value.groups : []) {
    if (!group || !isText(group.id) || typeof group.name !== 'string' || !Array.isArray(group.projects)) continue;
    const projects = [];
    for (const path of group.projects) {
      if (!isText(path) || grouped.has(path)) continue;
      grouped.add(path);
      projects.push(path);
    }
    state.groups.push({ id: group.id, name: cutName(group.name) || 'Gruppe', projects });
  }
  for (const key of Array.isArray(value.expanded) ? value.expanded : []) {
    if (isText(key) && !state.expanded.includes(key)) state.expanded.push(key);
  }
  return state;
}

export function serializeState(state) {
  return JSON.stringify({
    open: state.open,
    mode: state.mode,
    starred: state.starred,
    groups: state.groups,
    expanded: state.expanded,
  });
}

// ---- Chat lists ----

// The arguments of one list request; `page` is absent for the first page.
export function listArgs(agent, cwd, page) {
  if (page === undefined || page === null) return { cwd };
  if (agent === 'claude') return { cwd, offset: Number(page) };
  return { cwd, cursor: page };
}

export function normalizeThreads(agent, reply) {
  const body = reply && typeof reply === 'object' ? reply : {};
  if (agent === 'claude') {
    const sessions = Array.isArray(body.sessions) ? body.sessions : [];
    return sessions.map((s) => (s && typeof s === 'object' ? { ...s, name: s.title } : s));
  }
  return Array.isArray(body.data) ? body.data : [];
}

// The next page after a reply of `count` chats read at `offset`, or null
// when the list is complete.
export function nextPage(agent, reply, count, offset = 0) {
  if (agent === 'claude') return count === PAGE_SIZE ? (Number(offset) || 0) + PAGE_SIZE : null;
  if (agent === 'harness') return null;
  const cursor = reply && typeof reply === 'object' ? reply.nextCursor : null;
  return isText(cursor) ? cursor : null;
}

export const listKey = (agent, cwd) => `${agent}\u0000${cwd}`;

// A thread's time in milliseconds: Codex counts numbers in seconds.
export function threadTime(agent, thread) {
  const present = (v) => v !== undefined && v !== null && v !== '';
  const value = present(thread.updatedAt) ? thread.updatedAt : thread.createdAt;
  if (!present(value)) return 0;
  let number = null;
  if (typeof value === 'number') number = value;
  else if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) number = Number(value);
  if (number !== null) {
    if (!Number.isFinite(number)) return 0;
    return agent === 'codex' ? number * 1000 : number;
  }
  if (typeof value !== 'string') return 0;
  const parsed = Date.parse(value);
  return Number.isFinite(parsed) ? parsed : 0;
}

export function threadTitle(agent, thread) {
  for (const value of [thread.name, thread.preview]) {
    if (typeof value === 'string' && value.trim() !== '') return value;
  }
  return `${programName(agent)}-Chat`;
}

// The bar's entries of one list: threads without an id are skipped, an id
// counts once per agent and folder.
export function entriesOf(agent, cwd, threads, seen = new Set()) {
  const entries = [];
  for (const thread of Array.isArray(threads) ? threads : []) {
    if (!thread || typeof thread !== 'object') continue;
    const id = thread.id;
    if (!isText(id) || seen.has(id)) continue;
    seen.add(id);
    entries.push({ agent, cwd, id, title: threadTitle(agent, thread), time: threadTime(agent, thread) });
  }
  return entries;
}

// One list after a reply: a first page replaces it, a later page is appended.
export function withPage(entries, agent, cwd, threads, append) {
  if (!append) return entriesOf(agent, cwd, threads);
  const seen = new Set(entries.map((e) => e.id));
  return entries.concat(entriesOf(agent, cwd, threads, seen));
}

// All entries, newest first; equal times keep their order.
export function mergeEntries(lists) {
  const seen = new Set();
  const all = [];
  for (const list of lists) {
    for (const entry of list) {
      const key = `${entry.agent}\u0000${entry.cwd}\u0000${entry.id}`;
      if (seen.has(key)) continue;
      seen.add(key);
      all.push(entry);
    }
  }
  return all.map((entry, index) => ({ entry, index }))
    .sort((a, b) => b.entry.time - a.entry.time || a.index - b.index)
    .map(({ entry }) => entry);
}

export const normalizeQuery = (query) => String(query ?? '').trim().toLowerCase();

export function matches(title, query) {
  return query === '' || String(title).toLowerCase().includes(query);
}

// ---- Marks ----

const sameMark = (mark, agent, cwd, id) => mark.agent === agent && mark.cwd === cwd && mark.threadId === id;

export function isStarred(state, entry) {
  return state.starred.some((m) => sameMark(m, entry.agent, entry.cwd, entry.id));
}

export function toggleStar(state, entry) {
  if (isStarred(state, entry)) {
    state.starred = state.starred.filter((m) => !sameMark(m, entry.agent, entry.cwd, entry.id));
  } else {
    state.starred.push({ agent: entry.agent, threadId: entry.id, cwd: entry.cwd });
  }
}

// Only for a complete list: marks of its chats that are gone leave.
export function pruneStarred(state, agent, cwd, ids) {
  const present = new Set(ids);
  const before = state.starred.length;
  state.starred = state.starred.filter((m) => m.agent !== agent || m.cwd !== cwd || present.has(m.threadId));
  return state.starred.length !== before;
}

// The chat mode's two sections. `title` gives an entry's shown title.
export function chatSections(state, entries, { query = '', generalPath = '', title = (e) => e.title } = {}) {
  const starred = [];
  const rest = [];
  for (const entry of entries) {
    if (query === '' && generalPath !== '' && entry.cwd === generalPath) continue;
    const shown = { ...entry, title: title(entry) };
    if (!matches(shown.title, query)) continue;
    (isStarred(state, entry) ? starred : rest).push(shown);
  }
  return { starred, rest };
}

// ---- Groups and open nodes ----

export const projectKey = (path) => `project:${path}`;
export const groupKey = (id) => `group:${id}`;

export function isExpanded(state, key) {
  return state.expanded.includes(key);
}

export function setExpanded(state, key, open) {
  const has = state.expanded.includes(key);
  if (open && !has) state.expanded.push(key);
  if (!open && has) state.expanded = state.expanded.filter((k) => k !== key);
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

// "g", the time in base 36 and four random base-36 characters.
export function newGroupId(now = Date.now(), random = Math.random) {
  let tail = '';
  for (let i = 0; i < 4; i += 1) tail += BASE36[Math.floor(random() * 36) % 36];
  return `g${now.toString(36)}${tail}`;
}

const groupOf = (state, path) => state.groups.find((g) => g.projects.includes(path)) || null;

function leaveGroups(state, path) {
  for (const group of state.groups) group.projects = group.projects.filter((p) => p !== path);
}

// A new group, opened; a given project leaves its former group and joins it.
export function addGroup(state, id, path = null) {
  if (isText(path)) leaveGroups(state, path);
  const group = { id, name: NEW_GROUP_NAME, projects: isText(path) ? [path] : [] };
  state.groups.push(group);
  setExpanded(state, groupKey(id), true);
  return group;
}

// A blank name keeps the old one.
export function renameGroup(state, id, name) {
  const group = state.groups.find((g) => g.id === id);
  if (!group) return false;
  const cut = cutName(String(name ?? ''));
  if (cut === '') return false;
  group.name = cut;
  return true;
}

export function moveToGroup(state, path, id) {
  const target = state.groups.find((g) => g.id === id);
  if (!target) return false;
  leaveGroups(state, path);
  target.projects.push(path);
  setExpanded(state, groupKey(id), true);
  return true;
}

export function removeFromGroup(state, path) {
  const had = groupOf(state, path) !== null;
  leaveGroups(state, path);
  return had;
}

export function dissolveGroup(state, id) {
  const before = state.groups.length;
  state.groups = state.groups.filter((g) => g.id !== id);
  setExpanded(state, groupKey(id), false);
  return state.groups.length !== before;
}

export function groupIdOf(state, path) {
  const group = groupOf(state, path);
  return group ? group.id : null;
}

// After the project list is loaded: unknown folders leave the groups (empty
// groups stay), the marks and the open nodes; keys of gone groups leave too.
// Says whether anything changed.
export function pruneProjects(state, knownPaths) {
  const before = serializeState(state);
  const known = new Set(knownPaths.filter(isText));
  for (const group of state.groups) group.projects = group.projects.filter((p) => known.has(p));
  state.starred = state.starred.filter((m) => known.has(m.cwd));
  const groups = new Set(state.groups.map((g) => g.id));
  state.expanded = state.expanded.filter((key) => {
    if (key.startsWith('project:')) return known.has(key.slice('project:'.length));
    if (key.startsWith('group:')) return groups.has(key.slice('group:'.length));
    return true;
  });
  return serializeState(state) !== before;
}

// The project tree: groups in stored order with their members (unknown
// folders skipped), then the projects without a group in list order. With a
// query, a group whose name matches stands alone; otherwise only matching
// projects (by name, or by one of their chats through `chatMatch`) remain.
export function projectTree(state, projects, query = '', chatMatch = () => false) {
  const byPath = new Map(projects.map((p) => [p.path, p]));
  const hit = (project) => matches(project.name, query) || chatMatch(project.path);
  const nodes = [];
  const grouped = new Set();
  for (const group of state.groups) {
    const members = group.projects.filter((p) => byPath.has(p)).map((p) => byPath.get(p));
    for (const member of members) grouped.add(member.path);
    if (query === '') {
      nodes.push({ kind: 'group', group, projects: members });
    } else if (matches(group.name, query)) {
      nodes.push({ kind: 'group', group, projects: [] });
    } else {
      const shown = members.filter(hit);
      if (shown.length) nodes.push({ kind: 'group', group, projects: shown });
    }
  }
  for (const project of projects) {
    if (grouped.has(project.path)) continue;
    if (query === '' || hit(project)) nodes.push({ kind: 'project', project });
  }
  return nodes;
}

// ---- The list's window ----

// Heights of the list's rows in pixels; the stylesheet gives the rows exactly
// these heights, so that the list knows where each row stands without
// laying it out.
export const ROW_HEIGHT = 30;
export const SECTION_HEIGHT = 28;
// Rows this far above and below the view are drawn as well: a short list is
// drawn whole, a long one in a window that scrolls without a redraw for a
// while and keeps the next row for the keyboard at hand.
export const WINDOW_MARGIN = 3600;

// The rows of the chat mode: the marked chats under their heading, then the
// rest. Each row has its key, kind and height.
export function chatRows({ starred = [], rest = [] } = {}) {
  const row = (entry) => ({ key: `chat:${entry.agent}:${entry.cwd}:${entry.id}`, kind: 'chat', height: ROW_HEIGHT, entry });
  const rows = [];
  if (starred.length) {
    rows.push({ key: 'section:starred', kind: 'section', height: SECTION_HEIGHT });
    for (const entry of starred) rows.push(row(entry));
  }
  for (const entry of rest) rows.push(row(entry));
  return rows;
}

// The top of every row and, at the end, the height of all of them.
export function rowTops(heights) {
  const tops = new Array(heights.length + 1);
  let y = 0;
  for (let i = 0; i < heights.length; i += 1) {
    tops[i] = y;
    y += Math.max(0, Number(heights[i]) || 0);
  }
  tops[heights.length] = y;
  return tops;
}

// The first row whose bottom lies below `y` (the row count past the end).
function firstBelow(tops, y) {
  let low = 0;
  let high = tops.length - 1;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (tops[mid + 1] > y) high = mid;
    else low = mid + 1;
  }
  return low;
}

// The rows that exist in the page for a view of the list (`top` and `height`
// in the list's own coordinates, which may lie partly or wholly outside it):
// those meeting the view widened by `margin` on both sides, and the rows of
// `keep` (the focused row and its neighbours) wherever they are. Gives the
// ranges [start, end) in order and the spacer heights before, between and
// after them (one more than ranges); rows and spacers add up to the list's
// height.
export function rowWindow(tops, { top = 0, height = 0, margin = WINDOW_MARGIN, keep = [] } = {}) {
  const count = tops.length - 1;
  const total = tops[count] || 0;
  const wanted = [];
  if (count > 0) {
    const from = top - margin;
    const to = top + Math.max(0, height) + margin;
    if (to > 0 && from < total) {
      const start = firstBelow(tops, Math.max(0, from));
      let end = firstBelow(tops, to);
      if (end < count && tops[end] < to) end += 1;
      if (end > start) wanted.push([start, end]);
    }
    for (const index of keep) {
      if (Number.isInteger(index) && index >= 0 && index < count) wanted.push([index, index + 1]);
    }
  }
  wanted.sort((a, b) => a[0] - b[0]);
  const ranges = [];
  for (const range of wanted) {
    const last = ranges[ranges.length - 1];
    if (last && range[0] <= last[1]) last[1] = Math.max(last[1], range[1]);
    else ranges.push([...range]);
  }
  const spacers = [];
  let y = 0;
  for (const [start, end] of ranges) {
    spacers.push(tops[start] - y);
    y = tops[end];
  }
  spacers.push(total - y);
  return { ranges, spacers };
}

// Whether the drawn ranges still hold every row meeting the view widened by
// `slack`: then scrolling needs no new window yet.
export function windowCovers(tops, ranges, { top = 0, height = 0, slack = 0 } = {}) {
  const count = tops.length - 1;
  const total = tops[count] || 0;
  const from = Math.max(0, top - slack);
  const to = Math.min(total, top + Math.max(0, height) + slack);
  if (count === 0 || to <= from) return true;
  const start = firstBelow(tops, from);
  let end = firstBelow(tops, to);
  if (end < count && tops[end] < to) end += 1;
  return ranges.some(([s, e]) => s <= start && e >= end);
}

// ---- Request queue ----

// Runs at most `limit` tasks at once; the others wait in order.
export function createQueue(limit = LIST_LIMIT) {
  const waiting = [];
  let running = 0;
  const next = () => {
    while (running < limit && waiting.length) {
      const { task, resolve, reject } = waiting.shift();
      running += 1;
      Promise.resolve().then(task).then(resolve, reject).finally(() => {
        running -= 1;
        next();
      });
    }
  };
  return {
    run(task) {
      return new Promise((resolve, reject) => {
        waiting.push({ task, resolve, reject });
        next();
      });
    },
    get running() {
      return running;
    },
    get waiting() {
      return waiting.length;
    },
  };
}

// Whether the focus is in a field that takes typed text; Ctrl+B leaves such
// fields alone (the chat input does not count).
const TEXT_INPUTS = new Set(['text', 'search', 'url', 'email', 'password', 'number', 'tel']);
export function isTextField({ tag, type, editable, id }, chatInputId = 'chatInput') {
  if (id === chatInputId) return false;
  const name = String(tag || '').toLowerCase();
  if (name === 'input') return TEXT_INPUTS.has(String(type || 'text').toLowerCase());
  return name === 'textarea' || name === 'select' || !!editable;
}

// Where a menu stands: at the pointer, or by keyboard 12 px right of the
// element's left edge below it; always 8 px inside the window.
export function menuPosition({ pointer = null, anchor = null, width, height, viewWidth, viewHeight }) {
  const MARGIN = 8;
  let x = pointer ? pointer.x : anchor.left + 12;
  let y = pointer ? pointer.y : anchor.bottom;
  x = Math.max(MARGIN, Math.min(x, viewWidth - width - MARGIN));
  y = Math.max(MARGIN, Math.min(y, viewHeight - height - MARGIN));
  return { x, y };
}
