// One tooltip for the whole page in place of the web view's native title
// tooltips: every `title` attribute, present at load or set later, becomes
// the element's tooltip text.
import { tooltipPosition } from './tooltips-core.mjs';

const SHOW_DELAY_MS = 350;
const ATTR = 'data-velka-tooltip';

const tip = document.createElement('div');
tip.id = 'velkaTooltip';
tip.className = 'velka-tooltip';
tip.setAttribute('role', 'tooltip');
tip.hidden = true;
document.body.append(tip);

let shown = null; // the element whose tooltip is visible
let formerDescribedBy = null;
let pendingTimer = 0;
let pendingFor = null;
// aria-labels this module set, so that a new title can replace them.
const ownLabels = new WeakSet();

function cancelPending() {
  clearTimeout(pendingTimer);
  pendingTimer = 0;
  pendingFor = null;
}

function place() {
  if (!shown) return;
  const pos = tooltipPosition(shown.getBoundingClientRect(), tip.offsetWidth, tip.offsetHeight,
    document.documentElement.clientWidth, document.documentElement.clientHeight);
  tip.style.left = `${Math.round(pos.left)}px`;
  tip.style.top = `${Math.round(pos.top)}px`;
}

function hide() {
  cancelPending();
  if (!shown) return;
  if (formerDescribedBy === null) shown.removeAttribute('aria-describedby');
  else shown.setAttribute('aria-describedby', formerDescribedBy);
  shown = null;
  formerDescribedBy = null;
  tip.hidden = true;
}

function show(el) {
  cancelPending();
  const text = el.getAttribute(ATTR);
  if (!text || !el.isConnected) return;
  if (shown !== el) {
    hide();
    shown = el;
    formerDescribedBy = el.getAttribute('aria-describedby');
    el.setAttribute('aria-describedby', formerDescribedBy ? `${formerDescribedBy} ${tip.id}` : tip.id);
  }
  tip.textContent = text;
  tip.hidden = false;
  place();
}

const hasVisibleText = (el) => el.textContent.trim() !== '';

function adopt(el) {
  const title = el.getAttribute('title');
  if (title === null) return;
  const text = title.trim();
  el.removeAttribute('title');
  if (text === '') {
    el.removeAttribute(ATTR);
    if (ownLabels.has(el)) {
      el.removeAttribute('aria-label');
      ownLabels.delete(el);
    }
    if (shown === el) hide();
    return;
  }
  el.setAttribute(ATTR, text);
  const labelled = el.matches('button, a, [role="button"], [role="link"]');
  if (labelled && !hasVisibleText(el) && (!el.hasAttribute('aria-label') || ownLabels.has(el))) {
    el.setAttribute('aria-label', text);
    ownLabels.add(el);
  }
  if (shown === el) {
    tip.textContent = text;
    place();
  }
}

function adoptTree(root) {
  if (root.nodeType !== Node.ELEMENT_NODE || root === tip) return;
  if (root.hasAttribute('title')) adopt(root);
  for (const el of root.querySelectorAll('[title]')) adopt(el);
}

adoptTree(document.body);

new MutationObserver((records) => {
  for (const record of records) {
    if (record.type === 'attributes') adopt(record.target);
    else for (const node of record.addedNodes) adoptTree(node);
  }
  if (shown && !shown.isConnected) hide();
}).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['title'] });

const owner = (node) => (node instanceof Element ? node.closest(`[${ATTR}]`) : null);

document.addEventListener('pointerover', (e) => {
  const el = owner(e.target);
  if (!el || el.contains(e.relatedTarget)) return;
  if (shown === el) return;
  cancelPending();
  pendingFor = el;
  pendingTimer = setTimeout(() => {
    pendingTimer = 0;
    if (pendingFor === el) show(el);
  }, SHOW_DELAY_MS);
});

document.addEventListener('pointerout', (e) => {
  const el = owner(e.target);
  if (!el || el.contains(e.relatedTarget)) return;
  if (pendingFor === el) cancelPending();
  if (shown === el) hide();
});

// Keyboard focus shows the tooltip at once; the focus a click gives a
// button would otherwise bring it back right after the press hid it.
document.addEventListener('focusin', (e) => {
  const el = owner(e.target);
  if (el && e.target.matches(':focus-visible')) show(el);
});

document.addEventListener('focusout', (e) => {
  if (shown && shown.contains(e.target) && !shown.contains(e.relatedTarget)) hide();
});

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') hide();
}, true);
document.addEventListener('pointerdown', hide, true);
document.addEventListener('scroll', hide, true);
window.addEventListener('resize', place);
