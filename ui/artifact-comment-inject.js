// Comment toolbar of an artifact page. The artifact server appends this file
// to every page it serves: the user picks a place on the page and writes
// what should change there; the comment goes to "./comment", where Velka
// queues it for the chat. Everything lives in a shadow root, so the page and
// the toolbar do not style each other. In an artifact window the window
// offers the toggle itself (__VELKA_COMMENT_TOOLBAR__) and learns the mode
// through __VELKA_REPORT_COMMENT__.
(function velkaCommentToolbar() {
  'use strict';
  const FAILED = 'Übergabe fehlgeschlagen. Bitte erneut versuchen oder offene Kommentare in Velka prüfen.';
  const SENT = 'In Velka unter „Artifact-Kommentare“ bereit. Dort in den Chat übernehmen und senden.';
  const STYLE = `
    :host { all: initial; }
    * { box-sizing: border-box; }
    .root { font: 14px/1.5 system-ui, sans-serif; color: #eeeaf8; }
    button { font: inherit; color: inherit; border: 1px solid #49435e; border-radius: 20px;
      padding: 8px 14px; background: #242035; cursor: pointer; pointer-events: auto; }
    button:focus-visible, textarea:focus-visible { outline: 2px solid #00d4ff; outline-offset: 2px; }
    button:disabled { opacity: 0.5; cursor: default; }
    .toggle { position: fixed; right: 12px; bottom: 12px; box-shadow: 0 6px 20px rgba(0, 0, 0, 0.45); }
    .toggle[aria-pressed="true"], .send { background: #00d4ff; color: #06252e; }
    .outline { position: fixed; display: none; pointer-events: none; border: 2px solid #00d4ff;
      background: #00d4ff15; }
    .outline.hover { border-style: dashed; background: #00d4ff09; }
    .panel { position: fixed; right: 12px; bottom: 60px; width: min(360px, calc(100vw - 24px));
      max-height: calc(100vh - 76px); overflow: auto; padding: 16px; background: #171426;
      border: 1px solid #4e4965; border-radius: 16px; pointer-events: auto; }
    .panel[hidden], .toggle[hidden] { display: none; }
    .help { margin: 0 0 8px; }
    .selection { margin: 0 0 8px; max-height: 96px; overflow: auto; white-space: pre-wrap;
      overflow-wrap: anywhere; color: #bab5cf; }
    label { display: block; margin-bottom: 4px; }
    textarea { display: block; width: 100%; min-height: 90px; resize: vertical; font: inherit;
      color: inherit; background: #0c0b16; border: 1px solid #514b68; border-radius: 10px;
      padding: 8px 10px; }
    .actions { margin-top: 10px; }
    .status { margin: 8px 0 0; min-height: 1.5em; }
  `;

  function mount() {
    const host = document.createElement('div');
    host.style.cssText = 'position:fixed;inset:0;z-index:2147483647;pointer-events:none;';
    const shadow = host.attachShadow({ mode: 'open' });
    const look = document.createElement('style');
    look.textContent = STYLE;
    shadow.appendChild(look);
    const root = document.createElement('div');
    root.className = 'root';
    root.innerHTML = `
      <div class="outline" id="box"></div><div class="outline hover" id="hover"></div>
      <section class="panel" id="panel" hidden aria-label="Artifact kommentieren">
        <p class="help" id="help">Text markieren oder ein Element anklicken.</p>
        <blockquote class="selection" id="selection"></blockquote>
        <label for="comment">Änderungswunsch</label>
        <textarea id="comment" maxlength="4000" placeholder="Was soll Velka hier ändern?"></textarea>
        <div class="actions"><button type="button" class="send" id="send" disabled>Im Chat vorbereiten</button></div>
        <p class="status" id="status" role="status" aria-live="polite"></p>
      </section>
      <button type="button" class="toggle" id="toggle" aria-pressed="false">Kommentieren</button>`;
    shadow.appendChild(root);
    document.body.appendChild(host);
    const cursor = document.createElement('style');
    cursor.textContent = '.velka-comment-selecting, .velka-comment-selecting * { cursor: crosshair !important; }';
    document.head.appendChild(cursor);

    const $ = (id) => shadow.getElementById(id);
    const box = $('box');
    const hover = $('hover');
    const panel = $('panel');
    const help = $('help');
    const selection = $('selection');
    const comment = $('comment');
    const send = $('send');
    const status = $('status');
    const toggle = $('toggle');
    if (window.__VELKA_COMMENT_TOOLBAR__ === true) toggle.hidden = true;

    let active = false;
    let busy = false;
    let chosen = null;
    let record = null;
    let under = null;

    const fromToolbar = (event) => event.composedPath().includes(host);
    const inPassword = (el) => !!(el && el.closest && el.closest('input[type="password" i]'));
    const elementOf = (target) => (target instanceof Element ? target : target && target.parentElement);
    const canSend = () => !busy && !!chosen && comment.value.trim() !== '';

    function place(outline, el) {
      if (!el || !el.isConnected) {
        outline.style.display = 'none';
        return;
      }
      const r = el.getBoundingClientRect();
      Object.assign(outline.style, {
        display: 'block', left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px`,
      });
    }
    function refresh() {
      if (active && chosen) place(box, chosen);
      else box.style.display = 'none';
      if (active && under) place(hover, under);
      else hover.style.display = 'none';
    }

    function setActive(next) {
      active = next;
      if (typeof window.__VELKA_REPORT_COMMENT__ === 'function') {
        try {
          window.__VELKA_REPORT_COMMENT__(active);
        } catch {
          // The window's hook failing must not break the page.
        }
      }
      document.documentElement.classList.toggle('velka-comment-selecting', active);
      under = null;
      toggle.setAttribute('aria-pressed', String(active));
      toggle.textContent = active ? 'Kommentieren beenden' : 'Kommentieren';
      panel.hidden = !active;
      if (!active) {
        const sel = window.getSelection();
        if (sel) sel.removeAllRanges();
      }
      refresh();
    }

    function selectorOf(el) {
      const steps = [];
      for (let node = el, n = 0; node && node !== document.body && n < 6; node = node.parentElement, n++) {
        if (node.id) {
          steps.unshift(`#${CSS.escape(node.id)}`);
          break;
        }
        let step = node.tagName.toLowerCase();
        const parent = node.parentElement;
        if (parent) {
          const same = Array.from(parent.children).filter((c) => c.tagName === node.tagName);
          if (same.length > 1) step += `:nth-of-type(${same.indexOf(node) + 1})`;
        }
        steps.unshift(step);
      }
      return steps.join(' > ').slice(0, 1000);
    }

    function choose(event) {
      if (!active || busy || fromToolbar(event)) return;
      const el = elementOf(event.target);
      if (!el || inPassword(el)) return;
      const picked = String(window.getSelection() || '').trim();
      const text = (picked || el.getAttribute('aria-label') || (el.textContent || '').trim() || el.tagName.toLowerCase())
        .slice(0, 4000);
      chosen = el;
      record = { text, selector: selectorOf(el) };
      selection.textContent = text;
      help.textContent = 'Markierte Stelle';
      status.textContent = '';
      send.disabled = !canSend();
      refresh();
    }

    const stop = (event) => {
      event.preventDefault();
      event.stopPropagation();
      event.stopImmediatePropagation();
    };
    const guard = (handler) => (event) => {
      if (!active || fromToolbar(event)) return;
      handler(event);
    };

    toggle.addEventListener('click', () => setActive(!active));
    window.addEventListener('velka:comment-toggle', () => setActive(!active));
    document.addEventListener('click', guard(stop), true);
    document.addEventListener('pointerdown', guard((e) => e.stopPropagation()), true);
    document.addEventListener('pointerup', guard((e) => {
      e.stopPropagation();
      choose(e);
    }), true);
    document.addEventListener('keydown', guard((e) => {
      if (e.key === 'Enter' || e.key === ' ') stop(e);
    }), true);
    document.addEventListener('keyup', guard((e) => {
      if (e.key === 'Escape') setActive(false);
      else if (e.key === 'Enter' || e.key === ' ') {
        choose(e);
        stop(e);
      } else if (e.key === 'Shift') choose(e);
    }), true);
    document.addEventListener('pointermove', (e) => {
      if (!active || busy || fromToolbar(e)) {
        under = null;
      } else {
        const el = elementOf(e.target);
        under = el && !inPassword(el) ? el : null;
      }
      refresh();
    }, true);
    document.addEventListener('pointerleave', () => {
      under = null;
      refresh();
    }, true);
    window.addEventListener('scroll', refresh, true);
    window.addEventListener('resize', refresh);

    comment.addEventListener('input', () => {
      send.disabled = !canSend();
    });
    send.addEventListener('click', async () => {
      if (!canSend()) return;
      busy = true;
      send.disabled = true;
      try {
        const reply = await fetch('./comment', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Velka-Artifact': '1' },
          body: JSON.stringify({ text: record.text, selector: record.selector, comment: comment.value.trim() }),
        });
        if (!reply.ok) {
          status.textContent = FAILED;
        } else {
          comment.value = '';
          status.textContent = SENT;
        }
      } catch (error) {
        status.textContent = error && error.message ? error.message : String(error);
      } finally {
        busy = false;
        send.disabled = comment.value.trim() === '' || !chosen;
      }
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount, { once: true });
  else mount();
})();
