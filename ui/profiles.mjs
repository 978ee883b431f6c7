// Profiles: the picker behind the top-bar and mini-mode buttons (switch
// profile or enter ghost mode) and the settings page "profile" (create and
// edit profiles, choose the start profile, add profiles of the sync server,
// merge the default profile's data into another one).
import { profileStorage } from './profile-storage.mjs';
import {
  SYMBOLS, agentSettings, badgeOf, mergeResultText, mergeTargets, normalAbbreviation,
  profilesOf, remoteAdditions, startProfileOf, statusOf, uiStateOf,
} from './profiles-core.mjs';
import { errorText, inApp, invoke } from './velka-shell.mjs';

const $ = (id) => document.getElementById(id);
const SVG = 'http://www.w3.org/2000/svg';

const TEXT = Object.freeze({
  blockedSwitch: 'Bitte Aufnahme, laufende Aufgabe oder Nachrichtentwurf zuerst abschließen.',
  blockedMerge: 'Bitte laufende Aufgaben oder Nachrichtentwürfe zuerst abschließen.',
  switching: 'Profil wird gewechselt …',
  merging: 'Daten werden gesichert und zusammengeführt. Velka startet neu …',
  badAbbreviation: 'Kürzel: maximal drei Buchstaben oder Zahlen.',
  created: 'Profil angelegt. Zum Wechseln die Profilauswahl in der Leiste öffnen.',
  saved: 'Profil gespeichert.',
  startProfile: 'Dieses Profil wird beim Start geöffnet.',
  added: 'Profil hinzugefügt. Beim Öffnen wird es synchronisiert.',
  noRemote: 'Keine weiteren Profile auf dem Sync-Server.',
  makeStart: 'Als Startprofil festlegen',
  isStart: 'Wird beim Start geöffnet',
  ghost: 'Ghost-Modus',
});

// Outline drawings on a 24 by 24 grid, one list of shapes each.
const DRAWINGS = Object.freeze({
  briefcase: [['rect', { x: 3.5, y: 7.5, width: 17, height: 12, rx: 2 }], ['path', { d: 'M9 7.5V5.5a1.5 1.5 0 0 1 1.5-1.5h3A1.5 1.5 0 0 1 15 5.5v2M3.5 12.5h17' }]],
  home: [['path', { d: 'M4 11.5 12 4.5l8 7' }], ['path', { d: 'M6.5 10v9.5h11V10M10 19.5v-5h4v5' }]],
  building: [['rect', { x: 5.5, y: 3.5, width: 13, height: 17, rx: 1 }], ['path', { d: 'M9 7.5h2M13 7.5h2M9 11h2M13 11h2M9 14.5h2M13 14.5h2M10.5 20.5v-3h3v3' }]],
  user: [['circle', { cx: 12, cy: 8.5, r: 3.8 }], ['path', { d: 'M4.8 20c.8-3.6 3.6-5.6 7.2-5.6s6.4 2 7.2 5.6' }]],
  code: [['path', { d: 'M8.5 7.5 4 12l4.5 4.5M15.5 7.5 20 12l-4.5 4.5M13.5 5l-3 14' }]],
  ghost: [['path', { d: 'M5.5 20V11a6.5 6.5 0 0 1 13 0v9l-2.2-1.6-2.1 1.6-2.2-1.6-2.2 1.6-2.1-1.6z' }], ['path', { d: 'M9.8 10.5h.01M14.2 10.5h.01' }]],
});

function drawing(name) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.classList.add('profile-icon');
  svg.dataset.icon = name;
  for (const [tag, attributes] of DRAWINGS[name]) {
    const shape = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(attributes)) shape.setAttribute(key, String(value));
    svg.append(shape);
  }
  return svg;
}

function badge(profile) {
  const element = document.createElement('span');
  element.className = 'profile-badge';
  const shown = badgeOf(profile);
  if (shown.icon) element.append(drawing(shown.icon));
  else element.textContent = shown.text;
  return element;
}

function element(tag, className, content = '') {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (content) made.textContent = content;
  return made;
}

function button(className, content = '') {
  const made = element('button', className, content);
  made.type = 'button';
  return made;
}

const chat = () => window.VelkaChat;
const ghost = () => window.VelkaGhost;
const ghostActive = () => !!(ghost() && ghost().active);

function switchBlocked() {
  const workspace = chat();
  return !!(workspace && typeof workspace.profileSwitchBlocked === 'function' && workspace.profileSwitchBlocked());
}

