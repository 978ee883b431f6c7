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
