// The settings dialog's navigation: one page of sections at a time, chosen
// in the column on the left and remembered per profile. Also the switch for
// system notifications, the one setting the frame holds itself.
import { profileStorage } from './profile-storage.mjs';
import {
  NOTIFY_KEY,
  SECTION_KEY,
  SETTINGS_PAGES,
  findPage,
  notificationsOn,
  startPage,
  stepPage,
} from './settings-page-core.mjs';

// Starts once the profile's storage is open (page-start.mjs).
export function start() {
  const nav = document.getElementById('settingsNav');
  const body = document.getElementById('speechBody');
  const title = document.getElementById('settingsPageTitle');
  const description = document.getElementById('settingsPageDescription');
  const emptyNote = document.getElementById('programmeEmpty');

  function stored(key) {
    try {
      return profileStorage.getItem(key);
    } catch (_) {
      return null;
    }
  }

  function store(key, value) {
    try {
      profileStorage.setItem(key, value);
    } catch (_) {
      // Without storage the choice lasts for this load only.
    }
  }

  const sections = () => (body ? Array.from(body.children).filter((el) => el.hasAttribute('data-page')) : []);
  const pageButtons = () => (nav ? Array.from(nav.querySelectorAll('button[data-page]')) : []);

  let current = null;

  // The note of the "programme" page stands in for its sections while all of
  // them are hidden (the harness section shows only with the harness agent).
  function updateEmptyNote() {
    if (!emptyNote) return;
    const othersVisible = sections().some((el) => el !== emptyNote && el.dataset.page === 'programme' && !el.hidden);
    const show = current === 'programme' && !othersVisible;
    if (emptyNote.hidden === show) emptyNote.hidden = !show;
  }

  function showPage(id) {
    const page = findPage(id);
    if (!page) return;
    current = page.id;
    store(SECTION_KEY, page.id);
    if (title) title.textContent = page.label;
    if (description) description.textContent = page.description;
    for (const section of sections()) {
      section.classList.toggle('is-other-page', section.dataset.page !== page.id);
    }
    for (const button of pageButtons()) {
      button.setAttribute('aria-current', button.dataset.page === page.id ? 'true' : 'false');
    }
    updateEmptyNote();
    if (body) body.scrollTop = 0;
    document.dispatchEvent(new CustomEvent('velka:settings-page', { detail: { page: page.id } }));
  }

  // Sections are plain cards here: a disclosure section stays open and its
  // summary neither toggles it nor takes a Tab stop.
  for (const section of sections()) {
    if (!(section instanceof HTMLDetailsElement)) continue;
    section.open = true;
    const summary = section.querySelector(':scope > summary');
    if (summary) {
      summary.tabIndex = -1;
      summary.addEventListener('click', (e) => e.preventDefault());
    }
    section.addEventListener('toggle', () => {
      if (!section.open) section.open = true;
    });
  }

  if (nav) {
    let group = null;
    for (const page of SETTINGS_PAGES) {
      if (page.group !== group) {
        group = page.group;
        const heading = document.createElement('p');
        heading.className = 'settings-nav__group';
        heading.textContent = group;
        nav.append(heading);
      }
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'settings-nav__item';
      button.dataset.page = page.id;
      button.title = page.description;
      button.textContent = page.label;
      button.addEventListener('click', () => showPage(page.id));
      nav.append(button);
    }
    nav.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
      const from = e.target instanceof Element ? e.target.closest('button[data-page]') : null;
      if (!from) return;
      e.preventDefault();
      const next = stepPage(from.dataset.page, e.key === 'ArrowDown' ? 1 : -1);
      const button = pageButtons().find((b) => b.dataset.page === next);
      if (button) button.focus();
      showPage(next);
    });
  }

  if (body) {
    new MutationObserver(updateEmptyNote)
      .observe(body, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
  }

  showPage(startPage(stored(SECTION_KEY)));

  const notifyToggle = document.getElementById('notifySystemToggle');
  if (notifyToggle) {
    notifyToggle.checked = notificationsOn(stored(NOTIFY_KEY));
    notifyToggle.addEventListener('change', () => store(NOTIFY_KEY, notifyToggle.checked ? 'on' : 'off'));
  }
}
