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

export function invoke(cmd, args) {
  const shell = shellApi();
  if (!shell || typeof shell.invoke !== 'function') return Promise.reject(NO_CHANNEL);
  try {
    return Promise.resolve(shell.invoke(cmd, args));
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
