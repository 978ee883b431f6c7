// The project page's files, MCP and SSH cards: the project's registered
// files, new folders and text files and its builds; the MCP servers of the
// selected project and agent with the shared MCP templates; the user's SSH
// connections and remote commands. Each card shows its last result or error
// in its own output line. The project is the value of `projectSelect`, the
// agent that of `agentSelect` (both filled by the chat workspace).
import {
  connectedServers, fingerprintText, isImagePath, newServer, newSshProfile, serverLabel, sharedTemplates, sshLabel,
  templateForm, templateJson, templateName, toolsText,
} from './workspace-core.mjs';
import { errorText, inApp, invoke, shellApi } from './velka-shell.mjs';

const NO_FILES = 'Noch keine Dateien aufgenommen.';
const NO_SERVERS = 'Noch kein MCP-Server verbunden.';
const NO_SSH = 'Noch keine SSH-Verbindung gespeichert.';
const NO_PROJECT = 'Bitte zuerst ein Projekt wählen.';
const BUILDING = 'Build läuft …';
const SHARE_NOTE = 'Nur die hier gezeigten Verbindungsdaten werden synchronisiert. Keine Kennwörter, Tokens oder '
  + 'lokale Dateiinhalte in Argumenten eintragen. Auf anderen PCs wird die Vorlage erst nach Auswahl aktiviert.';
const PUBLISHED = 'Vorlage für den nächsten Abgleich freigegeben. Änderungen später erneut freigeben.';
const TEMPLATE_HINT = 'Lokale Pfade prüfen und anschließend speichern. Die Vorlage ist noch nicht aktiv.';

const $ = (id) => document.getElementById(id);
const projectSelect = $('projectSelect');
const agentSelect = $('agentSelect');
const selectedProject = () => projectSelect?.value || '';
const selectedAgent = () => agentSelect?.value || '';

const files = {
  list: $('artifactList'), output: $('artifactOutput'), folder: $('workspaceFolder'), path: $('artifactPath'),
  content: $('artifactContent'), generation: 0, project: null,
};
const mcp = {
  list: $('mcpList'), output: $('mcpOutput'), fold: $('mcpAddFold'), name: $('mcpName'), transport: $('mcpTransport'),
  command: $('mcpCommand'), args: $('mcpArgs'), url: $('mcpUrl'), generation: 0,
};
const ssh = {
  list: $('sshList'), output: $('sshOutput'), name: $('sshName'), host: $('sshHost'), port: $('sshPort'),
  user: $('sshUser'), keyPath: $('sshKey'), command: $('sshCommand'), generation: 0,
};

function show(card, value) {
  card.output.textContent = errorText(value);
}

function button(label, action) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'text-btn';
  b.textContent = label;
  b.addEventListener('click', action);
  return b;
}

function row(label, ...actions) {
  const item = document.createElement('div');
  item.className = 'workspace-row';
  const name = document.createElement('span');
  name.className = 'workspace-row__name';
  name.textContent = label;
  const buttons = document.createElement('div');
  buttons.className = 'workspace-row__actions';
  buttons.append(...actions);
  item.append(name, buttons);
  return item;
}

function note(text) {
  const p = document.createElement('p');
  p.className = 'workspace-empty';
  p.textContent = text;
  return p;
}

// Runs a card's command and shows what `done` makes of its answer (nothing
// when it makes nothing), or the failure, in the card's output line.
async function run(card, call, done = () => undefined) {
  try {
    const shown = done(await call());
    if (shown !== undefined) show(card, shown);
    return true;
  } catch (error) {
    show(card, error);
    return false;
  }
}

// --- Files ------------------------------------------------------------------

function openArtifact(artifact) {
  const viewer = window.VelkaViewer;
  if (isImagePath(artifact.relativePath) && viewer && typeof viewer.openArtifact === 'function') {
    viewer.openArtifact(artifact.id);
    return;
  }
  run(files, () => invoke('artifact_preview', { id: artifact.id }), (text) => text);
}

