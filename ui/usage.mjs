// The usage page of the settings ("nutzung"): the token counts that the model
// services reported for Velka's requests, summed per agent for today, this
// week or this month. The page asks the core for all stored rows once and
// sums them here, so switching the period needs no new load.
//
// The pure parts (period starts, sums, card texts, the load controller) are
// exported for tests; the page part starts itself when a document exists.

export const USAGE_PAGE = 'nutzung';

// The three agents in card order, by the provider name the rows carry.
export const USAGE_PROVIDERS = Object.freeze([
  Object.freeze({ provider: 'codex', title: 'Velka' }),
  Object.freeze({ provider: 'claude', title: 'Claude' }),
  Object.freeze({ provider: 'harness', title: 'ORX' }),
]);

export const USAGE_PERIODS = Object.freeze([
  Object.freeze({ id: 'today', label: 'Heute' }),
  Object.freeze({ id: 'week', label: 'Diese Woche' }),
  Object.freeze({ id: 'month', label: 'Dieser Monat' }),
]);

export const START_PERIOD = 'week';

export const USAGE_TEXT = Object.freeze({
  heading: 'Modellnutzung',
  note: 'Hier zählt Velka nur Anfragen, für die ein Anbieter Tokenzahlen meldet. '
    + 'Andere Geräte und frühere Chats sind nicht enthalten.',
  offline: 'Nutzung ist in der Desktop-App verfügbar.',
  loading: 'Nutzung wird geladen …',
  loaded: 'Lokal in Velka erfasst; fehlende Anbieterwerte werden nicht geschätzt.',
  empty: 'Noch keine gemeldeten Tokenzahlen in Velka erfasst.',
  failedPrefix: 'Nutzung konnte nicht geladen werden: ',
  noUsage: 'Noch keine erfasste Nutzung',
  quota: 'Anbieter-Kontingent: derzeit nicht abrufbar',
});

// Local midnight at the start of the period that contains `now`: today, the
// Monday of this week, or the first of this month. Built from calendar fields
// rather than by subtracting days, so a change to or from summer time inside
// the week does not shift it.
export function periodStart(period, now = new Date()) {
  const y = now.getFullYear();
  const m = now.getMonth();
  const d = now.getDate();
  switch (period) {
    case 'today':
      return new Date(y, m, d).getTime();
    case 'month':
      return new Date(y, m, 1).getTime();
    default: // 'week'; Sunday is weekday 0
      return new Date(y, m, d - ((now.getDay() + 6) % 7)).getTime();
  }
}

