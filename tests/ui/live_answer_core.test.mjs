// A streamed answer grown delta by delta ends as the full render of its
// cleaned text; earlier blocks keep their nodes while later deltas arrive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { marked } from 'marked';
import { markdownNodes } from '../../ui/chat-markdown.mjs';
import { agentMessageText } from '../../ui/message-display.mjs';
import { createLiveMarkdown, createLiveText } from '../../ui/live-answer-core.mjs';
import { miniDocument, wrap } from './support/mini-dom.mjs';

let lexed = [];
const lexer = (text, options) => {
  lexed.push(text);
  return marked.lexer(text, options);
};
const options = { document: miniDocument, lexer };

// Tags, attributes that matter and texts, in document order.
function shape(node) {
  if (node.nodeType === 3) return `"${node.data}"`;
  const start = node.start ? ` start=${node.start}` : '';
  return `<${node.tagName}${start}>${node.children.map(shape).join('')}</${node.tagName}>`;
}

function stream(deltas) {
  const body = miniDocument.createElement('div');
  const text = createLiveText();
  const live = createLiveMarkdown(body, options);
  let kept = '';
  for (const delta of deltas) {
    kept = text.push(delta);
    live.render(kept);
  }
  return { body, kept };
}

const split = (value, size) => {
  const parts = [];
  const chars = Array.from(value);
  for (let i = 0; i < chars.length; i += size) parts.push(chars.slice(i, i + size).join(''));
  return parts;
};

const ANSWER = '\n\n# Überblick 🚀\n\nErster Absatz mit **fett** und `code`.\n\n- eins\n- zwei 👍🏽\n\n  noch zu zwei\n- drei\n\n'
  + '```js\nconst a = 1;\n\tconst b = 2; // 👨‍👩‍👧\n```\n\nSchluss\n===\n\n1. a\n2. b\n\n| x | y |\n|---|---|\n| 1 | 2 |\n';

test('every split of the answer ends as its full render, emoji split or not', () => {
  const clean = agentMessageText(ANSWER);
  const expected = shape(wrap(markdownNodes(clean, options)));
  for (const size of [1, 2, 3, 7, 40, ANSWER.length]) {
    const { body, kept } = stream(split(ANSWER, size));
    assert.equal(kept, clean, `text at size ${size}`);
    assert.equal(shape(body), expected, `render at size ${size}`);
  }
  // An emoji sequence cut inside its joiners and its keycap.
  const cut = ['A 👨\u200D', '👩\u200D👧 B 1', '\uFE0F\u20E3 C\n'];
  assert.equal(stream(cut).kept, agentMessageText(cut.join('')));
  assert.equal(stream(cut).kept, 'A  B  C\n');
});

test('earlier blocks keep their nodes and only the last block is lexed again', () => {
  const body = miniDocument.createElement('div');
  const text = createLiveText();
  const live = createLiveMarkdown(body, options);
  live.render(text.push('# Titel\n\nEin Absatz'));
  const heading = body.children[0];
  assert.equal(heading.tagName, 'H1');
  lexed = [];
  live.render(text.push(' geht weiter\n\nNoch einer'));
  assert.equal(body.children[0], heading);
  const paragraph = body.children[1];
  lexed = [];
  live.render(text.push(' und mehr'));
  assert.deepEqual(lexed, ['Noch einer und mehr']);
  assert.equal(body.children[0], heading);
  assert.equal(body.children[1], paragraph);
  assert.equal(body.children.length, 3);
});

test('a reference definition renders all again, also the blocks before it', () => {
  const deltas = ['Siehe [Doku][d] und [mehr][m].\n\n', 'Text\n\n', '[d]: https://example.org/doku\n', 'Ende'];
  const links = [];
  const link = ({ url, label }) => {
    links.push(url);
    const a = miniDocument.createElement('a');
    a.textContent = label;
    return a;
  };
  const body = miniDocument.createElement('div');
  const text = createLiveText();
  const live = createLiveMarkdown(body, { ...options, link });
  let kept = '';
  for (const delta of deltas) live.render((kept = text.push(delta)));
  assert.equal(shape(body), shape(wrap(markdownNodes(kept, { ...options, link }))));
  assert.ok(body.all().some((e) => e.tagName === 'A' && e.textContent === 'Doku'));
});

