// The viewer's arithmetic without the page: file names and image types, zoom
// and pan of the stage, and which web addresses an answer may make the window
// load.

export const EXTENSIONS = Object.freeze(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico']);
export const ZOOM = Object.freeze({ min: 0.1, max: 8, step: 1.25 });

const MIME = Object.freeze({
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  svg: 'image/svg+xml',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
});

// The last component after the final slash or backslash.
export function fileNameOf(path) {
  const text = String(path ?? '');
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
}

// Of the file name; a name whose only dot comes first has none.
export function extensionOf(path) {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function isImagePath(path) {
  return EXTENSIONS.includes(extensionOf(path));
}

export function mimeFor(path) {
  const ext = extensionOf(path);
  return Object.hasOwn(MIME, ext) ? MIME[ext] : 'application/octet-stream';
}

// Names that only a local network or this machine resolves. "fritz.box" is the
// home-router domain that many German households have.
const LOCAL_SUFFIXES = Object.freeze([
  'localhost', 'local', 'lan', 'home', 'internal', 'intranet', 'corp', 'localdomain', 'home.arpa', 'fritz.box',
]);

function privateIpv4(host) {
  const m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(host);
  if (!m) return false;
  const a = Number(m[1]);
  const b = Number(m[2]);
  return a === 0 || a === 10 || a === 127 ||
    (a === 100 && b >= 64 && b <= 127) ||
    (a === 169 && b === 254) ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    a >= 224;
}

// True only for addresses that an agent's answer may make the window load:
// https on a public dotted name or a public IPv4 address. Names that merely
// resolve to private addresses are not detected.
export function isPublicWebUrl(url) {
  let parsed;
  try {
    parsed = new URL(String(url ?? '').trim());
  } catch {
    return false;
  }
  if (parsed.protocol !== 'https:' || parsed.username || parsed.password) return false;
  const host = parsed.hostname.toLowerCase().replace(/^\[|\]$/g, '').replace(/\.+$/, '');
  if (!host || host.includes(':') || !host.includes('.')) return false;
  if (LOCAL_SUFFIXES.some((s) => host === s || host.endsWith('.' + s))) return false;
  return !privateIpv4(host);
}

export function clampZoom(zoom) {
  return Math.min(ZOOM.max, Math.max(ZOOM.min, zoom));
}

export const zoomIn = (zoom) => clampZoom(zoom * ZOOM.step);
export const zoomOut = (zoom) => clampZoom(zoom / ZOOM.step);

// The scale that fits the image into the box; fitting never enlarges.
export function fitScale(imgW, imgH, boxW, boxH) {
  if (!imgW || !imgH || !boxW || !boxH) return 1;
  return Math.min(1, boxW / imgW, boxH / imgH);
}

// Zooms so that the image point under (px, py), offsets from the stage
// centre, stays where it is.
export function zoomAt(state, next, px, py) {
  const zoom = clampZoom(next);
  const k = zoom / state.zoom;
  return { zoom, x: px - (px - state.x) * k, y: py - (py - state.y) * k };
}

const limit = (v, max) => Math.min(max, Math.max(-max, v)) || 0;

// Keeps the image from leaving the stage; an image smaller than the stage
// stays centred.
export function clampPan(state, imgW, imgH, boxW, boxH) {
  const maxX = Math.max(0, (imgW * state.zoom - boxW) / 2);
  const maxY = Math.max(0, (imgH * state.zoom - boxH) / 2);
  return { zoom: state.zoom, x: limit(state.x, maxX), y: limit(state.y, maxY) };
}

// Whether an SVG document's root gives its own width and height (absolute
// lengths, not percentages); one without them has no size of its own, which
// not every engine reports the same way.
export function svgHasSize(text) {
  const root = /<svg\b([^>]*)>/i.exec(String(text ?? ''));
  if (!root) return false;
  const given = (name) => {
    const m = new RegExp(`\\s${name}\\s*=\\s*(["'])\\s*([^"']*?)\\s*\\1`, 'i').exec(root[1]);
    return !!m && m[2] !== '' && !m[2].endsWith('%');
  };
  return given('width') && given('height');
}

export const percentText = (zoom) => `${Math.round(zoom * 100)} %`;
export const sizeText = (w, h) => `${w} × ${h}`;
