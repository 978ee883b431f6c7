// The start of the main page's modules, the last of the page's module tags.
// The tags list the modules in their start order. A module that keeps UI state
// in the profile's storage exports `start` and does nothing before it is
// called: once the storage is open, those starts run here one after the other
// in the order of the tags, in one go, so that none reads another profile's
// state and none runs before the ones listed above it. The others run when the
// page is parsed, as their tags say. A module that fails to load or to start
// leaves the others running; a failure, and a start not finished 10 s after
// the page loaded, are reported on the program's standard error.
import { openProfileStorage } from './profile-storage.mjs';
import { errorText, inApp, invoke } from './velka-shell.mjs';

const START_LIMIT_MS = 10000;
const SELF = 'page-start.mjs';

// name -> 'loading' | 'started' | 'failed', in the order of the tags.
const states = new Map();

function report(kind, module, message) {
  if (!inApp()) return;
  invoke('plugin:page|problem', { kind, module, message }).catch(() => {});
}

// The page's module tags by file name, this one left out.
function listedModules() {
  return Array.from(document.querySelectorAll('script[type="module"][src]'), (tag) => {
    const path = new URL(tag.src).pathname;
    return path.slice(path.lastIndexOf('/') + 1);
  }).filter((name) => name !== SELF);
}

// What became of each module so far, in the order of the tags: [name, state].
export function moduleStates() {
  return Array.from(states);
}

function finished(name, outcome) {
  Promise.resolve(outcome).then(() => states.set(name, 'started'), (error) => {
    states.set(name, 'failed');
    report('start-failed', name, errorText(error));
  });
}

async function startPage() {
  const names = listedModules();
  for (const name of names) states.set(name, 'loading');
  const watch = () => setTimeout(() => {
    for (const [name, state] of states) if (state === 'loading') report('start-stalled', name, '');
  }, START_LIMIT_MS);
  if (document.readyState === 'complete') watch();
  else window.addEventListener('load', watch, { once: true });

  // The tags above have run (or are still loading); these imports only hand
  // over what they export.
  const loads = names.map((name) => import(`./${name}`).then((exports) => ({ exports }), (error) => ({ error })));
  try {
    await openProfileStorage();
  } catch (error) {
    // The modules wrap their storage calls and run on without stored state.
    report('start-failed', 'profile-storage.mjs', errorText(error));
  }
  const loaded = await Promise.all(loads);
  names.forEach((name, i) => {
    const { exports, error } = loaded[i];
    if (!exports) {
      finished(name, Promise.reject(error));
      return;
    }
    if (typeof exports.start !== 'function') {
      finished(name, null);
      return;
    }
    try {
      finished(name, exports.start());
    } catch (error) {
      finished(name, Promise.reject(error));
    }
  });
}

startPage();
