// What the main page says on the program's standard error when one of its
// modules fails or never finishes its start, against the web shell: a module
// that throws is named and the others still start, a module whose file never
// arrives is reported ten seconds on and starts once it comes, and without
// test hooks a failure is one German line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { startVelka } from './support/velka.mjs';

let browser;
const programs = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const velka of programs) await velka.stop();
});

async function program(env = {}) {
  const velka = await startVelka({ env });
  programs.push(velka);
  return velka;
}

// Waits until the program's standard error holds a line matching `pattern`.
async function untilLine(velka, pattern, timeout = 30000) {
  for (const end = Date.now() + timeout; Date.now() < end;) {
    const line = velka.errors().split('\n').find((l) => pattern.test(l));
    if (line) return line;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`no line ${pattern} in:\n${velka.errors()}`);
}

const moduleStates = (page) => page.evaluate(async () => (await import('./page-start.mjs')).moduleStates());

async function untilStates(page, check, timeout = 30000) {
  let states = await moduleStates(page);
  for (const end = Date.now() + timeout; !check(states) && Date.now() < end;) states = await moduleStates(page);
  return states;
}

test('a module that throws while it loads is named, and every other module still starts', async () => {
  const velka = await program();
  const page = await browser.context.newPage();
  await page.route('**/web-preview.mjs', (route) => route.fulfill({
    contentType: 'text/javascript',
    body: "throw new TypeError('Vorschau kaputt');\nexport function start() {}\n",
  }));
  await page.goto(velka.url);
  const states = await untilStates(page, (s) => s.length > 0 && s.every(([, state]) => state !== 'loading'));
  assert.deepEqual(states.filter(([, state]) => state !== 'started'), [['web-preview.mjs', 'failed']]);
  assert.equal(states.length, 32);
  // The modules after it have started too.
  assert.equal(await page.evaluate(() => typeof window.VelkaChat + typeof document.getElementById('velkaTooltip')),
    'objectobject');
  const thrown = await untilLine(velka, /^Velka: Seitenfehler in web-preview\.mjs \(main\): /);
  assert.match(thrown, /TypeError: Vorschau kaputt \(web-preview\.mjs:1\)$/);
  assert.match(await untilLine(velka, /^Velka: Modul web-preview\.mjs \(main\) konnte nicht starten: /),
    /Vorschau kaputt/);
  await page.close();
});

test('a module whose file never arrives is reported ten seconds on, and starts with those after it once it comes', async () => {
  const velka = await program();
  const page = await browser.context.newPage();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/mini-mode.mjs', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(velka.url, { waitUntil: 'commit' });
  const stalled = await untilLine(velka, /^Velka: Modul mini-mode\.mjs \(main\) hat seinen Start 10 s nach dem Laden nicht beendet\.$/);
  assert.ok(stalled);
  // The modules listed after it wait for it; those before it start (on a
  // loaded machine one of them may still be starting ten seconds on).
  const heldAt = (states) => states.findIndex(([name]) => name === 'mini-mode.mjs');
  const before = await untilStates(page, (s) => s.slice(0, heldAt(s)).every(([, state]) => state === 'started'));
  const at = heldAt(before);
  assert.ok(at > 0);
  assert.deepEqual(before.slice(0, at).filter(([, state]) => state !== 'started'), []);
  assert.deepEqual(before.slice(at).map(([, state]) => state), before.slice(at).map(() => 'loading'));
  // Every module after the held one is reported; one before it is reported
  // only when its own start took longer than ten seconds, which a loaded
  // machine may make it do, so those are not looked at here.
  // Each report is a call of its own, and they may reach the core in any order.
  for (const [name] of before.slice(at)) {
    assert.ok(await untilLine(velka, new RegExp(`^Velka: Modul ${name.replace(/\./g, '\\.')} \\(main\\) hat seinen Start 10 s nach dem Laden nicht beendet\\.$`)));
  }
  release();
  const after = await untilStates(page, (s) => s.every(([, state]) => state === 'started'));
  assert.deepEqual(after.filter(([, state]) => state !== 'started'), []);
  await page.close();
});

test('a failure in the page is one German line without test hooks; with them its stack follows', async () => {
  const plain = await program({ VELKA_TEST_HOOKS: '' });
  const hooked = await program();
  for (const velka of [plain, hooked]) {
    const page = await browser.context.newPage();
    await page.goto(velka.url);
    await untilStates(page, (s) => s.length > 0 && s.every(([, state]) => state === 'started'));
    await page.evaluate(() => {
      function deep() { throw new RangeError('Probe im Takt'); }
      setTimeout(deep);
      Promise.reject(new SyntaxError('Probe ohne Fang'));
    });
    await untilLine(velka, /^Velka: Seitenfehler in unbekannt \(main\): Uncaught RangeError: Probe im Takt$/);
    await untilLine(velka, /^Velka: Unbehandelter Fehler in unbekannt \(main\): SyntaxError: Probe ohne Fang$/);
    await page.close();
  }
  const frames = (velka) => velka.errors().split('\n').filter((l) => /^Velka: {5}\S/.test(l));
  assert.deepEqual(frames(plain), []);
  assert.ok(frames(hooked).some((l) => /deep/.test(l)), hooked.errors());
});
