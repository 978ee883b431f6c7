// Recurring tasks: the section "Wiederkehrende Aufgaben" of the settings page
// "aufgaben" (form and list) and the scheduler of the main window, which asks
// the core every 15 seconds for due tasks, claims at most one and hands it to
// the chat workspace's task runner (`window.VelkaTaskRunner`). Tasks therefore
// run only while the program runs, and only when their agent is free.
//
// The pure parts and the two controllers are exported for tests; the page part
// starts itself when a document exists.

export const TASKS_PAGE = 'aufgaben';
export const TICK_MS = 15000;
const HOUR_MS = 3600000;

export const TASK_TEXT = Object.freeze({
  runNote: 'Velka führt fällige Aufgaben aus, solange die App läuft und der Agent frei ist. '
    + 'Nach einer Pause wird höchstens ein Lauf nachgeholt. Aufgaben werden nicht auf andere PCs übertragen.',
  savedNote: 'Gespeichert werden der aktuell gewählte Agent, das Projekt und bei ORX das aktuelle Modell.',
  empty: 'Noch keine wiederkehrenden Aufgaben.',
  create: 'Aufgabe anlegen',
  update: 'Änderungen speichern',
  editHint: 'Agent und Projekt bleiben für diese Aufgabe erhalten.',
  saved: 'Aufgabe gespeichert.',
  noFirstRun: 'Bitte den ersten Lauf angeben.',
  paused: 'Pausiert',
  pause: 'Pausieren',
  resume: 'Aktivieren',
  edit: 'Bearbeiten',
  remove: 'Löschen',
  details: 'Auftrag und Status',
  startFailed: 'Start fehlgeschlagen: ',
});

export const TASK_INTERVALS = Object.freeze([
  Object.freeze({ minutes: 60, label: '60 Minuten' }),
  Object.freeze({ minutes: 1440, label: '24 Stunden' }),
  Object.freeze({ minutes: 10080, label: '7 Tage' }),
]);
export const START_INTERVAL = 1440;

// Unicode White_Space, which the core trims too (String.prototype.trim also
// takes U+FEFF and leaves U+0085).
const EDGE_SPACE = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;

export function trimSpace(text) {
  return String(text ?? '').replace(EDGE_SPACE, '');
}

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

const two = (n) => String(n).padStart(2, '0');

