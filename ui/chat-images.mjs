// Agent answers in the chat (VelkaChatImages): images named in an answer
// become cards that open in the viewer, web links open in the viewer's web
// mode, code blocks get a copy button, and images an agent looked at get a
// line with a card. Cards load only near the visible part of the list; a
// card whose image cannot be read turns back into its text.
import { MAX_IMAGES, isImageTarget, labelFor, resolveTarget, splitMessage } from './chat-images-core.mjs';
import { markdownNodes } from './chat-markdown.mjs';
import { mimeFor } from './viewer-core.mjs';
import { splitLinks } from './web-core.mjs';
import { inApp, invoke, shellApi } from './velka-shell.mjs';

const NEAR_PX = 200;
const MAX_REMEMBERED = 30;
const COPY_RESET_MS = 1800;
const COPY = 'Code kopieren';
const COPIED = 'Kopiert';
const COPY_FAILED = 'Kopieren fehlgeschlagen';
const SVG = 'http://www.w3.org/2000/svg';

// card → {resolved, fallback, url}
const cards = new WeakMap();
// chat id → [{path, turn}]
const remembered = new Map();

const list = () => document.getElementById('chatMessages');

// --- Cards ----------------------------------------------------------------------

function openCard(card) {
  const data = cards.get(card);
  const viewer = window.VelkaViewer;
  if (!data || card.classList.contains('is-loading') || !viewer) return;
  if (data.resolved.kind === 'url') viewer.openUrl?.(data.resolved.url);
  else viewer.openPath?.(data.resolved.path, 'Chat');
}

// A card for the target, or null when the target resolves to nothing.
function makeCard(target, alt, fallback, project) {
  const resolved = resolveTarget(target, project);
  if (!resolved) return null;
  const label = labelFor(target);
  const card = document.createElement('figure');
  card.className = 'chat-image is-loading';
  card.tabIndex = 0;
  card.setAttribute('role', 'button');
  card.setAttribute('aria-label', `Bild ${label} öffnen`);
  card.title = resolved.kind === 'url' ? resolved.url : resolved.path;
  const img = document.createElement('img');
  img.alt = alt || label;
  img.decoding = 'async';
  img.referrerPolicy = 'no-referrer';
  img.draggable = false;
  const caption = document.createElement('figcaption');
  caption.textContent = label;
  card.append(img, caption);
  card.addEventListener('click', () => openCard(card));
  card.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    openCard(card);
  });
  cards.set(card, { resolved, fallback: String(fallback ?? ''), url: '' });
  return card;
}

function release(card) {
  const data = cards.get(card);
  if (data && data.url) {
    URL.revokeObjectURL(data.url);
    data.url = '';
  }
}

function failed(card) {
  release(card);
  if (!card.isConnected) return;
  const { fallback } = cards.get(card);
  if (fallback) card.replaceWith(document.createTextNode(fallback));
  else card.remove();
}

async function load(card) {
  const data = cards.get(card);
  const img = card.querySelector('img');
  try {
    if (data.resolved.kind === 'url') {
      img.src = data.resolved.url;
    } else {
      if (!inApp()) throw new Error('no desktop');
      const bytes = await invoke('image_read', { path: data.resolved.path });
      if (!card.isConnected) return;
      data.url = URL.createObjectURL(new Blob([bytes], { type: mimeFor(data.resolved.path) }));
      img.src = data.url;
    }
    await img.decode();
    card.classList.remove('is-loading');
  } catch {
    failed(card);
  }
}

const observer = typeof IntersectionObserver === 'function'
  ? new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      observer.unobserve(entry.target);
      load(entry.target);
    }
  }, { root: list(), rootMargin: `${NEAR_PX}px` })
  : null;

function schedule(made) {
  for (const card of made) {
    if (observer) observer.observe(card);
    else load(card);
  }
}

// Cards that leave the list stop being watched and give their image back.
function releaseRemoved(records) {
  for (const record of records) {
    for (const node of record.removedNodes) {
      if (node.nodeType !== 1) continue;
      const found = node.classList.contains('chat-image') ? [node] : Array.from(node.querySelectorAll('.chat-image'));
      for (const card of found) {
        if (card.isConnected || !cards.has(card)) continue;
        observer?.unobserve(card);
        release(card);
      }
    }
  }
}
new MutationObserver(releaseRemoved).observe(list() || document.body, { childList: true, subtree: true });

// --- Links ------------------------------------------------------------------------

function openOutside(url) {
  const opener = shellApi()?.opener;
  if (!opener || typeof opener.openUrl !== 'function') return;
  Promise.resolve().then(() => opener.openUrl(url)).catch(() => {});
}

function makeLink(url, label) {
  const a = document.createElement('a');
  a.className = 'chat-link';
  a.href = url;
  a.rel = 'noreferrer noopener';
  a.title = url;
  a.textContent = label;
  a.draggable = false;
  a.addEventListener('click', (e) => {
    e.preventDefault();
    if (e.ctrlKey || e.metaKey) openOutside(url);
    else window.VelkaViewer?.openWeb?.(url);
  });
  a.addEventListener('auxclick', (e) => {
    if (e.button !== 1) return;
    e.preventDefault();
    openOutside(url);
  });
  return a;
}

// --- Code copy buttons --------------------------------------------------------------

function copyIcon() {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  for (const [x, y] of [[8, 8], [4, 4]]) {
    const rect = document.createElementNS(SVG, 'rect');
    for (const [k, v] of Object.entries({ x, y, width: 12, height: 12, rx: 2 })) rect.setAttribute(k, String(v));
    svg.append(rect);
  }
  return svg;
}

