#!/usr/bin/env node
// Keeps the harness agent's plugins (the folders <home>/plugins/<name>) in
// step with the sync server for one profile. Reads one JSON request on
// standard input, {base, home, profileId, stateDir, token}, and answers one
// compact JSON line: {"ok":true}, or {"ok":false,"error":"<text>"} when the
// run could not be done at all. What the user should read lands in
// <stateDir>/plugin-sync-status.json {errors, warnings}, written on every run.
//
// The server:
//   GET  /v1/sync/plugins            {plugins: [{name, version, digest}]}
//   GET  /v1/sync/plugins?name=N     {name, version, files: [{path, sha256, content}]}
//   POST /v1/sync/plugins            {name, baseVersion, files} ->
//                                    {status: "accepted", version} or {status: "conflict", version}
// A plugin's digest is the SHA-256 of its sorted lines "<file SHA-256> <relative path>\n".
//
// The last version and digest agreed with the server per plugin are kept in
// <stateDir>/plugin-sync-state.json; against them a run decides per plugin:
// only a local change uploads, only a newer server copy replaces the folder
// (built beside it, then renamed over it), both changed keeps the local copy
// and warns. Downloaded files are only written, never made executable or run.
// The token goes only into the Authorization header: never into a message, a
// file or standard error.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { readInput } from './read-input.mjs';

const REQUEST_LIMIT_MS = 20000;
const FILE_LIMIT = 1024 * 1024;
const PLUGIN_LIMIT = 8 * 1024 * 1024;
const NAME = /^[a-z0-9._-]+$/;
const STATE_FILE = 'plugin-sync-state.json';
const STATUS_FILE = 'plugin-sync-status.json';

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

export function isPluginName(name) {
  return typeof name === 'string' && NAME.test(name) && name !== '.' && name !== '..';
}

// The digest of a plugin's files [{path, sha256}].
export function pluginDigest(files) {
  const lines = files.map((f) => `${f.sha256} ${f.path}\n`);
  lines.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return sha256(lines.join(''));
}

// The server address: https anywhere, http only to this machine.
export function checkBase(base) {
  let url;
  try {
    url = new URL(base);
  } catch {
    return null;
  }
  const local = ['localhost', '127.0.0.1', '[::1]'].includes(url.hostname);
  if (!(url.protocol === 'https:' || (url.protocol === 'http:' && local))) return null;
  if (url.username || url.password || url.search || url.hash) return null;
  return url.href.replace(/\/+$/, '');
}

class SyncFailure extends Error {}

