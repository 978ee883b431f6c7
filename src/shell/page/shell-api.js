// The shell's page interface: window.__VELKA_SHELL__. It runs before every
// other script of a page. The backend puts its transport settings into
// window.__VELKA_SHELL_CONFIG__ just before this script; they are taken out of
// the page's reach at once.
(function () {
  'use strict';
  if (window.__VELKA_SHELL__) return;
  const config = window.__VELKA_SHELL_CONFIG__ || {};
  try { delete window.__VELKA_SHELL_CONFIG__; } catch (_) { window.__VELKA_SHELL_CONFIG__ = undefined; }
  if (config.transport === 'web') keepWebToken(config);

  // The web face hands a page its token in the address (?velka=…). The page
  // keeps it in this tab's session storage, so that a reload still has it,
  // and takes it out of the address bar and the history at once.
  function keepWebToken(config) {
    const key = 'velka-shell:' + location.pathname;
    try {
      if (config.token) {
        sessionStorage.setItem(key, JSON.stringify(
          { token: config.token, label: config.label, window: config.window }));
      } else {
        const kept = JSON.parse(sessionStorage.getItem(key) || 'null');
        if (kept && typeof kept.token === 'string') Object.assign(config, kept);
      }
    } catch (_) { /* no session storage: the token lasts until a reload */ }
    const url = new URL(location.href);
    if (url.searchParams.has('velka')) {
      url.searchParams.delete('velka');
      history.replaceState(history.state, '', url.pathname + url.search + url.hash);
    }
  }

  const label = config.label || '';
  const windowLabel = config.window || label;
  // Which face the page runs in: "desktop" (the program's own windows) or
  // "web" (a browser tab), where no native dialog, browser view or window of
  // the program can be shown.
  const face = config.transport === 'gtk' ? 'desktop'
    : config.transport === 'web' ? (config.face === 'desktop' ? 'desktop' : 'web') : '';
  const channels = new Map();
  const handlers = new Map(); // event name -> Map(listener id -> function)
  const pending = new Map(); // gtk: call id -> {resolve, reject}
  let nextCall = 1;

  function randomId() {
    const a = new Uint32Array(1);
    crypto.getRandomValues(a);
    return a[0] || 1;
  }

  // Messages from the core: {"event":…,"payload":…} or {"channel":…,"payload":…}.
  function receive(message) {
    if (typeof message === 'string') {
      try { message = JSON.parse(message); } catch (_) { return; }
    }
    if (!message || typeof message !== 'object') return;
    if (typeof message.channel === 'number') {
      const ch = channels.get(message.channel);
      if (ch) ch._deliver(message.payload);
      return;
    }
    if (typeof message.event === 'string') {
      const map = handlers.get(message.event);
      if (!map) return;
      for (const [id, fn] of Array.from(map)) {
        try { fn({ event: message.event, id, payload: message.payload }); } catch (e) { console.error(e); }
      }
    }
  }

  function toBytes(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function asciiJson(value) {
    return JSON.stringify(value).replace(/[\u007f-\uffff]/g,
      (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  }

  const transports = {
    web: {
      call(cmd, args, options) {
        if (!config.token) return Promise.reject('Kein Befehlskanal.');
        // A file of the browser goes out as it is: the browser sends it
        // without a copy in the page.
        const bytes = typeof Blob === 'function' && args instanceof Blob ? args : toBytes(args);
        const headers = { 'X-Velka-Token': config.token, 'X-Velka-Cmd': encodeURIComponent(cmd) };
        let body;
        if (bytes) {
          headers['Content-Type'] = 'application/octet-stream';
          headers['X-Velka-Headers'] = asciiJson((options && options.headers) || {});
          body = bytes;
        } else {
          headers['Content-Type'] = 'application/json';
          body = JSON.stringify(args === undefined ? {} : args);
        }
        return fetch('/__velka/ipc', { method: 'POST', headers, body, cache: 'no-store' })
          .then(async (res) => {
            const kind = res.headers.get('X-Velka-Reply');
            if (kind === 'raw') return new Uint8Array(await res.arrayBuffer());
            const text = await res.text();
            if (kind === 'json') return text === '' ? null : JSON.parse(text);
            throw kind === 'error' ? text : 'Kein Befehlskanal.';
          }, () => { throw 'Kein Befehlskanal.'; });
      },
      start() {
        if (!config.token) return;
        const source = new EventSource('/__velka/events?velka=' + encodeURIComponent(config.token));
        source.onmessage = (e) => receive(e.data);
      },
    },
    gtk: {
      call(cmd, args, options) {
        const id = nextCall++;
        const bytes = toBytes(args);
        const message = { id, cmd };
        if (bytes) {
          let s = '';
          for (let i = 0; i < bytes.length; i += 0x8000) {
            s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
          }
          message.body_b64 = btoa(s);
          message.headers = (options && options.headers) || {};
        } else {
          message.args = args === undefined ? {} : args;
        }
        return new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject });
          try {
            // The desktop's bridge lives in a script world of its own, which
            // listens for this event of the document alone.
            document.dispatchEvent(new CustomEvent('velka-shell-post', { detail: JSON.stringify(message) }));
          } catch (e) {
            pending.delete(id);
            reject(String(e));
          }
        });
      },
      start() {},
    },
    none: {
      call() { return Promise.reject('Kein Befehlskanal.'); },
      start() {},
    },
  };
  const transport = transports[config.transport] || transports.none;

  // The GTK backend answers calls through these.
  const internals = {
    reply(id, ok, value, raw) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (!ok) p.reject(value);
      else if (raw) {
        const s = atob(value);
        const bytes = new Uint8Array(s.length);
        for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
        p.resolve(bytes);
      } else p.resolve(value);
    },
    receive,
  };

  class Channel {
    constructor(onmessage) {
      this.id = randomId();
      while (channels.has(this.id)) this.id = randomId();
      this._onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.id, this);
    }
    set onmessage(fn) { this._onmessage = fn; }
    get onmessage() { return this._onmessage; }
    _deliver(payload) { try { this._onmessage(payload); } catch (e) { console.error(e); } }
    close() { channels.delete(this.id); }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }

  function invoke(cmd, args, options) {
    return transport.call(String(cmd), args, options);
  }

  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', { event, target: { kind: 'Any' } });
    let map = handlers.get(event);
    if (!map) handlers.set(event, (map = new Map()));
    map.set(id, handler);
    return () => {
      const m = handlers.get(event);
      if (m) m.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  async function once(event, handler) {
    const off = await listen(event, (e) => { off(); handler(e); });
    return off;
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
  }

  function windowApi(wlabel) {
    const call = (name, args) => invoke('plugin:window|' + name, Object.assign({ label: wlabel }, args || {}));
    const api = { label: wlabel };
    const queries = ['scale_factor', 'inner_position', 'outer_position', 'inner_size', 'outer_size',
      'is_fullscreen', 'is_minimized', 'is_maximized', 'is_focused', 'is_decorated', 'is_resizable',
      'is_maximizable', 'is_minimizable', 'is_closable', 'is_visible', 'is_enabled', 'is_always_on_top',
      'title', 'theme', 'current_monitor', 'primary_monitor', 'available_monitors', 'cursor_position'];
    const camel = (s) => s.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
    for (const q of queries) api[camel(q)] = () => call(q);
    const actions = ['center', 'close', 'minimize', 'unminimize', 'maximize', 'unmaximize', 'show', 'hide',
      'start_dragging', 'set_focus', 'destroy'];
    for (const a of actions) api[camel(a)] = () => call(a);
    api.toggleMaximize = () => call('internal_toggle_maximize');
    api.requestUserAttention = (type) => call('request_user_attention', { value: type === undefined ? null : type });
    api.setAlwaysOnTop = (value) => call('set_always_on_top', { value });
    api.setDecorations = (value) => call('set_decorations', { value });
    api.setFullscreen = (value) => call('set_fullscreen', { value });
    api.setResizable = (value) => call('set_resizable', { value });
    api.setTitle = (value) => call('set_title', { value });
    const sizeArg = (s) => (s == null ? null : (s.type ? s : { type: 'Logical', width: s.width, height: s.height }));
    const posArg = (p) => (p.type ? p : { type: 'Logical', x: p.x, y: p.y });
    api.setSize = (size) => call('set_size', { value: sizeArg(size) });
    api.setMinSize = (size) => call('set_min_size', { value: sizeArg(size) });
    api.setPosition = (pos) => call('set_position', { value: posArg(pos) });
    const on = (name) => (handler) => listen(name, (e) => {
      if (e.payload && e.payload.label !== undefined && e.payload.label !== wlabel) return;
      handler(e);
    });
    api.onResized = on('velka-shell://resized');
    api.onMoved = on('velka-shell://moved');
    api.onScaleChanged = on('velka-shell://scale-change');
    api.onFocusChanged = on('velka-shell://focus');
    // The core waits for the answer (at most a second) before its own rule
    // runs; a request the page lets pass goes on to the core, which hides or
    // ends the program or closes the window.
    api.onCloseRequested = (handler) => listen('velka-shell://close-requested', async (e) => {
      if (e.payload && e.payload.label !== wlabel) return;
      let prevented = false;
      const ev = { ...e, preventDefault() { prevented = true; }, isPreventDefault: () => prevented };
      try { await handler(ev); } catch (err) { console.error(err); }
      await call('close_request_answer', { id: e.payload && e.payload.id, prevented });
    });
    api.onDragDropEvent = async (handler) => {
      const offPage = face === 'web' ? browserDragDrop(handler) : () => {};
      const offCore = await listen('velka-shell://drag-drop', (e) => {
        if (e.payload && e.payload.label !== undefined && e.payload.label !== label) return;
        handler(e);
      }).catch((error) => {
        offPage();
        throw error;
      });
      return () => {
        offPage();
        return offCore();
      };
    };
    api.listen = (event, handler) => listen(event, handler);
    api.emit = emit;
    return api;
  }

  // In a browser tab files come by the page's own drag events: they are
  // handed on like the desktop's (kinds enter, over, leave and drop, the
  // position in physical pixels), the dropped files as `files` in place of
  // paths, and the browser never opens a dropped file in place of the page.
  function browserDragDrop(handler) {
    const carriesFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
    const deliver = (type, e, extra) => {
      const ratio = window.devicePixelRatio || 1;
      const payload = { type, paths: [], position: { x: e.clientX * ratio, y: e.clientY * ratio }, ...extra };
      try { handler({ event: 'velka-shell://drag-drop', id: 0, payload }); } catch (error) { console.error(error); }
    };
    const listeners = {
      dragenter(e) { if (carriesFiles(e)) { e.preventDefault(); deliver('enter', e); } },
      dragover(e) { if (carriesFiles(e)) { e.preventDefault(); deliver('over', e); } },
      // Only the pointer leaving the page counts, not moving between its elements.
      dragleave(e) { if (carriesFiles(e) && !e.relatedTarget) deliver('leave', e); },
      drop(e) {
        if (!carriesFiles(e)) return;
        e.preventDefault();
        deliver('drop', e, { files: Array.from(e.dataTransfer.files || []) });
      },
    };
    for (const [name, fn] of Object.entries(listeners)) window.addEventListener(name, fn, true);
    return () => {
      for (const [name, fn] of Object.entries(listeners)) window.removeEventListener(name, fn, true);
    };
  }

  // A web address opened from a browser tab goes to a new tab of that browser.
  function openInNewTab(url) {
    const text = String(url);
    if (!/^https?:\/\/[^\s\u0000-\u001f\u007f]+$/i.test(text)) return Promise.reject('Not allowed to open url ' + text);
    window.open(text, '_blank', 'noopener,noreferrer');
    return Promise.resolve(null);
  }

  function webviewApi(vlabel) {
    const call = (name, args) => invoke('plugin:webview|' + name, Object.assign({ label: vlabel }, args || {}));
    return {
      label: vlabel,
      window: windowApi(windowLabel),
      position: () => call('webview_position'),
      size: () => call('webview_size'),
      onDragDropEvent: windowApi(windowLabel).onDragDropEvent,
      listen: (event, handler) => listen(event, handler),
      emit,
    };
  }

  const shell = Object.freeze({
    invoke,
    Channel,
    listen,
    once,
    emit,
    emitTo,
    label,
    face,
    window: Object.freeze({
      getCurrentWindow: () => windowApi(windowLabel),
      getAllWindows: () => invoke('plugin:window|get_all_windows').then((ls) => ls.map(windowApi)),
      availableMonitors: () => invoke('plugin:window|available_monitors', { label: windowLabel }),
      primaryMonitor: () => invoke('plugin:window|primary_monitor', { label: windowLabel }),
      currentMonitor: () => invoke('plugin:window|current_monitor', { label: windowLabel }),
    }),
    webview: Object.freeze({
      getCurrentWebview: () => webviewApi(label),
      getCurrentWebviewWindow: () => Object.assign(windowApi(windowLabel), { webviewLabel: label }),
    }),
    app: Object.freeze({
      getVersion: () => invoke('plugin:app|version'),
      getName: () => invoke('plugin:app|name'),
      getIdentifier: () => invoke('plugin:app|identifier'),
    }),
    dialog: Object.freeze({
      open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
    }),
    notification: Object.freeze({
      isPermissionGranted: () => invoke('plugin:notification|is_permission_granted'),
      requestPermission: () => invoke('plugin:notification|request_permission'),
      sendNotification: (options) => invoke('plugin:notification|notify',
        { options: typeof options === 'string' ? { title: options } : options }),
    }),
    opener: Object.freeze({
      openUrl: (url, openWith) => (face === 'web' && openWith === undefined ? openInNewTab(url)
        : invoke('plugin:opener|open_url', { url, with: openWith === undefined ? null : openWith })),
      openPath: (path, openWith) => invoke('plugin:opener|open_path', { path, with: openWith === undefined ? null : openWith }),
      revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] }),
    }),
    tray: Object.freeze({
      // The program's tray icon, where a tray host shows it: its id, else null.
      getById: (id) => invoke('plugin:tray|get_by_id', { id }),
    }),
    updater: Object.freeze({
      check: (options) => invoke('plugin:updater|check', options || {}),
    }),
  });

  // A script of the page that fails is written to the program's standard
  // error, with the module it came from: in the desktop window nobody sees the
  // engine's console. Repeats of one message count once, and a page that keeps
  // failing stops reporting after a few.
  function reportProblems() {
    const seen = new Set();
    const LIMIT = 20;
    // The file name of the first address in a URL or a stack, without its position.
    const moduleOf = (text) => {
      const url = /[a-z][a-z0-9+.-]*:\/\/[^\s)]+/i.exec(String(text || ''));
      if (!url) return '';
      const path = url[0].replace(/[?#].*$/, '').replace(/(:\d+)+$/, '');
      return path.slice(path.lastIndexOf('/') + 1);
    };
    const report = (kind, module, message, stack) => {
      const key = kind + '\n' + module + '\n' + message;
      if (seen.has(key) || seen.size >= LIMIT) return;
      seen.add(key);
      invoke('plugin:page|problem', { kind, module, message, stack: stack || '' }).catch(() => {});
    };
    window.addEventListener('error', (e) => {
      const target = e.target;
      if (target && target !== window) {
        // A script that could not be loaded; other elements (images) fail as pages expect.
        if (target instanceof HTMLScriptElement) {
          report('error', moduleOf(target.src), 'Skript konnte nicht geladen werden.', '');
        }
        return;
      }
      const error = e.error;
      const stack = error && typeof error.stack === 'string' ? error.stack : '';
      const module = moduleOf(e.filename) || moduleOf(stack);
      const place = module && e.lineno ? ' (' + module + ':' + e.lineno + ')' : '';
      report('error', module, String(e.message || error) + place, stack);
    }, true);
    window.addEventListener('unhandledrejection', (e) => {
      const reason = e.reason;
      const stack = reason && typeof reason.stack === 'string' ? reason.stack : '';
      const message = reason && typeof reason.message === 'string'
        ? (reason.name ? reason.name + ': ' : '') + reason.message : String(reason);
      report('rejection', moduleOf(stack), message, stack);
    });
  }
  if (config.transport === 'gtk' || config.transport === 'web') reportProblems();

  Object.defineProperty(window, '__VELKA_SHELL__', { value: shell, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__VELKA_SHELL_INTERNALS__', { value: internals, enumerable: false, configurable: false, writable: false });
  transport.start();
})();
