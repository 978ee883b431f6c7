// The computer-use switch, in three places (the settings section
// "PC-Steuerung", the top bar and the mini bar), and the run-mode dialog that
// the chat dock's run-mode button opens for the chosen project and agent. The
// state shown is the one of this module's last successful call.
import { SWITCHING_OFF, SWITCHING_ON, runModeView, switchView } from './desktop-controls-core.mjs';
import { errorText, invoke } from './velka-shell.mjs';

const $ = (id) => document.getElementById(id);

const toggle = $('computerUseToggle');
const status = $('computerUseStatus');
const badges = [$('computerUseBadge'), $('computerUseMiniStop')].filter(Boolean);
const switches = [toggle, ...badges].filter(Boolean);

let desktopEnabled = false;
// A switch request is under way; a further click does nothing until it ends.
let saving = false;

function showStatus(text) {
  if (status) status.textContent = text;
}

function showSwitch(reply) {
  const view = switchView(reply);
  desktopEnabled = view.enabled;
  if (toggle) {
    toggle.textContent = view.toggleText;
    toggle.setAttribute('aria-pressed', view.state);
  }
  for (const badge of badges) {
    badge.hidden = false;
    badge.setAttribute('aria-checked', view.state);
    badge.setAttribute('aria-label', 'PC-Steuerung');
    badge.title = view.title;
  }
  showStatus(view.status);
}

async function flipSwitch() {
  if (saving) return;
  const enabled = !desktopEnabled;
  saving = true;
  for (const button of switches) button.disabled = true;
  showStatus(enabled ? SWITCHING_ON : SWITCHING_OFF);
  try {
    showSwitch(await invoke('computer_use_set', { enabled }));
  } catch (error) {
    showStatus(errorText(error));
  } finally {
    saving = false;
    for (const button of switches) button.disabled = false;
  }
}

for (const button of switches) {
  button.addEventListener('click', () => { flipSwitch(); });
}
invoke('computer_use_status', {}).then(showSwitch, (error) => showStatus(errorText(error)));

// The run-mode dialog. `context` is {cwd, provider} of its last opening; an
// answer that arrives for another opening, or after the dialog closed, is
// dropped.
const dialog = $('runModeDialog');
const choiceStandard = $('runModeStandard');
const choiceAuto = $('runModeAuto');
const dialogError = $('runModeError');
const runModeButton = $('autoRunChatStatus');
let context = null;

const isOpen = (taken) => !!dialog && dialog.open && context === taken;

function closeDialog() {
  context = null;
  if (dialog && dialog.open) dialog.close();
}

function setChoices(disabled) {
  choiceStandard.disabled = disabled;
  choiceAuto.disabled = disabled;
}

async function openDialog() {
  const cwd = $('projectSelect')?.value || '';
  const provider = $('agentSelect')?.value || '';
  if (!dialog || cwd === '') return;
  const taken = { cwd, provider };
  context = taken;
  dialogError.textContent = '';
  setChoices(true);
  if (!dialog.open) dialog.showModal();
  try {
    const flags = await invoke('auto_run_get', { cwd });
    const availability = provider === 'codex'
      ? await invoke('codex_auto_run_availability', { cwd })
      : { available: true };
    if (!isOpen(taken)) return;
    const view = runModeView(flags, provider, availability);
    choiceStandard.setAttribute('aria-pressed', view.standardPressed);
    choiceAuto.setAttribute('aria-pressed', view.autoPressed);
    choiceStandard.disabled = false;
    choiceAuto.disabled = !view.autoEnabled;
    dialogError.textContent = view.reason;
  } catch (error) {
    if (isOpen(taken)) dialogError.textContent = errorText(error);
  }
}

async function choose(enabled) {
  const taken = context;
  if (!taken || !isOpen(taken)) return;
  setChoices(true);
  try {
    await invoke('auto_run_set', { cwd: taken.cwd, provider: taken.provider, enabled });
  } catch (error) {
    if (!isOpen(taken)) return;
    dialogError.textContent = errorText(error);
    setChoices(false);
    return;
  }
  document.dispatchEvent(new CustomEvent('velka:auto-run-changed', { detail: { ...taken } }));
  if (isOpen(taken)) closeDialog();
}

if (dialog && choiceStandard && choiceAuto && dialogError) {
  runModeButton?.addEventListener('click', () => { openDialog(); });
  choiceStandard.addEventListener('click', () => { choose(false); });
  choiceAuto.addEventListener('click', () => { choose(true); });
  $('runModeClose')?.addEventListener('click', (event) => {
    event.preventDefault();
    closeDialog();
  });
  dialog.addEventListener('close', () => { context = null; });
  for (const id of ['projectSelect', 'agentSelect']) $(id)?.addEventListener('change', closeDialog);
}
