// Toasts as the page shows them: through the notification centre's stack.
// An init script: `window.__toasts` lists every toast shown so far and
// `window.lastToast()` gives the newest one still on the page ('' for none).
export function recordToasts() {
  window.__toasts = [];
  window.lastToast = () => {
    const shown = document.querySelectorAll('.star-notify__toast');
    return shown.length ? shown[shown.length - 1].textContent : '';
  };
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.classList && node.classList.contains('star-notify__toast')) window.__toasts.push(node.textContent);
      }
    }
  }).observe(document, { childList: true, subtree: true });
}
