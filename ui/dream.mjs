// The idle dream loop: after five minutes without the user, and while no
// agent, voice or speech work is going on, it reviews one past transcript of
// a project (its logged errors, its harness, Claude and Codex chats), hands
// it to the dream analysis and saves each lesson as knowledge of that
// project. At most three analyses an hour; a transcript is reviewed again
// only once it changed; any activity stops a pass and drops its results.
import {
  LOG_ID, MAX_LOGS, MAX_PAGES, MIN_SOURCE_UNITS, RETRY_MS, STATE_KEY, TICK_MS,
  cutSource, dreamReady, dreamSource, fingerprintText, keepNewest, knownKnowledge, lessonBody, logEntry,
  logSource, parseDreamState, recentRuns, redactDream,
} from './dream-core.mjs';
import { profileStorage } from './profile-storage.mjs';
import { LIST_COMMAND, listArgs, nextPage, normalizeThreads } from './sidebar-core.mjs';

const READ_COMMAND = Object.freeze({
  harness: 'harness_thread_read', claude: 'claude_thread_read', codex: 'codex_thread_read',
});
const AGENTS = ['harness', 'claude', 'codex'];

const WAITING = 'Startet nach fünf Minuten Ruhe. Höchstens drei Auswertungen pro Stunde.';
const PAUSED = 'Dream pausiert für deinen Auftrag.';
const LEARNING_OFF = 'Dream pausiert: Automatisches Lernen ist ausgeschaltet.';
const WORKING = 'Dream wertet vergangene Erfahrungen aus …';
const UP_TO_DATE = 'Dream: Der geprüfte Verlauf ist auf dem aktuellen Stand.';
const FAILED = 'Dream konnte nicht abgeschlossen werden. Neuer Versuch in fünf Minuten.';

class ShapeError extends Error {}