async function loadFiles() {
  const generation = ++files.generation;
  const project = selectedProject();
  files.project = project;
  files.list.replaceChildren();
  if (project === '') return;
  const current = () => generation === files.generation && selectedProject() === project;
  let artifacts;
  try {
    artifacts = await invoke('artifact_list', { project });
  } catch (error) {
    if (current()) show(files, error);
    return;
  }
  if (!current()) return;
  const rows = (Array.isArray(artifacts) ? artifacts : [])
    .filter((a) => a && typeof a.id === 'string' && typeof a.relativePath === 'string')
    .map((a) => row(a.relativePath, button('Ansehen', () => openArtifact(a))));
  files.list.replaceChildren(...(rows.length ? rows : [note(NO_FILES)]));
}

async function fileAction(call, done) {
  if (await run(files, call, done)) loadFiles();
}

$('workspaceFolderCreate').addEventListener('click', () => {
  const project = selectedProject();
  run(files, () => invoke('project_subfolder_create', { project, relative: files.folder.value.trim() }),
    (folder) => `Ordner angelegt: ${folder}`);
});
$('artifactCreate').addEventListener('click', () => {
  const project = selectedProject();
  fileAction(() => invoke('artifact_create', { project, relativePath: files.path.value.trim(), content: files.content.value }),
    (artifact) => `Artefakt erstellt: ${artifact.relativePath}`);
});
$('artifactRegister').addEventListener('click', () => {
  const project = selectedProject();
  fileAction(() => invoke('artifact_register', { project, relativePath: files.path.value.trim() }),
    (artifact) => `Datei aufgenommen: ${artifact.relativePath}`);
});
for (const build of document.querySelectorAll('#workspaceFiles [data-build-recipe]')) {
  build.addEventListener('click', () => {
    const project = selectedProject();
    show(files, BUILDING);
    run(files, () => invoke('artifact_build', { project, recipe: build.dataset.buildRecipe }), (text) => text);
  });
}

// --- MCP --------------------------------------------------------------------

function shareFold(server) {
  const fold = document.createElement('details');
  fold.className = 'workspace-fold workspace-fold--share';
  const summary = document.createElement('summary');
  summary.textContent = 'Als MCP-Vorlage teilen';
  const json = document.createElement('pre');
  json.className = 'workspace-json';
  json.textContent = templateJson(server);
  const hint = document.createElement('p');
  hint.className = 'project-card__note';
  hint.textContent = SHARE_NOTE;
  fold.append(summary, json, hint,
    button('Diese Vorlage freigeben', () => run(mcp, () => invoke('shared_mcp_publish', { id: server.id }), () => PUBLISHED)));
  return fold;
}

function serverRow(server) {
  const item = row(serverLabel(server),
    button('Testen', () => run(mcp, () => invoke('mcp_server_test', { id: server.id }), toolsText)),
    button('Entfernen', async () => {
      if (await run(mcp, () => invoke('mcp_server_delete', { id: server.id }), () => 'Verbindung entfernt.')) loadMcp();
    }));
  item.dataset.serverId = server.id;
  item.append(shareFold(server));
  return item;
}

function useTemplate(config) {
  const form = templateForm(config);
  mcp.name.value = form.name;
  mcp.transport.value = form.transport;
  mcp.command.value = form.command;
  mcp.args.value = form.args;
  mcp.url.value = form.url;
  mcp.fold.open = true;
  mcp.name.focus();
  show(mcp, TEMPLATE_HINT);
}

async function loadMcp() {
  const generation = ++mcp.generation;
  const project = selectedProject();
  const agent = selectedAgent();
  mcp.list.replaceChildren();
  const current = () => generation === mcp.generation && selectedProject() === project && selectedAgent() === agent;
  let servers;
  try {
    servers = await invoke('mcp_server_list');
  } catch (error) {
    if (current()) show(mcp, error);
    return;
  }
  if (!current()) return;
  const rows = connectedServers(servers, project, agent).map(serverRow);
  if (!rows.length) rows.push(note(NO_SERVERS));
  let templates = [];
  try {
    templates = sharedTemplates(await invoke('shared_sync_status'));
  } catch (error) {
    if (current()) show(mcp, error);
  }
  if (!current()) return;
  for (const config of templates) {
    rows.push(row(templateName(config), button('Prüfen und für diesen Agenten einrichten', () => useTemplate(config))));
  }
  mcp.list.replaceChildren(...rows);
}

