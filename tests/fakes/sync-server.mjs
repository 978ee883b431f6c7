#!/usr/bin/env node
// A sync server on 127.0.0.1 that speaks the program's sync protocol:
//   GET  /v1/health            {features}
//   POST /v1/sync/profiles     keeps the record by its id (profiles are account-wide)
//   GET  /v1/sync/profiles     {profiles}
//   POST /v1/sync/events       {events} -> {results}: a known eventId is
//                              `duplicate`; a memory or knowledge event whose
//                              baseVersion (null counts as 0) is not the
//                              entity's version is `conflict` with that
//                              version as currentVersion; else `accepted`,
//                              with the next seq and the entity's version + 1
//   GET  /v1/sync/events       ?after&limit&knowledge -> {events (with seq), hasMore};
//                              without knowledge=1 no velka.knowledge.* events
//   GET  /v1/sync/documents    ?after -> {documents: [{kind, id, version}]}, at
//                              most 100, in byte order of kind "/" id;
//                              ?kind&id -> {version, payload}
//   POST /v1/sync/documents    {kind, id, baseVersion, payload} -> `unchanged`
//                              (same payload), `conflict` (baseVersion is not
//                              the version; with current {version, payload})
//                              or `accepted` (version + 1)
//   GET  /v1/sync/secrets      {version} and, once written, {envelope}
//   PUT  /v1/sync/secrets      {baseVersion, envelope} -> {version} (version + 1),
//                              or 409 {version, envelope} when baseVersion is
//                              not the version; the envelope is kept as sent
//   GET  /v1/sync/plugins      {plugins: [{name, version, digest}]} in name order;
//                              ?name -> {name, version, files: [{path, sha256, content}]}
//   POST /v1/sync/plugins      {name, baseVersion, files} -> `conflict` (baseVersion
//                              is not the version) or `accepted` (version + 1);
//                              the digest is the SHA-256 of the sorted lines
//                              "<file sha256> <path>\n"
// Data lies per x-velka-profile header. Every request but GET /v1/health
// without "Authorization: Bearer <DEVICE_CODE>" gets 401.
//
// Arguments: --tls <cert> <key> serves HTTPS (the control interface then has a
// plain HTTP port of its own, printed as "control"); --prefix <path> mounts the
// server below a path.
//
// Control (on the control port, or on the server's port without --tls):
//   POST /__script  {features?: [...], profiles?: [records],
//                    seed?: {<profile>: {events?: [SyncEvent], versions?: {entityId: n},
//                                        documents?: [{kind, id, version, payload}],
//                                        plugins?: [{name, version, files}],
//                                        secrets?: {version, envelope}}},
//                    replies?: [{method, path, status?, headers?, body?, delayMs?,
//                                gate?, drop?}]}
//     A reply is used once, by the next request of its method and endpoint
//     path (without prefix and query), in the order scripted. It waits
//     delayMs, then for its gate (opened by POST /__open?NAME); `drop` closes
//     the connection without an answer; without `status` the server then
//     answers as it would have; else it answers status, headers and the raw
//     body text.
//   GET  /__log     {requests: [{method, path, query, profile, authorization,
//                    bearer, body, at}], state: {features, profiles, data}}
//                   (`authorization`: whether the header came; `bearer`:
//                   whether it held the device code; `at`: when it arrived,
//                   in epoch milliseconds)
//   POST /__open?NAME  opens a gate, also for replies that reach it later.
// Prints {"port": N[, "control": M]} on its first output line once it listens.
import http from 'node:http';
import https from 'node:https';
import crypto from 'node:crypto';
import fs from 'node:fs';

export const DEVICE_CODE = 'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90';

const args = process.argv.slice(2);
let tls = null;
let prefix = '';
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') {
    tls = { cert: fs.readFileSync(args[i + 1]), key: fs.readFileSync(args[i + 2]) };
    i += 2;
  } else if (args[i] === '--prefix') {
    prefix = args[i + 1].replace(/\/+$/, '');
    i += 1;
  }
}

const requests = [];
let features = [];
const profiles = new Map();  // id -> record
const data = new Map();      // profile -> {events, versions, documents, seen}
const replies = [];
const gates = new Map();     // name -> {open, waiters}

function gate(name) {
  if (!gates.has(name)) gates.set(name, { open: false, waiters: [] });
  return gates.get(name);
}

function profileData(profile) {
  if (!data.has(profile)) {
    data.set(profile, {
      events: [], versions: {}, documents: new Map(), seen: new Set(), plugins: new Map(), secrets: { version: 0 },
    });
  }
  return data.get(profile);
}

const versioned = (kind) => kind.startsWith('harness.memory.') || kind.startsWith('velka.knowledge.');

