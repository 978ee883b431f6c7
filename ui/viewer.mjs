// The viewer panel "Anzeigefenster" (VelkaViewer): a floating dialog with a bar
// and a stage that hosts the web mode (web pages and agents' artifact pages in
// the native browser view).
import { createWebMode } from './viewer-web.mjs';

// After the panel's closing transition (up to 600 ms in the shared stylesheet).
const CLEANUP_MS = 650;

function element(tag, className, id) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (id) el.id = id;
  return el;
}

const panel = element('section', 'star-panel star-viewer', 'viewerPanel');
panel.setAttribute('role', 'dialog');
panel.setAttribute('aria-label', 'Anzeigefenster');
panel.setAttribute('data-ui', '');
panel.inert = true;

const bar = element('div', 'star-viewer__bar');
const heading = element('div', 'star-viewer__title');
const name = element('b', '', 'viewerName');
const meta = element('small', '', 'viewerMeta');
heading.append(name, meta);
const tools = element('div', 'star-viewer__tools');
const closeButton = element('button', 'star-viewer__btn', 'viewerClose');
closeButton.type = 'button';
closeButton.textContent = '✕';
closeButton.setAttribute('aria-label', 'Anzeigefenster schließen');
closeButton.title = 'Anzeigefenster schließen';
tools.append(closeButton);
bar.append(heading, tools);
const stage = element('div', 'star-viewer__stage', 'viewerStage');
panel.append(bar, stage);
document.body.append(panel);

let returnFocus = null;
let cleanupTimer = 0;

const isOpen = () => panel.classList.contains('is-open');

function show() {
  clearTimeout(cleanupTimer);
  if (!isOpen()) returnFocus = document.activeElement;
  // A style computation before the open state, so that the opening
  // animation also starts in a minimised window.
  void panel.getBoundingClientRect();
  panel.inert = false;
  panel.classList.add('is-open');
  (web?.isActive() ? panel.querySelector('.star-viewer__bar--web .star-viewer__close') : closeButton)?.focus();
}

function hide() {
  web.close({ keepLook: true });
  panel.classList.remove('is-open');
  panel.inert = true;
  if (returnFocus && returnFocus.isConnected && !panel.contains(returnFocus)) returnFocus.focus();
  returnFocus = null;
  clearTimeout(cleanupTimer);
  cleanupTimer = setTimeout(() => {
    name.textContent = '';
    meta.textContent = '';
  }, CLEANUP_MS);
}

const web = createWebMode({ panel, stage, show, hide, isOpen });

closeButton.addEventListener('click', hide);

function inTextField(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

// Escape closes the panel first; a second Escape reaches the settings dialog
// and the notification list behind it.
window.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || !isOpen()) return;
  const focused = document.activeElement;
  if (inTextField(focused) && !panel.contains(focused)) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  hide();
}, true);

window.VelkaViewer = Object.freeze({
  openWeb: (input, options) => web.open(input, options),
  openAiArtifact: (project, id, version, options) => web.openArtifact(project, id, version, options),
  currentArtifact: () => web.currentArtifact(),
});
