// The start of the main page's modules. The page's module tags list the
// modules in their start order; this one comes first and runs at once (it is
// `async`), so that it also sees modules that never finish loading. A module
// that keeps UI state in the profile's storage exports `start` and does
// nothing before it is called: once the storage is open, those starts run
// here in the order of the tags, in one go, so that none reads another
// profile's state and none runs before the ones listed above it. The other
// modules run when the page is parsed, as their tags say. A module that fails
// to load or to start leaves the others running; a failure, and a start not
// finished 10 s after the page was parsed, are reported on the program's
// standard error.
import { openProfileStorage } from './profile-storage.mjs';
import { errorText, inApp, invoke } from './velka-shell.mjs';

const START_LIMIT_MS = 10000;

// name -> 'loading' | 'started' | 'failed', in the order of the tags.
const states = new Map();

function report(kind, module, message) {
  if (!inApp()) return;
  invoke('plugin:page|problem', { kind, module, message }).catch(() => {});
}

// What became of each module so far, in the order of the tags: [name, state].
export function moduleStates() {
  return Array.from(states);
}

const parsed = () => new Promise((resolve) => {
  if (document.readyState !== 'loading') resolve();
  else document.addEventListener('readystatechange', resolve, { once: true });
});

// The page's module tags by file name, this one left out.
function listedModules() {
  const self = new URL(import.meta.url).pathname;
  return Array.from(document.querySelectorAll('script[type="module"][src]'), (tag) => new URL(tag.src).pathname)
    .filter((path) => path !== self)
    .map((path) => path.slice(path.lastIndexOf('/') + 1));
}

function settle(name, outcome) {
  Promise.resolve(outcome).then(() => states.set(name, 'started'), (error) => {
    states.set(name, 'failed');
    report('start-failed', name, errorText(error));
  });
}

async function startPage() {
  await parsed();
  const names = listedModules();
  for (const name of names) states.set(name, 'loading');
  setTimeout(() => {
    for (const [name, state] of states) if (state === 'loading') report('start-stalled', name, '');
  }, START_LIMIT_MS);

  // Each import waits for its tag to have run and hands over its exports.
  const loads = names.map((name) => import(`./${name}`).then((exports) => ({ exports }), (error) => ({ error })));
  try {
    await openProfileStorage();
  } catch (error) {
    // The modules wrap their storage calls and run on without stored state.
    report('start-failed', 'profile-storage.mjs', errorText(error));
  }
  // Awaiting what has already loaded yields to nothing but other promise
  // callbacks, so the starts follow each other without a reply or event of
  // the core between them; a module still loading holds back only those
  // listed after it.
  for (let i = 0; i < names.length; i++) {
    const { exports, error } = await loads[i];
    if (!exports) settle(names[i], Promise.reject(error));
    else if (typeof exports.start !== 'function') settle(names[i], null);
    else {
      try {
        settle(names[i], exports.start());
      } catch (failure) {
        settle(names[i], Promise.reject(failure));
      }
    }
  }
}

startPage();
