// The rules of the chat's navigation rail: which files a message names, how
// a question is labelled, which entry is current and how the markers share
// the rail's height. Pure functions, no page access.

const NEAR_BOTTOM_PX = 48;
const ACTIVE_SLACK_PX = 32;
const MAX_MARKER_PX = 20;
const FULL_MARKER_PX = 18;
const BASE_WIDTH_PX = 8;
const EXTRA_WIDTH_PX = 12;
const WIDTH_FALLOFF = 1.8;

export function nearBottom(scrollTop, scrollHeight, clientHeight) {
  return scrollHeight - clientHeight - Math.max(0, scrollTop) <= NEAR_BOTTOM_PX;
}

export function messageLabel(text, index) {
  const words = String(text ?? '').replace(/\s+/g, ' ').trim();
  return `${index + 1}. ${words || 'Nachricht mit Anhang'}`;
}

export function activeMessageIndex(tops, viewportTop, atBottom) {
  if (!tops || tops.length === 0) return -1;
  if (atBottom) return tops.length - 1;
  let active = 0;
  for (let i = 0; i < tops.length; i += 1) {
    if (tops[i] > viewportTop + ACTIVE_SLACK_PX) break;
    active = i;
  }
  return active;
}

const HEADING = /^[ \t]*(?:📎[ \t]*)?Angehängte (?:Bilder|Dateien):[ \t]*$/u;
const LIST_LINE = /^[ \t]*-[ \t]*`([^`\r\n]+)`[ \t]*$/;

// Files of the attachment notes in a user's text, in order of first mention.
export function uploadedFiles(text) {
  const files = [];
  let inSection = false;
  for (const line of String(text ?? '').split(/\r?\n/)) {
    if (HEADING.test(line)) {
      inSection = true;
      continue;
    }
    if (!inSection) continue;
    const match = LIST_LINE.exec(line);
    if (!match) {
      inSection = false;
      continue;
    }
    if (!files.includes(match[1])) files.push(match[1]);
  }
  return files;
}

const IMAGE_EXTENSIONS = new Set(['svg', 'png', 'jpg', 'jpeg', 'webp', 'gif']);
const DOCUMENT_EXTENSIONS = new Set(['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'csv', 'txt', 'md', 'htm', 'html', 'json', 'zip']);

function withoutFencedCode(text) {
  const kept = [];
  let fence = null;
  for (const line of String(text ?? '').split('\n')) {
    const opener = /^[ \t]{0,3}(`{3,}|~{3,})/.exec(line);
    if (fence) {
      if (opener && opener[1][0] === fence[0] && opener[1].length >= fence.length && line.trim() === opener[1]) fence = null;
    } else if (opener) {
      fence = opener[1];
    } else {
      kept.push(line);
    }
  }
  return kept.join('\n');
}

function extensionOf(path) {
  const bare = path.split(/[?#]/)[0];
  const name = bare.split(/[\\/]/).pop() || '';
  const dot = name.lastIndexOf('.');
  return dot > 0 || (dot === 0 && name.length > 1) ? name.slice(dot + 1).toLowerCase() : '';
}

// Files an answer names as link targets or inline code, outside code blocks.
export function outputFiles(text) {
  const plain = withoutFencedCode(text);
  const candidates = [];
  const link = /\[[^\]\n]*\]\(\s*<?([^\s)>]+)>?(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g;
  for (let m = link.exec(plain); m; m = link.exec(plain)) candidates.push([m.index, m[1]]);
  const code = /(`+)([^`\n]+?)\1/g;
  for (let m = code.exec(plain); m; m = code.exec(plain)) candidates.push([m.index, m[2].trim()]);
  candidates.sort((a, b) => a[0] - b[0]);
  const files = [];
  const seen = new Set();
  for (const [, path] of candidates) {
    const ext = extensionOf(path);
    const kind = IMAGE_EXTENSIONS.has(ext) ? 'image' : DOCUMENT_EXTENSIONS.has(ext) ? 'document' : null;
    if (!kind || seen.has(path)) continue;
    seen.add(path);
    files.push({ path, kind });
  }
  return files;
}

function thickness(height) {
  return { line: Math.min(2, 0.55 * height), file: Math.min(5, 0.65 * height) };
}

// Heights and widths of the markers; the pointer (relative to the rail's
// top) widens the markers near it. The heights always fill the rail.
export function markerLayout(count, height, pointerY) {
  if (!(count > 0) || !(height > 0)) return null;
  const base = Math.min(MAX_MARKER_PX, height / count);
  const pointed = typeof pointerY === 'number' && Number.isFinite(pointerY);
  if (!pointed || base >= FULL_MARKER_PX) {
    return Array.from({ length: count }, () => ({ height: base, width: BASE_WIDTH_PX, ...thickness(base) }));
  }
  const index = Math.min(count - 1, Math.max(0, Math.floor((pointerY / height) * count)));
  const selected = Math.min(MAX_MARKER_PX, height / 2);
  let centre;
  if (index === 0) centre = selected / 2;
  else if (index === count - 1) centre = height - selected / 2;
  else centre = Math.min(height - selected / 2, Math.max(selected / 2, pointerY));
  const weight = (i) => 1 + 16 / base / (i - index) ** 2;
  const share = (from, to, room) => {
    let total = 0;
    for (let i = from; i < to; i += 1) total += weight(i);
    const heights = [];
    for (let i = from; i < to; i += 1) heights.push(total > 0 ? (room * weight(i)) / total : 0);
    return heights;
  };
  const heights = [
    ...share(0, index, centre - selected / 2),
    selected,
    ...share(index + 1, count, height - centre - selected / 2),
  ];
  return heights.map((h, i) => ({
    height: h,
    width: BASE_WIDTH_PX + EXTRA_WIDTH_PX * Math.exp(-Math.abs(i - index) / WIDTH_FALLOFF),
    ...thickness(h),
  }));
}
