// The chat's navigation rail: one marker per question, upload, artifact,
// image and document of the message list, the jump-to-end button, and the
// list's scrolled mark. Redrawn at most once per display frame.
import {
  activeMessageIndex, markerLayout, messageLabel, nearBottom, outputFiles, uploadedFiles,
} from './chat-navigation-core.mjs';

const list = document.getElementById('chatMessages');
const nav = document.getElementById('chatMessageNav');
const jump = document.getElementById('chatJumpBottom');

const TARGET_GAP_PX = 12;
const EDGE_PX = 2;
const FILE_WORDS = Object.freeze({ image: 'Bild', document: 'Dokument' });

let entries = [];
let markers = [];
let pointerY = null;
let frame = 0;

const reducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;
const behavior = () => (reducedMotion() ? 'auto' : 'smooth');
const bodyOf = (node) => node.querySelector('.chat-message__body');

function imageCards(message) {
  return Array.from(message.querySelectorAll('.chat-image-card')).map((card) => {
    const caption = card.querySelector('figcaption');
    const img = card.querySelector('img');
    return {
      node: card,
      caption: caption ? caption.textContent.trim() : '',
      alt: img ? img.alt : '',
      path: card.dataset.velkaTooltip || card.title || '',
    };
  });
}

// The files an answer names, read again only when its text changed: a
// streamed answer is looked at every frame.
const namedFiles = new WeakMap();
function filesOf(body) {
  const text = body.dataset.text ?? body.textContent;
  const known = namedFiles.get(body);
  if (known && known.text === text) return known.files;
  const files = outputFiles(text);
  namedFiles.set(body, { text, files });
  return files;
}

function collectEntries() {
  const found = [];
  let question = 0;
  for (const node of list.querySelectorAll('.chat-message--user, .chat-message--agent, .chat-artifact')) {
    if (node.classList.contains('chat-artifact')) {
      found.push({ node, kind: 'artifact', label: `Artifact: ${node.dataset.title || 'Ohne Titel'}` });
      continue;
    }
    const body = bodyOf(node);
    if (!body) continue;
    if (node.classList.contains('chat-message--user')) {
      found.push({ node, kind: 'question', label: messageLabel(body.textContent, question) });
      question += 1;
      for (const file of uploadedFiles(body.dataset.attachmentText ?? body.textContent)) {
        found.push({ node, kind: 'upload', label: `Hochgeladen: ${file}` });
      }
      continue;
    }
    const cards = imageCards(node);
    for (const card of cards) {
      found.push({ node: card.node, kind: 'image', label: `Bild: ${card.caption || card.alt || 'Bild öffnen'}` });
    }
    for (const file of filesOf(body)) {
      const name = file.path.split(/[\\/]/).pop();
      if (file.kind === 'image' && cards.some((c) => c.path === file.path || c.caption === name)) continue;
      found.push({ node, kind: file.kind, label: `${FILE_WORDS[file.kind]}: ${file.path}` });
    }
  }
  return found;
}

function sameEntries(a, b) {
  return a.length === b.length && a.every((e, i) => e.node === b[i].node && e.label === b[i].label && e.kind === b[i].kind);
}

function scrollToNode(node) {
  const offset = node.getBoundingClientRect().top - list.getBoundingClientRect().top;
  list.scrollTo({ top: list.scrollTop + offset - TARGET_GAP_PX, behavior: behavior() });
}

function rebuildMarkers() {
  markers = entries.map((entry, index) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = `chat-message-nav__marker chat-message-nav__marker--${entry.kind}`;
    button.title = entry.label;
    button.setAttribute('aria-label', entry.label);
    button.dataset.index = String(index);
    button.addEventListener('click', () => scrollToNode(entries[index].node));
    return button;
  });
  nav.replaceChildren(...markers);
}

function layout(height) {
  const sizes = markerLayout(markers.length, height, pointerY);
  if (!sizes) return;
  sizes.forEach((size, i) => {
    const style = markers[i].style;
    style.height = `${size.height}px`;
    style.width = `${size.width}px`;
    style.setProperty('--line', `${size.line}px`);
    style.setProperty('--file', `${size.file}px`);
  });
}

function markActive(active) {
  markers.forEach((marker, i) => {
    if (i === active) marker.setAttribute('aria-current', 'true');
    else marker.removeAttribute('aria-current');
  });
}

// Everything is read before anything is written, so that a redraw lays the
// page out once however many entries there are.
function redraw() {
  frame = 0;
  const next = collectEntries();
  const viewTop = list.getBoundingClientRect().top;
  const tops = next.map((e) => e.node.getBoundingClientRect().top);
  const { scrollTop, scrollHeight, clientHeight, offsetTop } = list;
  const atBottom = scrollHeight - clientHeight - scrollTop <= EDGE_PX;

  list.classList.toggle('has-top-overflow', scrollTop > EDGE_PX);
  if (!sameEntries(next, entries)) {
    entries = next;
    rebuildMarkers();
  }
  nav.hidden = entries.length === 0;
  // The rail runs beside the list, as high as the list's view.
  nav.style.top = `${offsetTop}px`;
  nav.style.height = `${clientHeight}px`;
  layout(clientHeight);
  if (jump) jump.hidden = nearBottom(scrollTop, scrollHeight, clientHeight);
  markActive(activeMessageIndex(tops, viewTop, atBottom));
}

function schedule() {
  if (!frame) frame = requestAnimationFrame(redraw);
}

list.addEventListener('scroll', schedule, { passive: true });
list.addEventListener('load', schedule, true);
new MutationObserver(schedule).observe(list, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['data-text', 'data-attachment-text'] });
new ResizeObserver(schedule).observe(list);
new ResizeObserver(() => layout(nav.clientHeight)).observe(nav);
window.addEventListener('velka:mini', schedule);

nav.addEventListener('pointermove', (event) => {
  pointerY = event.clientY - nav.getBoundingClientRect().top;
  layout(nav.clientHeight);
});
nav.addEventListener('pointerleave', () => {
  pointerY = null;
  layout(nav.clientHeight);
});
nav.addEventListener('focusin', (event) => {
  const index = Number(event.target && event.target.dataset && event.target.dataset.index);
  if (!Number.isInteger(index) || markers.length === 0) return;
  pointerY = ((index + 0.5) / markers.length) * nav.clientHeight;
  layout(nav.clientHeight);
});
nav.addEventListener('focusout', (event) => {
  if (nav.contains(event.relatedTarget)) return;
  pointerY = null;
  layout(nav.clientHeight);
});

if (jump) {
  jump.addEventListener('click', () => list.scrollTo({ top: list.scrollHeight, behavior: behavior() }));
}

schedule();
