// The attachment note of a chat message: how attached files are listed in
// the text sent to an agent, and how a shown message takes that list out
// again. Pure functions, no page access.

export const NOTE_HEAD = '📎 Angehängte Bilder:';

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

export function attachmentNote(paths, projectFolder) {
  const lines = (paths || []).filter((p) => typeof p === 'string' && p !== '')
    .map((p) => `- \`${relativeToProject(p, projectFolder)}\``);
  return lines.length ? [NOTE_HEAD, ...lines].join('\n') : '';
}

// The text a message is sent with: the trimmed text and the image note,
// separated by a blank line, either left out when empty.
export function withAttachmentNote(text, paths, projectFolder) {
  return [String(text ?? '').trim(), attachmentNote(paths, projectFolder)].filter((part) => part !== '').join('\n\n');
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