// Streams cut at awkward places. `keeps`: the lexer's raws add up for the
// text (no CR line ends, no tabs), so every block that ever stood before the
// last one must still be the same node at the end.
const AWKWARD = [
  { name: 'inside a fence, at its ticks and its blank line', keeps: true,
    deltas: ['Vorher\n\n``', '`py\nx = 1\n', '\n', 'y = 2\n``', '`\n\nNachher ', 'und mehr'] },
  { name: 'a fence that stays open', keeps: true, deltas: ['Text\n\n~~~\nzeile 1\n\n', 'zeile 2\n\n# keine Überschrift'] },
  { name: 'inside list items and a nested list', keeps: true,
    deltas: ['- a', '\n-', ' b\n  - c', '\n\n  weiter\n', '- d\n\nEnde', ' hier'] },
  { name: 'an ordered list that starts late', keeps: true, deltas: ['3. drei\n4', '. vier\n\n', 'Text'] },
  { name: 'inside headings, a setext one made by its last line', keeps: true,
    deltas: ['#', '# Ti', 'tel\n\nText\n', '==', '=\n\nMehr\n', '---', '\n\nSchluss'] },
  { name: 'a table that grows row by row', keeps: true, deltas: ['| a | b |\n', '|---|', '---|\n| 1 ', '| 2 |\n\nDanach'] },
  { name: 'a quote continued lazily', keeps: true, deltas: ['> Zitat\n', 'faul weiter\n\n', 'Neu'] },
  { name: 'multi-byte characters cut apart', keeps: true,
    deltas: ['Grü', 'ße 中', '文 \uD834', '\uDD1E x👨\u200D', '👩 🇩', '🇪 1\uFE0F', '\u20E3 é\u0301\n\n# Ä', 'nde 🚀'] },
  { name: 'blank lines and spaces before the first line', keeps: true, deltas: ['\n', '  \n\n', '    Code\n', '\nText'] },
  { name: 'CR line ends and tabs', keeps: false, deltas: ['a\r', '\nb\r\n\r', '\n- x\r\n\tcode', '\n\nEnde'] },
];

test('streams cut at awkward places end as their full render and keep their earlier blocks', () => {
  for (const { name, deltas, keeps } of AWKWARD) {
    const body = miniDocument.createElement('div');
    const text = createLiveText();
    const live = createLiveMarkdown(body, options);
    const earlier = new Set();
    let kept = '';
    for (const delta of deltas) {
      live.render((kept = text.push(delta)));
      for (const node of body.children.slice(0, -1)) earlier.add(node);
    }
    const whole = agentMessageText(deltas.join(''));
    assert.equal(kept, whole, `text: ${name}`);
    assert.equal(shape(body), shape(wrap(markdownNodes(whole, options))), `render: ${name}`);
    if (keeps) {
      const lost = [...earlier].filter((node) => node.parentNode !== body).map(shape);
      assert.deepEqual(lost, [], `blocks rebuilt: ${name}`);
    }
  }
});

test('a long stream lexes only its last block, never the answer before it', () => {
  const blocks = Array.from({ length: 300 }, (_, i) => (i % 3 === 2 ? `\`\`\`\nzeile ${i}\n\`\`\`\n\n` : `Absatz ${i} mit Text.\n\n`));
  const whole = blocks.join('');
  const longest = Math.max(...blocks.map((b) => b.length));
  const body = miniDocument.createElement('div');
  const text = createLiveText();
  const live = createLiveMarkdown(body, options);
  lexed = [];
  for (const delta of split(whole, 5)) live.render(text.push(delta));
  // The last block, the one before it while a blank line is still open, and a delta.
  const most = Math.max(...lexed.map((t) => t.length));
  assert.ok(most <= 2 * longest + 5, `lexed ${most} characters at once, blocks are at most ${longest}`);
  assert.equal(lexed.length, Math.ceil(whole.length / 5));
  assert.equal(shape(body), shape(wrap(markdownNodes(whole, options))));
});
