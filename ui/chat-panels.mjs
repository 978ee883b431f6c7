// The side panels the chat workspace keeps in step with its project and
// agent: the memory card and the DeepSeek memory card of the project page,
// the sync section of the settings page "sync" and the ORX key and model
// section of the page "programme". Every load reads the selection anew and
// drops an answer that arrives for a selection no longer shown; failures go
// to the chat as errors, except a failed sync run, which takes the sync
// status line. Outside text is always inserted as text.
import {
  MEMORY_MAX, TEXT, conflictText, keyView, mappableFolders, memoryLine, scopeChoice, scopeLabel, syncDoneText,
  syncStatusText,
} from './chat-panels-core.mjs';
import { errorText, shellApi } from './velka-shell.mjs';

// view: invoke, selection() {agent, cwd}, generation() (bumped on every
// project or agent change), showError, projectOptions() [{value, label}],
// chatsPath(), generalPath(), composerText(), setHarnessReady(bool),
// harnessRunGoing(), reloadChats(openNewest), reloadOpenChat().
export function installPanels(view) {
  const $ = (id) => document.getElementById(id);
  const { invoke } = view;
  const state = { voiceBusy: false, configured: false, syncing: false, syncDraw: 0 };

  const cwdNow = () => view.selection().cwd || null;
  const harnessShown = () => view.selection().agent === 'harness';

  function button(label, onClick, className = 'text-btn') {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = className;
    b.textContent = label;
    b.disabled = state.voiceBusy;
    b.addEventListener('click', onClick);
    return b;
  }

  function textLine(tag, text) {
    const el = document.createElement(tag);
    el.textContent = text;
    return el;
  }

  function emptyLine(text) {
    const li = textLine('li', text);
    li.className = 'chat-dock__memory-empty';
    return li;
  }

  // Runs a user's action; its failure is shown in the chat.
  const act = (work) => () => Promise.resolve().then(work).catch(view.showError);

  // One memory card: the memory store's or the harness store's. Its rows keep
  // the project they were loaded for; an edit or a deletion after the project
  // changed is refused rather than sent for the wrong project.
  function memoryCard({ list, input, scope, addButton, empty, line, commands, afterChange }) {
    const card = { cwd: undefined };

    function applyScope(reset) {
      if (!scope) return;
      const project = Array.from(scope.options).find((o) => o.value === 'project');
      const choice = scopeChoice(!!cwdNow(), reset ? 'project' : scope.value);
      if (project) project.disabled = choice.projectDisabled;
      scope.value = choice.value;
    }

    function stale() {
      if (card.cwd === cwdNow()) return false;
      view.showError(TEXT.projectChanged);
      return true;
    }

    function editRow(item, entry) {
      const field = document.createElement('textarea');
      field.maxLength = MEMORY_MAX;
      field.rows = 3;
      field.value = String(entry.text ?? '');
      field.disabled = state.voiceBusy;
      field.setAttribute('aria-label', 'Erinnerung bearbeiten');
      const save = button('Speichern', act(async () => {
        if (stale()) return;
        await invoke(commands.edit, { cwd: card.cwd, id: entry.id, text: field.value });
        await afterChange();
      }), 'star-button');
      const actions = document.createElement('div');
      actions.className = 'chat-dock__memory-actions';
      actions.append(save);
      item.replaceChildren(field, actions);
      field.focus();
    }

    function row(entry) {
      const item = document.createElement('li');
      item.className = 'chat-dock__memory-item';
      item.dataset.id = String(entry.id);
      const actions = document.createElement('div');
      actions.className = 'chat-dock__memory-actions';
      actions.append(
        button('Bearbeiten', () => editRow(item, entry)),
        button('Löschen', act(async () => {
          if (stale()) return;
          await invoke(commands.remove, { cwd: card.cwd, id: entry.id });
          await afterChange();
        })),
      );
      item.append(textLine('p', String(entry.text ?? '')), textLine('small', line(entry)), actions);
      return item;
    }

    async function load(resetScope = false) {
      if (!list) return;
      const cwd = cwdNow();
      const generation = view.generation();
      applyScope(resetScope);
      const reply = await invoke(commands.list, { cwd });
      if (generation !== view.generation() || cwd !== cwdNow()) return;
      card.cwd = cwd;
      const entries = Array.isArray(reply) ? reply.filter((e) => e && typeof e === 'object') : [];
      list.replaceChildren(...(entries.length ? entries.map(row) : [emptyLine(empty)]));
    }

    addButton?.addEventListener('click', act(async () => {
      const text = input.value.trim();
      if (commands.needsText && text === '') throw TEXT.emptyMemory;
      const chosen = scope ? scope.value : 'project';
      const cwd = cwdNow();
      if (commands.needsText && chosen === 'project' && !cwd) throw TEXT.noProject;
      await invoke(commands.add, { cwd, scope: chosen, text: commands.needsText ? text : input.value });
      input.value = '';
      await afterChange();
    }));

    return { load, applyScope, inputs: () => [input, scope, addButton, ...(list ? list.querySelectorAll('button, textarea') : [])] };
  }

  // The memory card of the project page.
  const memory = memoryCard({
    list: $('memoryList'),
    input: $('memoryInput'),
    scope: $('memoryScope'),
    addButton: $('memoryAddBtn'),
    empty: TEXT.noMemories,
    line: memoryLine,
    commands: { list: 'memory_list', add: 'memory_add', edit: 'memory_edit', remove: 'memory_delete', needsText: true },
    afterChange: () => memory.load(),
  });

  // "Kontext für diesen Auftrag anzeigen": the memory block the composer's
  // text would get now.
  $('memoryPreviewBtn')?.addEventListener('click', act(async () => {
    const cwd = cwdNow();
    if (!cwd) throw TEXT.noProject;
    const generation = view.generation();
    const block = await invoke('memory_context_preview', { cwd, text: view.composerText() });
    if (generation !== view.generation() || cwd !== cwdNow()) return;
    const out = $('memoryPreview');
    out.textContent = typeof block === 'string' && block !== '' ? block : TEXT.noContext;
    out.hidden = false;
  }));

  // The DeepSeek memory card, shown only with the harness agent.
  const harnessCard = $('projectHarnessMemory');
  const harnessMemory = memoryCard({
    list: $('harnessMemoryList'),
    input: $('harnessMemoryInput'),
    scope: $('harnessMemoryScope'),
    addButton: $('harnessMemoryAddBtn'),
    empty: TEXT.noHarnessMemories,
    line: (entry) => scopeLabel(entry.scope),
    commands: {
      list: 'harness_memory_list', add: 'harness_memory_add', edit: 'harness_memory_edit',
      remove: 'harness_memory_delete', needsText: false,
    },
    afterChange: async () => {
      await harnessMemory.load();
      await loadSync();
    },
  });

  // The sync section.
  const syncUrl = $('harnessSyncUrl');
  const syncToken = $('harnessSyncToken');
  const syncSave = $('harnessSyncSave');
  const syncNow = $('harnessSyncNow');
  const syncStatus = $('harnessSyncStatus');
  const syncProjects = $('harnessSyncProjects');
  const syncConflicts = $('harnessSyncConflicts');

  function syncNowState() {
    if (syncNow) syncNow.disabled = state.voiceBusy || state.syncing || !state.configured;
  }

  function projectRow(entry) {
    const name = String(entry.name ?? '');
    const item = document.createElement('li');
    item.className = 'chat-dock__memory-item';
    const folder = document.createElement('select');
    folder.setAttribute('aria-label', `Ordner für ${name}`);
    folder.disabled = state.voiceBusy;
    folder.add(new Option(TEXT.chooseFolder, ''));
    for (const option of mappableFolders(view.projectOptions(), view.chatsPath(), view.generalPath())) {
      folder.add(new Option(option.label, option.value));
    }
    const actions = document.createElement('div');
    actions.className = 'chat-dock__memory-actions';
    actions.append(folder, button('Zuordnen', act(async () => {
      if (!folder.value) throw TEXT.noFolder;
      await invoke('harness_sync_map_project', { projectId: entry.projectId, cwd: folder.value });
      await loadSync();
      await view.reloadChats(true);
    })));
    item.append(textLine('p', `${name}: lokalen Projektordner zuordnen`), actions);
    return item;
  }

  function conflictRow(conflict) {
    const item = document.createElement('li');
    item.className = 'chat-dock__memory-item';
    const resolve = (choice) => act(async () => {
      await invoke('harness_memory_resolve', { id: conflict.id, choice });
      await loadSync();
      if (harnessShown()) await harnessMemory.load();
    });
    const actions = document.createElement('div');
    actions.className = 'chat-dock__memory-actions';
    actions.append(button('Diese Fassung behalten', resolve('local')), button('Serverfassung übernehmen', resolve('remote')));
    item.append(textLine('p', conflictText(conflict)), actions);
    return item;
  }

  // The shared-sync list refreshes with the section, except on a background
  // pass, which it hears itself.
  async function loadSync(refreshShared = true) {
    if (!syncStatus) return;
    const draw = ++state.syncDraw;
    const status = await invoke('harness_sync_status');
    const conflicts = await invoke('harness_memory_conflicts');
    const shared = window.VelkaSharedSync;
    if (refreshShared && shared && typeof shared.refresh === 'function') shared.refresh().catch(() => {});
    if (draw !== state.syncDraw) return;
    const s = status && typeof status === 'object' ? status : {};
    state.configured = s.configured === true;
    if (syncUrl) syncUrl.value = typeof s.serverUrl === 'string' ? s.serverUrl : '';
    syncStatus.textContent = syncStatusText(s);
    syncNowState();
    const unmapped = Array.isArray(s.unmappedProjects) ? s.unmappedProjects.filter((p) => p && typeof p === 'object') : [];
    syncProjects?.replaceChildren(...unmapped.map(projectRow));
    const open = Array.isArray(conflicts) ? conflicts.filter((c) => c && typeof c === 'object') : [];
    syncConflicts?.replaceChildren(...open.map(conflictRow));
  }

  syncSave?.addEventListener('click', act(async () => {
    await invoke('harness_sync_configure', { serverUrl: syncUrl.value, deviceToken: syncToken.value });
    syncToken.value = '';
    await loadSync();
    document.dispatchEvent(new Event('velka:sync-configured'));
  }));

  syncNow?.addEventListener('click', async () => {
    if (state.syncing) return;
    state.syncing = true;
    syncNowState();
    syncStatus.textContent = TEXT.syncing;
    try {
      const reply = await invoke('harness_sync_now');
      document.dispatchEvent(new Event('velka:sync-completed'));
      await loadSync();
      if (harnessShown()) await harnessMemory.load();
      await view.reloadChats(true);
      syncStatus.textContent += syncDoneText(reply);
    } catch (error) {
      syncStatus.textContent = errorText(error);
    } finally {
      state.syncing = false;
      syncNowState();
    }
  });

  // The ORX key and model section.
  const keyField = $('harnessApiKey');
  const keyStatus = $('harnessApiKeyStatus');
  const keyRemove = $('harnessApiKeyRemove');

  async function loadKey() {
    if (!keyField) return;
    const present = (await invoke('harness_api_key_status')) === true;
    view.setHarnessReady(present);
    const shown = keyView(present);
    keyField.value = '';
    keyField.placeholder = shown.placeholder;
    keyStatus.textContent = shown.status;
    keyRemove.hidden = !shown.removable;
  }

  $('harnessApiKeySave')?.addEventListener('click', act(async () => {
    const key = keyField.value.trim();
    if (key === '') throw TEXT.emptyKey;
    await invoke('harness_api_key_set', { key });
    await loadKey();
  }));
  keyRemove?.addEventListener('click', act(async () => {
    await invoke('harness_api_key_set', { key: null });
    await loadKey();
  }));

  // A background sync pass: the section, and with the harness agent selected
  // and idle its memories, its chat list and the open chat.
  const shell = shellApi();
  if (shell && typeof shell.listen === 'function') {
    Promise.resolve(shell.listen('velka://harness-sync', () => {
      loadSync(false).catch(() => {});
      if (harnessShown() && !view.harnessRunGoing()) {
        harnessMemory.load()
          .then(() => view.reloadChats(false))
          .then(() => view.reloadOpenChat())
          .catch(view.showError);
      }
    })).catch(() => {});
  }

  return {
    // Every project or agent change: the memory card, the sync section and,
    // for the harness agent, its memory card, one after the other; the first
    // failure ends them.
    async load() {
      await memory.load(true);
      await loadSync();
      if (harnessShown()) await harnessMemory.load(true);
    },
    // At once on every project or agent change: the harness card and the key
    // section show only for the harness agent, which also loads its key.
    selectionChanged() {
      const harness = harnessShown();
      if (harnessCard) harnessCard.hidden = !harness;
      const route = $('harnessRoute');
      if (route) route.hidden = !harness;
      $('memoryPreview')?.setAttribute('hidden', '');
      memory.applyScope(true);
      harnessMemory.applyScope(true);
      if (harness) loadKey().catch(view.showError);
    },
    // A memory stored by voice.
    reloadMemory() {
      memory.load().catch(view.showError);
      if (harnessShown()) harnessMemory.load().catch(view.showError);
    },
    // The panels' inputs are disabled while voice is busy.
    controls(voiceBusy) {
      state.voiceBusy = voiceBusy;
      const owned = [...memory.inputs(), ...harnessMemory.inputs(), $('memoryPreviewBtn'), syncUrl, syncToken, syncSave,
        keyField, $('harnessApiKeySave'), keyRemove,
        ...(syncProjects ? syncProjects.querySelectorAll('button, select') : []),
        ...(syncConflicts ? syncConflicts.querySelectorAll('button') : [])];
      for (const el of owned) if (el) el.disabled = voiceBusy;
      syncNowState();
      memory.applyScope(false);
      harnessMemory.applyScope(false);
    },
  };
}
