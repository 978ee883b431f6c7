// Slash commands of the composer: the table, parsing, the menu's suggestions,
// the checks before a command may be sent, and the menu above the field.

export const SLASH_COMMANDS = Object.freeze([
  Object.freeze({ name: 'mcp', description: 'MCP-Server direkt im Chat verbinden' }),
  Object.freeze({ name: 'new', description: 'Neuen Chat beginnen' }),
  Object.freeze({ name: 'clear', description: 'Ansicht und Kontext durch einen neuen Chat zurücksetzen' }),
  Object.freeze({ name: 'compact', description: 'Bisherigen Kontext verdichten (Codex und Claude)' }),
]);

const COMMAND = /^\/(\p{L}[\p{L}\p{Nd}_-]*)(?:\s+([\s\S]*))?$/u;

// {name (lower case), args (trimmed, empty when none)} or null.
export function slashCommand(text) {
  const match = COMMAND.exec(String(text ?? '').trim());
  if (!match) return null;
  return { name: match[1].toLowerCase(), args: (match[2] ?? '').trim() };
}

// The rows the menu offers while the field reads "/" and letters only.
export function slashSuggestions(text) {
  const match = /^\/([a-z]*)$/i.exec(String(text ?? ''));
  if (!match) return [];
  const prefix = match[1].toLowerCase();
  return SLASH_COMMANDS.filter((command) => command.name.startsWith(prefix));
}

export const slashLabel = (command) => `/${command.name} — ${command.description}`;

// Why the command may not be sent now, or null. `state`: busy, attachments
// (count), agent, thread.
export function slashError(command, state = {}) {
  const { name, args } = command;
  if (!SLASH_COMMANDS.some((c) => c.name === name)) {
    return `Unbekannter Befehl /${name}. Verfügbar: /new, /clear, /compact, /mcp.`;
  }
  if (args) return `/${name} wird ohne zusätzliche Argumente ausgeführt.`;
  if (state.busy) return 'Bitte zuerst den laufenden Auftrag beenden.';
  if (state.attachments > 0) return 'Bitte die Anhänge zuerst senden oder entfernen. Sie bleiben erhalten.';
  if (name === 'compact' && state.agent === 'harness') {
    return 'Die aktuelle Harness-Anbindung bietet keine manuelle Kontextverdichtung. Mit /new kannst du einen neuen Chat beginnen.';
  }
  if (name === 'compact' && !state.thread) return 'Es gibt noch keinen Chat-Kontext zum Verdichten.';
  return null;
}

const BLUR_CLOSE_MS = 150;

// The list box above the field. Its keys run before the composer's own
// handler (a capture listener on the field) and only while it is open.
export function installSlashMenu(field, menu) {
  const doc = field.ownerDocument;
  let shown = [];
  let active = -1;
  let blurTimer = 0;
  const optionId = (command) => `${menu.id || 'slashMenu'}-${command.name}`;

  const isOpen = () => !menu.hidden && shown.length > 0;

  function mark() {
    Array.from(menu.children).forEach((option, i) => {
      option.setAttribute('aria-selected', i === active ? 'true' : 'false');
      option.classList.toggle('is-active', i === active);
    });
    if (active >= 0 && shown[active]) {
      field.setAttribute('aria-activedescendant', optionId(shown[active]));
      menu.children[active].scrollIntoView?.({ block: 'nearest' });
    } else {
      field.removeAttribute('aria-activedescendant');
    }
  }

  function close() {
    clearTimeout(blurTimer);
    shown = [];
    active = -1;
    menu.hidden = true;
    menu.replaceChildren();
    field.setAttribute('aria-expanded', 'false');
    field.removeAttribute('aria-activedescendant');
  }

  function choose(command) {
    field.value = `/${command.name}`;
    close();
    const end = field.value.length;
    field.setSelectionRange(end, end);
  }

  function open(list) {
    shown = list;
    active = 0;
    menu.replaceChildren(...list.map((command) => {
      const option = doc.createElement('div');
      option.id = optionId(command);
      option.className = 'slash-menu__option';
      option.setAttribute('role', 'option');
      option.textContent = slashLabel(command);
      // The field keeps the focus, so that typing goes on.
      option.addEventListener('mousedown', (event) => event.preventDefault());
      option.addEventListener('click', () => {
        choose(command);
        field.focus();
      });
      return option;
    }));
    menu.hidden = false;
    field.setAttribute('aria-expanded', 'true');
    mark();
  }

  function refresh() {
    const list = slashSuggestions(field.value);
    if (list.length) open(list);
    else close();
  }

  field.setAttribute('aria-controls', menu.id || '');
  field.setAttribute('aria-autocomplete', 'list');
  close();

  field.addEventListener('input', refresh);
  field.addEventListener('blur', () => {
    clearTimeout(blurTimer);
    blurTimer = setTimeout(close, BLUR_CLOSE_MS);
  });
  field.addEventListener('keydown', (event) => {
    if (!isOpen() || event.isComposing || event.keyCode === 229) return;
    const take = () => {
      event.preventDefault();
      event.stopImmediatePropagation();
    };
    if (event.key === 'Escape') {
      take();
      close();
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      take();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      active = (active + step + shown.length) % shown.length;
      mark();
    } else if (event.key === 'Tab' || (event.key === 'Enter' && !event.shiftKey && !event.ctrlKey && !event.metaKey)) {
      const command = shown[active];
      if (event.key === 'Enter' && field.value === `/${command.name}`) {
        // The command is complete: the key goes on and sends it.
        close();
        return;
      }
      take();
      choose(command);
    }
  }, true);

  return Object.freeze({ close, isOpen });
}
