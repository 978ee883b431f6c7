// The MCP setup form's module. In the setup window (mcp-window.html) the core
// hands the page the draft it was opened with, as
// window.__VELKA_MCP_CONTEXT__, before any script runs: the window's scope
// selectors take its project and agent, and the bar's buttons move, minimise
// and close the window through mcp_setup_control. The main page loads the
// module too and has no such context.
import { errorText, invoke } from './velka-shell.mjs';

const $ = (id) => document.getElementById(id);

// The draft of the setup window, or null outside it.
export function setupContext() {
  const context = window.__VELKA_MCP_CONTEXT__;
  return context && typeof context === 'object' && !Array.isArray(context) ? context : null;
}

// The first entry of a list of texts, or the empty text.
const first = (list) => (Array.isArray(list) && typeof list[0] === 'string' ? list[0] : '');

// Gives a hidden scope selector the one value it offers.
function offer(select, value) {
  if (!select) return;
  const option = document.createElement('option');
  option.value = value;
  option.textContent = value;
  select.replaceChildren(option);
  select.value = value;
}

// Whether the form is saving or closing; a close then waits for it.
let busy = false;
let draft = null;

function showStatus(text) {
  const status = $('mcpWindowStatus');
  if (status) status.textContent = text;
}

// Closing the form: the draft leaves the drafts folder first, so that it is
// not offered again; a failure to remove it keeps the window open.
async function closeForm() {
  if (busy) return;
  busy = true;
  try {
    if (draft && typeof draft.id === 'string') {
      await invoke('mcp_chat_dismiss', { id: draft.id });
      draft = null;
    }
    await invoke('mcp_setup_control', { action: 'close' });
  } catch (error) {
    showStatus(errorText(error));
  } finally {
    busy = false;
  }
}

function control(action) {
  invoke('mcp_setup_control', { action }).catch((error) => showStatus(errorText(error)));
}

function startSetupWindow(context) {
  draft = context;
  const server = context.server && typeof context.server === 'object' ? context.server : {};
  offer($('projectSelect'), first(server.projects));
  offer($('agentSelect'), first(server.agents));
  $('mcpWindowMinimize')?.addEventListener('click', () => control('minimize'));
  $('mcpWindowDrag')?.addEventListener('mousedown', (event) => {
    if (event.button === 0) control('drag');
  });
  $('mcpWindowClose')?.addEventListener('click', () => { closeForm(); });
}

const context = setupContext();
if (context && $('mcpWindowBar')) startSetupWindow(context);
