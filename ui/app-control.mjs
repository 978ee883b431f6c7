// App control in the main window: every 750 ms the waiting agent requests
// are listed and performed, and each answer goes back to the core. The rules
// are in app-control-core.mjs; this module gives them the page: the chat
// workspace, ghost mode, the look and the controls of the settings dialog.
import { MESSAGES, POLL_MS, controlAllowed, controlLabel, createPoller, inputRefusal, perform } from './app-control-core.mjs';
import { invoke, shellApi } from './velka-shell.mjs';

const $ = (id) => document.getElementById(id);

const isButton = (el) => el.tagName === 'BUTTON' ||
  (el.tagName === 'INPUT' && ['button', 'submit', 'reset'].includes(el.type));
const isCheckbox = (el) => el.tagName === 'INPUT' && el.type === 'checkbox';
const isSelect = (el) => el.tagName === 'SELECT';

function controlKind(el) {
  if (isButton(el)) return 'button';
  if (isCheckbox(el)) return 'checkbox';
  return isSelect(el) ? 'select' : 'text';
}

// The controls with an id in the settings dialog's body that agents may see.
function controls() {
  const body = $('speechBody');
  if (!body) return [];
  return Array.from(body.querySelectorAll('input, select, button, textarea'))
    .filter((el) => controlAllowed(el.id, el.type));
}

function describeControl(el) {
  const around = el.closest('label');
  const described = {
    id: el.id,
    label: controlLabel({
      ariaLabel: el.getAttribute('aria-label'),
      labelText: around ? around.textContent : '',
      ownText: el.textContent,
      id: el.id,
    }),
    type: el.type || el.tagName.toLowerCase(),
    disabled: el.disabled === true,
  };
  if (!isButton(el)) described.value = isCheckbox(el) ? el.checked : el.value;
  if (isSelect(el)) described.options = Array.from(el.options, (o) => ({ value: o.value, label: o.label }));
  return described;
}

function availableControl(id) {
  const el = controls().find((c) => c.id === id);
  if (!el || el.disabled) throw new Error(MESSAGES.unavailable);
  return el;
}

// Changes the control as a user's edit would: the new value, then bubbling
// input and change events. A value the field's own rules refuse is undone.
function inputControl(id, value) {
  const el = availableControl(id);
  const kind = controlKind(el);
  const refusal = inputRefusal(kind, value, Array.from(el.options || [], (o) => ({ value: o.value, disabled: o.disabled })));
  if (refusal) throw new Error(refusal);
  const key = kind === 'checkbox' ? 'checked' : 'value';
  const before = el[key];
  el[key] = value;
  if (!el.validity.valid) {
    el[key] = before;
    throw new Error(MESSAGES.invalid);
  }
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
  return describeControl(el);
}

function clickControl(id) {
  const el = availableControl(id);
  if (!isButton(el)) throw new Error(MESSAGES.notButton);
  el.click();
}

function settingsNow() {
  const velka = window.Velka;
  const toggle = $('notifySystemToggle');
  return {
    theme: velka && typeof velka.getTheme === 'function' ? velka.getTheme() : null,
    notifications: !!(toggle && toggle.checked),
  };
}

const settings = Object.freeze({
  get: settingsNow,
  setTheme(theme) {
    const velka = window.Velka;
    if (velka && typeof velka.setTheme === 'function') velka.setTheme(theme);
  },
  setNotifications(on) {
    const toggle = $('notifySystemToggle');
    if (!toggle) return;
    toggle.checked = on;
    toggle.dispatchEvent(new Event('change', { bubbles: true }));
  },
  open() {
    const panel = $('speechPanel');
    if (!panel) return false;
    if (!panel.classList.contains('is-open')) $('settingsBtn')?.click();
    return panel.classList.contains('is-open');
  },
  controls: () => controls().map(describeControl),
  input: inputControl,
  click: clickControl,
});

function chat() {
  return window.VelkaChat || null;
}

const env = Object.freeze({
  invoke,
  ghostActive: () => !!(window.VelkaGhost && window.VelkaGhost.active),
  current: () => {
    const c = chat();
    return c && typeof c.current === 'function' ? c.current() : null;
  },
  chatName: (agent, cwd, id, fallback) => {
    const c = chat();
    return c && typeof c.chatName === 'function' ? c.chatName(agent, cwd, id, fallback) : fallback;
  },
  renameChat: (agent, cwd, id, name) => {
    const c = chat();
    if (!c || typeof c.renameChat !== 'function') throw new Error(MESSAGES.action);
    return c.renameChat(agent, cwd, id, name);
  },
  emit: (name, detail) => window.dispatchEvent(new CustomEvent(name, { detail })),
  settings,
});

const poller = createPoller({ invoke, performRequest: (request) => perform(request, env) });

setInterval(() => {
  const shell = shellApi();
  if (shell && typeof shell.invoke === 'function') poller.poll();
}, POLL_MS);
