// What shared sync needs the user for, in the sync settings: the plugin
// messages and the open shared-sync conflicts, each with the server's version
// to look at and two buttons to settle it. The list holds no state of its own:
// every refresh rebuilds it from a fresh `shared_sync_status` reply. The
// chat workspace calls `window.VelkaSharedSync.refresh()` whenever it reloads
// the sync status.
import { errorText, inApp, invoke, shellApi } from './velka-shell.mjs';

const PLUGIN_PREFIX = 'DeepSeek-Plugins: ';

function texts(list) {
  return Array.isArray(list) ? list.filter((t) => typeof t === 'string') : [];
}

function displayName(entry) {
  const remote = entry.remote;
  if (remote !== null && typeof remote === 'object' && !Array.isArray(remote)) {
    for (const key of ['title', 'name']) {
      if (typeof remote[key] === 'string' && remote[key] !== '') return remote[key];
    }
  }
  return String(entry.id);
}

function paragraph(text) {
  const p = document.createElement('p');
  p.textContent = text;
  return p;
}

function conflictItem(entry, resolve) {
  const item = document.createElement('div');
  item.className = 'chat-dock__memory-item';
  const view = document.createElement('details');
  const summary = document.createElement('summary');
  summary.textContent = 'Serverfassung ansehen';
  const body = document.createElement('pre');
  body.textContent = JSON.stringify(entry.remote ?? null, null, 2);
  view.append(summary, body);
  const button = (label, choice) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'text-btn';
    b.textContent = label;
    b.addEventListener('click', () => resolve(entry, choice));
    return b;
  };
  item.append(
    paragraph(`Konflikt: ${displayName(entry)} (${entry.kind})`),
    view,
    button('Lokale Fassung behalten', 'local'),
    button('Serverfassung übernehmen', 'remote'),
  );
  return item;
}

function draw(list, reply, resolve) {
  const plugins = reply && reply.plugins && typeof reply.plugins === 'object' ? reply.plugins : {};
  const nodes = [...texts(plugins.errors), ...texts(plugins.warnings)].map((t) => paragraph(PLUGIN_PREFIX + t));
  const conflicts = reply && Array.isArray(reply.conflicts) ? reply.conflicts : [];
  for (const entry of conflicts) {
    if (entry && typeof entry === 'object') nodes.push(conflictItem(entry, resolve));
  }
  list.replaceChildren(...nodes);
}

function setup() {
  const list = document.getElementById('sharedSyncConflicts');
  const shell = shellApi();
  if (!list || !inApp() || typeof shell.listen !== 'function') return;

  async function refresh() {
    const reply = await invoke('shared_sync_status');
    draw(list, reply, resolve);
    return reply;
  }

  async function resolve(entry, choice) {
    try {
      await invoke('shared_sync_resolve', { kind: entry.kind, id: entry.id, choice });
      await refresh();
    } catch (error) {
      const status = document.getElementById('harnessSyncStatus');
      if (status) status.textContent = errorText(error);
    }
  }

  window.VelkaSharedSync = Object.freeze({ refresh });
  // Automatic refreshes fail quietly; the list keeps what it showed.
  Promise.resolve(shell.listen('velka://harness-sync', () => refresh().catch(() => {}))).catch(() => {});
  refresh().catch(() => {});
}

setup();
