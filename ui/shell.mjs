// Page-wide wiring: the look chooses the agent, a request to open a chat of
// another agent is made again once the agent has switched, and the sky shows
// no browser context menu.
import { BUSY_TEXT, agentToLook, lookToAgent } from './look-program-core.mjs';
// Imported so that this module starts after the scene, which reads its look
// from the profile's storage; the start-up step below needs that look.
import './profile-storage.mjs';
import { invoke, toast } from './velka-shell.mjs';

const RETRY_POLL_MS = 100;
const RETRY_LIMIT_MS = 3000;

const agentSelect = () => document.getElementById('agentSelect');

function setLook(look) {
  const velka = window.Velka;
  if (velka && typeof velka.setTheme === 'function') velka.setTheme(look);
}

// The look chooses the agent. While the agent cannot change (a task runs or
// voice input is on) the look is set back, here and in the core.
function followLook(look) {
  const agent = lookToAgent(look);
  const select = agentSelect();
  if (!agent || !select || select.value === agent) return;
  if (!Array.from(select.options).some((option) => option.value === agent)) return;
  if (select.disabled) {
    const kept = agentToLook(select.value);
    if (kept) {
      setLook(kept);
      invoke('velka_ui_changed', { change: { kind: 'theme', value: kept } }).catch(() => {});
    }
    toast(BUSY_TEXT);
    return;
  }
  select.value = agent;
  select.dispatchEvent(new Event('change', { bubbles: true }));
}

window.addEventListener('velka:theme', (e) => followLook(e.detail));
{
  const velka = window.Velka;
  if (velka && typeof velka.getTheme === 'function') followLook(velka.getTheme());
}

// The chat workspace opens only chats of the selected agent; a request for
// another agent switches the look first and is then sent once more.
let pendingRetry = 0;
window.addEventListener('velka:open-chat', (e) => {
  const detail = e.detail;
  if (!detail || !detail.threadId || !detail.agent || detail.retried === true) return;
  const select = agentSelect();
  if (select && select.value === detail.agent) return;
  const look = agentToLook(detail.agent);
  if (!look) return;
  if (select && select.disabled) {
    toast(BUSY_TEXT);
    return;
  }
  const chat = window.VelkaChat;
  if (chat) {
    try {
      chat.pendingOpen = true;
    } catch (_) {
      // A chat workspace that does not take the flag opens its newest chat.
    }
  }
  setLook(look);
  clearInterval(pendingRetry);
  const started = Date.now();
  const poll = setInterval(() => {
    const now = agentSelect();
    if (now && now.value === detail.agent && !now.disabled) {
      clearInterval(poll);
      setTimeout(() => {
        window.dispatchEvent(new CustomEvent('velka:open-chat', { detail: { ...detail, retried: true } }));
      }, 0);
    } else if (Date.now() - started >= RETRY_LIMIT_MS) {
      clearInterval(poll);
    }
  }, RETRY_POLL_MS);
  pendingRetry = poll;
});

// No browser menu over the sky; text, fields, messages and approvals keep it.
const KEEPS_MENU = 'input, textarea, [contenteditable]:not([contenteditable="false"]), .chat-message, .chat-approval';
document.addEventListener('contextmenu', (e) => {
  const target = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
  if (target && (target.isContentEditable || target.closest(KEEPS_MENU))) return;
  const selection = window.getSelection();
  if (selection && !selection.isCollapsed && selection.toString() !== '') return;
  e.preventDefault();
});