function showChatError(error) {
  const workspace = chat();
  if (workspace && typeof workspace.showError === 'function') workspace.showError(errorText(error));
  else console.warn('Velka:', errorText(error));
}

async function saveWindowSession() {
  const windows = window.VelkaArtifactWindows;
  if (windows && typeof windows.saveSession === 'function') await windows.saveSession();
}

// The settings content, built into the section of the page "profile".
function buildSettings(section) {
  const form = element('form', 'profile-settings');
  form.noValidate = true;
  form.addEventListener('submit', (event) => event.preventDefault());

  const list = element('div', 'profile-list');
  list.id = 'profileList';
  list.setAttribute('role', 'group');
  list.setAttribute('aria-label', 'Deine Profile');
  const hint = element('p', 'settings-note');
  hint.append(element('span', '', 'Chats, Gedächtnis und Dateien bleiben getrennt.'), ' ',
    element('span', '', 'Beim Profilwechsel startet Velka kurz neu.'));

  const editor = element('fieldset', 'profile-editor');
  editor.append(element('legend', '', 'Profil gestalten'));
  const name = element('input', 'profile-editor__input');
  name.id = 'profileName';
  name.maxLength = 40;
  name.placeholder = 'z. B. WebLab Studio';
  name.autocomplete = 'off';
  const nameLabel = element('label', 'profile-editor__field', 'Profilname');
  nameLabel.append(name);
  const abbreviation = element('input', 'profile-editor__input profile-editor__input--short');
  abbreviation.id = 'profileAbbreviation';
  abbreviation.maxLength = 3;
  abbreviation.placeholder = 'WS';
  abbreviation.autocomplete = 'off';
  const abbreviationLabel = element('label', 'profile-editor__field', 'Kürzel');
  abbreviationLabel.append(abbreviation);
  const symbols = element('div', 'profile-symbols');
  symbols.id = 'profileSymbols';
  symbols.setAttribute('role', 'group');
  symbols.setAttribute('aria-label', 'Symbol in der Leiste');
  for (const symbol of [...SYMBOLS, { id: '', label: 'Kürzel anzeigen' }]) {
    const choice = button('profile-symbol');
    choice.dataset.icon = symbol.id;
    choice.title = symbol.label;
    choice.setAttribute('aria-label', symbol.label);
    choice.setAttribute('aria-pressed', 'false');
    if (symbol.id) choice.append(drawing(symbol.id));
    else choice.textContent = 'AB';
    symbols.append(choice);
  }
  const symbolsField = element('div', 'profile-editor__field');
  symbolsField.append(element('span', '', 'Symbol in der Leiste'), symbols);
  const create = button('star-button', 'Als neues Profil anlegen');
  create.id = 'profileCreate';
  const save = button('star-button', 'Speichern');
  save.id = 'profileSave';
  const makeStart = button('text-button', TEXT.makeStart);
  makeStart.id = 'profileMakeStart';
  const actions = element('div', 'settings-actions');
  actions.append(create, save, makeStart);
  editor.append(nameLabel, abbreviationLabel, symbolsField, actions);

  const sync = element('details', 'profile-sync');
  sync.id = 'profileSync';
  const remoteLoad = button('star-button', 'Profile vom Sync-Server laden');
  remoteLoad.id = 'profileRemoteLoad';
  const remoteList = element('div', 'profile-remote');
  remoteList.id = 'profileRemoteList';
  const merge = element('div', 'profile-merge');
  merge.id = 'profileMerge';
  sync.append(element('summary', '', 'Synchronisierung & Datenübernahme'),
    element('p', 'settings-note', 'Vorhandene Profile auf diesem PC nutzen oder bisherige Daten zusammenführen.'),
    remoteLoad, remoteList, merge);

  const status = element('p', 'settings-status');
  status.id = 'profileStatus';
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');

  form.append(list, hint, editor, sync, status);
  section.append(form);
  return { list, name, abbreviation, symbols, create, save, makeStart, remoteLoad, remoteList, merge, status };
}

function buildPicker() {
  const dialog = element('dialog', 'profile-picker');
  dialog.id = 'profilePicker';
  dialog.setAttribute('aria-label', 'Profil wechseln');
  const head = element('div', 'profile-picker__head');
  const close = button('dialog-close', '×');
  close.id = 'profilePickerClose';
  close.setAttribute('aria-label', 'Schließen');
  head.append(element('h2', '', 'Profil wechseln'), close);
  const rows = element('div', 'profile-list');
  rows.id = 'profilePickerRows';
  const error = element('p', 'profile-picker__error');
  error.id = 'profilePickerError';
  error.setAttribute('role', 'status');
  error.setAttribute('aria-live', 'polite');
  dialog.append(head, rows, error);
  close.addEventListener('click', () => dialog.close());
  document.body.append(dialog);
  return { dialog, rows, error };
}

