// The left bar (window.VelkaSidebar): the recent chats of every source in
// chat mode, the tree of project groups in projects mode, the agents' chat
// lists loaded page by page (at most four requests at once), marks, menus
// and the bar's keys. The rules live in sidebar-core.mjs; this module draws
// and talks to the chat workspace through the selectors and window events.
import { BUSY_TEXT } from './look-program-core.mjs';
import { profileStorage } from './profile-storage.mjs';
import { chatName } from './chat-names.mjs';
import { errorText, invoke, shellApi, toast } from './velka-shell.mjs';
import {
  LIST_COMMAND, STATE_KEY, WINDOW_MARGIN, addGroup, chatRows, chatSections, createQueue, displayName, dissolveGroup,
  entriesOf, groupIdOf, groupKey, hasListCommand, isExpanded, isStarred, isTextField, listArgs, listKey, matches, menuPosition,
  mergeEntries, moveToGroup, newGroupId, nextPage, normalizeQuery, normalizeThreads, parseState, projectKey,
  projectTree, pruneProjects, pruneStarred, removeFromGroup, renameGroup, rowTops, rowWindow, serializeState,
  setExpanded, toggleStar, windowCovers, withPage, GROUP_NAME_LIMIT,
} from './sidebar-core.mjs';

// Starts once the profile's storage is open (page-start.mjs).
export function start() {
  const $ = (id) => document.getElementById(id);
  const bar = $('sidebar');
  const listEl = bar.querySelector('.sidebar__list');
  const search = bar.querySelector('.sidebar__search');
  const newButton = bar.querySelector('.sidebar__new');
  const modeTabs = Array.from(bar.querySelectorAll('.sidebar__mode'));
  const topButton = $('sidebarBtn');
  const closeButton = $('sidebarCloseBtn');
  const projectSelect = $('projectSelect');
  const agentSelect = $('agentSelect');

  const LOADING_TEXT = 'Velka lädt noch – gleich noch einmal versuchen.';
  const PICK_PROJECT_TEXT = 'Wähle zuerst links unter „Projekte“ ein Projekt.';

  function readState() {
    try {
      return parseState(profileStorage.getItem(STATE_KEY));
    } catch (_) {
      return parseState(null);
    }
  }

  const state = readState();
  const folders = { chats: null, general: null, projects: [] };
  const lists = new Map();
  const queue = createQueue();
  let query = '';
  let shown = null;
  let editing = null;
  let drawFrame = 0;
  let drawTimer = 0;
  let lastDrawMs = 0;
  let drawing = false;

  function save() {
    try {
      profileStorage.setItem(STATE_KEY, serializeState(state));
    } catch (_) {
      // The bar keeps its state for this load.
    }
  }

  const isMini = () => document.body.classList.contains('is-mini');
  const generalPath = () => (folders.general ? folders.general.path : '');
  const chatsPath = () => (folders.chats ? folders.chats.path : '');
  const sources = () => [folders.chats, folders.general, ...folders.projects].filter(Boolean);
  const available = () => Array.from(agentSelect.options)
    .filter((o) => !o.disabled && !o.hidden && hasListCommand(o.value)).map((o) => o.value);

  // ---- Chat lists ----

  function emptyList() {
    return { entries: [], next: null, loading: false, error: '', failedPage: null, token: null };
  }

  // Loads the first page, or with `more` the next one; never two requests for
  // one list at once, and no further page of a complete list.
  function loadList(agent, cwd, more = false) {
    const key = listKey(agent, cwd);
    let list = lists.get(key);
    if (list && list.loading) return false;
    if (more && (!list || list.next === null)) return false;
    if (!list) {
      list = emptyList();
      lists.set(key, list);
    }
    const page = more ? list.next : null;
    const token = {};
    list.token = token;
    list.loading = true;
    list.error = '';
    const current = () => lists.get(key) === list && list.token === token;
    queue.run(() => invoke(LIST_COMMAND[agent], listArgs(agent, cwd, page))).then((reply) => {
      if (!current()) return;
      const threads = normalizeThreads(agent, reply);
      list.entries = withPage(list.entries, agent, cwd, threads, more);
      list.next = nextPage(agent, reply, threads.length, page ?? 0);
      if (list.next === null && pruneStarred(state, agent, cwd, list.entries.map((e) => e.id))) save();
    }, (error) => {
      if (!current()) return;
      list.error = errorText(error);
      list.failedPage = more;
    }).finally(() => {
      if (!current()) return;
      list.loading = false;
      scheduleDraw();
    });
    return true;
  }

  function retry(agent, cwd) {
    const list = lists.get(listKey(agent, cwd));
    loadList(agent, cwd, !!(list && list.failedPage));
  }

  // The list for drawing; a missing one is loaded and counted in `pass`.
  function need(pass, agent, cwd) {
    const key = listKey(agent, cwd);
    if (!lists.has(key) && loadList(agent, cwd)) pass.started += 1;
    return lists.get(key);
  }

  // The chat workspace loaded a list: it stands for the bar's own.
  function takeThreads(detail) {
    if (!detail || !hasListCommand(detail.agent) || typeof detail.cwd !== 'string' || detail.cwd === '') return;
    const { agent, cwd } = detail;
    const list = emptyList();
    list.entries = entriesOf(agent, cwd, detail.threads);
    const cursor = typeof detail.nextCursor === 'string' && detail.nextCursor !== '' ? detail.nextCursor : null;
    if (agent === 'codex') list.next = cursor;
    else if (agent === 'claude' && cursor !== null && Number.isFinite(Number(cursor))) list.next = Number(cursor);
    lists.set(listKey(agent, cwd), list);
    if (list.next === null && pruneStarred(state, agent, cwd, list.entries.map((e) => e.id))) save();
    scheduleDraw();
  }

  function sourceLists(pass) {
    const out = [];
    for (const source of sources()) {
      for (const agent of available()) {
        const list = pass ? need(pass, agent, source.path) : lists.get(listKey(agent, source.path));
        if (list) out.push({ agent, source, list });
      }
    }
    return out;
  }

  function recent() {
    return mergeEntries(sourceLists(null).map(({ list }) => list.entries)).map((e) => ({ ...e }));
  }

  // ---- Folders ----

  const folderOf = (reply) => (reply && typeof reply.path === 'string' && reply.path !== ''
    ? { path: reply.path, name: String(reply.name ?? reply.path) } : null);

  async function loadProjects() {
    try {
      const reply = await invoke('project_list');
      const fixed = new Set([chatsPath(), generalPath()]);
      folders.projects = (Array.isArray(reply) ? reply : [])
        .filter((p) => p && typeof p.path === 'string' && p.path !== '' && !fixed.has(p.path))
        .map((p) => ({ path: p.path, name: String(p.name ?? p.path) }));
      if (folders.chats && folders.general) {
        if (pruneProjects(state, [chatsPath(), generalPath(), ...folders.projects.map((p) => p.path)])) save();
      }
    } catch (_) {
      // The lists stay as they were.
    }
    scheduleDraw();
  }

  let foldersLoading = null;

  function loadFolders() {
    if (!foldersLoading) foldersLoading = fetchFolders().finally(() => { foldersLoading = null; });
    return foldersLoading;
  }

  async function fetchFolders() {
    for (const [name, command] of [['chats', 'chat_workspace'], ['general', 'general_workspace']]) {
      if (folders[name]) continue;
      try {
        folders[name] = folderOf(await invoke(command));
      } catch (_) {
        // Asked again by the next ensureLoaded.
      }
    }
    await loadProjects();
  }

  // ---- Opening the bar, views, modes ----

  function applyOpen() {
    bar.classList.toggle('is-open', state.open);
    bar.inert = !state.open;
    document.body.classList.toggle('sidebar-open', state.open);
    topButton.hidden = state.open;
    topButton.setAttribute('aria-expanded', String(state.open));
  }

  function setOpen(open) {
    const hadFocus = bar.contains(document.activeElement);
    state.open = open;
    save();
    applyOpen();
    if (!open && hadFocus) topButton.focus();
  }

  function setView(view) {
    const next = view === 'project' ? 'project' : 'chat';
    document.body.dataset.view = next;
    window.dispatchEvent(new CustomEvent('velka:view', { detail: next }));
  }

  function showMode() {
    for (const tab of modeTabs) tab.setAttribute('aria-selected', String(tab.dataset.mode === state.mode));
    scheduleDraw();
  }

  function setMode(mode) {
    state.mode = mode === 'projects' ? 'projects' : 'chat';
    save();
    showMode();
  }

  // ---- Actions ----

  function selectProject(folder) {
    if (projectSelect.disabled) {
      toast(BUSY_TEXT);
      return false;
    }
    if (projectSelect.value !== folder && Array.from(projectSelect.options).some((o) => o.value === folder)) {
      projectSelect.value = folder;
      projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
    }
    return true;
  }

  function showProject(folder) {
    if (!selectProject(folder)) return;
    setView('project');
  }

  function expandProject(folder) {
    setOpen(true);
    setMode('projects');
    setExpanded(state, projectKey(folder), true);
    save();
    scheduleDraw();
  }

  function openThread(entry) {
    if (!entry || !entry.id) return;
    if (entry.cwd !== projectSelect.value && projectSelect.disabled) {
      toast(BUSY_TEXT);
      return;
    }
    setView('chat');
    if (agentSelect.value !== entry.agent && Array.from(agentSelect.options).some((o) => o.value === entry.agent)) {
      if (window.VelkaChat) window.VelkaChat.pendingOpen = true;
      agentSelect.value = entry.agent;
      agentSelect.dispatchEvent(new Event('change', { bubbles: true }));
    }
    window.dispatchEvent(new CustomEvent('velka:open-chat', {
      detail: { agent: entry.agent, threadId: entry.id, cwd: entry.cwd },
    }));
  }

  function newChat() {
    const chat = window.VelkaChat;
    if (state.mode === 'chat' || isMini()) {
      const path = chatsPath() || (chat && typeof chat.chatPath === 'function' ? chat.chatPath() : '');
      if (!path || !chat || typeof chat.startChat !== 'function') {
        toast(LOADING_TEXT);
        return;
      }
      setView('chat');
      chat.startChat(path);
      return;
    }
    const selected = projectSelect.value;
    const button = $('newChatBtn');
    if (!selected || selected === chatsPath()) toast(PICK_PROJECT_TEXT);
    else if (!button || button.disabled) toast(BUSY_TEXT);
    else {
      setView('chat');
      button.click();
    }
  }

  // The project dialog opens before the wizard's hook fills it, so that the
  // hook can put the focus into it.
  function wizard(name) {
    const dialog = $('projectDialog');
    if (dialog) dialog.hidden = false;
    const hooks = window.VelkaProjectWizard;
    if (hooks && typeof hooks[name] === 'function') hooks[name]();
  }

  function newGroup(path = null) {
    const id = newGroupId();
    addGroup(state, id, path);
    editing = { id, text: state.groups.find((g) => g.id === id).name, fresh: true };
    save();
    scheduleDraw();
  }

  function change(apply) {
    if (apply()) save();
    scheduleDraw();
  }

  // ---- Menus ----

  const menu = document.createElement('div');
  menu.className = 'sidebar-menu star-panel is-open';
  menu.setAttribute('role', 'menu');
  menu.setAttribute('data-ui', '');
  let menuReturn = null;

  // The menu is in the page only while open: other modules take any menu they
  // find as something covering the page.
  function closeMenu(giveBack = false) {
    if (!menu.isConnected) return;
    menu.remove();
    menu.replaceChildren();
    if (giveBack && menuReturn && menuReturn.isConnected) menuReturn.focus();
    menuReturn = null;
  }

  // items: { label, run } | { heading } | 'separator'. `at` is the pointer
  // position, or null for a menu opened by keyboard below `owner`.
  function openMenu(items, owner, at) {
    closeMenu();
    for (const item of items) {
      if (item === 'separator') {
        const line = document.createElement('div');
        line.className = 'sidebar-menu__separator';
        line.setAttribute('role', 'separator');
        menu.append(line);
      } else if (item.heading) {
        const head = document.createElement('div');
        head.className = 'sidebar-menu__heading';
        head.textContent = item.heading;
        menu.append(head);
      } else {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'sidebar-menu__item';
        button.setAttribute('role', 'menuitem');
        button.textContent = item.label;
        button.addEventListener('click', () => {
          closeMenu(true);
          item.run();
        });
        menu.append(button);
      }
    }
    menuReturn = owner;
    menu.hidden = false;
    document.body.append(menu);
    const box = menu.getBoundingClientRect();
    const place = menuPosition({
      pointer: at,
      anchor: at ? null : owner.getBoundingClientRect(),
      width: box.width,
      height: box.height,
      viewWidth: window.innerWidth,
      viewHeight: window.innerHeight,
    });
    menu.style.left = `${place.x}px`;
    menu.style.top = `${place.y}px`;
    menu.querySelector('[role="menuitem"]')?.focus();
  }

  menu.addEventListener('keydown', (e) => {
    const items = Array.from(menu.querySelectorAll('[role="menuitem"]'));
    const index = items.indexOf(document.activeElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      items[(index + step + items.length) % items.length]?.focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeMenu(true);
    } else if (e.key === 'Tab') {
      e.preventDefault();
    }
  });
  document.addEventListener('pointerdown', (e) => {
    if (menu.isConnected && !menu.contains(e.target)) closeMenu();
  }, true);
  window.addEventListener('blur', () => closeMenu());
  menu.addEventListener('contextmenu', (e) => e.preventDefault());

  // The context menu of an element, by pointer or by keyboard.
  function withMenu(element, items) {
    element.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      e.stopPropagation();
      openMenu(items(), element, { x: e.clientX, y: e.clientY });
    });
    element.addEventListener('keydown', (e) => {
      if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
        e.preventDefault();
        openMenu(items(), element, null);
      }
    });
  }

  function projectMenu(project) {
    const own = groupIdOf(state, project.path);
    const items = [
      { label: 'Neue Gruppe', run: () => newGroup() },
      { label: `Neue Gruppe mit „${project.name}“`, run: () => newGroup(project.path) },
    ];
    const others = state.groups.filter((g) => g.id !== own);
    if (others.length) {
      items.push({ heading: 'Verschieben nach' });
      for (const group of others) {
        items.push({ label: group.name, run: () => change(() => moveToGroup(state, project.path, group.id)) });
      }
    }
    if (own) items.push({ label: 'Aus Gruppe nehmen', run: () => change(() => removeFromGroup(state, project.path)) });
    return items;
  }

  function groupMenu(group) {
    return [
      { label: 'Neue Gruppe', run: () => newGroup() },
      'separator',
      {
        label: 'Gruppe umbenennen',
        run: () => {
          editing = { id: group.id, text: group.name, fresh: true };
          scheduleDraw();
        },
      },
      { label: 'Gruppe auflösen', run: () => change(() => dissolveGroup(state, group.id)) },
    ];
  }

  // ---- Drawing ----

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(className, text, key, run) {
    const node = el('button', className, text);
    node.type = 'button';
    if (key) node.dataset.key = key;
    if (run) node.addEventListener('click', run);
    return node;
  }

  const isShown = (entry) => !!shown && shown.agent === entry.agent && shown.threadId === entry.id && shown.cwd === entry.cwd;

  function newChatButton(entry, key) {
    const node = button('sidebar-chat', undefined, key, () => openThread(entry));
    const dot = el('span', `sidebar-chat__dot sidebar-chat__dot--${entry.agent}`);
    dot.setAttribute('aria-hidden', 'true');
    node.append(dot, el('span', 'sidebar-chat__title', entry.title));
    node.title = `${entry.title} · ${displayName(entry.agent)}`;
    withMenu(node, () => [{
      label: isStarred(state, entry) ? 'Markierung entfernen' : 'Markieren',
      run: () => change(() => {
        toggleStar(state, entry);
        return true;
      }),
    }]);
    return node;
  }

  // A chat's button: the one a list drew last is kept while its title stays.
  function chatButton(entry, list) {
    const key = `chat:${entry.agent}:${entry.cwd}:${entry.id}`;
    const kept = list.nodes.get(key);
    const node = kept && kept.title === entry.title && !list.next.has(key) ? kept.node : newChatButton(entry, key);
    if (!list.next.has(key)) list.next.set(key, { node, title: entry.title });
    if (isShown(entry)) node.setAttribute('aria-current', 'true');
    else node.removeAttribute('aria-current');
    return node;
  }

  // Error lines, the loading note and "Mehr laden" for some lists.
  function listNotes(parts, nodes, loadingText) {
    for (const { agent, source, list } of parts) {
      if (!list.error) continue;
      const line = el('p', 'sidebar__note sidebar__note--error', `${source.name} · ${displayName(agent)}: Chats konnten nicht geladen werden.`);
      line.title = list.error;
      line.append(' ', button('text-btn', 'Erneut versuchen', `retry:${agent}:${source.path}`, () => retry(agent, source.path)));
      nodes.push(line);
    }
    if (loadingText && parts.some((p) => p.list.loading)) nodes.push(el('p', 'sidebar__note', loadingText));
    const paged = parts.filter((p) => p.list.next !== null && !p.list.error);
    if (paged.length) {
      const key = `more:${paged.map((p) => listKey(p.agent, p.source.path)).join('|')}`;
      nodes.push(button('sidebar__more text-btn', 'Mehr laden', key, () => {
        for (const p of paged) loadList(p.agent, p.source.path, true);
      }));
    }
  }

  // The chat mode's merged lists, kept while no list changed (a list that
  // changes gets a new array of entries).
  let merged = { lists: [], entries: [] };
  function mergedChats(lists) {
    const same = lists.length === merged.lists.length && lists.every((l, i) => l === merged.lists[i]);
    if (!same) merged = { lists, entries: mergeEntries(lists) };
    return merged.entries;
  }

  function drawChatMode(pass, nodes) {
    const head = el('div', 'sidebar__head');
    const general = button('sidebar__general', 'Velka Chat', 'general', () => {
      window.dispatchEvent(new CustomEvent('velka:open-general-chat'));
    });
    general.title = 'Allgemeinen Chat öffnen';
    general.disabled = !generalPath() || projectSelect.disabled;
    if (generalPath() && projectSelect.value === generalPath()) general.setAttribute('aria-current', 'true');
    head.append(el('h2', 'sidebar__title', 'Zuletzt'), general);
    nodes.push(head);

    const parts = sourceLists(pass);
    const entries = mergedChats(parts.map((p) => p.list.entries));
    const { starred, rest } = chatSections(state, entries, {
      query,
      generalPath: generalPath(),
      title: (e) => chatName(profileStorage, e.agent, e.cwd, e.id, e.title),
    });
    fillList(chatList, chatRows({ starred, rest }));
    nodes.push(chatList.box);
    const busy = parts.some((p) => p.list.loading || p.list.error);
    if (!starred.length && !rest.length && !busy) nodes.push(el('p', 'sidebar__note', query ? 'Kein Chat gefunden.' : 'Noch keine Chats.'));
    listNotes(parts, nodes, 'Chats werden geladen …');
  }

  function projectNode(pass, project, nameHit) {
    const key = projectKey(project.path);
    const open = query !== '' || isExpanded(state, key);
    const node = el('div', 'sidebar-project');
    const row = el('div', 'sidebar-project__row');
    const toggle = button('sidebar-toggle', open ? '▾' : '▸', `ptoggle:${project.path}`, () => change(() => {
      setExpanded(state, key, !isExpanded(state, key));
      return true;
    }));
    toggle.setAttribute('aria-label', `${project.name} ${open ? 'zuklappen' : 'aufklappen'}`);
    toggle.setAttribute('aria-expanded', String(open));
    const name = button('sidebar-project__name', project.name, `pname:${project.path}`, () => showProject(project.path));
    name.title = project.path;
    withMenu(name, () => projectMenu(project));
    row.append(toggle, name);
    node.append(row);
    if (!open) return node;
    const parts = available().map((agent) => ({ agent, source: project, list: need(pass, agent, project.path) }));
    let entries = mergeEntries(parts.map((p) => p.list.entries));
    if (query !== '' && !nameHit) entries = entries.filter((e) => matches(e.title, query));
    const chats = el('div', 'sidebar-project__chats');
    const list = rowList(key);
    fillList(list, chatRows({ rest: entries }));
    const inner = [list.box];
    const loading = parts.some((p) => p.list.loading);
    if (!entries.length) inner.push(el('p', 'sidebar__note', loading ? 'Chats werden geladen …' : 'Noch keine Chats'));
    listNotes(parts, inner, entries.length ? 'Chats werden geladen …' : null);
    chats.append(...inner);
    node.append(chats);
    return node;
  }

  function groupNode(pass, group, members) {
    const key = groupKey(group.id);
    const open = query !== '' || isExpanded(state, key);
    const node = el('div', 'sidebar-group');
    const row = el('div', 'sidebar-group__row');
    const flip = () => change(() => {
      setExpanded(state, key, !isExpanded(state, key));
      return true;
    });
    const toggle = button('sidebar-toggle', open ? '▾' : '▸', `gtoggle:${group.id}`, flip);
    toggle.setAttribute('aria-label', `Gruppe ${group.name} ${open ? 'zuklappen' : 'aufklappen'}`);
    toggle.setAttribute('aria-expanded', String(open));
    row.append(toggle);
    if (editing && editing.id === group.id) row.append(nameField(group));
    else {
      const name = button('sidebar-group__name', group.name, `gname:${group.id}`, flip);
      withMenu(name, () => groupMenu(group));
      row.append(name);
    }
    withMenu(toggle, () => groupMenu(group));
    node.append(row);
    if (open) for (const project of members) node.append(projectNode(pass, project, matches(project.name, query)));
    return node;
  }

  function finishEditing(keep) {
    if (!editing) return;
    const { id, text } = editing;
    editing = null;
    if (keep && renameGroup(state, id, text)) save();
    scheduleDraw();
  }

  function nameField(group) {
    const field = el('input', 'sidebar-group__field star-field');
    field.type = 'text';
    field.maxLength = GROUP_NAME_LIMIT;
    field.value = editing.text;
    field.dataset.key = `gedit:${group.id}`;
    field.setAttribute('aria-label', 'Name der Gruppe');
    field.addEventListener('input', () => {
      if (editing) editing.text = field.value;
    });
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        finishEditing(true);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        finishEditing(false);
      }
    });
    field.addEventListener('blur', () => {
      if (!drawing && field.isConnected) finishEditing(true);
    });
    return field;
  }

  function drawProjectsMode(pass, nodes) {
    const head = el('div', 'sidebar__head');
    const add = button('sidebar__add', '+', 'add', () => wizard('start'));
    add.title = 'Neues Projekt';
    add.setAttribute('aria-label', 'Neues Projekt');
    head.append(el('h2', 'sidebar__title', 'Projekte'), add,
      button('sidebar__open text-btn', 'Bestehenden Ordner öffnen', 'open', () => wizard('openExisting')));
    nodes.push(head);
    if (query !== '') for (const project of folders.projects) for (const agent of available()) need(pass, agent, project.path);
    const chatHit = (path) => available().some((agent) => {
      const list = lists.get(listKey(agent, path));
      return !!list && list.entries.some((e) => matches(e.title, query));
    });
    const tree = projectTree(state, folders.projects, query, chatHit);
    const box = el('div', 'sidebar-tree');
    box.id = 'projectTree';
    for (const item of tree) {
      box.append(item.kind === 'group'
        ? groupNode(pass, item.group, item.projects)
        : projectNode(pass, item.project, matches(item.project.name, query)));
    }
    nodes.push(box);
    if (query !== '' && !tree.length) {
      const loading = Array.from(lists.values()).some((l) => l.loading);
      nodes.push(el('p', 'sidebar__note', loading ? 'Chats werden durchsucht …' : 'Nichts gefunden.'));
    }
  }

  // ---- Windows of long lists ----

  // The chat mode's rows live in one box, and an open project's chats in one
  // box each: only the rows in view and within the margin around it are in
  // the page, sized spacers stand for the rest. A list keeps its nodes by key
  // from one drawing to the next.
  function createList() {
    const list = {
      box: el('div', 'sidebar__rows'), rows: [], tops: [0], index: new Map(), ranges: [], spacers: [],
      nodes: new Map(), next: new Map(), at: null, guessed: false,
    };
    // A row focused at the drawn rows' edge (by Tab or by a script) brings its
    // neighbours along at once, before the next key.
    list.box.addEventListener('focusin', (e) => {
      if (drawing) return;
      const index = e.target.dataset ? list.index.get(e.target.dataset.key) : undefined;
      if (index === undefined) return;
      const present = (i) => i < 0 || i >= list.rows.length || list.ranges.some(([s, end]) => i >= s && i < end);
      if (present(index - 1) && present(index + 1)) return;
      placeRows(list, viewOf(list, list.box.offsetTop), e.target);
    });
    return list;
  }

  const chatList = createList();
  // The open projects' lists by project, and those the last redraw used.
  let projectLists = new Map();
  let usedLists = new Map();
  let windowFrame = 0;

  function rowList(key) {
    const list = projectLists.get(key) || usedLists.get(key) || createList();
    usedLists.set(key, list);
    return list;
  }

  const shownLists = () => (state.mode === 'projects' ? Array.from(projectLists.values()) : [chatList]);

  // The view in a list's own coordinates, from its top in the scrolled list
  // (null when it was not laid out yet: then its first rows count). A list
  // not laid out (the bar hidden) counts the window's height.
  function viewOf(list, at) {
    const height = listEl.clientHeight || window.innerHeight;
    return { top: at === null ? 0 : listEl.scrollTop - at, height };
  }

  // Where every list stands, read at once before anything is written.
  function measureLists() {
    for (const list of [chatList, ...projectLists.values()]) list.at = list.box.isConnected ? list.box.offsetTop : null;
  }

  // The focused row and its neighbours stay in the page wherever the view is,
  // so that the keyboard always finds the next row.
  function keptRows(list, extra = null) {
    const active = extra || (list.box.contains(document.activeElement) ? document.activeElement : null);
    const index = active && active.dataset ? list.index.get(active.dataset.key) : undefined;
    return index === undefined ? [] : [index - 1, index, index + 1];
  }

  function rowNode(list, row) {
    if (row.kind === 'chat') return chatButton(row.entry, list);
    const kept = list.nodes.get(row.key);
    const node = kept && !list.next.has(row.key) ? kept.node : el('h3', 'sidebar__section', 'Markiert');
    list.next.set(row.key, { node, title: '' });
    return node;
  }

  // The spacers before and after all rows stay the same nodes (0 and 1), so
  // that a window that moves never moves its rows; those between rows come
  // after them.
  function spacer(list, index, height) {
    let node = list.spacers[index];
    if (!node) {
      node = el('div', 'sidebar__spacer');
      node.setAttribute('aria-hidden', 'true');
      list.spacers[index] = node;
    }
    if (node.style.height !== `${height}px`) node.style.height = `${height}px`;
    return node;
  }

  // Puts the rows of a list's window into its box; rows that stay keep their
  // nodes.
  function placeRows(list, view, extra = null) {
    const { ranges, spacers: gaps } = rowWindow(list.tops, { ...view, margin: WINDOW_MARGIN, keep: keptRows(list, extra) });
    const nodes = [];
    list.next = new Map();
    const last = ranges.length;
    ranges.forEach(([start, end], i) => {
      if (gaps[i] > 0) nodes.push(spacer(list, i === 0 ? 0 : i + 1, gaps[i]));
      for (let r = start; r < end; r += 1) nodes.push(rowNode(list, list.rows[r]));
    });
    if (gaps[last] > 0) nodes.push(spacer(list, last === 0 ? 0 : 1, gaps[last]));
    const was = drawing;
    drawing = true;
    try {
      reconcile(list.box, nodes);
    } finally {
      drawing = was;
    }
    list.nodes = list.next;
    list.ranges = ranges;
  }

  // A list's rows for a redraw, placed for the view where the list stood.
  function fillList(list, rows) {
    list.rows = rows;
    list.tops = rowTops(rows.map((r) => r.height));
    list.index = new Map(rows.map((r, i) => [r.key, i]));
    list.guessed = list.at === null;
    placeRows(list, viewOf(list, list.at));
  }

  // A new window once the view comes within half the margin of a list's
  // drawn rows, or once a list drawn before it was laid out is; the rows
  // themselves are the last redraw's.
  function moveWindows() {
    windowFrame = 0;
    if (drawFrame) return;
    const lists = shownLists().filter((l) => l.box.isConnected);
    const views = lists.map((l) => viewOf(l, l.box.offsetTop));
    lists.forEach((list, i) => {
      if (list.guessed || !windowCovers(list.tops, list.ranges, { ...views[i], slack: WINDOW_MARGIN / 2 })) {
        list.guessed = false;
        placeRows(list, views[i]);
      }
    });
  }

  function scheduleWindows() {
    if (!windowFrame) windowFrame = requestAnimationFrame(moveWindows);
  }

  listEl.addEventListener('scroll', scheduleWindows, { passive: true });
  new ResizeObserver(scheduleWindows).observe(listEl);

  function draw() {
    drawFrame = 0;
    const started = performance.now();
    const pass = { started: 0 };
    const nodes = [];
    measureLists();
    usedLists = new Map();
    if (state.mode === 'projects') drawProjectsMode(pass, nodes);
    else drawChatMode(pass, nodes);
    projectLists = usedLists;

    const focused = listEl.contains(document.activeElement) ? document.activeElement.dataset.key : null;
    const scroll = listEl.scrollTop;
    drawing = true;
    try {
      reconcile(listEl, nodes);
    } finally {
      drawing = false;
    }
    // Setting it lays the list out at once: only when there is a place to keep.
    if (scroll > 0) listEl.scrollTop = scroll;
    const field = listEl.querySelector('.sidebar-group__field');
    if (field && editing) {
      field.focus();
      if (editing.fresh) field.select();
      else field.setSelectionRange(field.value.length, field.value.length);
      editing.fresh = false;
    } else if (focused) {
      const again = Array.from(listEl.querySelectorAll('[data-key]')).find((n) => n.dataset.key === focused);
      again?.focus({ preventScroll: true });
    }
    lastDrawMs = performance.measure('velka-sidebar-draw', { start: started }).duration;
    // Lists drawn before they were laid out get their window once they are.
    if (shownLists().some((l) => l.guessed)) scheduleWindows();
    if (pass.started === 0) window.dispatchEvent(new CustomEvent('velka:sidebar-changed'));
  }

  // Puts `nodes` into `parent` in order, moving only what changed place, so
  // that a redraw of a long list leaves the unchanged entries where they are.
  function reconcile(parent, nodes) {
    const staying = new Set(nodes);
    for (let child = parent.firstChild; child;) {
      const next = child.nextSibling;
      if (!staying.has(child)) child.remove();
      child = next;
    }
    let current = parent.firstChild;
    for (const node of nodes) {
      if (node === current) {
        current = current.nextSibling;
      } else {
        parent.insertBefore(node, current);
      }
    }
    while (current) {
      const next = current.nextSibling;
      current.remove();
      current = next;
    }
  }

  // While lists still load, a costly redraw waits a few times its own length,
  // so that the replies keep coming in between redraws.
  function scheduleDraw() {
    if (drawFrame || drawTimer) return;
    const wait = queue.running + queue.waiting > 0 ? Math.min(1000, lastDrawMs * 4) : 0;
    if (wait < 20) {
      drawFrame = requestAnimationFrame(draw);
      return;
    }
    drawTimer = setTimeout(() => {
      drawTimer = 0;
      drawFrame = requestAnimationFrame(draw);
    }, wait);
  }

  // ---- Keys and controls ----

  function textFieldFocused() {
    const active = document.activeElement;
    if (!active || active === document.body) return false;
    return isTextField({ tag: active.tagName, type: active.getAttribute('type'), editable: active.isContentEditable, id: active.id });
  }

  const panelOpen = () => !!$('speechPanel')?.classList.contains('is-open') || $('projectDialog')?.hidden === false;

  document.addEventListener('keydown', (e) => {
    if (!e.ctrlKey || e.altKey || e.shiftKey || e.metaKey || isMini()) return;
    const key = e.key.toLowerCase();
    if (key === 'b') {
      if (textFieldFocused()) return;
      e.preventDefault();
      setOpen(!state.open);
    } else if (key === 'k' || key === 'n') {
      if (panelOpen()) return;
      e.preventDefault();
      if (key === 'n') {
        newChat();
        return;
      }
      setOpen(true);
      search.focus();
      search.select();
    }
  });

  search.addEventListener('input', () => {
    query = normalizeQuery(search.value);
    scheduleDraw();
  });
  search.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    if (search.value !== '') {
      search.value = '';
      query = '';
      scheduleDraw();
    } else {
      setOpen(false);
    }
  });

  topButton.addEventListener('click', () => {
    setOpen(true);
    closeButton.focus();
  });
  closeButton.addEventListener('click', () => {
    setOpen(false);
    topButton.focus();
  });
  for (const tab of modeTabs) tab.addEventListener('click', () => setMode(tab.dataset.mode));
  newButton.addEventListener('click', newChat);
  $('projectDialogClose')?.addEventListener('click', () => {
    $('projectDialog').hidden = true;
  });
  $('sidebarSettings')?.addEventListener('click', () => {
    if (!$('speechPanel')?.classList.contains('is-open')) $('settingsBtn')?.click();
  });
  listEl.addEventListener('contextmenu', (e) => {
    if (state.mode !== 'projects' || e.target.closest('button, input')) return;
    e.preventDefault();
    openMenu([{ label: 'Neue Gruppe', run: () => newGroup() }], listEl, { x: e.clientX, y: e.clientY });
  });

  // ---- Events ----

  window.addEventListener('velka:threads', (e) => takeThreads(e.detail));
  window.addEventListener('velka:chat-opened', (e) => {
    const d = e.detail || {};
    shown = d.threadId ? { agent: d.agent, cwd: d.cwd, threadId: d.threadId } : null;
    scheduleDraw();
  });
  window.addEventListener('velka:open-chat', (e) => {
    if (e.detail && e.detail.threadId) setView('chat');
  });
  window.addEventListener('velka:chat-renamed', scheduleDraw);
  window.addEventListener('velka:app-chat-created', () => {
    lists.clear();
    scheduleDraw();
  });
  document.addEventListener('velka:agent-availability', scheduleDraw);
  agentSelect.addEventListener('change', scheduleDraw);
  projectSelect.addEventListener('change', scheduleDraw);
  document.addEventListener('velka-projects-loaded', () => {
    const dialog = $('projectDialog');
    const wasOpen = !!dialog && !dialog.hidden;
    loadProjects();
    if (wasOpen && projectSelect.value && projectSelect.value !== chatsPath()) {
      dialog.hidden = true;
      setMode('projects');
      showProject(projectSelect.value);
    }
  });

  // ---- Start ----

  async function showVersion() {
    const app = shellApi() && shellApi().app;
    if (!app || typeof app.getVersion !== 'function') return;
    try {
      $('sidebarVersion').textContent = `Velka ${await app.getVersion()}`;
    } catch (_) {
      // The foot stays without a version.
    }
  }

  // Loads the folders when they are missing and every chat list of the chat
  // mode's sources, whatever the bar's mode (the mini mode lists them).
  function ensureLoaded() {
    const loadAll = () => {
      sourceLists({ started: 0 });
      scheduleDraw();
    };
    if (folders.chats && folders.general) loadAll();
    else loadFolders().then(loadAll);
  }

  window.VelkaSidebar = Object.freeze({
    get generalPath() {
      return generalPath();
    },
    recent,
    current: () => (shown ? { ...shown } : null),
    projects: () => folders.projects.map((p) => ({ ...p })),
    openThread,
    newChat,
    selectProject,
    showProject,
    expandProject,
    setView,
    ensureLoaded,
  });

  applyOpen();
  showMode();
  setView(state.mode === 'projects' ? 'project' : 'chat');
  showVersion();
  loadFolders();
}
