// The pages of the settings dialog, in navigation order, and the rules for
// choosing one. No page access.

export const SETTINGS_PAGES = Object.freeze([
  { id: 'allgemein', label: 'Allgemein', description: 'Fenster, Benachrichtigungen und Updates.', group: 'Dein Velka' },
  { id: 'profile', label: 'Profile', description: 'Eigene Bereiche anlegen, gestalten und synchronisieren.', group: 'Dein Velka' },
  { id: 'sprache', label: 'Sprache', description: 'Weckwort erkennen, Gesprochenes verstehen und Antworten vorlesen.', group: 'Dein Velka' },
  { id: 'darstellung', label: 'Darstellung', description: 'Gestalte den Sternenhimmel und seine Bewegung.', group: 'Dein Velka' },
  { id: 'programme', label: 'KI & Anbindungen', description: 'Verbinde deine Anbieter und wähle das passende Modell.', group: 'Assistent' },
  { id: 'mcp', label: 'MCP & Skills', description: 'Verbindungen, Verfügbarkeit und Anleitungen für deine Werkzeuge.', group: 'Assistent' },
  { id: 'nutzung', label: 'Nutzung', description: 'In Velka erfasste Modellanfragen und Token.', group: 'Assistent' },
  { id: 'computer', label: 'PC-Steuerung', description: 'Programme und Fenster auf diesem PC mit Velka bedienen.', group: 'Assistent' },
  { id: 'lernen', label: 'Gedächtnis & Lernen', description: 'Erfahrungen sammeln und gespeichertes Wissen verwalten.', group: 'Assistent' },
  { id: 'aufgaben', label: 'Aufgaben', description: 'Wiederkehrende Aufträge auf diesem PC organisieren.', group: 'Assistent' },
  { id: 'sync', label: 'Synchronisierung', description: 'Velka auf deinen Geräten auf demselben Stand halten.', group: 'Deine Geräte' },
].map((page) => Object.freeze(page)));

export const FIRST_PAGE = SETTINGS_PAGES[0].id;
export const SECTION_KEY = 'velka-settings-section';
export const NOTIFY_KEY = 'velka-notify-system';

export function findPage(id) {
  return SETTINGS_PAGES.find((page) => page.id === id) || null;
}

// The page to show at load: the stored one when it still exists.
export function startPage(storedId) {
  return findPage(storedId) ? storedId : FIRST_PAGE;
}

// The page `step` places after (or before, when negative) the given one,
// wrapping at both ends; the first page for an unknown id.
export function stepPage(id, step) {
  const index = SETTINGS_PAGES.findIndex((page) => page.id === id);
  if (index < 0) return FIRST_PAGE;
  const n = SETTINGS_PAGES.length;
  return SETTINGS_PAGES[(((index + step) % n) + n) % n].id;
}

// Anything but "off" leaves system notifications on.
export function notificationsOn(stored) {
  return stored !== 'off';
}
