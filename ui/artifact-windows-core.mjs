// Pure functions of the artifact windows view: the storage keys, the smallest
// geometry worth keeping, window keys, and reading and writing the remembered
// session and geometry texts. Damaged texts read as nothing stored.

export const STORE_KEY = 'velka-artifact-windows';
export const SESSION_KEY = 'velka-artifact-open-windows';
export const MIN = Object.freeze({ width: 360, height: 280 });

// Project texts are compared exactly: the same project always comes as the
// same text.
export function windowKey(project, id) {
  return `${project}\n${id}`;
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isName = (v) => typeof v === 'string' && v !== '';
const largeEnough = (g) => Number.isFinite(g.width) && g.width >= MIN.width
  && Number.isFinite(g.height) && g.height >= MIN.height;

// The parsed text, `absent` for no text, or undefined when it does not parse.
function parse(text, absent) {
  if (text === null || text === undefined) return absent;
  try {
    return JSON.parse(text);
  } catch (_) {
    return undefined;
  }
}

function geometryMap(text) {
  const parsed = parse(text, {});
  return isObject(parsed) ? parsed : {};
}

// A session version: a positive integer, or null for the newest version.
export function sessionVersion(version) {
  return Number.isInteger(version) && version > 0 ? version : null;
}

// One entry per window key, in the order of first appearance, with the value
// of the last.
export function readSession(text) {
  const parsed = parse(text, []);
  if (!Array.isArray(parsed)) return [];
  const entries = new Map();
  for (const item of parsed) {
    if (!isObject(item) || !isName(item.project) || !isName(item.id)) continue;
    entries.set(windowKey(item.project, item.id), {
      project: item.project, id: item.id, version: sessionVersion(item.version),
    });
  }
  return [...entries.values()];
}

export function readGeometry(text, key) {
  const map = geometryMap(text);
  const entry = Object.hasOwn(map, key) ? map[key] : null;
  if (!isObject(entry) || !largeEnough(entry)) return null;
  return {
    x: Number.isFinite(entry.x) ? entry.x : null,
    y: Number.isFinite(entry.y) ? entry.y : null,
    width: entry.width,
    height: entry.height,
    pinned: entry.pinned === true,
  };
}

// A position the window subsystem left open stays null rather than 0.
const whole = (n) => (Number.isFinite(n) ? Math.round(n) : null);

// The stored text with the entry for `key` set; a geometry under the minimum
// (a minimised window reports 0 x 0) leaves the text as it was.
export function writeGeometry(text, key, geometry) {
  if (!isObject(geometry) || !largeEnough(geometry)) return text;
  const map = geometryMap(text);
  map[key] = {
    x: whole(geometry.x),
    y: whole(geometry.y),
    width: Math.round(geometry.width),
    height: Math.round(geometry.height),
    pinned: Boolean(geometry.pinned),
  };
  return JSON.stringify(map);
}