async function sha256Hex(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

export function initDream({ invoke, ready, projects, refresh }) {
  const storage = profileStorage;
  const box = document.getElementById('dreamEnabled');
  const status = document.getElementById('dreamStatus');
  const show = (text) => {
    if (status) status.textContent = text;
  };

  // Storing never fails the loop.
  function load() {
    let text = null;
    try {
      text = storage.getItem(STATE_KEY);
    } catch {
      text = null;
    }
    return parseDreamState(text);
  }
  const saved = load();
  function store() {
    try {
      storage.setItem(STATE_KEY, JSON.stringify(saved));
    } catch {
      // The loop runs on without its memory.
    }
  }

  const loop = { lastActivity: Date.now(), generation: 0, working: false, retryAt: 0 };
  const switchOn = () => saved.enabled !== false;

  if (box) box.checked = switchOn();
  show(typeof saved.last === 'string' && saved.last !== '' ? saved.last : WAITING);

  function interrupt() {
    loop.lastActivity = Date.now();
    loop.generation += 1;
    if (loop.working) {
      Promise.resolve().then(() => invoke('dream_cancel')).catch(() => {});
      show(PAUSED);
    }
  }
  const options = { capture: true, passive: true };
  for (const name of ['pointerdown', 'keydown', 'input', 'wheel']) document.addEventListener(name, interrupt, options);
  window.addEventListener('velka:wake-listening', (event) => {
    if (event.detail === true) interrupt();
  });
  document.addEventListener('velka:provider-activity', (event) => {
    const detail = event.detail;
    if (detail && typeof detail === 'object' && Object.values(detail).some((value) => value === true)) interrupt();
  });

  if (box) {
    box.addEventListener('change', () => {
      saved.enabled = box.checked;
      store();
      interrupt();
      show(box.checked ? 'Dream wartet auf eine Ruhephase.' : 'Dream ausgeschaltet.');
    });
  }

  window.addEventListener('velka:dream-error', (event) => {
    const detail = event.detail && typeof event.detail === 'object' ? event.detail : {};
    if (!switchOn()) return;
    const entry = logEntry(saved.logs, detail.cwd, detail.text, Date.now());
    if (!entry) return;
    saved.logs = [...saved.logs, entry].slice(-MAX_LOGS);
    store();
  });

  // The chats of one agent in the folder, up to five list pages; a failing
  // list ends that agent's listing.
  async function chatsOf(agent, cwd, valid) {
    const found = [];
    let page;
    for (let read = 0; read < MAX_PAGES; read += 1) {
      let reply;
      try {
        reply = await invoke(LIST_COMMAND[agent], listArgs(agent, cwd, page));
      } catch {
        break;
      }
      if (!valid()) return found;
      const threads = normalizeThreads(agent, reply);
      for (const thread of threads) {
        if (thread && typeof thread.id === 'string' && thread.id !== '') found.push({ agent, id: thread.id });
      }
      const next = nextPage(agent, reply, threads.length, page ?? 0);
      if (next === null) break;
      page = next;
    }
    return found;
  }

  // One pass: at most one analysis. It ends silently wherever it finds
  // itself no longer valid; a failure it throws is shown by the tick.
  async function pass(valid) {
    for (const cwd of projects()) {
      if (!valid()) return;
      const list = await invoke('learning_list', { cwd, query: '' });
      if (!list || typeof list !== 'object' || !Array.isArray(list.entries)) throw new ShapeError();
      if (list.enabled === false) {
        show(LEARNING_OFF);
        return;
      }
      const knowledge = knownKnowledge(list.entries);
      const candidates = [];
      const log = logSource(saved.logs, cwd);
      if (log !== '') candidates.push({ agent: 'logs', id: LOG_ID, source: log });
      for (const agent of AGENTS) {
        if (!valid()) return;
        candidates.push(...await chatsOf(agent, cwd, valid));
      }
      for (const candidate of candidates) {
        if (!valid()) return;
        let source = candidate.source;
        if (source === undefined) {
          try {
            source = dreamSource(await invoke(READ_COMMAND[candidate.agent], { cwd, threadId: candidate.id }));
          } catch {
            continue;
          }
        }
        source = cutSource(redactDream(source));
        if (source.length < MIN_SOURCE_UNITS) continue;
        const fingerprint = await sha256Hex(fingerprintText(cwd, candidate.agent, candidate.id, source));
        if (Object.prototype.hasOwnProperty.call(saved.done, fingerprint)) continue;
        if (!valid()) return;
        saved.runs.push(Date.now());
        store();
        show(WORKING);
        const lessons = await invoke('dream_analyze', { source, knowledge });
        if (!valid()) return;
        if (!Array.isArray(lessons)) throw new ShapeError();
        let count = 0;
        for (const lesson of lessons) {
          if (!valid()) return;
          if (!lesson || typeof lesson !== 'object') throw new ShapeError();
          await invoke('learning_dream_save', {
            cwd, body: lessonBody(lesson, candidate.agent, candidate.id), source: candidate.id,
          });
          count += 1;
        }
        saved.done[fingerprint] = Date.now();
        saved.done = keepNewest(saved.done);
        saved.last = `${new Date().toLocaleString()}: ${count} belegte Erfahrungen gespeichert.`;
        store();
        show(saved.last);
        await refresh();
        return;
      }
    }
    show(UP_TO_DATE);
    loop.retryAt = Date.now() + RETRY_MS;
  }

  async function tick() {
    const now = Date.now();
    saved.runs = recentRuns(saved.runs, now);
    if (loop.working || now < loop.retryAt) return;
    let busy = true;
    try {
      busy = !ready();
    } catch {
      busy = true;
    }
    if (!dreamReady({ enabled: switchOn(), idleFor: now - loop.lastActivity, busy, runs: saved.runs.length })) return;
    loop.working = true;
    const ticket = loop.generation;
    const valid = () => loop.generation === ticket && switchOn() && ready();
    try {
      await pass(valid);
    } catch {
      if (valid()) {
        show(FAILED);
        loop.retryAt = Date.now() + RETRY_MS;
      }
    } finally {
      loop.working = false;
    }
  }

  setInterval(() => {
    tick();
  }, TICK_MS);
  return { tick };
}
