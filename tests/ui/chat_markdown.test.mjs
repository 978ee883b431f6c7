// Markdown of agent answers with the real lexer: what becomes an element,
// what stays text, and that nothing from the model becomes markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { marked } from 'marked';
import { markdownNodes } from '../../ui/chat-markdown.mjs';
import { miniDocument, wrap } from './support/mini-dom.mjs';

const lexer = (text, options) => marked.lexer(text, options);
const links = [];
const link = ({ url, label }) => {
  links.push(url);
  const a = miniDocument.createElement('a');
  a.href = url;
  a.textContent = label;
  return a;
};
const render = (text, extra = {}) => wrap(markdownNodes(text, { document: miniDocument, lexer, link, ...extra }));
const tags = (root) => root.all().map((e) => e.tagName.toLowerCase());

test('strong, emphasis and plain text', () => {
  const root = render('**Ein wichtiger Hinweis:** In *dieser* Konversation');
  assert.deepEqual(tags(root), ['p', 'strong', 'em']);
  assert.equal(root.all()[1].textContent, 'Ein wichtiger Hinweis:');
  assert.equal(root.all()[2].textContent, 'dieser');
  assert.equal(root.textContent, 'Ein wichtiger Hinweis: In dieser Konversation');
});

test('a fenced script shows as text and makes no script element', () => {
  const root = render('```html\n<script>alert(1)</script>\n```');
  assert.deepEqual(tags(root), ['pre', 'code']);
  assert.equal(root.textContent, '<script>alert(1)</script>');
});

test('only web links become links', () => {
  links.length = 0;
  const root = render('[böse](javascript:alert(1)) [Datei](file:///etc/passwd) [gut](https://example.org/a?b=1)');
  assert.deepEqual(tags(root), ['p', 'a']);
  assert.deepEqual(links, ['https://example.org/a?b=1']);
  assert.equal(root.textContent, 'böse Datei gut');
});

test('raw HTML and escapes are shown as the characters typed', () => {
  const rows = [
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
    ['a <b>fett</b> & \\<i> &lt; `x<y` ', 'a <b>fett</b> & <i> &lt; x<y'],
    ['<div>\n<script>alert(1)</script>\n</div>', '<div>\n<script>alert(1)</script>\n</div>'],
  ];
  for (const [input, shown] of rows) {
    const root = render(input);
    assert.ok(!tags(root).some((t) => ['img', 'script', 'b', 'i', 'div'].includes(t)), input);
    assert.equal(root.textContent.trim(), shown, input);
  }
});

test('lists, task items, headings, tables, rules and breaks', () => {
  const root = render('# Titel\n####### zu tief\n\n3. drei\n4. vier\n\n- [x] erledigt\n- [ ] offen\n\n| A | B |\n|---|:-:|\n| 1 | 2 |\n\n---\n\nZeile\nnächste');
  const all = root.all();
  assert.equal(all[0].tagName, 'H1');
  const ol = all.find((e) => e.tagName === 'OL');
  assert.equal(ol.start, 3);
  const boxes = all.filter((e) => e.tagName === 'INPUT');
  assert.deepEqual(boxes.map((b) => [b.type, b.disabled, b.checked]), [['checkbox', true, true], ['checkbox', true, false]]);
  assert.deepEqual(all.filter((e) => e.tagName === 'TH').map((e) => e.textContent), ['A', 'B']);
  assert.deepEqual(all.filter((e) => e.tagName === 'TD').map((e) => e.textContent), ['1', '2']);
  assert.ok(all.some((e) => e.tagName === 'HR'));
  assert.ok(all.some((e) => e.tagName === 'BR'));
  assert.ok(!all.some((e) => e.tagName === 'H7'));
});

test('images and inline code go to the image maker first', () => {
  const seen = [];
  const image = (target, alt, raw) => {
    seen.push([target, alt, raw]);
    if (!target.endsWith('.png')) return null;
    const card = miniDocument.createElement('figure');
    card.textContent = target;
    return card;
  };
  const root = render('![Plan](plan.png) ![Web](https://x.org/a) `bild.png` `code`', { image });
  assert.deepEqual(tags(root), ['p', 'figure', 'figure', 'code']);
  assert.ok(root.textContent.includes('![Web](https://x.org/a)'));
  assert.deepEqual(seen.map((s) => s[0]), ['plan.png', 'https://x.org/a', 'bild.png', 'code']);
});

test('plain text runs go through textNodes when given', () => {
  const textNodes = (text) => [miniDocument.createTextNode(text.toUpperCase())];
  assert.equal(render('klein *auch*', { textNodes }).textContent, 'KLEIN AUCH');
});
