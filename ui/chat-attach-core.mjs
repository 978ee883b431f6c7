// Attachments of a chat message without the page: the limits, which names
// may be attached and which count as images, the note that lists attached
// files in the text sent to an agent (and takes it out again for display),
// and where a dropped file lands.

import { fileNameOf } from './viewer-core.mjs';

export const ATTACH_EXTENSIONS = Object.freeze(['png', 'jpg', 'jpeg', 'gif', 'webp']);
export const MAX_ATTACHMENTS = 4;
export const MAX_ATTACH_BYTES = 5242880;
export const NOTE_HEAD = '📎 Angehängte Bilder:';
export const FILE_NOTE_HEAD = '📎 Angehängte Dateien:';

// The text after the last dot, when it is not empty and holds no dot, slash
// or backslash; lower-cased.
function extensionOf(name) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  if (dot < 0) return '';
  const ext = text.slice(dot + 1);
  return ext === '' || /[./\\]/.test(ext) ? '' : ext.toLowerCase();
}

export function isImagePath(name) {
  return ATTACH_EXTENSIONS.includes(extensionOf(name));
}

// Any name with a last component may be attached; whether it is a regular
// file is the core's decision.
export function canAttach(name) {
  const last = fileNameOf(name);
  return last !== '' && last !== '.' && last !== '..';
}

const MIME_EXTENSIONS = Object.freeze({
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/jpg': 'jpg',
  'image/gif': 'gif',
  'image/webp': 'webp',
});

export function extFromMime(type) {
  const key = String(type ?? '').toLowerCase();
  return Object.hasOwn(MIME_EXTENSIONS, key) ? MIME_EXTENSIONS[key] : null;
}

const trimSeparators = (path) => String(path ?? '').replace(/[\\/]+$/, '');

export function relativeToProject(path, projectFolder) {
  const text = String(path ?? '');
  const folder = trimSeparators(projectFolder);
  if (folder === '') return text;
  const prefix = `${folder.replace(/\\/g, '/').toLowerCase()}/`;
  const normal = text.replace(/\\/g, '/');
  if (!normal.toLowerCase().startsWith(prefix)) return text;
  return normal.slice(prefix.length);
}

function note(head, paths, projectFolder) {
  const lines = (paths || []).filter((p) => typeof p === 'string' && p !== '')
    .map((p) => `- \`${relativeToProject(p, projectFolder)}\``);
  return lines.length ? [head, ...lines].join('\n') : '';
}

export const attachmentNote = (paths, projectFolder) => note(NOTE_HEAD, paths, projectFolder);
export const fileNote = (paths, projectFolder) => note(FILE_NOTE_HEAD, paths, projectFolder);

// The text a message is sent with: the trimmed text and the image note,
// separated by a blank line, either left out when empty.
export function withAttachmentNote(text, paths, projectFolder) {
  return [String(text ?? '').trim(), attachmentNote(paths, projectFolder)].filter((part) => part !== '').join('\n\n');
}

export function hasAttachmentNote(text) {
  const value = String(text ?? '');
  return value.includes(NOTE_HEAD) || value.includes(FILE_NOTE_HEAD);
}

const NOTE_BLOCK = /^[ \t]*(?:📎[ \t]*)?Angehängte (?:Dateien|Bilder):[ \t]*\r?\n(?:[ \t]*-[ \t]*`[^`\r\n]+`[ \t]*(?:\r?\n|$))+/gmu;
const NOTE_PATH = /`([^`\r\n]+)`/g;

// For showing a user's message: the text without its attachment notes, and
// the attached paths in order of first mention.
export function splitAttachmentDisplay(text) {
  const paths = [];
  const rest = String(text ?? '').replace(NOTE_BLOCK, (block) => {
    for (const m of block.matchAll(NOTE_PATH)) if (!paths.includes(m[1])) paths.push(m[1]);
    return '';
  });
  return { text: rest.trim(), paths };
}

// Whether a drop at a position in physical pixels lands in a rectangle in CSS
// pixels (edges included); a ratio that is not positive counts as 1.
export function dropHitsRect(position, ratio, rect) {
  if (!position || !rect || !Number.isFinite(position.x) || !Number.isFinite(position.y)) return false;
  const scale = ratio > 0 ? ratio : 1;
  const x = position.x / scale;
  const y = position.y / scale;
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}
