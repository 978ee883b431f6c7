// Pure helpers of the artifact views: the icon of each artifact kind.

const ICONS = { html: '</>', markdown: '¶', svg: '◇', mermaid: '⇄' };

export function kindIcon(kind) {
  return Object.hasOwn(ICONS, kind) ? ICONS[kind] : '▣';
}
