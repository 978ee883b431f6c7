// The knowledge view: the panel "Automatisch lernen" on the settings page
// "lernen". It lists the chosen project's memories and skills (the personal
// ones and deleted ones too), edits them through the knowledge commands,
// shows and restores earlier revisions, switches automatic learning and
// settles the conflicts a sync left open. Every rule on entries is the
// knowledge bridge's; its messages reach the status line.
import {
  conflictSides, entryHeading, entryMeta, isDeleted, isEnabled, knowledgeState, learningEventText, localTime,
} from './learning-core.mjs';
import { errorText } from './velka-shell.mjs';

export { knowledgeState, learningEventText };

const POLL_MS = 5000;
const NO_PROJECT = 'Bitte zuerst ein Projekt wählen.';

export function initLearning({ invoke, projectPath }) {
  const $ = (id) => document.getElementById(id);
  const panel = $('learningPanel');
  const enabledBox = $('learningEnabled');
  const status = $('learningStatus');
  const kind = $('learningKind');
  const scope = $('learningScope');
  const slug = $('learningSlug');
  const description = $('learningDescription');
  const body = $('learningBody');
  const save = $('learningSave');
  const search = $('learningSearch');
  const conflictList = $('learningConflictList');
  const list = $('learningList');

  const state = {
    editing: null,
    folder: null,
    count: 0,
    running: false,
    again: false,
    waiters: [],
    // The revision lists on show, by entry id, with the revision they
    // belong to: the 5 s refresh redraws the rows and keeps them.
    versionAreas: new Map(),
  };

  const show = (text) => {
    status.textContent = text;
  };
  const showFailure = (error) => show(errorText(error));
  const sameProject = (cwd) => projectPath() === cwd;

  function applyKind() {
    const skill = kind.value === 'skill';
    slug.hidden = !skill;
    description.hidden = !skill;
  }

  function leaveEdit() {
    state.editing = null;
    kind.disabled = false;
    scope.disabled = false;
    body.value = '';
    slug.value = '';
    description.value = '';
    save.textContent = 'Speichern';
  }

  function enterEdit(item) {
    state.editing = item;
    kind.value = item.kind === 'skill' ? 'skill' : 'memory';
    scope.value = item.scope === 'personal' ? 'personal' : 'project';
    kind.disabled = true;
    scope.disabled = true;
    slug.value = item.slug ?? '';
    description.value = item.description ?? '';
    body.value = item.body ?? '';
    save.textContent = 'Änderung speichern';
    applyKind();
    body.focus();
  }

  const button = (label, action) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'text-btn';
    b.textContent = label;
    b.addEventListener('click', action);
    return b;
  };

  // Runs a command that changes something and refreshes after it (after
  // `done`), unless the project changed meanwhile; its failure is always
  // shown.
  async function change(command, args, done = () => {}) {
    const cwd = projectPath();
    if (!cwd) {
      show(NO_PROJECT);
      return;
    }
    try {
      await invoke(command, { cwd, ...args(cwd) });
    } catch (error) {
      showFailure(error);
      return;
    }
    if (!sameProject(cwd)) return;
    done();
    await refresh();
  }

  const changeEntry = (item, action, extra = {}) =>
    change('learning_change', () => ({ input: { id: item.id, expectedRevision: item.revision, action, ...extra } }));

  async function showVersions(item, area) {
    const cwd = projectPath();
    if (!cwd) {
      show(NO_PROJECT);
      return;
    }
    let versions;
    try {
      versions = await invoke('learning_versions', { cwd, id: item.id });
    } catch (error) {
      showFailure(error);
      return;
    }
    if (!sameProject(cwd)) return;
    area.replaceChildren();
    state.versionAreas.set(item.id, { revision: item.revision, area });
    const rows = Array.isArray(versions) ? versions : [];
    if (rows.length === 0) {
      area.textContent = 'Noch keine frühere Fassung.';
      return;
    }
    for (const version of rows) {
      const row = document.createElement('div');
      row.className = 'chat-dock__memory-version';
      const label = document.createElement('small');
      label.textContent = `Fassung ${version.revision} · ${localTime(version.updated_at)}`;
      const text = document.createElement('p');
      text.textContent = version.body ?? '';
      row.append(label, text, button('Wiederherstellen', () => changeEntry(item, 'restore', { revision: version.revision })));
      area.append(row);
    }
  }

  function drawEntries(reply) {
    list.replaceChildren();
    const shown = state.versionAreas;
    state.versionAreas = new Map();
    const entries = Array.isArray(reply.entries) ? reply.entries : [];
    if (entries.length === 0) {
      const empty = document.createElement('li');
      empty.className = 'chat-dock__memory-empty';
      empty.textContent = 'Noch keine Einträge für dieses Projekt.';
      list.append(empty);
      return;
    }
    for (const item of entries) {
      const row = document.createElement('li');
      row.className = 'chat-dock__memory-item';
      const heading = document.createElement('strong');
      heading.textContent = entryHeading(item);
      const meta = document.createElement('small');
      meta.textContent = entryMeta(reply, item);
      const content = document.createElement('p');
      if (item.kind === 'skill') {
        content.append(item.description ?? '', document.createElement('br'), item.body ?? '');
      } else {
        content.textContent = item.body ?? '';
      }
      const actions = document.createElement('div');
      actions.className = 'chat-dock__memory-actions';
      if (!isDeleted(item)) {
        actions.append(button('Bearbeiten', () => enterEdit(item)));
        actions.append(isEnabled(item)
          ? button('Deaktivieren', () => changeEntry(item, 'deactivate'))
          : button('Aktivieren', () => changeEntry(item, 'activate')));
        actions.append(button('Löschen', () => changeEntry(item, 'delete')));
      }
      // A revision list on show stays while its entry is unchanged.
      const kept = shown.get(item.id);
      let versions;
      if (kept && kept.revision === item.revision) {
        versions = kept.area;
        state.versionAreas.set(item.id, kept);
      } else {
        versions = document.createElement('div');
        versions.className = 'chat-dock__memory-versions';
      }
      actions.append(button('Versionen', () => showVersions(item, versions)));
      row.append(heading, document.createElement('br'), meta, content, actions, versions);
      list.append(row);
    }
  }

  function drawConflicts(conflicts) {
    conflictList.replaceChildren();
    for (const conflict of Array.isArray(conflicts) ? conflicts : []) {
      if (!conflict || typeof conflict !== 'object') continue;
      const sides = conflictSides(conflict);
      const row = document.createElement('li');
      row.className = 'chat-dock__memory-item';
      const heading = document.createElement('strong');
      heading.textContent = sides.title;
      const local = document.createElement('p');
      local.textContent = sides.local;
      const remote = document.createElement('p');
      remote.textContent = sides.remote;
      const actions = document.createElement('div');
      actions.className = 'chat-dock__memory-actions';
      const resolve = (choice) => change('learning_resolve', () => ({ id: conflict.id, choice }));
      actions.append(button('Diese Version behalten', () => resolve('local')),
        button('Serverversion übernehmen', () => resolve('remote')));
      row.append(heading, local, remote, actions);
      conflictList.append(row);
    }
  }

  // One refresh at a time; requests meanwhile collapse into one after it.
  async function refresh() {
    if (state.running) {
      state.again = true;
      return new Promise((resolve) => state.waiters.push(resolve));
    }
    const cwd = projectPath();
    state.count += 1;
    if (cwd !== state.folder) {
      leaveEdit();
      state.versionAreas = new Map();
      state.folder = cwd;
    }
    if (!cwd) {
      list.replaceChildren();
      const empty = document.createElement('li');
      empty.className = 'chat-dock__memory-empty';
      empty.textContent = NO_PROJECT;
      list.append(empty);
      conflictList.replaceChildren();
      save.disabled = true;
      enabledBox.disabled = true;
      return finish();
    }
    state.running = true;
    try {
      const [reply, conflicts] = await Promise.all([
        invoke('learning_list', { cwd, query: search.value }),
        invoke('learning_conflicts', { cwd }),
      ]);
      if (sameProject(cwd)) {
        const settings = reply && typeof reply === 'object' ? reply : {};
        enabledBox.checked = settings.enabled === true || settings.enabled === 1;
        enabledBox.disabled = false;
        save.disabled = false;
        show(enabledBox.checked
          ? 'Automatisches Lernen ist aktiv.'
          : 'Automatisches Lernen ist pausiert. Manuelle Änderungen bleiben möglich.');
        drawEntries(settings);
        drawConflicts(conflicts);
      }
    } catch (error) {
      if (sameProject(cwd)) showFailure(error);
    }
    state.running = false;
    return finish();
  }

  async function finish() {
    if (!state.again) {
      const waiters = state.waiters.splice(0);
      for (const resolve of waiters) resolve();
      return;
    }
    state.again = false;
    const waiters = state.waiters.splice(0);
    await refresh();
    for (const resolve of waiters) resolve();
  }

  save.addEventListener('click', () => {
    const editing = state.editing;
    change('learning_save', () => {
      const input = { scope: scope.value, body: body.value };
      if (kind.value === 'skill') {
        input.slug = slug.value;
        input.description = description.value;
      }
      if (editing) {
        input.id = editing.id;
        input.expectedRevision = editing.revision;
      }
      return { kind: kind.value, input };
    }, leaveEdit);
  });

  enabledBox.addEventListener('change', async () => {
    const wanted = enabledBox.checked;
    const cwd = projectPath();
    try {
      await invoke('learning_set_enabled', { cwd, enabled: wanted });
    } catch (error) {
      enabledBox.checked = !wanted;
      showFailure(error);
      return;
    }
    await refresh();
  });

  kind.addEventListener('change', applyKind);
  search.addEventListener('input', () => {
    refresh();
  });
  applyKind();
  setInterval(() => {
    if (panel.open && projectPath()) refresh();
  }, POLL_MS);

  return { refresh };
}
