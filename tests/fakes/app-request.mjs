#!/usr/bin/env node
// Stands in for the agents' side of app control: writes one request file
// `<id>.json` into the app-requests folder of a profile's data folder, waits
// for the answer `<id>.reply`, prints it and removes it.
//
//   node app-request.mjs --data <profile data folder> --project <folder>
//     --agent codex --action status [--args '{"threadId":"t1"}'] [--id <uuid>]
//     [--created <epoch ms>] [--timeout <ms>]
//
// Exits 0 after printing the answer, 1 when none came within the time limit
// (10 s unless --timeout says otherwise), 2 on bad options.
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, watch, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

export const requestsFolder = (data) => join(data, 'app-requests');

// Writes the request whole under a temporary name first, so that a listing
// never sees half of it. Gives the request.
export function writeRequest(data, { id = randomUUID(), created = Date.now(), project, agent, action, args = {} }) {
  const folder = requestsFolder(data);
  mkdirSync(folder, { recursive: true });
  const request = { id, created, project, agent, action, args };
  const temporary = join(folder, `${id}.writing`);
  writeFileSync(temporary, JSON.stringify(request));
  renameSync(temporary, join(folder, `${id}.json`));
  return request;
}

// The answer's text once `<id>.reply` exists; the file is removed. Rejects
// after `timeout` ms.
export function waitReply(data, id, timeout = 10000) {
  const folder = requestsFolder(data);
  const file = join(folder, `${id}.reply`);
  return new Promise((resolve, reject) => {
    let watcher = null;
    let timer = null;
    const done = (fn, value) => {
      watcher?.close();
      clearTimeout(timer);
      fn(value);
    };
    const check = () => {
      if (!existsSync(file)) return;
      const text = readFileSync(file, 'utf8');
      rmSync(file, { force: true });
      done(resolve, text);
    };
    watcher = watch(folder, check);
    timer = setTimeout(() => done(reject, new Error(`Keine Antwort auf ${id}`)), timeout);
    check();
  });
}

async function main() {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        data: { type: 'string' },
        project: { type: 'string' },
        agent: { type: 'string' },
        action: { type: 'string' },
        args: { type: 'string', default: '{}' },
        id: { type: 'string' },
        created: { type: 'string' },
        timeout: { type: 'string', default: '10000' },
      },
    }));
    if (!values.data || !values.action) throw new Error('--data und --action fehlen');
  } catch (error) {
    console.error(`app-request: ${error.message}`);
    process.exit(2);
  }
  const request = writeRequest(values.data, {
    id: values.id,
    created: values.created === undefined ? undefined : Number(values.created),
    project: values.project,
    agent: values.agent,
    action: values.action,
    args: JSON.parse(values.args),
  });
  try {
    process.stdout.write(`${await waitReply(values.data, request.id, Number(values.timeout))}\n`);
  } catch (error) {
    console.error(`app-request: ${error.message}`);
    process.exit(1);
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