function store(d, event) {
  const seq = d.events.length + 1;
  d.events.push({ ...event, seq });
  d.seen.add(event.eventId);
  if (versioned(event.kind)) d.versions[event.entityId] = (d.versions[event.entityId] || 0) + 1;
  return seq;
}

function upload(d, events) {
  return events.map((event) => {
    if (d.seen.has(event.eventId)) return { eventId: event.eventId, status: 'duplicate' };
    if (versioned(event.kind)) {
      const current = d.versions[event.entityId] || 0;
      if ((event.baseVersion ?? 0) !== current) {
        return { eventId: event.eventId, status: 'conflict', currentVersion: current };
      }
    }
    store(d, event);
    return { eventId: event.eventId, status: 'accepted' };
  });
}

function download(d, query) {
  const after = Number(query.get('after') || 0);
  const limit = Math.max(1, Math.min(Number(query.get('limit') || 100), 1000));
  const knowledge = query.get('knowledge') === '1';
  const matching = d.events.filter((e) => e.seq > after && (knowledge || !e.kind.startsWith('velka.knowledge.')));
  return { events: matching.slice(0, limit), hasMore: matching.length > limit };
}

function documentKey(doc) {
  return `${doc.kind}/${doc.id}`;
}

function documents(d, query, body, method) {
  if (method === 'POST') {
    const key = documentKey(body);
    const current = d.documents.get(key);
    const version = current ? current.version : 0;
    if (current && JSON.stringify(current.payload) === JSON.stringify(body.payload)) {
      return { status: 'unchanged', version };
    }
    if ((body.baseVersion ?? 0) !== version) {
      return { status: 'conflict', version, current: { version, payload: current ? current.payload : null } };
    }
    d.documents.set(key, { kind: body.kind, id: body.id, version: version + 1, payload: body.payload });
    return { status: 'accepted', version: version + 1 };
  }
  if (query.has('kind') && query.has('id')) {
    const doc = d.documents.get(documentKey({ kind: query.get('kind'), id: query.get('id') }));
    return doc ? { version: doc.version, payload: doc.payload } : null;
  }
  const after = query.get('after') || '';
  const keys = [...d.documents.keys()].filter((k) => Buffer.compare(Buffer.from(k), Buffer.from(after)) > 0)
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return { documents: keys.slice(0, 100).map((k) => { const doc = d.documents.get(k); return { kind: doc.kind, id: doc.id, version: doc.version }; }) };
}

function pluginDigest(files) {
  const lines = files.map((f) => `${f.sha256} ${f.path}\n`)
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return crypto.createHash('sha256').update(lines.join('')).digest('hex');
}

