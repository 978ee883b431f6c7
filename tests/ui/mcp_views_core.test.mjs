// The MCP icons, the overview's rules and the setup form's rules, without a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MCP_ICONS, mcpIconKey, mcpIconSvg } from '../../ui/mcp-icons.mjs';
import {
  countText, currentResult, emptyText, filterServers, fingerprint, missingText, offeredSkills, providerLabel,
  skillRefusal, testView,
} from '../../ui/mcp-overview-core.mjs';
import {
  draftFor, emptyServer, formServer, openingDraft, sameNamed, scopeServers, splitArgs, tokenArgument, windowDraft,
} from '../../ui/mcp-chat-core.mjs';

const svgAttributes = (svg) => Object.fromEntries([...svg.match(/^<svg[^>]*>/)[0].matchAll(/([A-Za-z-]+)="([^"]*)"/g)]
  .map((m) => [m[1], m[2]]));

test('the icon set: nine icons in order, each drawn; unknown keys draw the plug', () => {
  assert.deepEqual(Object.entries(MCP_ICONS).map(([key, icon]) => [key, icon.label]), [
    ['plug', 'Verbindung'], ['globe', 'Domains / Internet'], ['mail', 'E-Mail'], ['network', 'Netzwerk'],
    ['folder', 'Dateien'], ['database', 'Datenbank'], ['code', 'Entwicklung'], ['calendar', 'Kalender'], ['star', 'Velka'],
  ]);
  const drawings = new Set();
  for (const key of Object.keys(MCP_ICONS)) {
    const svg = mcpIconSvg(key);
    assert.deepEqual(svgAttributes(svg), { xmlns: 'http://www.w3.org/2000/svg', viewBox: '0 0 24 24', fill: 'none',
      stroke: 'currentColor', 'stroke-width': '1.7', 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' }, key);
    assert.match(svg, /<path d="[^"<>]+"\/>/, key);
    drawings.add(svg);
  }
  assert.equal(drawings.size, 9, 'two icons share a drawing');
  // An outside key never reaches the markup.
  for (const key of ['', 'x', undefined, null, 'constructor', '__proto__', '"><script>', 'PLUG']) {
    assert.equal(mcpIconKey(key), 'plug', String(key));
    assert.equal(mcpIconSvg(key), mcpIconSvg('plug'), String(key));
  }
});

const server = (over) => ({ id: 's', name: 'docs', transport: 'http', command: '', args: [], url: 'https://a/mcp',
  projects: ['/p/Projekt'], agents: ['codex'], ...over });

test('the overview: counts, search by name, provider label and project, and the empty texts', () => {
  const list = [server({ id: 'a', name: 'Docs' }), server({ id: 'b', name: 'dns', agents: ['harness'], enabled: false }),
    server({ id: 'c', name: 'mail', agents: ['claude'], projects: ['/p/Kunde'] }), server({ id: 'd', name: 'x', agents: ['other'] })];
  assert.equal(countText(list), '4 Server · 3 aktiviert');
  assert.equal(countText([]), '0 Server · 0 aktiviert');
  assert.deepEqual(list.map(providerLabel), ['ChatGPT / Codex', 'ORX / DeepSeek', 'Claude', 'other']);
  const rows = [['', ['a', 'b', 'c', 'd']], ['  orx ', ['b']], ['DOCS', ['a']], ['kunde', ['c']], ['chatgpt / codex', ['a']],
    ['Other', ['d']], ['nichts', []]];
  for (const [needle, ids] of rows) assert.deepEqual(filterServers(list, needle).map((s) => s.id), ids, needle);
  assert.equal(emptyText(' x '), 'Keine passenden Server.');
  assert.equal(emptyText('  '), 'Noch keine MCP-Server eingerichtet.');
});

test('a test result holds only while the server connects the same way', () => {
  const s = server({});
  const results = new Map([['s', { ok: true, tools: ['a', 'b'], time: '10:00:00', fingerprint: fingerprint(s) }]]);
  assert.deepEqual(testView(currentResult(results, s)),
    { status: 'Erreichbar · 10:00:00', dot: 'Verbindung geprüft', state: 'ok', detail: '2 Werkzeuge verfügbar' });
  // Name, description and icon do not count; the connection does.
  assert.ok(currentResult(results, { ...s, name: 'neu', description: 'd', icon: 'mail', enabled: false }));
  for (const change of [{ url: 'https://b/mcp' }, { transport: 'stdio' }, { command: 'node' }, { args: ['x'] },
    { projects: ['/p/Other'] }, { agents: ['claude'] }]) {
    const view = testView(currentResult(results, { ...s, ...change }));
    assert.deepEqual([view.status, view.dot], ['Noch nicht geprüft', 'Noch nicht geprüft'], JSON.stringify(change));
  }
  assert.deepEqual(testView({ ok: false, error: 'weg', time: '11:00:00' }),
    { status: 'Test fehlgeschlagen · 11:00:00', dot: 'Verbindung fehlgeschlagen', state: 'failed', detail: 'weg' });
});

test('skills: only active ones are offered; missing assignments and the new-skill limits', () => {
  const entries = [{ id: '1', kind: 'skill', deleted: false, enabled: true }, { id: '2', kind: 'skill', deleted: true, enabled: true },
    { id: '3', kind: 'skill', deleted: false, enabled: false }, { id: '4', kind: 'lesson', deleted: false, enabled: true }];
  const offered = offeredSkills(entries);
  assert.deepEqual(offered.map((e) => e.id), ['1']);
  assert.equal(missingText(['1'], offered), '');
  assert.equal(missingText(['1', '2', '3'], offered),
    '2 Zuordnung(en) sind nicht mehr verfügbar oder deaktiviert. Beim Speichern werden sie entfernt.');
  const ids = (n) => Array.from({ length: n }, (_, i) => String(i));
  assert.equal(skillRefusal('ä'.repeat(32000), ids(19)), '');
  // Characters count, not bytes or UTF-16 units.
  assert.equal(skillRefusal('😀'.repeat(32000), []), '');
  assert.equal(skillRefusal('a'.repeat(32001), []), 'Die Anleitung darf maximal 32.000 Zeichen enthalten.');
  assert.equal(skillRefusal('a', ids(20)), 'Maximal 20 Skills pro MCP.');
});

test('the form: the opening draft, the window draft and the saved servers it edits', () => {
  assert.equal(openingDraft(undefined, '', 'codex'), null);
  assert.equal(openingDraft({ server: { projects: [] } }, '', 'codex'), null);
  assert.deepEqual(openingDraft(undefined, '/p', 'claude'), { server: { projects: ['/p'], agents: ['claude'], transport: 'http' } });
  const given = { id: 'd1', chat: 't', server: { name: 'x', projects: ['/q'], agents: ['harness'] } };
  const opened = openingDraft(given, '', 'codex');
  assert.deepEqual(opened, given);
  opened.server.name = 'changed';
  assert.equal(given.server.name, 'x', 'the caller\'s draft changed');
  assert.deepEqual(windowDraft({ id: 'd', server: { name: 'n', transport: 'http', projects: ['/p'], agents: ['codex'] } }), { id: 'd',
    server: { id: '', name: 'n', command: '', url: '', args: [], transport: 'http', projects: ['/p'], agents: ['codex'] } });

  const saved = [server({ id: 'a', name: 'Docs' }), server({ id: 'b', name: 'docs', agents: ['claude'] }),
    server({ id: 'c', name: 'docs', projects: ['/p/projekt'] })];
  const draft = { server: { name: 'DOCS', projects: ['/p/Projekt'], agents: ['codex'] } };
  const scoped = scopeServers(saved, draft);
  assert.deepEqual(scoped.map((s) => s.id), ['a']);
  assert.equal(sameNamed(scoped, draft).id, 'a');
  assert.equal(sameNamed(scoped, { server: { name: 'doc' } }), null);
  assert.equal(sameNamed(scoped, { server: {} }), null);
});

test('the drafts poll takes the first draft of the chosen project (any case) and agent', () => {
  const drafts = [{ id: '1', server: { projects: ['/p/Other'], agents: ['codex'] } },
    { id: '2', server: { projects: ['/P/PROJEKT'], agents: ['claude'] } },
    { id: '3', server: { projects: ['/p/projekt'], agents: ['codex'] } },
    { id: '4', server: { projects: ['/p/Projekt'], agents: ['codex'] } }];
  assert.equal(draftFor(drafts, '/p/Projekt', 'codex').id, '3');
  assert.equal(draftFor(drafts, '/p/Projekt', 'claude').id, '2');
  assert.equal(draftFor(drafts, '/p/Projekt', 'harness'), null);
  assert.equal(draftFor(drafts, '', 'codex'), null);
  assert.equal(draftFor(null, '/p/Projekt', 'codex'), null);
});

test('the form\'s fields become the saved server; the token field keeps, replaces or removes', () => {
  const base = { id: 'old', profileId: 'default', name: 'x', icon: 'mail', enabled: false, skillIds: ['k'], projects: ['/p'], agents: ['codex'] };
  const fields = { name: ' docs ', description: ' d ', usageRule: ' r ', transport: 'stdio', url: ' https://a/mcp ', command: ' node ',
    args: 'a\r\n\r\nb\n\n c \r\n' };
  assert.deepEqual(formServer(base, 'id-1', fields), { ...base, id: 'id-1', name: 'docs', description: 'd', usageRule: 'r',
    transport: 'stdio', url: '', command: 'node', args: ['a', 'b', ' c '] });
  assert.deepEqual(formServer(base, '', { ...fields, transport: 'http' }), { ...base, id: '', name: 'docs', description: 'd',
    usageRule: 'r', transport: 'http', url: 'https://a/mcp', command: '', args: [] });
  assert.deepEqual(splitArgs('a\r\n\r\nb'), ['a', 'b']);
  assert.deepEqual([tokenArgument(false, '  '), tokenArgument(false, ' t '), tokenArgument(true, 't'), tokenArgument(true, '')],
    [null, 't', '', '']);
  assert.deepEqual(emptyServer({ ...base, transport: 'stdio', command: 'node' }), { id: '', name: '', description: '', usageRule: '',
    transport: 'http', command: '', args: [], url: '', profileId: 'default', projects: ['/p'], agents: ['codex'] });
});
