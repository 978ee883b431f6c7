// The preview button in the chat header (VelkaPreview): opens the remembered
// address of the selected project's development server in the viewer's web
// mode, one address per project in the profile's storage.
import { profileStorage } from './profile-storage.mjs';

// Starts once the profile's storage is open (page-start.mjs).
export function start() {
  const button = document.getElementById('chatPreviewBtn');
  const select = document.getElementById('projectSelect');

  const project = () => (select ? select.value : '');
  const keyOf = (folder) => 'velka-preview:' + folder;

  function saved() {
    const folder = project();
    if (!folder) return '';
    try {
      return profileStorage.getItem(keyOf(folder)) || '';
    } catch {
      return '';
    }
  }

  // A storage failure only means the user is asked for the address again.
  function remember(url) {
    const folder = project();
    if (!folder || !url) return;
    try {
      profileStorage.setItem(keyOf(folder), url);
    } catch {}
  }

  function refresh() {
    if (button) button.disabled = !project();
  }

  if (button) {
    button.hidden = false;
    button.addEventListener('click', () => {
      window.VelkaViewer?.openWeb?.(saved(), { preview: true });
    });
  }
  if (select) {
    select.addEventListener('change', refresh);
    new MutationObserver(refresh).observe(select, { childList: true, subtree: true });
  }
  refresh();

  window.VelkaPreview = Object.freeze({ remember, saved });
}
