// Comments on artifacts: a small floating panel at the lower left shows the
// oldest comment placed in an artifact page, lets the user edit the wish and
// puts it into the chat input as a readable draft. When the draft is sent,
// the chat workspace asks window.VelkaArtifactComments for the hidden block
// with the artifact's identity and the marked passage.
import { createCommentDraft, sameProject } from './artifact-comments-core.mjs';
import { inApp, invoke } from './velka-shell.mjs';

const POLL_MS = 2000;
const WISH_MAX = 4000;
const REMOVE_FAILED = 'Kommentar konnte nicht entfernt werden.';
const TAKEN_NOT_REMOVED = 'Der Auftrag steht im Chat. Der Kommentar konnte noch nicht aus der Liste entfernt werden.';
const OTHER_PROJECT = 'Bitte zuerst dieses Projekt in Velka öffnen: ';
const DRAFT_WAITING = 'Im Chat liegt bereits ein Entwurf. Bitte zuerst senden oder leeren.';

const STYLE = `
:host { all: initial; }
* { box-sizing: border-box; }
.wrap { font: 14px/1.5 system-ui, sans-serif; color: #eeeaf8; }
button {
  font: inherit; color: #eeeaf8; background: #242035; border: 1px solid #49435e; border-radius: 20px;
  padding: 6px 14px; cursor: pointer;
}
button:disabled { opacity: 0.5; cursor: default; }
button:focus-visible, textarea:focus-visible { outline: 2px solid #00d4ff; outline-offset: 1px; }
.accept { background: #00d4ff; color: #06252e; border-color: #00d4ff; }
.panel {
  position: absolute; left: 0; bottom: 48px; width: 390px; max-width: calc(100vw - 32px);
  max-height: calc(100vh - 90px); overflow: auto; background: #171426; border: 1px solid #4e4965;
  border-radius: 16px; padding: 16px; box-shadow: 0 18px 48px rgba(0, 0, 0, 0.45);
}
.title { margin: 0 0 8px; font-weight: 600; }
.passage { margin: 0 0 10px; max-height: 100px; overflow: auto; white-space: pre-wrap; color: #bbb6cf; }
label { display: block; margin-bottom: 4px; }
textarea {
  display: block; width: 100%; min-height: 100px; resize: vertical; font: inherit; color: #eeeaf8;
  background: #0c0b16; border: 1px solid #514b68; border-radius: 10px; padding: 8px;
}
.status { min-height: 1.5em; margin: 8px 0; color: #bbb6cf; }
.actions { display: flex; flex-wrap: wrap; gap: 8px; }
[hidden] { display: none !important; }
`;

const draft = createCommentDraft();

function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  node.append(...children);
  return node;
}

function buildPanel() {
  const host = element('div', { id: 'artifactComments' });
  host.setAttribute('data-ui', '');
  host.style.cssText = 'position:fixed;left:16px;bottom:16px;z-index:10000;';
  const root = host.attachShadow({ mode: 'open' });
  const toggle = element('button', { type: 'button', hidden: true, textContent: 'Artifact-Kommentare' });
  const title = element('p', { className: 'title' });
  const passage = element('p', { className: 'passage' });
  const wish = element('textarea', { id: 'wish', maxLength: WISH_MAX });
  const status = element('p', { className: 'status' });
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  const accept = element('button', { type: 'button', className: 'accept', textContent: 'In Chat übernehmen' });
  const discard = element('button', { type: 'button', textContent: 'Verwerfen' });
  const close = element('button', { type: 'button', textContent: 'Schließen' });
  const panel = element('div', { className: 'panel', hidden: true }, [
    title, passage, element('label', { htmlFor: 'wish', textContent: 'Änderungswunsch' }), wish, status,
    element('div', { className: 'actions' }, [accept, discard, close]),
  ]);
  panel.setAttribute('role', 'dialog');
  panel.setAttribute('aria-label', 'Artifact-Kommentar');
  root.append(element('style', { textContent: STYLE }), element('div', { className: 'wrap' }, [panel, toggle]));
  document.body.append(host);
  return { toggle, panel, title, passage, wish, status, accept, discard, close };
}

const isRecord = (item) => item && typeof item === 'object' && item.id !== undefined && item.id !== null;

function start() {
  const ui = buildPanel();
  let items = [];
  let current = null;
  let stopped = false;
  let timer = 0;

  function render() {
    ui.toggle.hidden = items.length === 0;
    ui.toggle.textContent = `Artifact-Kommentare (${items.length})`;
    if (!items.length) {
      current = null;
      ui.panel.hidden = true;
      return;
    }
    const first = items[0];
    if (current && current.id === first.id) return;
    current = first;
    ui.title.textContent = `${first.title ?? ''} · Version ${first.version ?? ''}`;
    ui.passage.textContent = String(first.text || first.selector || '');
    ui.wish.value = String(first.comment ?? '');
    ui.status.textContent = '';
  }

  const forget = (id) => {
    items = items.filter((item) => item.id !== id);
    render();
  };

  async function fetchComments() {
    try {
      const reply = await invoke('ai_artifact_comments');
      if (Array.isArray(reply)) {
        items = reply.filter(isRecord);
        render();
      }
    } catch (_) {
      // The list stays as it was, so that unsent edits stay visible.
    }
    if (!stopped) timer = setTimeout(fetchComments, POLL_MS);
  }

  ui.toggle.addEventListener('click', () => {
    ui.panel.hidden = !ui.panel.hidden;
    if (!ui.panel.hidden) ui.wish.focus();
  });
  ui.close.addEventListener('click', () => { ui.panel.hidden = true; });
  ui.discard.addEventListener('click', async () => {
    const item = current;
    if (!item) return;
    try {
      await invoke('ai_artifact_comment_remove', { id: item.id });
      forget(item.id);
    } catch (_) {
      ui.status.textContent = REMOVE_FAILED;
    }
  });
  ui.accept.addEventListener('click', async () => {
    const item = current;
    if (!item || ui.wish.value.trim() === '') return;
    const chat = window.VelkaChat;
    const now = chat && typeof chat.current === 'function' ? chat.current() : null;
    if (!sameProject(now && now.cwd, item.project)) {
      ui.status.textContent = OTHER_PROJECT + String(item.project ?? '');
      return;
    }
    const input = document.getElementById('chatInput');
    const attach = window.VelkaAttach;
    const pending = attach && typeof attach.all === 'function' ? attach.all() : [];
    if (!input || input.value.trim() !== '' || (Array.isArray(pending) && pending.length > 0)) {
      ui.status.textContent = DRAFT_WAITING;
      return;
    }
    input.value = draft.prepare(item, ui.wish.value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.focus();
    try {
      await invoke('ai_artifact_comment_remove', { id: item.id });
      forget(item.id);
    } catch (_) {
      ui.status.textContent = TAKEN_NOT_REMOVED;
    }
    ui.panel.hidden = true;
  });
  window.addEventListener('pagehide', (event) => {
    if (event.persisted) return;
    stopped = true;
    clearTimeout(timer);
  });
  fetchComments();
}

if (inApp()) {
  window.VelkaArtifactComments = Object.freeze({ contextFor: (text, project) => draft.contextFor(text, project) });
  start();
}
