#!/usr/bin/env node
// Keeps the credentials of one profile in step with the encrypted vault on the
// sync server. Reads one JSON request on standard input,
// {base, baseline, key, local, profile, token}, and answers one compact JSON
// line: {"ok":true,"updates":{...},"baseline":{...}}, or
// {"ok":false,"error":"<text>"}.
//
// `key` is the pairing code (64 hexadecimal digits, 32 bytes); its key id is
// the SHA-256 of those bytes. `local` maps identity keys to the entry's value
// or null. The vault on the server is {keyId, nonce, ciphertext}: the
// plaintext, an object of identity keys to a value or null, sealed with
// AES-256-GCM under a key derived with HKDF-SHA-256 from the code's bytes, with
// a fresh nonce for every write and the profile and key id as associated
// data. The baseline maps identity keys to HMAC-SHA-256 digests (under a
// second derived key) of the value the devices last agreed on; it never holds
// a value.
//
// The server:
//   GET /v1/sync/secrets   {version, envelope?}
//   PUT /v1/sync/secrets   {baseVersion, envelope} -> {version}; 409 when
//                          baseVersion is stale (the merge then runs again)
//
// Per key of `local`: the one side that changed since the baseline wins, a
// change on both sides keeps the local value; without a digest (this device's
// first run) the vault's value wins unless the vault holds none. Keys only in
// the vault stay in it. No value, token or code ever reaches a message,
// standard error or a file.
import crypto from 'node:crypto';
import { pathToFileURL } from 'node:url';
import { readInput } from './read-input.mjs';

const REQUEST_LIMIT_MS = 20000;
const WRITE_TRIES = 3;
const CODE = /^[0-9a-f]{64}$/;
const IDENTITY = /^[0-9a-f]{64}$/;
const VAULT_INFO = 'velka secret vault v1';
const DIGEST_INFO = 'velka secret baseline v1';

export const MESSAGES = {
  request: 'Ungültige Schlüssel-Sync-Anfrage.',
  base: 'Ungültige Sync-Server-Adresse.',
  unreachable: 'Schlüssel-Sync nicht erreichbar. Server aktualisieren und Verbindung prüfen.',
  timeout: 'Schlüssel-Sync: Zeitüberschreitung beim Sync-Server.',
  reply: 'Ungültige Antwort des Sync-Servers.',
  otherVault: 'Der Kopplungscode passt nicht zu diesem Sync-Profil.',
  decrypt: 'Der Schlüsselspeicher auf dem Server kann nicht entschlüsselt werden.',
  busy: 'Der Schlüsselspeicher wurde gleichzeitig geändert; bitte erneut abgleichen.',
  failed: 'Schlüssel-Sync fehlgeschlagen.',
};

class SyncFailure extends Error {}

// The server address: https anywhere, http only to this machine.
export function checkBase(base) {
  if (typeof base !== 'string') return null;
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

export function keyId(codeBytes) {
  return crypto.createHash('sha256').update(codeBytes).digest('hex');
}

function derive(codeBytes, info) {
  return Buffer.from(crypto.hkdfSync('sha256', codeBytes, Buffer.alloc(0), info, 32));
}

// The keys one pairing code gives a profile.
export function vaultKeys(code, profile) {
  const bytes = Buffer.from(code, 'hex');
  return {
    id: keyId(bytes),
    profile,
    seal: derive(bytes, VAULT_INFO),
    mac: derive(bytes, DIGEST_INFO),
  };
}

function associatedData(keys) {
  return Buffer.from(`velka-secrets\u0000${keys.profile}\u0000${keys.id}`, 'utf8');
}

export function seal(keys, plaintext) {
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', keys.seal, nonce);
  cipher.setAAD(associatedData(keys));
  const body = Buffer.concat([cipher.update(JSON.stringify(plaintext), 'utf8'), cipher.final(), cipher.getAuthTag()]);
  return { keyId: keys.id, nonce: nonce.toString('base64'), ciphertext: body.toString('base64') };
}

// The vault's plaintext; throws SyncFailure when it does not open or is not a
// map of texts and nulls.
export function open(keys, envelope) {
  if (envelope.keyId !== keys.id) throw new SyncFailure(MESSAGES.otherVault);
  let text;
  try {
    const nonce = Buffer.from(String(envelope.nonce), 'base64');
    const body = Buffer.from(String(envelope.ciphertext), 'base64');
    if (nonce.length !== 12 || body.length < 16) throw new Error('short');
    const decipher = crypto.createDecipheriv('aes-256-gcm', keys.seal, nonce);
    decipher.setAAD(associatedData(keys));
    decipher.setAuthTag(body.subarray(body.length - 16));
    text = Buffer.concat([decipher.update(body.subarray(0, body.length - 16)), decipher.final()]).toString('utf8');
  } catch {
    throw new SyncFailure(MESSAGES.decrypt);
  }
  let values;
  try {
    values = JSON.parse(text);
  } catch {
    throw new SyncFailure(MESSAGES.decrypt);
  }
  if (!isValueMap(values)) throw new SyncFailure(MESSAGES.decrypt);
  return values;
}

function isValueMap(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) &&
    Object.entries(value).every(([k, v]) => IDENTITY.test(k) && (v === null || typeof v === 'string'));
}

