// The project dialog's two faces: the wizard that creates a new project in
// three steps (name, parent folder, template) and the form for an existing
// folder. The chat workspace installs it once and hands it the folder dialog,
// the default parent folder and the function that creates the project.
import { WIZARD_TEXT, stepError, wizardTarget, wizardView } from './project-page-core.mjs';

const messageOf = (error) => (error && typeof error.message === 'string' ? error.message : String(error));

// `document`: where the dialog's elements are looked up by id; `defaultParent`:
// a folder text or nothing; `create(parent, name, kind)`: rejects with the
// error to show; `pickFolder(options)`: the folder dialog, a text or nothing
// when cancelled (may be missing).
export function installProjectWizard({ document: doc, defaultParent, create, pickFolder }) {
  const $ = (id) => doc.getElementById(id);
  const el = {
    title: $('projectDialogTitle'),
    addRow: $('projectAddRow'),
    path: $('projectPath'),
    createRow: $('projectCreateRow'),
    step: $('projectStep'),
    blocks: [$('projectNameStep'), $('projectParentStep'), $('projectKindStep')],
    name: $('projectName'),
    parent: $('projectParent'),
    browse: $('projectParentBrowse'),
    kind: $('projectKind'),
    preview: $('projectPreview'),
    error: $('projectCreateError'),
    back: $('projectCreateBack'),
    next: $('projectCreateNext'),
    confirm: $('projectCreateConfirm'),
  };
  const fields = [el.name, el.parent, el.kind];
  // step: 0 name, 1 parent folder, 2 template. The generation is raised by
  // start and openExisting, so that a folder dialog opened before ignores
  // its answer.
  const state = { step: 0, busy: false, browsing: false, generation: 0 };

  function setError(text) {
    el.error.textContent = text;
    el.error.hidden = text === '';
  }

  function showTarget() {
    el.preview.textContent = wizardTarget(el.parent.value, el.name.value);
  }

  function render() {
    const view = wizardView(state.step);
    el.blocks.forEach((block, i) => { block.hidden = !view.blocks[i]; });
    el.step.textContent = view.stepText;
    el.preview.hidden = view.previewHidden;
    el.back.hidden = view.backHidden;
    el.next.hidden = view.nextHidden;
    el.confirm.hidden = view.confirmHidden;
    showTarget();
    fields[state.step].focus();
  }

  function stepValid() {
    const field = fields[state.step];
    const message = stepError(state.step, field.value);
    setError(message);
    if (message) field.focus();
    return message === '';
  }

  function next() {
    if (state.busy || state.step >= 2 || !stepValid()) return;
    state.step += 1;
    render();
  }

  function back() {
    if (state.busy || state.step <= 0) return;
    state.step -= 1;
    setError('');
    render();
  }

  function setBusy(busy) {
    state.busy = busy;
    for (const button of [el.back, el.next, el.confirm]) button.disabled = busy;
    el.confirm.textContent = busy ? WIZARD_TEXT.creating : WIZARD_TEXT.confirm;
  }

  async function confirm() {
    if (state.step !== 2 || state.busy || !stepValid()) return;
    setBusy(true);
    try {
      await create(el.parent.value.trim(), el.name.value.trim(), el.kind.value);
      el.name.value = '';
      showTarget();
    } catch (error) {
      setError(messageOf(error));
    } finally {
      setBusy(false);
    }
  }

  async function browse() {
    if (state.step !== 1 || state.busy || state.browsing) return;
    const generation = state.generation;
    state.browsing = true;
    el.browse.disabled = true;
    try {
      if (typeof pickFolder !== 'function') {
        setError(WIZARD_TEXT.noDialog);
        return;
      }
      const options = { directory: true, multiple: false, title: WIZARD_TEXT.browseTitle };
      const current = el.parent.value.trim();
      if (current !== '') options.defaultPath = current;
      const chosen = await pickFolder(options);
      const unchanged = generation === state.generation && state.step === 1 && !el.createRow.hidden;
      if (typeof chosen === 'string' && chosen.trim() !== '' && unchanged) {
        el.parent.value = chosen;
        setError('');
        render();
      }
    } catch (error) {
      if (generation === state.generation && state.step === 1) setError(messageOf(error));
    } finally {
      state.browsing = false;
      el.browse.disabled = false;
    }
  }

  function start() {
    if (state.busy) return;
    state.generation += 1;
    state.step = 0;
    setError('');
    el.title.textContent = WIZARD_TEXT.newTitle;
    el.addRow.hidden = true;
    el.createRow.hidden = false;
    if (el.parent.value === '') {
      const parent = typeof defaultParent === 'function' ? defaultParent() : '';
      el.parent.value = typeof parent === 'string' ? parent : '';
    }
    render();
  }

  function openExisting() {
    if (state.busy) return;
    state.generation += 1;
    el.title.textContent = WIZARD_TEXT.existingTitle;
    el.createRow.hidden = true;
    el.addRow.hidden = false;
    el.path.focus();
  }

  el.next.addEventListener('click', next);
  el.back.addEventListener('click', back);
  el.confirm.addEventListener('click', confirm);
  el.browse.addEventListener('click', browse);
  for (const field of [el.name, el.parent]) {
    field.addEventListener('input', showTarget);
    // Enter goes one step on and never creates the project.
    field.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.isComposing) return;
      e.preventDefault();
      next();
    });
  }

  return { start, openExisting };
}
