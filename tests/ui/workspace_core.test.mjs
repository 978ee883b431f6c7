// The project page's files, MCP and SSH cards without a page: images by
// path, the servers of a project and agent, row labels, what the add forms
// send and what a shared template fills in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  argumentLines, connectedServers, fingerprintText, isImagePath, newServer, newSshProfile, serverLabel, sharedTemplates,
  sshLabel, templateForm, templateJson, templateName, toolsText,
} from '../../ui/workspace-core.mjs';

const XSS = '<img src=x onerror=alert(1)>';

test('an artifact is an image by its extension in any case, not by a name that merely holds one', () => {
  const rows = [
    ['logo.PNG', true], ['a/b/foto.jpeg', true], ['x.JPG', true], ['anim.gif', true], ['bild.webp', true],
    ['icon.svg', true], ['alt.Bmp', true], ['favicon.ico', true],
    ['notes.md', false], ['png', false], ['logo.png.txt', false], ['archiv.pngx', false], ['', false], [undefined, false],
  ];
  for (const [path, image] of rows) assert.equal(isImagePath(path), image, String(path));
});

test('only servers naming the project and the agent exactly are connected, in registry order', () => {
  const servers = [
    { id: '1', name: 'docs', projects: ['/p'], agents: ['claude'] },
    { id: '2', name: 'codex-only', projects: ['/p'], agents: ['codex'] },
    { id: '3', name: 'other-project', projects: ['/q'], agents: ['claude'] },
    { id: '4', name: 'case', projects: ['/P'], agents: ['claude'] },
    { id: '5', name: 'api', projects: ['/q', '/p'], agents: ['codex', 'claude'] },
    { id: '6', name: 'broken', projects: null, agents: 'claude' },
    null,
  ];
  const ids = (project, agent) => connectedServers(servers, project, agent).map((s) => s.id);
  assert.deepEqual(ids('/p', 'claude'), ['1', '5']);
  assert.deepEqual(ids('/p', 'codex'), ['2', '5']);
  assert.deepEqual(ids('', 'claude'), []);
  assert.deepEqual(connectedServers(null, '/p', 'claude'), []);
});

test('row labels and output texts', () => {
  const rows = [
    [serverLabel({ name: 'docs', transport: 'stdio' }), 'docs · lokal'],
    [serverLabel({ name: 'api', transport: 'http' }), 'api · HTTPS'],
    [serverLabel({ name: 'alt', transport: 'sse' }), 'alt · HTTPS'],
    [toolsText(['lesen', 'schreiben']), 'Werkzeuge: lesen, schreiben'],
    [toolsText([]), 'Werkzeuge: keine'],
    [templateName({ name: XSS }), `Geteilte Vorlage: ${XSS}`],
    [sshLabel({ name: 'srv', user: 'u', host: '127.0.0.1', port: 2222 }), 'srv · u@127.0.0.1:2222'],
    [fingerprintText(['SHA256:a', 'SHA256:b']),
      'Fingerabdruck: SHA256:a, SHA256:b. Vergleiche ihn mit einer vertrauenswürdigen Quelle.'],
  ];
  for (const [got, want] of rows) assert.equal(got, want);
});

test('the share fold shows exactly the five connection members with two-space indentation', () => {
  const server = { id: 'x', profileId: 'default', name: 'docs', description: 'geheim?', transport: 'stdio', command: 'node',
    args: ['a.mjs'], url: '', projects: ['/p'], agents: ['claude'], enabled: true };
  assert.equal(templateJson(server),
    '{\n  "name": "docs",\n  "transport": "stdio",\n  "command": "node",\n  "args": [\n    "a.mjs"\n  ],\n  "url": ""\n}');
});

test('argument lines: empty lines dropped, the others kept untrimmed, with or without carriage returns', () => {
  const rows = [
    ['a\n\nb', ['a', 'b']],
    ['a\r\n\r\nb\r\n', ['a', 'b']],
    [' mit Leerzeichen \n--flag', [' mit Leerzeichen ', '--flag']],
    ['', []],
    ['\n\n', []],
  ];
  for (const [value, lines] of rows) assert.deepEqual(argumentLines(value), lines, JSON.stringify(value));
});

test('the add forms send the record in its order, texts trimmed, for the one project and agent', () => {
  const server = newServer({ name: ' docs ', transport: 'stdio', command: ' node ', args: 'a.mjs\n\nstdio', url: ' ' },
    '/p', 'claude');
  assert.deepEqual(Object.keys(server), ['id', 'profileId', 'name', 'transport', 'command', 'args', 'url', 'projects', 'agents']);
  assert.deepEqual(server, { id: '', profileId: '', name: 'docs', transport: 'stdio', command: 'node', args: ['a.mjs', 'stdio'],
    url: '', projects: ['/p'], agents: ['claude'] });
  const profile = newSshProfile({ name: ' srv ', host: ' 127.0.0.1 ', port: '2222', user: ' u ', keyPath: ' /k ' });
  assert.deepEqual(Object.keys(profile), ['id', 'name', 'host', 'port', 'user', 'keyPath']);
  assert.deepEqual(profile, { id: '', name: 'srv', host: '127.0.0.1', port: 2222, user: 'u', keyPath: '/k' });
});

test('shared templates: only entries with a connection; the form gets their values, missing ones empty', () => {
  const status = { templates: [
    { id: 'a', config: { name: 'docs', transport: 'stdio', command: 'node', args: ['s.mjs', '--ro'], url: '' } },
    { id: 'b', config: null },
    { id: 'c', config: { name: 'bare' } },
    { id: 'd', config: ['no', 'object'] },
  ] };
  const templates = sharedTemplates(status);
  assert.deepEqual(templates.map((t) => t.name), ['docs', 'bare']);
  assert.deepEqual(templateForm(templates[0]), { name: 'docs', transport: 'stdio', command: 'node', args: 's.mjs\n--ro', url: '' });
  assert.deepEqual(templateForm(templates[1]), { name: 'bare', transport: '', command: '', args: '', url: '' });
  assert.deepEqual(sharedTemplates(null), []);
  assert.deepEqual(sharedTemplates({ templates: 'x' }), []);
});
