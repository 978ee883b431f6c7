// Looks and agents: each look of the star sky belongs to one agent. Pure
// mappings shared by the chat workspace, the left bar and the shell module;
// no page access, so they can be tested on their own.

export const LOOK_TO_AGENT = Object.freeze({
  velka: 'codex',
  opus: 'claude',
  orx: 'harness',
});

const AGENT_NAMES = Object.freeze({
  codex: 'Codex',
  claude: 'Claude',
  harness: 'DeepSeek',
});

// Shown whenever a look, agent or chat switch is refused while a task runs;
// it names no agent because any of them may be the busy one.
export const BUSY_TEXT = 'Velka arbeitet noch – warte, bis der Auftrag fertig ist, oder drück Stop.';

const own = (object, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(object, key);

export function lookToAgent(look) {
  return own(LOOK_TO_AGENT, look) ? LOOK_TO_AGENT[look] : null;
}

export function agentToLook(agent) {
  for (const look of Object.keys(LOOK_TO_AGENT)) {
    if (LOOK_TO_AGENT[look] === agent) return look;
  }
  return null;
}

export function programName(agent) {
  return own(AGENT_NAMES, agent) ? AGENT_NAMES[agent] : 'Codex';
}

// The project folder to show after an agent switch: the agent's saved folder
// when it is still available, except on the project page, which keeps the
// folder it shows.
export function providerProjectForSwitch(currentPath, savedPath, view, availablePaths) {
  if (view === 'project' || !savedPath) return currentPath;
  const available = availablePaths ? Array.from(availablePaths) : [];
  return available.includes(savedPath) ? savedPath : currentPath;
}
