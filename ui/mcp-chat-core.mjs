// The MCP setup form's rules without the page: which draft fits the chat,
// how a draft is completed and how the form's fields become a server.

const texts = (list) => (Array.isArray(list) ? list.filter((t) => typeof t === 'string') : []);
export const first = (list) => texts(list)[0] ?? '';
const isObject = (value) => !!value && typeof value === 'object' && !Array.isArray(value);

export const NO_PROJECT = 'Bitte zuerst ein Projekt wählen.';

// The draft the form opens with: the given one, or a new http connection for
// the chosen project and agent; null when neither names a project.
export function openingDraft(draft, project, agent) {
  const given = isObject(draft) ? draft : null;
  const server = given && isObject(given.server) ? given.server : null;
  if (first(server && server.projects) === '' && !project) return null;
  if (given) return { ...given, server: server ? { ...server } : {} };
  return { server: { projects: [project], agents: [agent], transport: 'http' } };
}

// A draft for the setup window: the fields a server needs, empty where missing.
export function windowDraft(draft) {
  const server = { ...draft.server };
  for (const key of ['id', 'name', 'command', 'url']) if (typeof server[key] !== 'string') server[key] = '';
  if (!Array.isArray(server.args)) server.args = [];
  return { ...draft, server };
}

// The saved servers of the draft's project and agent (exact texts).
export function scopeServers(servers, draft) {
  const project = first(draft.server.projects);
  const agent = first(draft.server.agents);
  return (Array.isArray(servers) ? servers : [])
    .filter((s) => isObject(s) && texts(s.projects).includes(project) && texts(s.agents).includes(agent));
}

// The saved server that a draft's name proposes again, ignoring case.
export function sameNamed(servers, draft) {
  const name = typeof draft.server.name === 'string' ? draft.server.name.toLowerCase() : '';
  if (name === '') return null;
  return servers.find((s) => typeof s.name === 'string' && s.name.toLowerCase() === name) ?? null;
}

// The first draft for the chosen project (ignoring case) and agent.
export function draftFor(drafts, project, agent) {
  if (!project || !Array.isArray(drafts)) return null;
  const wanted = project.toLowerCase();
  return drafts.find((d) => isObject(d) && isObject(d.server) &&
    first(d.server.projects).toLowerCase() === wanted && first(d.server.agents) === agent) ?? null;
}

// One argument per non-empty line; lines end at a line feed, with or without
// a carriage return before it.
export function splitArgs(text) {
  return String(text ?? '').split(/\r?\n/).filter((line) => line !== '');
}

// The server the form saves: the draft's record with the form's fields.
export function formServer(base, savedId, fields) {
  const http = fields.transport === 'http';
  return {
    ...base,
    id: savedId,
    name: fields.name.trim(),
    description: fields.description.trim(),
    usageRule: fields.usageRule.trim(),
    transport: fields.transport,
    url: http ? fields.url.trim() : '',
    command: http ? '' : fields.command.trim(),
    args: http ? [] : splitArgs(fields.args),
  };
}

// The token to send: '' removes the stored one, null keeps it.
export function tokenArgument(remove, token) {
  if (remove) return '';
  const trimmed = String(token ?? '').trim();
  return trimmed === '' ? null : trimmed;
}

// A new connection in the scope of `server`, keeping its profile, projects
// and agents.
export function emptyServer(server) {
  const kept = {};
  for (const key of ['profileId', 'projects', 'agents']) if (server[key] !== undefined) kept[key] = server[key];
  return { id: '', name: '', description: '', usageRule: '', transport: 'http', command: '', args: [], url: '', ...kept };
}

export const savedText = (name, tools) => `MCP ${name}: ${tools} Werkzeuge verbunden. Für die nächste Nachricht bereit.`;
export const connectedText = (tools) => `Verbunden: ${tools} Werkzeuge. Ab deiner nächsten Nachricht in diesem Chat verfügbar.`;
export const UNTESTED = 'Gespeichert, aber noch nicht erfolgreich getestet. ';
