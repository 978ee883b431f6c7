// The processes a test started, read from /proc: a program's process tree,
// a process group, and what still runs with a given variable (a HOME: web
// processes and bridges whose program has gone belong to init, no longer to
// the program, but keep its environment).
import { readFileSync, readdirSync } from 'node:fs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function processes() {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      found.push({ pid: Number(name), ppid: Number(fields[1]), pgrp: Number(fields[2]), comm });
    } catch (_) { /* gone */ }
  }
  return found;
}

// All processes below `pid` (children, grandchildren, …).
export function descendants(pid) {
  const all = processes();
  const found = [];
  const walk = (p) => {
    for (const info of all) {
      if (info.ppid === p) {
        found.push({ pid: info.pid, comm: info.comm });
        walk(info.pid);
      }
    }
  };
  walk(pid);
  return found;
}

// The processes whose environment holds `entry` ("NAME=value").
export function processesWithEnv(entry) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(entry)) found.push(Number(name));
    } catch (_) { /* gone, or not ours */ }
  }
  return found;
}

// The processes of process group `group`.
export const processGroup = (group) => processes().filter((p) => p.pgrp === group).map((p) => p.pid);

export function alive(pid) {
  try {
    return !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch (_) {
    return false;
  }
}

const kill = (pid, signal) => {
  try { process.kill(pid, signal); } catch (_) { /* gone */ }
};

// Waits until every process of `pids` and every one with `home` as its HOME
// has ended. What still runs after `grace` ms is killed, waited for, and
// answered.
export async function waitAllGone(pids, home, grace = 10000) {
  const left = () => [...new Set([...pids, ...processesWithEnv(`HOME=${home}`)])].filter(alive);
  const end = Date.now() + grace;
  let rest;
  while ((rest = left()).length && Date.now() < end) await sleep(50);
  if (!rest.length) return [];
  const killed = rest.map((pid) => ({ pid, comm: comm(pid) }));
  for (const pid of rest) kill(pid, 'SIGKILL');
  for (let i = 0; i < 100 && left().length; i++) await sleep(50);
  return killed;
}

// A process's command name.
export function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch (_) {
    return '?';
  }
}