$('mcpSave').addEventListener('click', async () => {
  const project = selectedProject();
  if (project === '') {
    show(mcp, NO_PROJECT);
    return;
  }
  const server = newServer({
    name: mcp.name.value, transport: mcp.transport.value, command: mcp.command.value, args: mcp.args.value,
    url: mcp.url.value,
  }, project, selectedAgent());
  const saved = await run(mcp, () => invoke('mcp_server_save', { server }),
    (reply) => `Gespeichert: ${reply.name}. Teste die Verbindung vor dem Chat.`);
  if (saved) loadMcp();
});

// --- SSH --------------------------------------------------------------------

// Each fingerprint of a look at the host keys gets a button of its own; a
// trusted one goes away.
function offerTrust(item, id, fingerprints) {
  const actions = item.querySelector('.workspace-row__actions');
  for (const fingerprint of Array.isArray(fingerprints) ? fingerprints : []) {
    const trust = button(`Vertrauen: ${fingerprint}`, async () => {
      if (await run(ssh, () => invoke('ssh_host_trust', { id, fingerprint }), () => 'Hostschlüssel gespeichert.')) {
        trust.remove();
      }
    });
    trust.classList.add('workspace-trust');
    actions.append(trust);
  }
}

function profileRow(profile) {
  const { id } = profile;
  const item = row(sshLabel(profile),
    button('Hostschlüssel prüfen', async () => {
      try {
        const fingerprints = await invoke('ssh_host_inspect', { id });
        show(ssh, fingerprintText(fingerprints));
        offerTrust(item, id, fingerprints);
      } catch (error) {
        show(ssh, error);
      }
    }),
    button('Verbinden', () => run(ssh, () => invoke('ssh_test', { id }), (text) => text)),
    button('Befehl ausführen', () => run(ssh, () => invoke('ssh_run', { id, command: ssh.command.value }), (text) => text)),
    button('Entfernen', async () => {
      if (await run(ssh, () => invoke('ssh_profile_delete', { id }))) loadSsh();
    }));
  item.dataset.sshId = id;
  return item;
}

// The profiles are the user's, the same for every project.
async function loadSsh() {
  const generation = ++ssh.generation;
  ssh.list.replaceChildren();
  let profiles;
  try {
    profiles = await invoke('ssh_profile_list');
  } catch (error) {
    if (generation === ssh.generation) show(ssh, error);
    return;
  }
  if (generation !== ssh.generation) return;
  const rows = (Array.isArray(profiles) ? profiles : []).filter((p) => p && typeof p.id === 'string').map(profileRow);
  ssh.list.replaceChildren(...(rows.length ? rows : [note(NO_SSH)]));
}

$('sshSave').addEventListener('click', async () => {
  const profile = newSshProfile({
    name: ssh.name.value, host: ssh.host.value, port: ssh.port.value, user: ssh.user.value, keyPath: ssh.keyPath.value,
  });
  const saved = await run(ssh, () => invoke('ssh_profile_save', { profile }),
    () => 'SSH-Profil gespeichert. Prüfe jetzt den Hostschlüssel.');
  if (saved) loadSsh();
});

// --- Reloading --------------------------------------------------------------

function refresh() {
  loadFiles();
  loadMcp();
  loadSsh();
}

if (inApp()) {
  projectSelect?.addEventListener('change', refresh);
  document.addEventListener('velka-projects-loaded', refresh);
  // Changing the agent may move the chat workspace to that agent's last
  // project without a change event of the selector.
  agentSelect?.addEventListener('change', () => {
    loadMcp();
    if (files.project !== selectedProject()) loadFiles();
  });
  document.addEventListener('velka:sync-completed', () => loadMcp());
  const shell = shellApi();
  if (typeof shell.listen === 'function') {
    Promise.resolve(shell.listen('velka://harness-sync', () => loadMcp())).catch(() => {});
  }
  refresh();
}
