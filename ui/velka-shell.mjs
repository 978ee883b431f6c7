// The page's access to the window shell. Pages reach the core only through
// window.__VELKA_SHELL__, which every backend (desktop window, browser)
// provides the same way; a page opened without a command channel runs as
// "outside the app".

const NO_CHANNEL = 'Kein Befehlskanal.';

export function shellApi() {
  return window.__VELKA_SHELL__ || null;
}

// The shell names the calling web view only when it gave the page a command
// channel.
export function inApp() {
  const shell = shellApi();
  return !!(shell && typeof shell.invoke === 'function' && shell.label);
}

// Whether the page runs in a browser tab (the web face), where the program
// can show no native dialog, browser view or window of its own.
export function webFace() {
  const shell = shellApi();
  return !!shell && shell.face === 'web';
}

// `options` carries request headers for a command that takes raw bytes.
export function invoke(cmd, args, options) {
  const shell = shellApi();
  if (!shell || typeof shell.invoke !== 'function') return Promise.reject(NO_CHANNEL);
  try {
    return Promise.resolve(options === undefined ? shell.invoke(cmd, args) : shell.invoke(cmd, args, options));
  } catch (error) {
    return Promise.reject(error);
  }
}

// A failure as readable text (commands reject with their German message).
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// A short message on the page: through the notification module once it is
// loaded, else on the page's own toast line for 2.2 s.
const TOAST_MS = 2200;
let toastTimer = 0;
export function toast(message) {
  const notify = window.VelkaNotify;
  if (notify && typeof notify.toast === 'function') {
    notify.toast(message);
    return;
  }
  const line = document.getElementById('toast');
  if (!line) return;
  line.textContent = message;
  line.classList.add('is-visible');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => line.classList.remove('is-visible'), TOAST_MS);
}
