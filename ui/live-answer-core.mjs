// A streamed answer, grown delta by delta without redoing the whole answer:
// its cleaned text (cleaning restarts at the last line start, since no emoji
// spans a line break) and its markdown, where the top-level blocks before the
// last one keep their nodes and only the last block is lexed and rebuilt.
import { withoutEmoji } from './message-display.mjs';
import { LEX_SETTINGS, markdownNodes, tokenNodes } from './chat-markdown.mjs';

const LEADING_BLANK_LINES = /^(?:[ \t]*\r?\n)+/;

// The cleaned text of everything pushed so far, as agentMessageText would
// clean the whole; `seed` is text the answer already holds. Each push costs
// what its delta and the unfinished word before it cost, however long the
// answer: no emoji sequence spans a space or a line break, so the text up to
// the last one is cleaned once and kept. Blank lines at the start go as
// whole lines, so until the first real line only line ends settle.
export function createLiveText(seed = '') {
  let settled = '';
  let open = ''; // raw text after the last settled space or line break
  const push = (delta) => {
    open += String(delta ?? '');
    const end = settled ? Math.max(open.lastIndexOf(' '), open.lastIndexOf('\n')) + 1 : open.lastIndexOf('\n') + 1;
    if (end > 0) {
      const clean = withoutEmoji(open.slice(0, end));
      settled += settled ? clean : clean.replace(LEADING_BLANK_LINES, '');
      open = open.slice(end);
    }
    return settled + withoutEmoji(open);
  };
  push(seed);
  return Object.freeze({ push });
}

const hasDefinitions = (tokens) => !!(tokens && tokens.links && Object.keys(tokens.links).length);

// Renders growing texts into `body` (options as markdownNodes takes them).
// Every text given must extend the one before. A reference definition makes
// every later text render whole, since it may change any earlier block.
export function createLiveMarkdown(body, options) {
  let base = 0; // where the blocks still rebuilt begin in the text
  let live = []; // their nodes, the last children of body
  let whole = false;

  const dropLive = () => {
    for (const node of live) node.remove();
    live = [];
  };

  function renderWhole(text) {
    body.replaceChildren(...markdownNodes(text, options));
    live = Array.from(body.childNodes);
    base = 0;
  }

  function render(text) {
    if (whole) {
      renderWhole(text);
      return;
    }
    const rest = text.slice(base);
    const tokens = options.lexer(rest, { ...LEX_SETTINGS });
    if (hasDefinitions(tokens)) {
      whole = true;
      renderWhole(text);
      return;
    }
    dropLive();
    // The blocks before the last non-blank one are complete: nothing after
    // them can change them. The lexer's own line-end and tab rewriting
    // shows as raws that do not add up; then nothing is settled this time.
    let last = tokens.length - 1;
    while (last > 0 && tokens[last].type === 'space') last -= 1;
    const settled = tokens.slice(0, Math.max(last, 0));
    const raw = settled.map((t) => t.raw ?? '').join('');
    const exact = rest.startsWith(raw) && tokens.map((t) => t.raw ?? '').join('') === rest;
    if (exact && settled.length) {
      body.append(...tokenNodes(settled, options));
      base += raw.length;
      live = tokenNodes(tokens.slice(settled.length), options);
    } else {
      live = tokenNodes(tokens, options);
    }
    body.append(...live);
  }

  return Object.freeze({ render });
}
