// Image mentions in agent answers, without the page: finding markdown images,
// code spans, web addresses and paths that name images, and turning them into
// something the viewer can open.
import { EXTENSIONS, fileNameOf, isPublicWebUrl } from './viewer-core.mjs';

export const MAX_IMAGES = 6;
// Longer texts are not scanned: huge answers must cost the UI thread nothing.
export const MAX_SCAN = 50000;

const EXT = EXTENSIONS.join('|');
const IMAGE_END = new RegExp(`\\.(?:${EXT})$`, 'i');
const FENCE = /```[\s\S]*?(?:```|$)/g;

// The five forms, in the order that decides between candidates starting at
// the same place: markdown image (alternative text, angle or bare target),
// code span, web address, Windows path, Unix or relative path. A drive letter
// must not end a longer scheme, or "file:///a.png" would turn into a path.
const CANDIDATE = new RegExp([
  '!\\[([^\\]\\n]*)\\]\\((?:<([^>\\n]*)>|([^)\\s]+))(?:\\s+"[^"]*")?\\)',
  '`([^`\\n]+)`',
  '(https?:\\/\\/[^\\s<>"\'`]+)',
  '((?<![\\w+.\\-])[a-z]:[\\\\/][^\\s<>"\'`|*?]*)',
  `((?<![\\w/\\\\:.\\-])\\/?(?:[\\w.\\-]+\\/)*[\\w.\\-]*\\.(?:${EXT})(?![\\w/\\\\\\-]))`,
].join('|'), 'gi');

const count = (text, ch) => text.split(ch).length - 1;

// Drops what ends a sentence, and a closing parenthesis that was not opened
// inside the match, until nothing changes.
function trimEnd(match) {
  let text = match;
  for (;;) {
    const before = text;
    text = text.replace(/[.,;:!?]+$/, '');
    if (text.endsWith(')') && count(text, ')') > count(text, '(')) text = text.slice(0, -1);
    if (text === before) return text;
  }
}

export function isImageTarget(target) {
  const text = String(target ?? '').trim();
  if (!text) return false;
  if (/^https?:\/\//i.test(text)) {
    if (!isPublicWebUrl(text)) return false;
    return IMAGE_END.test(new URL(text).pathname);
  }
  // Network paths: two separators of either kind.
  if (/^[\\/]{2}/.test(text)) return false;
  // A scheme such as file: or data:, but not a drive letter.
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(text);
  if (scheme && scheme[1].length > 1) return false;
  return IMAGE_END.test(text);
}

function fenceRanges(text) {
  return Array.from(text.matchAll(FENCE), (m) => [m.index, m.index + m[0].length]);
}

// Text parts {text} and image parts {raw, target, alt}, adjacent text merged.
export function splitMessage(text, options = {}) {
  const input = String(text ?? '');
  if (input.length > MAX_SCAN) return [{ text: input }];
  const limit = options.limit ?? MAX_IMAGES;
  const fences = fenceRanges(input);
  const parts = [];
  const pushText = (t) => {
    if (!t) return;
    const last = parts[parts.length - 1];
    if (last && last.text !== undefined) last.text += t;
    else parts.push({ text: t });
  };
  const taken = new Set();
  const re = new RegExp(CANDIDATE.source, CANDIDATE.flags);
  let done = 0;
  let m;
  while (taken.size < limit && (m = re.exec(input)) !== null) {
    const at = m.index;
    const fence = fences.find(([from, to]) => at >= from && at < to);
    if (fence) {
      re.lastIndex = fence[1];
      continue;
    }
    let raw;
    let target;
    let alt = '';
    if (m[1] !== undefined) {
      raw = m[0];
      target = (m[2] ?? m[3]).trim();
      alt = m[1];
    } else if (m[4] !== undefined) {
      raw = m[0];
      target = m[4].trim();
    } else {
      raw = trimEnd(m[0]);
      target = raw;
    }
    if (!raw || !isImageTarget(target) || taken.has(target)) continue;
    taken.add(target);
    pushText(input.slice(done, at));
    parts.push({ raw, target, alt });
    done = at + raw.length;
    re.lastIndex = done;
  }
  pushText(input.slice(done));
  return parts.length ? parts : [{ text: '' }];
}

// {kind: "url", url} or {kind: "file", path}; null when the target names no
// image or is relative without a project folder.
export function resolveTarget(target, projectPath) {
  if (!isImageTarget(target)) return null;
  const text = String(target).trim();
  if (/^https?:\/\//i.test(text)) return { kind: 'url', url: text };
  if (/^[a-z]:/i.test(text) || text.startsWith('/')) return { kind: 'file', path: text };
  const project = String(projectPath ?? '');
  if (!project) return null;
  const sep = project.includes('\\') ? '\\' : '/';
  const folder = project.replace(/[\\/]+$/, '');
  const relative = text.replace(/^\.[\\/]/, '').replace(/[\\/]/g, sep);
  return { kind: 'file', path: folder + sep + relative };
}

// What a card calls the image: the decoded last segment of an address (its
// host when that is empty), or a path's file name.
export function labelFor(target) {
  const text = String(target ?? '').trim();
  if (!/^https?:\/\//i.test(text)) return fileNameOf(text);
  try {
    const url = new URL(text);
    const segment = url.pathname.split('/').pop();
    return segment ? decodeURIComponent(segment) : url.hostname;
  } catch {
    return text;
  }
}
