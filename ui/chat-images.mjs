// Agent answers in the chat (VelkaChatImages): markdown with links that open
// outside the page, and the rows of images an agent looked at. The answer's
// raw text stays on the body for the navigation rail and reading aloud.
import { markdownNodes } from './chat-markdown.mjs';
import { errorText, shellApi, toast } from './velka-shell.mjs';

function openOutside(url) {
  const shell = shellApi();
  const opener = shell && shell.opener;
  if (!opener || typeof opener.openUrl !== 'function') return;
  Promise.resolve(opener.openUrl(url)).catch((error) => toast(errorText(error)));
}

function link({ url, label }) {
  const a = document.createElement('a');
  a.href = url;
  a.textContent = label;
  a.rel = 'noopener noreferrer';
  a.className = 'chat-link';
  a.addEventListener('click', (event) => {
    event.preventDefault();
    openOutside(url);
  });
  return a;
}

function lexer(text, options) {
  const marked = window.marked;
  if (!marked || typeof marked.lexer !== 'function') return [{ type: 'text', raw: text, text }];
  return marked.lexer(text, options);
}

// What markdown of an answer in a project is drawn with; a streamed answer
// draws its blocks with the same.
function markdownOptions() {
  return { document, lexer, link };
}

function renderMessage(body, text, cwd) {
  const raw = String(text ?? '');
  body.dataset.text = raw;
  body.replaceChildren(...markdownNodes(raw, markdownOptions(cwd)));
  return body;
}

function fileName(path) {
  return String(path).split(/[\\/]/).pop() || String(path);
}

function addViewed(container, label, path) {
  const row = document.createElement('div');
  row.className = 'chat-viewed';
  row.title = String(path);
  row.textContent = `${label} hat sich ${fileName(path)} angesehen`;
  container.append(row);
  return row;
}

window.VelkaChatImages = Object.freeze({ renderMessage, markdownOptions, addViewed });
