// The usage page's own logic: period starts in local time, sums per agent,
// card texts and the load controller. Period starts are checked in several
// time zones, each by the local calendar fields of the answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  aggregateUsage,
  createUsageController,
  formatCount,
  periodStart,
  usageCards,
  USAGE_TEXT,
} from '../../ui/usage.mjs';

const ZONES = ['UTC', 'Europe/Berlin', 'America/Los_Angeles', 'Pacific/Auckland', 'Asia/Kolkata',
  'Pacific/Kiritimati', 'Pacific/Pago_Pago'];

function inZones(body) {
  const saved = process.env.TZ;
  const offsets = new Set();
  try {
    for (const zone of ZONES) {
      process.env.TZ = zone;
      offsets.add(new Date(2026, 8, 30, 12, 0).getTimezoneOffset());
      body(zone);
    }
    // The runtime did follow the zone changes.
    assert.equal(offsets.size, ZONES.length);
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
}

function local(ms) {
  const d = new Date(ms);
  return [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(),
    d.getSeconds(), d.getMilliseconds()].join('-');
}

test('period starts are local midnights of the day, the Monday and the first', () => {
  inZones((zone) => {
    const wednesday = new Date(2026, 8, 30, 12, 0); // Wednesday 30 September 2026, 12:00
    assert.equal(local(periodStart('week', wednesday)), '2026-9-28-0-0-0-0', zone);
    assert.equal(new Date(periodStart('week', wednesday)).getDay(), 1, zone);
    assert.equal(local(periodStart('month', wednesday)), '2026-9-1-0-0-0-0', zone);
    assert.equal(local(periodStart('today', wednesday)), '2026-9-30-0-0-0-0', zone);
    const cases = [
      [new Date(2026, 9, 4, 23, 59), '2026-9-28-0-0-0-0'], // Sunday belongs to the week before
      [new Date(2026, 8, 28, 0, 0), '2026-9-28-0-0-0-0'], // Monday midnight itself
      [new Date(2026, 0, 1, 8, 0), '2025-12-29-0-0-0-0'], // a week across the new year
      [new Date(2026, 2, 29, 12, 0), '2026-3-23-0-0-0-0'], // summer time began on this Sunday
      [new Date(2026, 9, 28, 12, 0), '2026-10-26-0-0-0-0'], // the week after it ended
    ];
    for (const [now, want] of cases) {
      assert.equal(local(periodStart('week', now)), want, `${zone} ${now}`);
    }
  });
});

test('a row exactly at the period start counts, an earlier one does not', () => {
  const sums = aggregateUsage([
    { provider: 'codex', createdAt: 100, inputTokens: 7, outputTokens: 2, totalTokens: 9 },
    { provider: 'codex', createdAt: 50, inputTokens: 1000, outputTokens: 1000, totalTokens: 2000 },
    { provider: 'claude', createdAt: 101, inputTokens: 125, outputTokens: 10, totalTokens: 135 },
    { provider: 'claude', createdAt: 200, inputTokens: 1, outputTokens: 1, totalTokens: 0 },
  ], 100);
  assert.deepEqual(sums, {
    codex: { requests: 1, input: 7, output: 2, total: 9 },
    claude: { requests: 2, input: 126, output: 11, total: 135 },
    harness: { requests: 0, input: 0, output: 0, total: 0 },
  });
});

test('rows of unknown providers are on no card', () => {
  const rows = ['orx', 'Codex', 'harness ', '', undefined, 'toString', '__proto__'].map(
    (provider) => ({ provider, createdAt: 5, inputTokens: 1, outputTokens: 1, totalTokens: 2 }));
  const cards = usageCards(aggregateUsage(rows, 0));
  assert.deepEqual(cards.map((c) => c.main), Array(3).fill('Noch keine erfasste Nutzung'));
  assert.deepEqual(cards.map((c) => c.detail),
    Array(3).fill('0 Eingabe · 0 Ausgabe · 0 Modellanfragen'));
});

test('always three cards in agent order with German digit grouping', () => {
  const cards = usageCards(aggregateUsage([
    { provider: 'harness', createdAt: 1, inputTokens: 1234567, outputTokens: 8900, totalTokens: 1243467 },
    { provider: 'harness', createdAt: 2, inputTokens: 0, outputTokens: 0, totalTokens: 0 },
  ], 0));
  assert.deepEqual(cards, [
    {
      provider: 'codex',
      title: 'Velka',
      className: 'usage-panel__card usage-panel__card--codex',
      main: 'Noch keine erfasste Nutzung',
      detail: '0 Eingabe · 0 Ausgabe · 0 Modellanfragen',
      quota: 'Anbieter-Kontingent: derzeit nicht abrufbar',
    },
    {
      provider: 'claude',
      title: 'Claude',
      className: 'usage-panel__card usage-panel__card--claude',
      main: 'Noch keine erfasste Nutzung',
      detail: '0 Eingabe · 0 Ausgabe · 0 Modellanfragen',
      quota: 'Anbieter-Kontingent: derzeit nicht abrufbar',
    },
    {
      provider: 'harness',
      title: 'ORX',
      className: 'usage-panel__card usage-panel__card--harness',
      main: '1.243.467 Token',
      detail: '1.234.567 Eingabe · 8.900 Ausgabe · 2 Modellanfragen',
      quota: 'Anbieter-Kontingent: derzeit nicht abrufbar',
    },
  ]);
  // A request that reported 0 tokens is still a request.
  const zero = usageCards(aggregateUsage(
    [{ provider: 'codex', createdAt: 1, inputTokens: 0, outputTokens: 0, totalTokens: 0 }], 0));
  assert.equal(zero[0].main, '0 Token');
});

test('counts are grouped by thousands with dots', () => {
  const cases = [[0, '0'], [7, '7'], [999, '999'], [1000, '1.000'], [12345, '12.345'],
    [1234567, '1.234.567'], [1e12, '1.000.000.000.000'], [-1234, '-1.234'], [NaN, '0']];
  for (const [value, want] of cases) assert.equal(formatCount(value), want, String(value));
});

function recorder(invoke, now = new Date(2026, 8, 30, 12, 0)) {
  const views = [];
  const controller = createUsageController({ invoke, onChange: (v) => views.push(v), now: () => now });
  return { controller, views, statuses: () => views.map((v) => v.status) };
}

test('outside the desktop app nothing is loaded', async () => {
  const { controller, statuses } = recorder(null);
  await controller.load();
  assert.deepEqual(statuses(), ['Nutzung ist in der Desktop-App verfügbar.']);
});

test('a load asks for all rows and reports what came back', async () => {
  const calls = [];
  const today = new Date(2026, 8, 30, 9, 0).getTime();
  const answers = [
    [{ provider: 'codex', createdAt: today, inputTokens: 1, outputTokens: 2, totalTokens: 3 }],
    [],
  ];
  const { controller, views, statuses } = recorder(async (cmd, args) => {
    calls.push([cmd, args]);
    return answers.shift();
  });
  await controller.load();
  assert.deepEqual(calls, [['usage_since', { sinceMs: 0 }]]);
  assert.deepEqual(statuses(), [USAGE_TEXT.loading, USAGE_TEXT.loaded]);
  assert.equal(views.at(-1).cards[0].main, '3 Token');
  assert.equal(views.at(-1).period, 'week');
  await controller.load();
  assert.equal(views.at(-1).status, 'Noch keine gemeldeten Tokenzahlen in Velka erfasst.');
  assert.equal(views.at(-1).cards[0].main, USAGE_TEXT.noUsage);
});

test('a period change redraws from the kept rows without loading', async () => {
  let loads = 0;
  const now = new Date(2026, 8, 30, 12, 0);
  const rows = [
    { provider: 'claude', createdAt: new Date(2026, 8, 30, 8, 0).getTime(), inputTokens: 1, outputTokens: 1, totalTokens: 2 },
    { provider: 'claude', createdAt: new Date(2026, 8, 29, 8, 0).getTime(), inputTokens: 1, outputTokens: 1, totalTokens: 20 },
    { provider: 'claude', createdAt: new Date(2026, 8, 2, 8, 0).getTime(), inputTokens: 1, outputTokens: 1, totalTokens: 200 },
    { provider: 'claude', createdAt: new Date(2026, 7, 31, 8, 0).getTime(), inputTokens: 1, outputTokens: 1, totalTokens: 2000 },
  ];
  const { controller, views } = recorder(async () => { loads += 1; return rows; }, now);
  await controller.load();
  assert.equal(views.at(-1).cards[1].main, '22 Token');
  const totals = {};
  for (const period of ['today', 'month', 'week', 'year']) {
    controller.setPeriod(period);
    totals[period] = [views.at(-1).period, views.at(-1).cards[1].main];
  }
  assert.deepEqual(totals, {
    today: ['today', '2 Token'],
    month: ['month', '222 Token'],
    week: ['week', '22 Token'],
    year: ['week', '22 Token'], // not a period: nothing changes
  });
  assert.equal(loads, 1);
});

test('a failed load shows the error after its prefix', async () => {
  for (const [failure, shown] of [['Kaputt.', 'Kaputt.'], [new Error('weg'), 'weg']]) {
    const { controller, views } = recorder(async () => { throw failure; });
    await controller.load();
    assert.equal(views.at(-1).status, `Nutzung konnte nicht geladen werden: ${shown}`);
  }
});

test('an older answer that arrives late does not replace a newer one', async () => {
  const pending = [];
  const { controller, views } = recorder(() => new Promise((resolve) => pending.push(resolve)));
  const first = controller.load();
  const second = controller.load();
  pending[1]([]);
  await second;
  pending[0]([{ provider: 'codex', createdAt: new Date(2026, 8, 30, 9, 0).getTime(), inputTokens: 1, outputTokens: 1, totalTokens: 2 }]);
  await first;
  assert.equal(views.at(-1).status, USAGE_TEXT.empty);
  assert.equal(views.at(-1).cards[0].main, USAGE_TEXT.noUsage);
});