// Plugins are kept as sent; their files are not checked.
function plugins(d, query, body, method) {
  if (method === 'POST') {
    if (!body || typeof body.name !== 'string' || !Array.isArray(body.files)) return [400, { error: 'no plugin' }];
    const current = d.plugins.get(body.name);
    const version = current ? current.version : 0;
    if ((body.baseVersion ?? 0) !== version) return [200, { status: 'conflict', version }];
    d.plugins.set(body.name, { name: body.name, version: version + 1, files: body.files });
    return [200, { status: 'accepted', version: version + 1 }];
  }
  if (query.has('name')) {
    const plugin = d.plugins.get(query.get('name'));
    return plugin ? [200, plugin] : [404, { error: 'no such plugin' }];
  }
  const list = [...d.plugins.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
    .map((p) => ({ name: p.name, version: p.version, digest: pluginDigest(p.files) }));
  return [200, { plugins: list }];
}

// The vault is kept as sent; the server never looks inside the envelope.
function secrets(d, body, method) {
  if (method === 'GET') return [200, d.secrets];
  if (method !== 'PUT') return [404, { error: 'not here' }];
  if (!body || body.envelope === null || typeof body.envelope !== 'object') return [400, { error: 'no envelope' }];
  if (body.baseVersion !== d.secrets.version) return [409, d.secrets];
  d.secrets = { version: d.secrets.version + 1, envelope: body.envelope };
  return [200, { version: d.secrets.version }];
}

// The server's own answer: [status, body value].
function answer(method, path, query, profile, bodyText) {
  let body = null;
  if (method === 'POST' || method === 'PUT') {
    try { body = JSON.parse(bodyText); } catch { return [400, { error: 'body is not JSON' }]; }
  }
  const d = profileData(profile);
  if (method === 'GET' && path === '/v1/health') return [200, { ok: true, features }];
  if (path === '/v1/sync/profiles') {
    if (method === 'POST') {
      if (!body || typeof body.id !== 'string') return [400, { error: 'no id' }];
      profiles.set(body.id, body);
      return [200, { ok: true }];
    }
    return [200, { profiles: [...profiles.values()] }];
  }
  if (path === '/v1/sync/events') {
    if (method === 'POST') {
      if (!body || !Array.isArray(body.events)) return [400, { error: 'no events' }];
      return [200, { results: upload(d, body.events) }];
    }
    return [200, download(d, query)];
  }
  if (path === '/v1/sync/documents') {
    const result = documents(d, query, body, method);
    return result ? [200, result] : [404, { error: 'no such document' }];
  }
  if (path === '/v1/sync/secrets') return secrets(d, body, method);
  if (path === '/v1/sync/plugins') return plugins(d, query, body, method);
  return [404, { error: 'not here' }];
}

function applyScript(script) {
  if (Array.isArray(script.features)) features = script.features;
  for (const record of script.profiles || []) profiles.set(record.id, record);
  for (const [profile, seed] of Object.entries(script.seed || {})) {
    const d = profileData(profile);
    for (const event of seed.events || []) store(d, event);
    Object.assign(d.versions, seed.versions || {});
    for (const doc of seed.documents || []) d.documents.set(documentKey(doc), doc);
    for (const plugin of seed.plugins || []) d.plugins.set(plugin.name, plugin);
    if (seed.secrets) d.secrets = seed.secrets;
  }
  replies.push(...(script.replies || []));
}

function state() {
  const perProfile = {};
  for (const [profile, d] of data) {
    perProfile[profile] = {
      events: d.events, versions: d.versions, documents: [...d.documents.values()], plugins: [...d.plugins.values()],
      secrets: d.secrets,
    };
  }
  return { features, profiles: [...profiles.values()], data: perProfile };
}

function control(req, res, body) {
  res.setHeader('content-type', 'application/json');
  if (req.method === 'POST' && req.url === '/__script') {
    applyScript(JSON.parse(body || '{}'));
    res.end('null');
  } else if (req.method === 'GET' && req.url === '/__log') {
    res.end(JSON.stringify({ requests, state: state() }));
  } else if (req.method === 'POST' && req.url.startsWith('/__open?')) {
    const g = gate(decodeURIComponent(req.url.slice('/__open?'.length)));
    g.open = true;
    for (const done of g.waiters.splice(0)) done();
    res.end('null');
  } else {
    res.statusCode = 404;
    res.end('null');
  }
}

async function serve(req, res, bodyText) {
  const url = new URL(req.url, 'http://x');
  const rawQuery = req.url.includes('?') ? req.url.slice(req.url.indexOf('?') + 1) : '';
  const profile = req.headers['x-velka-profile'] ?? null;
  const authorization = req.headers.authorization;
  const bearer = authorization === `Bearer ${DEVICE_CODE}`;
  requests.push({
    method: req.method, path: url.pathname, query: rawQuery, profile,
    authorization: authorization !== undefined, bearer, body: bodyText, at: Date.now(),
  });
  if (prefix && !(url.pathname === prefix || url.pathname.startsWith(prefix + '/'))) {
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end('{"error":"not here"}');
    return;
  }
  const path = url.pathname.slice(prefix.length);
  const index = replies.findIndex((r) => r.method === req.method && r.path === path);
  const reply = index >= 0 ? replies.splice(index, 1)[0] : {};
  if (reply.delayMs) await new Promise((done) => setTimeout(done, reply.delayMs));
  if (reply.gate !== undefined) {
    const g = gate(reply.gate);
    if (!g.open) await new Promise((done) => g.waiters.push(done));
  }
  if (reply.drop) {
    req.socket.destroy();
    return;
  }
  if (reply.status !== undefined) {
    res.writeHead(reply.status, reply.headers || {});
    res.end(reply.body ?? '');
    return;
  }
  const health = req.method === 'GET' && path === '/v1/health';
  if (!health && !bearer) {
    res.writeHead(401, { 'content-type': 'application/json' });
    res.end('{"error":"unauthorized"}');
    return;
  }
  const [status, value] = answer(req.method, path, url.searchParams, profile ?? 'default', bodyText);
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

function handler(withControl) {
  return (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString();
      if (withControl && req.url.startsWith('/__')) {
        control(req, res, body);
        return;
      }
      serve(req, res, body).catch(() => res.destroy());
    });
  };
}

const server = tls ? https.createServer(tls, handler(false)) : http.createServer(handler(true));
const controlServer = tls ? http.createServer(handler(true)) : null;

server.listen(0, '127.0.0.1', () => {
  const ready = { port: server.address().port };
  if (!controlServer) {
    process.stdout.write(JSON.stringify(ready) + '\n');
    return;
  }
  controlServer.listen(0, '127.0.0.1', () => {
    ready.control = controlServer.address().port;
    process.stdout.write(JSON.stringify(ready) + '\n');
  });
});