function copyByCommand(text) {
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  area.style.pointerEvents = 'none';
  document.body.append(area);
  area.select();
  try {
    return document.execCommand('copy');
  } finally {
    area.remove();
  }
}

async function copyText(text) {
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
  } catch {
    if (!copyByCommand(text)) throw new Error(COPY_FAILED);
  }
}

function setCopyState(button, state, label) {
  if (state) button.dataset.state = state;
  else delete button.dataset.state;
  button.setAttribute('aria-label', label);
  button.setAttribute('data-velka-tooltip', label);
}

function addCopyButtons(body) {
  for (const pre of body.querySelectorAll('pre')) {
    const code = pre.querySelector('code');
    if (!code) continue;
    const block = document.createElement('div');
    block.className = 'chat-code-block';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'chat-code-block__copy';
    button.append(copyIcon());
    setCopyState(button, '', COPY);
    let timer = 0;
    button.addEventListener('click', async () => {
      clearTimeout(timer);
      try {
        await copyText(code.textContent);
        setCopyState(button, 'copied', COPIED);
      } catch {
        setCopyState(button, 'error', COPY_FAILED);
      }
      clearTimeout(timer);
      timer = setTimeout(() => setCopyState(button, '', COPY), COPY_RESET_MS);
    });
    pre.replaceWith(block);
    block.append(pre, button);
  }
}

// --- Answers ----------------------------------------------------------------------

function lexer(text, options) {
  return window.marked.lexer(text, options);
}

function renderMarkdown(body, text, project) {
  const made = [];
  const card = (target, alt, raw) => {
    if (made.length >= MAX_IMAGES) return null;
    const c = makeCard(target, alt, raw, project);
    if (c) made.push(c);
    return c;
  };
  const textNodes = (run) => splitMessage(run, { limit: MAX_IMAGES - made.length }).map((part) => {
    if (part.text !== undefined) return document.createTextNode(part.text);
    return card(part.target, part.alt, part.raw) || document.createTextNode(part.raw);
  });
  // The lexer turns a bare address into a link; one that names an image is a
  // card like any other mention.
  const link = ({ url, label }) => (label === url && isImageTarget(url) && card(url, '', url)) || makeLink(url, label);
  const nodes = markdownNodes(text, { document, lexer, link, image: card, textNodes });
  body.dataset.text = text;
  body.classList.add('chat-markdown');
  body.replaceChildren(...nodes);
  addCopyButtons(body);
  schedule(made);
}

// What a streamed answer draws its blocks with until it is read back whole:
// the same links; its image cards come with the finished answer.
function markdownOptions() {
  const marked = window.marked;
  if (!marked || typeof marked.lexer !== 'function') return null;
  return { document, lexer, link: ({ url, label }) => makeLink(url, label) };
}

function renderPlain(body, text, project) {
  const made = [];
  let links = 0;
  const nodes = [];
  for (const part of splitMessage(text)) {
    if (part.text === undefined) {
      const c = makeCard(part.target, part.alt, part.raw, project);
      if (c) made.push(c);
      nodes.push(c || document.createTextNode(part.raw));
      continue;
    }
    for (const piece of splitLinks(part.text)) {
      if (piece.type === 'link') {
        links += 1;
        nodes.push(makeLink(piece.url, piece.label));
      } else {
        nodes.push(document.createTextNode(piece.text));
      }
    }
  }
  if (!made.length && !links) return;
  body.dataset.text = text;
  body.replaceChildren(...nodes);
  schedule(made);
}

function renderMessage(body, text, project) {
  const raw = String(text ?? '');
  const marked = window.marked;
  if (body.closest('.chat-message--agent') && marked && typeof marked.lexer === 'function') {
    renderMarkdown(body, raw, project);
  } else {
    renderPlain(body, raw, project);
  }
  return body;
}

// --- Images an agent looked at --------------------------------------------------------

function addViewed(container, agent, path, project, before) {
  const row = document.createElement('div');
  row.className = 'chat-viewed';
  const line = document.createElement('div');
  line.className = 'chat-viewed__line';
  const who = document.createElement('b');
  who.textContent = String(agent ?? '');
  const file = document.createElement('code');
  file.textContent = labelFor(path);
  line.append(who, ' hat sich ', file, ' angesehen');
  row.append(line);
  const card = makeCard(path, '', '', project);
  if (card) row.append(card);
  if (before && before.parentNode === container) {
    container.insertBefore(row, before);
  } else {
    container.append(row);
    container.scrollTop = container.scrollHeight;
  }
  if (card) schedule([card]);
  return row;
}

const userMessages = (container) => Array.from(container.querySelectorAll('.chat-message--user'));

function rememberViewed(container, chatId, path) {
  if (!chatId || !path) return;
  const entries = remembered.get(chatId) || [];
  entries.push({ path: String(path), turn: userMessages(container).length });
  remembered.set(chatId, entries.slice(-MAX_REMEMBERED));
}

// A harness chat's stored history keeps no tool events: the rows seen in
// this page's life come back behind the user message of their turn.
function restoreViewed(container, chatId, agent, project) {
  const entries = remembered.get(chatId);
  const users = userMessages(container);
  if (!entries || !entries.length || !users.length) return;
  const anchors = users.map((u) => u.nextSibling);
  for (const entry of entries) {
    const turn = Math.min(users.length, Math.max(1, entry.turn));
    // Without a following element the user message is the last: appending keeps the order.
    addViewed(container, agent, entry.path, project, anchors[turn - 1]);
  }
}

window.VelkaChatImages = Object.freeze({ renderMessage, markdownOptions, addViewed, rememberViewed, restoreViewed });