// The digest of what a key held; null and texts never meet.
export function digest(keys, identity, value) {
  return crypto.createHmac('sha256', keys.mac).update(JSON.stringify([identity, value])).digest('hex');
}

// The merge of one key. `vault` is undefined when the vault has no member of
// the key; `agreed` the baseline's digest, or undefined.
export function mergeValue(keys, identity, local, vault, agreed) {
  if (typeof agreed !== 'string') return vault === undefined || vault === null ? local : vault;
  // A vault without the key (a new vault) counts as unchanged: it gets the
  // local value rather than deleting it.
  if (vault === undefined) return local;
  const localChanged = digest(keys, identity, local) !== agreed;
  const vaultChanged = digest(keys, identity, vault) !== agreed;
  return vaultChanged && !localChanged ? vault : local;
}

function sameValues(a, b) {
  const ak = Object.keys(a);
  return ak.length === Object.keys(b).length && ak.every((k) => Object.hasOwn(b, k) && a[k] === b[k]);
}

function client(base, token, profile) {
  const headers = { Authorization: `Bearer ${token}`, 'X-Velka-Profile': profile };
  return async (method, body) => {
    let response;
    try {
      response = await fetch(`${base}/v1/sync/secrets`, {
        method,
        headers: body === undefined ? headers : { ...headers, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        redirect: 'manual',
        signal: AbortSignal.timeout(REQUEST_LIMIT_MS),
      });
    } catch (error) {
      throw new SyncFailure(error?.name === 'TimeoutError' ? MESSAGES.timeout : MESSAGES.unreachable);
    }
    let text;
    try {
      text = await response.text();
    } catch (error) {
      throw new SyncFailure(error?.name === 'TimeoutError' ? MESSAGES.timeout : MESSAGES.unreachable);
    }
    if (method === 'PUT' && response.status === 409) return { conflict: true };
    if (response.status < 200 || response.status > 299) throw new SyncFailure(MESSAGES.unreachable);
    try {
      return { value: JSON.parse(text) };
    } catch {
      throw new SyncFailure(MESSAGES.reply);
    }
  };
}

function checkRequest(request) {
  if (request === null || typeof request !== 'object') return null;
  const { key, local, profile, token } = request;
  if (typeof key !== 'string' || !CODE.test(key)) return null;
  if (typeof profile !== 'string' || typeof token !== 'string' || !isValueMap(local ?? null)) return null;
  const baseline = request.baseline !== null && typeof request.baseline === 'object' && !Array.isArray(request.baseline)
    ? request.baseline : {};
  return { key, local, profile, token, baseline };
}

// One run: the answer object.
export async function syncSecrets(request) {
  try {
    const checked = checkRequest(request);
    if (!checked) return { ok: false, error: MESSAGES.request };
    const base = checkBase(request.base);
    if (!base) return { ok: false, error: MESSAGES.base };
    const keys = vaultKeys(checked.key, checked.profile);
    const call = client(base, checked.token, checked.profile);
    for (let attempt = 0; attempt < WRITE_TRIES; attempt++) {
      const { value: reply } = await call('GET');
      if (reply === null || typeof reply !== 'object') throw new SyncFailure(MESSAGES.reply);
      const version = reply.version ?? 0;
      if (!Number.isSafeInteger(version) || version < 0) throw new SyncFailure(MESSAGES.reply);
      const envelope = reply.envelope;
      const hasVault = envelope !== null && typeof envelope === 'object' && !Array.isArray(envelope);
      const vault = hasVault ? open(keys, envelope) : {};
      const next = { ...vault };
      const updates = {};
      const baseline = {};
      for (const [identity, local] of Object.entries(checked.local)) {
        const agreed = checked.baseline[identity];
        const merged = mergeValue(keys, identity, local, Object.hasOwn(vault, identity) ? vault[identity] : undefined, agreed);
        next[identity] = merged;
        updates[identity] = merged;
        baseline[identity] = digest(keys, identity, merged);
      }
      if (!hasVault || !sameValues(vault, next)) {
        const written = await call('PUT', { baseVersion: version, envelope: seal(keys, next) });
        if (written.conflict) continue;
      }
      return { ok: true, updates, baseline };
    }
    throw new SyncFailure(MESSAGES.busy);
  } catch (error) {
    return { ok: false, error: error instanceof SyncFailure ? error.message : MESSAGES.failed };
  }
}

async function main() {
  let request = null;
  try {
    request = JSON.parse(await readInput());
  } catch {
    request = null;
  }
  const answer = await syncSecrets(request);
  // Kept-alive connections would hold the process for seconds after its answer.
  process.stdout.write(JSON.stringify(answer) + '\n', () => process.exit(0));
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().catch(() => {
    process.stdout.write(JSON.stringify({ ok: false, error: MESSAGES.failed }) + '\n', () => process.exit(0));
  });
}
