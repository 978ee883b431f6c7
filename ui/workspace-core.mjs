// Rules of the project page's files, MCP and SSH cards that need no page:
// which artifact is an image, which servers a project and agent use, how a
// row is labelled, what the add forms send and what a shared template fills.

export const IMAGE_EXTENSIONS = ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.svg', '.bmp', '.ico'];

// Whether an artifact's path names an image, in any letter case.
export function isImagePath(path) {
  const lower = String(path ?? '').toLowerCase();
  return IMAGE_EXTENSIONS.some((extension) => lower.endsWith(extension));
}

const texts = (value) => (Array.isArray(value) ? value.filter((v) => typeof v === 'string') : []);
const text = (value) => (typeof value === 'string' ? value : '');

// The servers connected to this project and agent, in the registry's order:
// both named exactly in the server's lists.
export function connectedServers(servers, project, agent) {
  if (!Array.isArray(servers)) return [];
  return servers.filter((server) => server && typeof server === 'object'
    && texts(server.projects).includes(project) && texts(server.agents).includes(agent));
}

export function serverLabel(server) {
  return `${text(server.name)} · ${server.transport === 'stdio' ? 'lokal' : 'HTTPS'}`;
}

export function toolsText(names) {
  const list = texts(names);
  return `Werkzeuge: ${list.length ? list.join(', ') : 'keine'}`;
}

// What a shared template shows of a server: its connection, nothing else.
export function templateJson(server) {
  const { name, transport, command, args, url } = server;
  return JSON.stringify({ name, transport, command, args, url }, null, 2);
}

// One argument per line; empty lines are left out, the others kept as typed.
export function argumentLines(value) {
  return String(value ?? '').split(/\r?\n/).filter((line) => line !== '');
}

// The server that the add form saves for this project and agent; the save
// gives it an id and the active profile.
export function newServer(form, project, agent) {
  return {
    id: '',
    profileId: '',
    name: form.name.trim(),
    transport: form.transport,
    command: form.command.trim(),
    args: argumentLines(form.args),
    url: form.url.trim(),
    projects: [project],
    agents: [agent],
  };
}

// The shared templates of a `shared_sync_status` reply that carry a
// connection.
export function sharedTemplates(status) {
  const list = status && Array.isArray(status.templates) ? status.templates : [];
  return list.filter((t) => t && t.config && typeof t.config === 'object' && !Array.isArray(t.config))
    .map((t) => t.config);
}

export function templateName(config) {
  return `Geteilte Vorlage: ${text(config.name)}`;
}

// What a template puts into the add form; missing values stay empty.
export function templateForm(config) {
  return {
    name: text(config.name),
    transport: text(config.transport),
    command: text(config.command),
    args: texts(config.args).join('\n'),
    url: text(config.url),
  };
}

export function sshLabel(profile) {
  return `${text(profile.name)} · ${text(profile.user)}@${text(profile.host)}:${profile.port}`;
}

export function fingerprintText(fingerprints) {
  return `Fingerabdruck: ${texts(fingerprints).join(', ')}. Vergleiche ihn mit einer vertrauenswürdigen Quelle.`;
}

// The profile that the SSH form saves, in the record's order.
export function newSshProfile(form) {
  return {
    id: '',
    name: form.name.trim(),
    host: form.host.trim(),
    port: Number(form.port),
    user: form.user.trim(),
    keyPath: form.keyPath.trim(),
  };
}