// The value of a datetime-local field for a moment: local date and time to
// the minute.
export function localInputValue(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Milliseconds of a datetime-local value (read as local time); NaN when empty
// or unreadable.
export function inputValueMs(value) {
  if (typeof value !== 'string' || !/^\d{4,}-\d\d-\d\dT\d\d:\d\d(:\d\d(\.\d+)?)?$/.test(value)) return NaN;
  return new Date(value).getTime();
}

// The one line of a listed task: name, agent and next run (or "Pausiert").
export function taskLine(task) {
  const when = task.enabled ? new Date(task.nextRun).toLocaleString() : TASK_TEXT.paused;
  return `${task.name} · ${task.agent} · ${when}`;
}

// The task a save sends. `edited` is the listed task being changed, or null
// for a new one, whose agent and project come from `selection` ({cwd, agent,
// provider, model}, the chat's current choice).
export function taskToSave({ edited, selection, name, prompt, intervalMinutes, nextRun }) {
  return {
    id: edited ? edited.id : '',
    profileId: edited ? edited.profileId : 'default',
    name: trimSpace(name),
    prompt: trimSpace(prompt),
    cwd: edited ? edited.cwd : selection.cwd,
    agent: edited ? edited.agent : selection.agent,
    provider: edited ? edited.provider : selection.provider,
    model: edited ? edited.model : selection.model,
    intervalMinutes,
    nextRun,
    enabled: edited ? edited.enabled : true,
    lastStatus: edited ? edited.lastStatus : '',
  };
}

// The scheduler without its timer. `invoke` is the shell's command function,
// `runner()` the chat workspace's task runner (or nothing yet), `now()` the
// page's time; `onError` gets the text of a failed tick or start, `onStarted`
// is called after a claimed task was handed on.
export function createScheduler({ invoke, runner, now = () => Date.now(), onError = () => {}, onStarted = () => {} }) {
  let ticking = false;

  async function startOne(tasks, run) {
    for (const task of tasks) {
      if (!task || !task.enabled || task.nextRun > now() || !run.ready(task)) continue;
      const claimed = await invoke('scheduled_task_claim', { id: task.id });
      if (!claimed) continue;
      try {
        await run.run(claimed);
      } catch (error) {
        // The claim has moved the due time: the task is not tried again before it.
        const text = errorText(error);
        await invoke('scheduled_task_result', { id: claimed.id, status: TASK_TEXT.startFailed + text });
        onError(text);
      }
      await onStarted();
      return;
    }
  }

  async function tick() {
    const run = runner();
    if (ticking || !run) return;
    ticking = true;
    try {
      const tasks = await invoke('scheduled_task_list', {});
      await startOne(Array.isArray(tasks) ? tasks : [], run);
    } catch (error) {
      onError(errorText(error));
    } finally {
      ticking = false;
    }
  }

  return { tick };
}

// ---------------------------------------------------------------------------
// The page

function element(doc, tag, className, text) {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function field(doc, label, control) {
  const wrap = element(doc, 'label', 'settings-field');
  wrap.append(element(doc, 'span', '', label), control);
  return wrap;
}

function buildSection(doc, root) {
  root.classList.add('task-panel');
  const name = element(doc, 'input', 'field');
  name.id = 'taskName';
  name.type = 'text';
  name.maxLength = 120;
  name.autocomplete = 'off';
  const prompt = element(doc, 'textarea', 'field');
  prompt.id = 'taskPrompt';
  prompt.maxLength = 16000;
  prompt.rows = 4;
  const interval = element(doc, 'select', 'field');
  interval.id = 'taskInterval';
  for (const { minutes, label } of TASK_INTERVALS) {
    const option = element(doc, 'option', '', label);
    option.value = String(minutes);
    option.selected = minutes === START_INTERVAL;
    interval.append(option);
  }
  const first = element(doc, 'input', 'field');
  first.id = 'taskFirst';
  first.type = 'datetime-local';
  const save = element(doc, 'button', 'star-button', TASK_TEXT.create);
  save.id = 'taskSave';
  save.type = 'button';
  const actions = element(doc, 'div', 'settings-actions');
  actions.append(save);
  const hint = element(doc, 'p', 'settings-note task-panel__hint', TASK_TEXT.editHint);
  hint.id = 'taskEditHint';
  hint.hidden = true;
  const status = element(doc, 'div', 'test-result');
  status.id = 'taskStatus';
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  const list = element(doc, 'ul', 'task-panel__list');
  list.id = 'taskList';
  root.append(
    element(doc, 'p', 'settings-note', TASK_TEXT.runNote),
    field(doc, 'Name', name),
    field(doc, 'Auftrag', prompt),
    field(doc, 'Wiederholung', interval),
    field(doc, 'Erster Lauf', first),
    element(doc, 'p', 'settings-note', TASK_TEXT.savedNote),
    hint,
    actions,
    status,
    list,
  );
}

// Wires the section `root`: form, list and the scheduler's timer. `selection()`
// answers the chat's current project, agent and harness choice.
export function mountTasks(root, {
  doc = root.ownerDocument, invoke, selection, runner, now = () => Date.now(),
  setInterval: every = globalThis.setInterval,
} = {}) {
  if (!root.querySelector('#taskList')) buildSection(doc, root);
  const $ = (id) => root.querySelector(`#${id}`);
  const nameEl = $('taskName');
  const promptEl = $('taskPrompt');
  const intervalEl = $('taskInterval');
  const firstEl = $('taskFirst');
  const saveEl = $('taskSave');
  const hintEl = $('taskEditHint');
  const statusEl = $('taskStatus');
  const listEl = $('taskList');

  let edited = null;
  let saving = false;
  let loads = 0;
  firstEl.value = localInputValue(now() + HOUR_MS);

  const show = (text) => { statusEl.textContent = text; };

  function resetForm() {
    edited = null;
    nameEl.value = '';
    promptEl.value = '';
    saveEl.textContent = TASK_TEXT.create;
    hintEl.hidden = true;
  }

  function selectInterval(minutes) {
    const value = String(minutes);
    if (!Array.from(intervalEl.options).some((o) => o.value === value)) {
      // A stored interval outside the three choices stays what it is.
      const option = element(doc, 'option', '', `${minutes} Minuten`);
      option.value = value;
      intervalEl.append(option);
    }
    intervalEl.value = value;
  }

  function startEdit(task) {
    edited = task;
    nameEl.value = task.name;
    promptEl.value = task.prompt;
    selectInterval(task.intervalMinutes);
    firstEl.value = localInputValue(task.nextRun);
    saveEl.textContent = TASK_TEXT.update;
    hintEl.hidden = false;
  }

  async function act(work) {
    try {
      await work();
    } catch (error) {
      show(errorText(error));
    }
  }

  function row(task) {
    const item = element(doc, 'li', 'task-panel__task');
    item.dataset.taskId = task.id;
    const line = element(doc, 'div', 'task-panel__line', taskLine(task));
    const details = element(doc, 'details', 'task-panel__details');
    details.append(
      element(doc, 'summary', '', TASK_TEXT.details),
      element(doc, 'div', 'task-panel__cwd', task.cwd),
      element(doc, 'div', 'task-panel__prompt', task.prompt),
      element(doc, 'div', 'task-panel__status', task.lastStatus),
    );
    const buttons = element(doc, 'div', 'settings-actions');
    const button = (text, work) => {
      const b = element(doc, 'button', 'text-btn', text);
      b.type = 'button';
      b.addEventListener('click', () => act(work));
      buttons.append(b);
    };
    button(task.enabled ? TASK_TEXT.pause : TASK_TEXT.resume, async () => {
      await invoke('scheduled_task_save', { task: { ...task, enabled: !task.enabled } });
      await refresh();
    });
    button(TASK_TEXT.edit, () => startEdit(task));
    button(TASK_TEXT.remove, async () => {
      await invoke('scheduled_task_delete', { id: task.id });
      if (edited && edited.id === task.id) resetForm();
      await refresh();
    });
    item.append(line, details, buttons);
    return item;
  }

  async function refresh() {
    // Only the newest load may draw.
    const mine = ++loads;
    try {
      const tasks = await invoke('scheduled_task_list', {});
      if (mine !== loads) return;
      const list = Array.isArray(tasks) ? tasks : [];
      if (list.length === 0) {
        listEl.replaceChildren(element(doc, 'li', 'task-panel__empty', TASK_TEXT.empty));
      } else {
        listEl.replaceChildren(...list.map(row));
      }
    } catch (error) {
      if (mine === loads) show(errorText(error));
    }
  }

  async function save() {
    if (saving) return;
    const nextRun = inputValueMs(firstEl.value);
    if (!Number.isFinite(nextRun)) {
      show(TASK_TEXT.noFirstRun);
      return;
    }
    saving = true;
    saveEl.disabled = true;
    try {
      const task = taskToSave({
        edited,
        selection: edited ? null : selection(),
        name: nameEl.value,
        prompt: promptEl.value,
        intervalMinutes: Number(intervalEl.value),
        nextRun,
      });
      await invoke('scheduled_task_save', { task });
      resetForm();
      show(TASK_TEXT.saved);
      await refresh();
    } catch (error) {
      show(errorText(error));
    } finally {
      saving = false;
      saveEl.disabled = false;
    }
  }

  saveEl.addEventListener('click', save);
  doc.addEventListener('velka:task-completed', () => { refresh(); });

  const scheduler = createScheduler({ invoke, runner, now, onError: show, onStarted: refresh });
  every(() => scheduler.tick(), TICK_MS);
  refresh();
  return { refresh, save, scheduler };
}

function start() {
  const root = document.querySelector(`#speechBody > [data-page="${TASKS_PAGE}"]`);
  const shell = window.__VELKA_SHELL__;
  if (!root || !shell || typeof shell.invoke !== 'function') return;
  const value = (id) => {
    const el = document.getElementById(id);
    return el && typeof el.value === 'string' ? el.value : '';
  };
  mountTasks(root, {
    doc: document,
    invoke: (cmd, args) => shell.invoke(cmd, args),
    selection: () => ({
      cwd: value('projectSelect'),
      agent: value('agentSelect'),
      provider: value('harnessProvider'),
      model: value('harnessModel'),
    }),
    runner: () => window.VelkaTaskRunner,
  });
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
}