function row(profile, status, pressed) {
  const made = button('profile-row');
  made.dataset.profile = profile.id;
  made.setAttribute('aria-pressed', pressed ? 'true' : 'false');
  made.append(badge(profile), element('span', 'profile-row__name', profile.name), element('span', 'profile-row__status', status));
  return made;
}

// Starts once the profile's storage is open (page-start.mjs).
export function start() {
  const section = $('profileSettings');
  const buttons = [$('profileSwitch'), $('miniProfileSwitch')].filter(Boolean);
  const view = section ? buildSettings(section) : null;
  const picker = buildPicker();

  let state = null;
  let editedId = null;
  let chosenIcon = '';

  const say = (message) => {
    if (view) view.status.textContent = errorText(message);
  };
  const pickerSays = (message) => {
    picker.error.textContent = errorText(message);
  };

  // The active profile's agent settings, from the fields the page has.
  function storeAgentSettings() {
    if (!state || typeof state.active !== 'string') return;
    const key = `velka-profile-settings-${state.active}`;
    const field = (id) => ($(id) ? $(id).value : undefined);
    let stored = null;
    try {
      stored = profileStorage.getItem(key);
    } catch (_) {
      // An unreadable store is written afresh.
    }
    const settings = agentSettings(stored, { agent: field('agentSelect'), provider: field('harnessProvider'), model: field('harnessModel') });
    try {
      profileStorage.setItem(key, JSON.stringify(settings));
    } catch (error) {
      console.warn('Velka: Profileinstellungen nicht gespeichert:', errorText(error));
    }
  }

  function showSymbol(icon) {
    chosenIcon = icon;
    if (!view) return;
    for (const choice of view.symbols.children) {
      choice.setAttribute('aria-pressed', choice.dataset.icon === icon ? 'true' : 'false');
    }
  }

  function showEditor(profile) {
    if (!view) return;
    editedId = profile ? profile.id : null;
    view.name.value = profile ? profile.name : '';
    view.abbreviation.value = profile ? profile.abbreviation || '' : '';
    showSymbol(profile && SYMBOLS.some((s) => s.id === profile.icon) ? profile.icon : '');
    const isStart = !!profile && profile.id === startProfileOf(state);
    view.makeStart.disabled = isStart || !profile;
    view.makeStart.textContent = isStart ? TEXT.isStart : TEXT.makeStart;
  }

  function showButtons() {
    const items = profilesOf(state);
    const active = items.find((profile) => profile.id === state.active) || null;
    const inGhost = ghostActive();
    const name = inGhost ? TEXT.ghost : active ? active.name : '';
    for (const control of buttons) {
      control.replaceChildren(inGhost ? drawing('ghost') : badge(active || { name }));
      control.title = `${name} – Profil wechseln`;
      control.setAttribute('aria-label', `${name}: Profil wechseln`);
      control.hidden = false;
    }
  }

  function showMerge() {
    if (!view) return;
    const targets = mergeTargets(state);
    view.merge.replaceChildren();
    if (!targets.length) return;
    view.merge.append(element('p', 'settings-note',
      'Bisherige Daten mit einem Profil zusammenführen. Das Ziel wird zum Startprofil; vorhandene Daten werden vorher gesichert.'));
    for (const target of targets) {
      const control = button('star-button profile-merge__button', `Daten in ${target.name} übernehmen`);
      control.dataset.profile = target.id;
      control.addEventListener('click', () => mergeInto(target.id));
      view.merge.append(control);
    }
  }

  function showRows() {
    const items = profilesOf(state);
    const inGhost = ghostActive();
    if (view) {
      view.list.replaceChildren(...items.map((profile) => {
        const made = row(profile, statusOf(profile, state), profile.id === state.active);
        made.addEventListener('click', () => showEditor(profile));
        return made;
      }));
    }
    const rows = items.map((profile) => {
      const made = row(profile, statusOf(profile, state), !inGhost && profile.id === state.active);
      made.addEventListener('click', () => switchTo(profile.id));
      return made;
    });
    if (ghost()) {
      const ghostRow = button('profile-row profile-row--ghost');
      ghostRow.dataset.profile = '';
      ghostRow.setAttribute('aria-pressed', inGhost ? 'true' : 'false');
      const mark = element('span', 'profile-badge');
      mark.append(drawing('ghost'));
      ghostRow.append(mark, element('span', 'profile-row__name', TEXT.ghost), element('span', 'profile-row__status', 'Temporär'));
      ghostRow.addEventListener('click', enterGhost);
      rows.push(ghostRow);
    }
    picker.rows.replaceChildren(...rows);
  }

  async function refresh() {
    if (!inApp()) return;
    state = await invoke('velka_profiles');
    const items = profilesOf(state);
    showButtons();
    showMerge();
    showRows();
    const kept = items.find((profile) => profile.id === editedId) || items.find((profile) => profile.id === state.active);
    showEditor(kept || null);
  }

  async function openPicker() {
    try {
      await refresh();
      pickerSays('');
      if (!picker.dialog.open) picker.dialog.showModal();
    } catch (error) {
      showChatError(error);
    }
  }

  async function switchTo(id) {
    try {
      if (ghostActive()) await ghost().leave();
      if (id === state.active) {
        picker.dialog.close();
        return;
      }
      if (switchBlocked()) {
        pickerSays(TEXT.blockedSwitch);
        return;
      }
      storeAgentSettings();
      await saveWindowSession();
      await invoke('velka_profile_switch', { id });
      pickerSays(TEXT.switching);
    } catch (error) {
      pickerSays(error);
    }
  }

  async function enterGhost() {
    try {
      await ghost().enter();
      picker.dialog.close();
    } catch (error) {
      pickerSays(error);
    }
  }

  async function saveProfile(asNew) {
    const name = view.name.value.trim();
    if (name === '') {
      view.name.focus();
      return;
    }
    const abbreviation = normalAbbreviation(view.abbreviation.value);
    if (abbreviation === null) {
      say(TEXT.badAbbreviation);
      return;
    }
    try {
      const id = asNew ? null : editedId;
      await invoke('velka_profile_save', { id, name, abbreviation, icon: chosenIcon });
      await refresh();
      say(asNew ? TEXT.created : TEXT.saved);
    } catch (error) {
      say(error);
    }
  }

  async function makeStartProfile() {
    try {
      await invoke('velka_profile_default', { id: editedId });
      await refresh();
      say(TEXT.startProfile);
    } catch (error) {
      say(error);
    }
  }

  async function mergeInto(target) {
    if (switchBlocked()) {
      say(TEXT.blockedMerge);
      return;
    }
    try {
      await saveWindowSession();
      const uiState = uiStateOf(window.localStorage);
      say(TEXT.merging);
      await invoke('velka_profile_merge', { target, uiState });
    } catch (error) {
      say(error);
    }
  }

  async function loadRemote() {
    try {
      const remote = await invoke('velka_profile_remote_list');
      const additions = remoteAdditions(remote, state);
      view.remoteList.replaceChildren(...additions.map((profile) => {
        const control = button('star-button profile-remote__button', `${profile.name} auf diesem PC hinzufügen`);
        control.dataset.profile = profile.id;
        control.addEventListener('click', async () => {
          try {
            await invoke('velka_profile_save', profile);
            await refresh();
            control.remove();
            say(TEXT.added);
          } catch (error) {
            say(error);
          }
        });
        return control;
      }));
      if (!additions.length) say(TEXT.noRemote);
    } catch (error) {
      say(error);
    }
  }

  for (const control of buttons) control.addEventListener('click', openPicker);
  if (view) {
    view.symbols.addEventListener('click', (event) => {
      const choice = event.target instanceof Element ? event.target.closest('.profile-symbol') : null;
      if (choice) showSymbol(choice.dataset.icon);
    });
    view.create.addEventListener('click', () => saveProfile(true));
    view.save.addEventListener('click', () => saveProfile(false));
    view.makeStart.addEventListener('click', makeStartProfile);
    view.remoteLoad.addEventListener('click', loadRemote);
  }
  // The agent selector and the harness fields, whichever module made them.
  document.addEventListener('change', (event) => {
    const id = event.target instanceof Element ? event.target.id : '';
    if (id === 'agentSelect' || id === 'harnessProvider' || id === 'harnessModel') storeAgentSettings();
  });
  document.addEventListener('velka:ghost-change', () => {
    refresh().catch(showChatError);
  });
  document.addEventListener('velka:settings-page', (event) => {
    if (!event.detail || event.detail.page !== 'profile') return;
    refresh().then(() => {
      const line = mergeResultText(state);
      if (line !== null) say(line);
    }, say);
  });

  return refresh().catch(showChatError);
}

