// Pure helpers of the artifact views (no page access): checking card data,
// recognising artifact results in chat histories, and the icon and texts of
// each artifact kind.

const KINDS = Object.freeze({
  html: { icon: '</>', label: 'HTML-Seite' },
  markdown: { icon: '¶', label: 'Dokument' },
  svg: { icon: '◇', label: 'Grafik' },
  mermaid: { icon: '⇄', label: 'Diagramm' },
});
const OTHER_KIND = Object.freeze({ icon: '▣', label: 'Artifact' });

// The tools of the program's own MCP server whose result text is a card.
export const ARTIFACT_TOOLS = Object.freeze([
  'velka_artifact_create', 'velka_artifact_update', 'velka_artifact_patch', 'velka_artifact_open',
]);
const SERVER = 'velka';
const CLAUDE_PREFIX = `mcp__${SERVER}__`;
export const TITLE_MAX = 120;

// Slug (1 to 40 of a-z, 0-9, '-'), a hyphen, and a suffix of 6 of a-z, 0-9;
// the greedy slug makes the last hyphen the split.
const ID_PATTERN = /^[a-z0-9-]{1,40}-[a-z0-9]{6}$/;

const kindOf = (kind) => (typeof kind === 'string' && Object.hasOwn(KINDS, kind) ? KINDS[kind] : OTHER_KIND);

export function isValidArtifactId(id) {
  return typeof id === 'string' && ID_PATTERN.test(id);
}

// The first `max` UTF-16 units of `text`, one fewer where the cut would split
// a surrogate pair: a lone surrogate cannot be sent to the core.
export function cutTitle(text, max = TITLE_MAX) {
  if (text.length <= max) return text;
  const last = text.charCodeAt(max - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
}

export function normalizeArtifact(value) {
  if (value === null || typeof value !== 'object') return null;
  const id = String(value.id);
  if (!isValidArtifactId(id)) return null;
  if (!Number.isInteger(value.version) || value.version < 1) return null;
  if (typeof value.kind !== 'string' || !Object.hasOwn(KINDS, value.kind)) return null;
  const title = cutTitle(value.title === undefined || value.title === null ? '' : String(value.title));
  return { id, version: value.version, title: title === '' ? id : title, kind: value.kind };
}

export function artifactFromResultText(text) {
  if (typeof text !== 'string') return null;
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch (_) {
    return null;
  }
  return normalizeArtifact(parsed);
}

function textOfParts(content) {
  return content
    .filter((part) => part && part.type === 'text' && typeof part.text === 'string')
    .map((part) => part.text)
    .join('');
}

function resultText(result) {
  if (typeof result === 'string') return result;
  if (result === null || typeof result !== 'object') return '';
  if (Array.isArray(result.content)) return textOfParts(result.content);
  const structured = result.structuredContent;
  if (structured && typeof structured === 'object' && Array.isArray(structured.content)) {
    return textOfParts(structured.content);
  }
  return '';
}

// Card data from a Codex history item: a successful call of one of the
// artifact tools of the program's own MCP server.
export function artifactFromCodexItem(item) {
  if (item === null || typeof item !== 'object') return null;
  if (item.type !== 'mcpToolCall' || item.server !== SERVER || !ARTIFACT_TOOLS.includes(item.tool)) return null;
  if (item.error !== undefined && item.error !== null) return null;
  const result = item.result;
  if (result && typeof result === 'object' && result.isError) return null;
  return artifactFromResultText(resultText(result));
}

export function isClaudeArtifactTool(name) {
  return typeof name === 'string' && name.startsWith(CLAUDE_PREFIX)
    && ARTIFACT_TOOLS.includes(name.slice(CLAUDE_PREFIX.length));
}

export function kindIcon(kind) {
  return kindOf(kind).icon;
}

export function kindLabel(kind) {
  return kindOf(kind).label;
}

export function versionText(version) {
  return typeof version === 'number' && version > 1 ? `Version ${version} · aktualisiert` : 'Version 1';
}
