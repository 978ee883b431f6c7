// The MCP overview's rules without the page: counts, search, test results and
// the skill form's checks.

export const PROVIDER_LABELS = Object.freeze({ codex: 'ChatGPT / Codex', claude: 'Claude', harness: 'ORX / DeepSeek' });

const texts = (list) => (Array.isArray(list) ? list.filter((t) => typeof t === 'string') : []);

// The label of a server's first agent.
export function providerLabel(server) {
  const agent = texts(server && server.agents)[0] ?? '';
  return Object.hasOwn(PROVIDER_LABELS, agent) ? PROVIDER_LABELS[agent] : agent;
}

// A server counts as active unless `enabled` is false.
export const isEnabled = (server) => !(server && server.enabled === false);

export function countText(servers) {
  const list = Array.isArray(servers) ? servers : [];
  return `${list.length} Server · ${list.filter(isEnabled).length} aktiviert`;
}

// The servers whose name, provider label and projects contain the search text.
export function filterServers(servers, search) {
  const needle = String(search ?? '').trim().toLowerCase();
  const list = Array.isArray(servers) ? servers : [];
  if (needle === '') return list;
  return list.filter((server) => [server.name ?? '', providerLabel(server), ...texts(server.projects)]
    .join(' ').toLowerCase().includes(needle));
}

export function emptyText(search) {
  return String(search ?? '').trim() !== '' ? 'Keine passenden Server.' : 'Noch keine MCP-Server eingerichtet.';
}

// What a test result was taken for: a result counts only while the server
// still connects the same way.
export function fingerprint(server) {
  const s = server || {};
  return JSON.stringify([s.transport ?? '', s.command ?? '', texts(s.args), s.url ?? '', texts(s.projects), texts(s.agents)]);
}

// The stored result of a server's test, or null when it no longer applies.
export function currentResult(results, server) {
  const result = results.get(server.id);
  return result && result.fingerprint === fingerprint(server) ? result : null;
}

// Status line, dot title and detail line of a server's panel.
export function testView(result) {
  if (!result) return { status: 'Noch nicht geprüft', dot: 'Noch nicht geprüft', state: 'unknown', detail: '' };
  if (result.ok) {
    return { status: `Erreichbar · ${result.time}`, dot: 'Verbindung geprüft', state: 'ok',
      detail: `${result.tools.length} Werkzeuge verfügbar` };
  }
  return { status: `Test fehlgeschlagen · ${result.time}`, dot: 'Verbindung fehlgeschlagen', state: 'failed', detail: result.error };
}

// The skills a server can be given: active skills of its project.
export function offeredSkills(entries) {
  return (Array.isArray(entries) ? entries : []).filter((e) => e && e.kind === 'skill' && !e.deleted && e.enabled !== false);
}

export function missingText(skillIds, offered) {
  const ids = new Set(offered.map((e) => e.id));
  const missing = texts(skillIds).filter((id) => !ids.has(id)).length;
  return missing > 0 ? `${missing} Zuordnung(en) sind nicht mehr verfügbar oder deaktiviert. Beim Speichern werden sie entfernt.` : '';
}

export const SKILL_BODY_LIMIT = 32000;
export const SKILLS_PER_SERVER = 20;

// Why a new skill cannot be made for the server, or ''. The instructions
// count in characters (Unicode scalars).
export function skillRefusal(body, skillIds) {
  if ([...String(body ?? '')].length > SKILL_BODY_LIMIT) return 'Die Anleitung darf maximal 32.000 Zeichen enthalten.';
  if (texts(skillIds).length >= SKILLS_PER_SERVER) return 'Maximal 20 Skills pro MCP.';
  return '';
}