function count(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

// Per agent: requests, input, output, total of the rows from `startMs` on.
// Rows of other providers are left out.
export function aggregateUsage(rows, startMs) {
  const sums = {};
  for (const { provider } of USAGE_PROVIDERS) {
    sums[provider] = { requests: 0, input: 0, output: 0, total: 0 };
  }
  for (const row of Array.isArray(rows) ? rows : []) {
    if (!row || !Object.prototype.hasOwnProperty.call(sums, row.provider)) continue;
    if (!(Number(row.createdAt) >= startMs)) continue;
    const sum = sums[row.provider];
    sum.requests += 1;
    sum.input += count(row.inputTokens);
    sum.output += count(row.outputTokens);
    sum.total += count(row.totalTokens);
  }
  return sums;
}

// A whole number with German digit grouping ("1.234.567").
export function formatCount(value) {
  const n = Math.trunc(count(value));
  const digits = String(Math.abs(n));
  let out = '';
  for (let i = 0; i < digits.length; i += 1) {
    if (i > 0 && (digits.length - i) % 3 === 0) out += '.';
    out += digits[i];
  }
  return n < 0 ? '-' + out : out;
}

// The three cards' texts, always in agent order.
export function usageCards(sums) {
  return USAGE_PROVIDERS.map(({ provider, title }) => {
    const sum = (sums && sums[provider]) || { requests: 0, input: 0, output: 0, total: 0 };
    return {
      provider,
      title,
      className: `usage-panel__card usage-panel__card--${provider}`,
      main: sum.requests === 0 ? USAGE_TEXT.noUsage : `${formatCount(sum.total)} Token`,
      detail: `${formatCount(sum.input)} Eingabe · ${formatCount(sum.output)} Ausgabe · `
        + `${formatCount(sum.requests)} Modellanfragen`,
      quota: USAGE_TEXT.quota,
    };
  });
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// The page's state without the page: the chosen period, the rows of the last
// load and the status line. `invoke` is the shell's command function, or null
// outside the desktop app; `onChange` is called whenever the view changes.
export function createUsageController({ invoke = null, onChange = () => {}, now = () => new Date() } = {}) {
  let period = START_PERIOD;
  let rows = [];
  let status = '';
  let loads = 0;

  function view() {
    return {
      period,
      status,
      cards: usageCards(aggregateUsage(rows, periodStart(period, now()))),
    };
  }

  function changed() {
    onChange(view());
  }

  async function load() {
    if (typeof invoke !== 'function') {
      status = USAGE_TEXT.offline;
      changed();
      return;
    }
    // Only the newest load may draw: an older answer that arrives late would
    // otherwise put back stale counts.
    const mine = ++loads;
    status = USAGE_TEXT.loading;
    changed();
    try {
      const answer = await invoke('usage_since', { sinceMs: 0 });
      if (mine !== loads) return;
      rows = Array.isArray(answer) ? answer : [];
      status = rows.length > 0 ? USAGE_TEXT.loaded : USAGE_TEXT.empty;
    } catch (error) {
      if (mine !== loads) return;
      status = USAGE_TEXT.failedPrefix + errorText(error);
    }
    changed();
  }

  function setPeriod(next) {
    if (!USAGE_PERIODS.some((p) => p.id === next)) return;
    period = next;
    changed();
  }

  return { load, setPeriod, view };
}

// ---------------------------------------------------------------------------
// The page

function element(doc, tag, className, text) {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// Fills the section with its parts when the page brings only the empty section.
function buildSection(doc, root) {
  root.classList.add('usage-panel');
  root.append(
    element(doc, 'h3', 'usage-panel__title', USAGE_TEXT.heading),
    element(doc, 'p', 'usage-panel__note', USAGE_TEXT.note),
  );
  const group = element(doc, 'div', 'usage-panel__periods');
  group.setAttribute('role', 'group');
  group.setAttribute('aria-label', 'Zeitraum');
  for (const { id, label } of USAGE_PERIODS) {
    const button = element(doc, 'button', 'usage-panel__period', label);
    button.type = 'button';
    button.dataset.usagePeriod = id;
    group.append(button);
  }
  const status = element(doc, 'p', 'usage-panel__status');
  status.id = 'usageStatus';
  status.setAttribute('role', 'status');
  const cards = element(doc, 'div', 'usage-panel__cards');
  cards.id = 'usageCards';
  root.append(group, status, cards);
}

function renderCards(doc, container, cards) {
  container.replaceChildren(...cards.map((card) => {
    const el = element(doc, 'article', card.className);
    el.append(
      element(doc, 'h4', 'usage-panel__card-title', card.title),
      element(doc, 'p', 'usage-panel__total', card.main),
      element(doc, 'p', 'usage-panel__detail', card.detail),
      element(doc, 'p', 'usage-panel__quota', card.quota),
    );
    return el;
  }));
}

// Wires the usage section `root` of the settings dialog: period buttons,
// status line, cards, and the page events that load the rows.
export function mountUsage(root, { doc = root.ownerDocument, invoke = null } = {}) {
  if (!root.querySelector('#usageCards')) buildSection(doc, root);
  const statusEl = root.querySelector('#usageStatus');
  const cardsEl = root.querySelector('#usageCards');
  const buttons = Array.from(root.querySelectorAll('[data-usage-period]'));

  const controller = createUsageController({
    invoke,
    onChange(view) {
      if (statusEl) statusEl.textContent = view.status;
      for (const button of buttons) {
        button.setAttribute('aria-pressed', String(button.dataset.usagePeriod === view.period));
      }
      if (cardsEl) renderCards(doc, cardsEl, view.cards);
    },
  });
  // The settings frame hides the sections of other pages with this class.
  // (The navigation buttons carry data-page too, so the section itself is asked.)
  const showing = () => root.isConnected && !root.classList.contains('is-other-page');

  for (const button of buttons) {
    button.addEventListener('click', () => controller.setPeriod(button.dataset.usagePeriod));
  }
  doc.addEventListener('velka:settings-page', (event) => {
    if (event.detail && event.detail.page === USAGE_PAGE) controller.load();
  });
  doc.addEventListener('velka:usage-changed', () => {
    if (showing()) controller.load();
  });

  // Start with the start period marked and three empty cards.
  controller.setPeriod(START_PERIOD);
  if (showing()) controller.load();
  return controller;
}

function start() {
  // Sections are direct children of the settings body.
  let root = document.querySelector(`#speechBody > [data-page="${USAGE_PAGE}"]`)
    || document.querySelector(`section[data-page="${USAGE_PAGE}"]`);
  if (!root) {
    // Without its section in the page, the view adds one to the settings
    // body, hidden until the settings frame shows its page.
    const body = document.getElementById('speechBody');
    if (!body) return;
    root = document.createElement('section');
    root.dataset.page = USAGE_PAGE;
    root.classList.add('is-other-page');
    body.append(root);
  }
  const shell = window.__VELKA_SHELL__;
  const invoke = shell && typeof shell.invoke === 'function'
    ? (cmd, args) => shell.invoke(cmd, args)
    : null;
  mountUsage(root, { doc: document, invoke });
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
}
