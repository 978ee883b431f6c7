// The web face's content security policy: every app page comes with one that
// runs scripts only from the app (the page's inline scripts by their
// build-time hash, the shell's by a nonce of that response), and outside text
// with markup neither runs nor calls a command.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { answerFrom, commandOf, pendingAgentAnswers } from './support/pending-agents.mjs';
import { launchBrowser } from './support/browser.mjs';
import { startVelka } from './support/velka.mjs';
import { insertOutsideMarkup } from './support/outside-markup.mjs';

let velka;
let browser;

before(async () => {
  velka = await startVelka();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

const directives = (header) => new Map(header.split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));

test('every app page carries the policy; the nonce is new for each response', async () => {
  const nonces = new Set();
  for (const path of ['/index.html', '/index.html', '/artifact-window.html']) {
    const res = await fetch(velka.url.replace('/index.html', path));
    assert.equal(res.status, 200, path);
    const policy = directives(res.headers.get('content-security-policy'));
    const scripts = policy.get('script-src');
    assert.equal(scripts[0], "'self'", path);
    for (const source of scripts.slice(1)) assert.match(source, /^'(sha256-[A-Za-z0-9+/]{43}=|nonce-[0-9a-f]{32})'$/, path);
    assert.ok(!scripts.includes("'unsafe-inline'") && !scripts.includes("'unsafe-eval'"), path);
    const nonce = scripts.find((s) => s.startsWith("'nonce-")).slice(7, -1);
    nonces.add(nonce);
    // Only the scripts the face put in carry it.
    const html = await res.text();
    assert.equal(html.split(`nonce="${nonce}"`).length - 1, 3, path);
    assert.deepEqual(policy.get('connect-src'), ["'self'"]);
    assert.deepEqual(policy.get('default-src'), ["'self'"]);
    assert.deepEqual(policy.get('object-src'), ["'none'"]);
    assert.deepEqual(policy.get('frame-ancestors'), ["'none'"]);
    // Only the main page shows frames of its own: artifact pages and a
    // project's preview from this machine's loopback servers.
    assert.deepEqual(policy.get('frame-src'), path === '/index.html' ? ['http://127.0.0.1:*', 'http://localhost:*'] : undefined);
  }
  assert.equal(nonces.size, 3);
  // Files that are not pages need none.
  assert.equal((await fetch(velka.origin + '/vendor/marked.js')).headers.get('content-security-policy'), null);
});

test('under the policy the main page runs whole, and eval does not', async () => {
  const page = await browser.context.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  await page.goto(velka.url);
  // The page's module script (three.js through the import map) has set up
  // the sky's interface; marked and the shell are there.
  await page.waitForFunction(() => !!window.__VELKA_SHELL__ && typeof window.Velka === 'object' && document.readyState === 'complete');
  const state = await page.evaluate(async () => ({
    three: typeof (await import('three')).WebGLRenderer,
    markdown: window.marked.parse('**fett**').trim(),
    snapshot: await window.__VELKA_SHELL__.invoke('velka_snapshot'),
    eval: (() => { try { return (0, eval)('1'); } catch (e) { return e.name; } })(),
    violations: window.__violations.filter((v) => !v.startsWith('script-src eval')),
  }));
  // The look in the snapshot is the start-up look or, once the chat workspace
  // has chosen its agent, that agent's look: which one depends on timing.
  assert.ok(['velka', 'opus', 'orx'].includes(state.snapshot.theme), state.snapshot.theme);
  assert.deepEqual(state, {
    three: 'function',
    markdown: '<p><strong>fett</strong></p>',
    snapshot: { state: 'listening', theme: state.snapshot.theme, show_controls: true },
    eval: 'EvalError',
    violations: [],
  });
  await page.close();
});

test('markup in a chat text or an artifact title neither runs nor calls a command', async () => {
  // No chat or artifact view exists yet: the texts go in the way the page
  // puts outside text in, and as markup.
  const page = await browser.context.newPage();
  // Every call of the page passes here; the page's own start-up calls may
  // still come while the markup goes in, so the check looks for the markup's
  // probe among all of them instead of at the core's last call.
  const pending = pendingAgentAnswers();
  const seen = [];
  await page.route('**/__velka/ipc', async (r) => {
    seen.push(commandOf(r.request()));
    if (!(await answerFrom(pending, r))) await r.continue();
  });
  await page.addInitScript(() => {
    document.addEventListener('velka-projects-loaded', () => { window.__projectsLoaded = true; });
  });
  await page.goto(velka.url);
  await page.waitForFunction(() => !!window.__VELKA_SHELL__ && !!window.marked && window.__projectsLoaded === true);
  const result = await page.evaluate(`(async () => {${insertOutsideMarkup}})()`);
  assert.deepEqual(result.asText, [true, true, true, true]);
  assert.equal(result.ran, 0, JSON.stringify(result));
  assert.equal(result.imageErrors, 4);
  assert.ok(result.violations.every((v) => v.startsWith('script-src')), JSON.stringify(result.violations));
  // A call made after the markup went in would be behind this one.
  await page.evaluate(() => window.__VELKA_SHELL__.invoke('after_outside').catch(() => {}));
  assert.ok(seen.includes('after_outside'), JSON.stringify(seen));
  assert.ok(!seen.includes('outside_probe'), JSON.stringify(seen));
  await page.close();
});