function client(base, token, profileId) {
  const headers = { Authorization: `Bearer ${token}`, 'X-Velka-Profile': profileId };
  return async (method, pathAndQuery, body) => {
    let response;
    try {
      response = await fetch(base + pathAndQuery, {
        method,
        headers: body === undefined ? headers : { ...headers, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        redirect: 'manual',
        signal: AbortSignal.timeout(REQUEST_LIMIT_MS),
      });
    } catch (error) {
      const reason = error?.name === 'TimeoutError' ? 'Zeitüberschreitung' : (error?.cause?.code || error?.message || 'Verbindungsfehler');
      throw new SyncFailure(`Sync-Server nicht erreichbar (${reason}).`);
    }
    const text = await response.text().catch(() => '');
    if (response.status < 200 || response.status > 299) {
      throw new SyncFailure(`Sync-Server antwortet mit HTTP ${response.status}.`);
    }
    try {
      return JSON.parse(text);
    } catch {
      throw new SyncFailure('Ungültige Antwort des Sync-Servers.');
    }
  };
}

// The regular files of a plugin folder as [{path, sha256, bytes}], with the
// relative paths "/"-separated; symbolic links are skipped with a warning.
async function readPlugin(name, folder, warnings) {
  const files = [];
  let total = 0;
  async function walk(dir, prefix) {
    const entries = await fs.readdir(dir, { withFileTypes: true });
    for (const entry of entries) {
      const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
      const full = path.join(dir, entry.name);
      if (entry.isSymbolicLink()) {
        warnings.push(`Plugin ${name}: symbolische Verknüpfung ${rel} übersprungen.`);
      } else if (entry.isDirectory()) {
        await walk(full, rel);
      } else if (entry.isFile()) {
        const bytes = await fs.readFile(full);
        if (bytes.length > FILE_LIMIT) throw new SyncFailure(`Datei ${rel} ist größer als 1 MiB.`);
        total += bytes.length;
        if (total > PLUGIN_LIMIT) throw new SyncFailure('Plugin ist größer als 8 MiB.');
        files.push({ path: rel, sha256: sha256(bytes), bytes });
      }
    }
  }
  await walk(folder, '');
  return files;
}

// A downloaded file's relative path, checked: none absolute, no empty, "." or
// ".." part, no backslash, and inside the folder once resolved.
function safeRelative(folder, rel) {
  if (typeof rel !== 'string' || rel === '' || rel.includes('\\') || rel.includes('\0')) return null;
  if (path.isAbsolute(rel)) return null;
  const parts = rel.split('/');
  if (parts.some((p) => p === '' || p === '.' || p === '..')) return null;
  const target = path.resolve(folder, ...parts);
  if (!target.startsWith(folder + path.sep)) return null;
  return target;
}

// Checks every downloaded file before anything is written: [{path, bytes, sha256}].
function checkDownload(folder, files) {
  if (!Array.isArray(files)) throw new SyncFailure('Ungültige Plugin-Dateiliste vom Server.');
  const checked = [];
  const seen = new Set();
  let total = 0;
  for (const file of files) {
    const rel = file?.path;
    if (!safeRelative(folder, rel) || seen.has(rel)) throw new SyncFailure('Ungültiger Dateipfad vom Server.');
    seen.add(rel);
    if (typeof file.content !== 'string' || typeof file.sha256 !== 'string') {
      throw new SyncFailure(`Datei ${rel} ist unvollständig.`);
    }
    const bytes = Buffer.from(file.content, 'base64');
    if (bytes.length > FILE_LIMIT) throw new SyncFailure(`Datei ${rel} ist größer als 1 MiB.`);
    total += bytes.length;
    if (total > PLUGIN_LIMIT) throw new SyncFailure('Plugin ist größer als 8 MiB.');
    if (sha256(bytes) !== file.sha256.toLowerCase()) {
      throw new SyncFailure(`Datei ${rel} passt nicht zu ihrer Prüfsumme.`);
    }
    checked.push({ path: rel, bytes, sha256: sha256(bytes) });
  }
  return checked;
}

// Builds the plugin beside its folder and renames it over the folder.
async function replaceFolder(pluginsDir, name, files) {
  await fs.mkdir(pluginsDir, { recursive: true, mode: 0o700 });
  const tag = crypto.randomBytes(6).toString('hex');
  // "~" is no plugin name's character: these folders are never taken for plugins.
  const building = path.join(pluginsDir, `.${name}~neu~${tag}`);
  const old = path.join(pluginsDir, `.${name}~alt~${tag}`);
  const target = path.join(pluginsDir, name);
  try {
    await fs.mkdir(building, { mode: 0o755 });
    for (const file of files) {
      const full = path.join(building, ...file.path.split('/'));
      await fs.mkdir(path.dirname(full), { recursive: true, mode: 0o755 });
      await fs.writeFile(full, file.bytes, { mode: 0o644, flag: 'wx' });
    }
    let moved = false;
    try {
      await fs.rename(target, old);
      moved = true;
    } catch (error) {
      if (error.code !== 'ENOENT') throw error;
    }
    try {
      await fs.rename(building, target);
    } catch (error) {
      if (moved) await fs.rename(old, target).catch(() => {});
      throw error;
    }
    if (moved) await fs.rm(old, { recursive: true, force: true });
  } finally {
    await fs.rm(building, { recursive: true, force: true }).catch(() => {});
  }
}

async function readJson(file, fallback) {
  try {
    return JSON.parse(await fs.readFile(file, 'utf8'));
  } catch {
    return fallback;
  }
}

// Writes through a temporary file beside the target.
async function writeJson(file, value) {
  const temp = `${file}.${crypto.randomBytes(6).toString('hex')}.tmp`;
  await fs.writeFile(temp, JSON.stringify(value), { mode: 0o600 });
  await fs.rename(temp, file);
}

async function localPlugins(pluginsDir) {
  try {
    const entries = await fs.readdir(pluginsDir, { withFileTypes: true });
    return entries.filter((e) => e.isDirectory() && isPluginName(e.name)).map((e) => e.name);
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
}

export async function syncPlugins(request) {
  const errors = [];
  const warnings = [];
  const stateDir = typeof request?.stateDir === 'string' ? request.stateDir : null;
  const token = typeof request?.token === 'string' ? request.token : '';
  const clean = (text) => (token ? String(text).split(token).join('***') : String(text));
  try {
    if (!stateDir) throw new SyncFailure('Ungültige Plugin-Anfrage.');
    const base = typeof request.base === 'string' ? checkBase(request.base) : null;
    if (!base) throw new SyncFailure('Für den Plugin-Abgleich ist HTTPS erforderlich (localhost ausgenommen).');
    const profileId = typeof request.profileId === 'string' ? request.profileId : 'default';
    const home = typeof request.home === 'string' ? request.home
      : (process.env.DSH_HOME || path.join(os.homedir(), '.dsh'));
    const pluginsDir = path.resolve(home, 'plugins');
    const call = client(base, token, profileId);

    const statePath = path.join(stateDir, STATE_FILE);
    const state = await readJson(statePath, {});
    const known = state && typeof state.plugins === 'object' && state.plugins ? state.plugins : {};
    const listing = await call('GET', '/v1/sync/plugins');
    if (!Array.isArray(listing?.plugins)) throw new SyncFailure('Ungültige Antwort des Sync-Servers.');
    const remote = new Map();
    for (const entry of listing.plugins) {
      if (isPluginName(entry?.name) && Number.isSafeInteger(entry.version) && entry.version >= 0) {
        remote.set(entry.name, entry);
      }
    }
    const names = new Set([...await localPlugins(pluginsDir), ...remote.keys()]);
    const next = {};
    for (const name of [...names].sort()) {
      const base = known[name] && Number.isSafeInteger(known[name].version) ? known[name] : null;
      if (base) next[name] = base;
      try {
        const folder = path.join(pluginsDir, name);
        let files = null;
        try {
          const stat = await fs.lstat(folder);
          if (stat.isDirectory()) files = await readPlugin(name, folder, warnings);
        } catch (error) {
          if (error.code !== 'ENOENT') throw error;
        }
        const digest = files ? pluginDigest(files) : null;
        const server = remote.get(name) || null;
        const localChanged = digest !== null && (!base || digest !== base.digest);
        const remoteChanged = server !== null && (!base || server.version !== base.version);
        if (digest !== null && server && digest === server.digest) {
          next[name] = { version: server.version, digest };
        } else if (localChanged && remoteChanged) {
          warnings.push(`Plugin ${name} wurde hier und auf einem anderen Gerät geändert; die lokale Fassung bleibt.`);
        } else if (localChanged) {
          const reply = await call('POST', '/v1/sync/plugins', {
            name,
            baseVersion: base ? base.version : 0,
            files: files.map((f) => ({ path: f.path, sha256: f.sha256, content: f.bytes.toString('base64') })),
          });
          if (reply?.status === 'accepted' && Number.isSafeInteger(reply.version)) {
            next[name] = { version: reply.version, digest };
          } else if (reply?.status === 'conflict') {
            warnings.push(`Plugin ${name} wurde hier und auf einem anderen Gerät geändert; die lokale Fassung bleibt.`);
          } else {
            throw new SyncFailure('Ungültige Antwort des Sync-Servers.');
          }
        } else if (remoteChanged) {
          const reply = await call('GET', `/v1/sync/plugins?name=${encodeURIComponent(name)}`);
          if (!Number.isSafeInteger(reply?.version)) throw new SyncFailure('Ungültige Antwort des Sync-Servers.');
          const checked = checkDownload(folder, reply.files);
          await replaceFolder(pluginsDir, name, checked);
          next[name] = { version: reply.version, digest: pluginDigest(checked) };
        }
      } catch (error) {
        errors.push(`Plugin ${name}: ${clean(error instanceof SyncFailure ? error.message : (error?.message || error))}`);
      }
    }
    await writeJson(statePath, { plugins: next });
    return { ok: true };
  } catch (error) {
    const message = clean(error instanceof SyncFailure ? error.message : `Plugin-Abgleich fehlgeschlagen: ${error?.message || error}`);
    errors.push(message);
    return { ok: false, error: message };
  } finally {
    if (stateDir) {
      await writeJson(path.join(stateDir, STATUS_FILE), { errors: errors.map(clean), warnings: warnings.map(clean) })
        .catch(() => {});
    }
  }
}

async function main() {
  let request = null;
  try {
    request = JSON.parse(await readInput());
  } catch {
    request = null;
  }
  const answer = await syncPlugins(request);
  // Kept-alive connections would hold the process for seconds after its answer.
  process.stdout.write(JSON.stringify(answer) + '\n', () => process.exit(0));
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().catch(() => {
    process.stdout.write('{"ok":false,"error":"Plugin-Abgleich fehlgeschlagen."}\n', () => process.exit(0));
  });
}
