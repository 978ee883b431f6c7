// What the browser view needs without touching the page: completing what the
// user types into an address, recognising a project's preview address, and
// finding the links in chat text.

export const ERR_ADDRESS = 'Keine gültige Adresse.';
export const ERR_BLOCKED = 'Diese Adresse kann Velka nicht öffnen.';

// Hosts of this machine and the local network: these get http, every other
// name https.
export const LOCAL_HOST =
  /^(?:localhost|127\.\d+\.\d+\.\d+|\[::1\]|10\.\d+\.\d+\.\d+|192\.168\.\d+\.\d+|172\.(?:1[6-9]|2\d|3[01])\.\d+\.\d+|[a-z0-9_-]+\.local)(?::\d+)?$/i;
export const IP_HOST = /^\d+\.\d+\.\d+\.\d+(?::\d+)?$/;
export const FENCE = /```[\s\S]*?(?:```|$)/g;
// A markdown link to an http(s) address (one level of parentheses allowed in
// it), or a bare http(s) address.
export const LINK =
  /\[([^\]\n\r]*)\]\((https?:\/\/(?:[^()\s]|\([^()\s]*\))+)\)|https?:\/\/[^\s<>"'`]+/gi;
// Longer texts are not scanned: the UI thread must not stall on huge answers.
export const MAX_SCAN = 50000;

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;
const PREVIEW_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

function parse(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export function normalizeAddress(input) {
  let text = String(input ?? '').trim();
  if (!text) return { error: ERR_ADDRESS };
  if (!SCHEME.test(text)) {
    if (/\s/.test(text) || (!text.includes('.') && !text.includes(':'))) return { error: ERR_ADDRESS };
    const host = text.split(/[/?#]/, 1)[0];
    text = (LOCAL_HOST.test(host) || IP_HOST.test(host) ? 'http://' : 'https://') + text;
  }
  const url = parse(text);
  if (!url) return { error: ERR_ADDRESS };
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return { error: ERR_BLOCKED };
  if (url.username || url.password) return { error: ERR_BLOCKED };
  if (!url.hostname) return { error: ERR_ADDRESS };
  return { url: url.href };
}

export function isPreviewAddress(address) {
  const url = parse(String(address ?? ''));
  if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) return false;
  return PREVIEW_HOSTS.has(url.hostname.toLowerCase());
}

function count(text, ch) {
  let n = 0;
  for (const c of text) if (c === ch) n += 1;
  return n;
}

// Cuts what ends a sentence, and closing brackets that were not opened inside
// the address, off a bare address; one pass from the end.
export function trimEnd(match) {
  const opens = count(match, '(');
  let closes = count(match, ')');
  const squareOpens = count(match, '[');
  let squareCloses = count(match, ']');
  let end = match.length;
  while (end > 0) {
    const c = match[end - 1];
    if ('.,;:!?*'.includes(c)) {
      end -= 1;
    } else if (c === ')' && opens < closes) {
      end -= 1;
      closes -= 1;
    } else if (c === ']' && squareOpens < squareCloses) {
      end -= 1;
      squareCloses -= 1;
    } else {
      break;
    }
  }
  return match.slice(0, end);
}

function isWebUrl(text) {
  const url = parse(text);
  return !!url && (url.protocol === 'http:' || url.protocol === 'https:');
}

export function splitLinks(text) {
  const input = String(text ?? '');
  if (input.length > MAX_SCAN) return [{ type: 'text', text: input }];
  const fences = [];
  for (const m of input.matchAll(FENCE)) fences.push([m.index, m.index + m[0].length]);
  const inFence = (at) => fences.some(([from, to]) => at >= from && at < to);

  const pieces = [];
  const pushText = (t) => {
    if (!t) return;
    const last = pieces[pieces.length - 1];
    if (last && last.type === 'text') last.text += t;
    else pieces.push({ type: 'text', text: t });
  };
  const re = new RegExp(LINK.source, LINK.flags);
  let done = 0;
  let m;
  while ((m = re.exec(input)) !== null) {
    const at = m.index;
    if (inFence(at)) continue;
    let link;
    if (m[2] !== undefined) {
      link = { type: 'link', url: m[2], label: m[1], raw: m[0] };
    } else {
      const raw = trimEnd(m[0]);
      link = { type: 'link', url: raw, label: raw, raw };
      re.lastIndex = at + Math.max(raw.length, 1);
    }
    if (!link.raw || !isWebUrl(link.url)) continue;
    pushText(input.slice(done, at));
    pieces.push(link);
    done = at + link.raw.length;
  }
  pushText(input.slice(done));
  return pieces.length ? pieces : [{ type: 'text', text: input }];
}
