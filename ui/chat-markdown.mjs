// Markdown of agent answers as page nodes. The lexer's token tree is turned
// into elements one by one; nothing from the model is ever parsed as markup,
// so raw HTML shows as text and only HTTP(S) links become links.

const LEX_OPTIONS = Object.freeze({ gfm: true, breaks: true });

const SIMPLE = Object.freeze({
  paragraph: 'p',
  strong: 'strong',
  em: 'em',
  del: 'del',
  blockquote: 'blockquote',
});

function webUrl(href) {
  try {
    const url = new URL(String(href));
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch (_) {
    return null;
  }
}

// The lexer escapes HTML in some leaf texts; the source text of the token is
// what the user must see, so leaves are read from their raw form.
function codeSpanText(raw) {
  const match = /^(`+)([\s\S]*?)\1$/.exec(raw);
  let text = (match ? match[2] : raw).replace(/\r?\n/g, ' ');
  if (/[^ ]/.test(text) && text.startsWith(' ') && text.endsWith(' ')) text = text.slice(1, -1);
  return text;
}

function leafText(token) {
  if (token.type === 'text') return token.raw ?? token.text ?? '';
  if (token.type === 'escape') return (token.raw ?? '').slice(1) || (token.text ?? '');
  if (token.type === 'html') return token.raw ?? token.text ?? '';
  return token.text ?? '';
}

function plainText(tokens) {
  let text = '';
  for (const token of tokens || []) {
    if (token.type === 'codespan') text += codeSpanText(token.raw ?? '');
    else if (Array.isArray(token.tokens)) text += plainText(token.tokens);
    else text += leafText(token);
  }
  return text;
}

export const LEX_SETTINGS = LEX_OPTIONS;

export function markdownNodes(text, options) {
  return tokenNodes(options.lexer(String(text ?? ''), { ...LEX_OPTIONS }), options);
}

// The nodes of tokens the lexer gave; the nodes of a text are those of its
// top-level tokens one after the other.
export function tokenNodes(tokens, options) {
  const { document: doc, link, image, textNodes } = options;
  const el = (tag, children) => {
    const node = doc.createElement(tag);
    if (children) node.append(...children);
    return node;
  };
  const textNode = (value) => doc.createTextNode(String(value ?? ''));

  const checkbox = (checked) => {
    const box = el('input');
    box.type = 'checkbox';
    box.disabled = true;
    box.checked = !!checked;
    return box;
  };

  const list = (token) => {
    const node = el(token.ordered ? 'ol' : 'ul');
    const start = Number(token.start);
    if (token.ordered && Number.isInteger(start) && start !== 1) node.start = start;
    for (const item of token.items || []) {
      const li = el('li');
      const children = item.tokens || [];
      if (item.task && !children.some((t) => t.type === 'checkbox')) {
        li.classList.add('task-item');
        li.append(checkbox(item.checked), textNode(' '));
      }
      li.append(...nodes(children));
      node.append(li);
    }
    return [node];
  };

  const table = (token) => {
    const cell = (tag, data, align) => {
      const node = el(tag, nodes(data.tokens || []));
      if (align) node.style.textAlign = align;
      return node;
    };
    const aligns = token.align || [];
    const head = el('thead', [el('tr', (token.header || []).map((c, i) => cell('th', c, aligns[i])))]);
    const body = el('tbody', (token.rows || []).map((row) => el('tr', row.map((c, i) => cell('td', c, aligns[i])))));
    return [el('table', [head, body])];
  };

  const one = (token) => {
    switch (token.type) {
      case 'space':
      case 'def':
        return [];
      case 'heading':
        return [el(`h${Math.min(6, Math.max(1, Number(token.depth) || 1))}`, nodes(token.tokens))];
      case 'br':
        return [el('br')];
      case 'hr':
        return [el('hr')];
      case 'codespan': {
        const code = codeSpanText(token.raw ?? '');
        const card = image ? image(code, '', token.raw ?? '') : null;
        if (card) return [card];
        const node = el('code');
        node.textContent = code;
        return [node];
      }
      case 'code': {
        const code = el('code');
        code.textContent = token.text ?? '';
        return [el('pre', [code])];
      }
      case 'link': {
        const url = webUrl(token.href);
        const content = nodes(token.tokens);
        if (!url || !link) return content;
        return [link({ url, label: plainText(token.tokens) || url })];
      }
      case 'image': {
        const card = image ? image(token.href ?? '', token.text ?? '', token.raw ?? '') : null;
        return [card || textNode(token.raw ?? '')];
      }
      case 'list':
        return list(token);
      case 'checkbox':
        return [checkbox(token.checked), textNode(' ')];
      case 'table':
        return table(token);
      case 'html':
        return [textNode(leafText(token))];
      default:
        break;
    }
    const tag = Object.prototype.hasOwnProperty.call(SIMPLE, token.type) ? SIMPLE[token.type] : null;
    if (tag) return [el(tag, nodes(token.tokens))];
    if (Array.isArray(token.tokens)) return nodes(token.tokens);
    if (token.type === 'text' && textNodes) return Array.from(textNodes(leafText(token)) || []);
    return [textNode(leafText(token))];
  };

  const nodes = (tokens) => (tokens || []).flatMap(one);

  return nodes(tokens);
}
