// The star sky of the main page against the web shell, drawn by Chromium's
// software renderer: what the page hands to WebGL, its scene interface, the
// start-up snapshot and the reports to the core, the scene settings, the
// pointer, reduced motion, the core's demo events, screenshots of the looks
// and the heap over ten seconds of animation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, presetStorage, until } from './support/browser.mjs';
import { answerFrom, pendingAgentAnswers } from './support/pending-agents.mjs';
import { startVelka, startVelkaInProfile } from './support/velka.mjs';
import { glProbe } from './support/gl-probe.mjs';
import { recordToasts } from './support/toasts.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, 'artifacts');
const WORK = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const SMALL = { width: 480, height: 300 };

let velka;
let browser;

before(async () => {
  velka = await startVelka();
  browser = await launchBrowser();
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  await velka?.stop();
});

// A command of the main page, called from here with the page's token.
async function coreCall(core, cmd, args = {}) {
  const token = new URL(core.url).searchParams.get('velka');
  const res = await fetch(core.origin + '/__velka/ipc', {
    method: 'POST',
    headers: { 'X-Velka-Token': token, 'X-Velka-Cmd': cmd, 'Content-Type': 'application/json', Origin: core.origin },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  if (res.headers.get('x-velka-reply') !== 'json') throw new Error(`${cmd}: ${text}`);
  return text === '' ? null : JSON.parse(text);
}

const setCore = async (core, kind, value) => coreCall(core, 'velka_ui_changed', { change: { kind, value } });

// What the page saw of its own events, recorded from before its scripts ran.
function recorders() {
  window.__seen = { themes: [], atTheme: [] };
  window.addEventListener('velka:theme', (e) => {
    window.__seen.themes.push(e.detail);
    // What the page had already done when the event went out.
    window.__seen.atTheme.push({
      look: window.Velka && window.Velka.getTheme(),
      stored: localStorage.getItem('velka-theme'),
      accent: document.documentElement.style.getPropertyValue('--accent'),
      pressed: document.querySelector('.theme-switch__btn[aria-pressed="true"]')?.dataset.theme,
    });
  });
}

// The sky's tests draw it at full quality, as a machine with a graphics
// processor does; how it adapts to this software renderer is tested apart.
function fullQuality(url) {
  const address = new URL(url);
  if (!address.searchParams.has('quality')) address.searchParams.set('quality', '0');
  return address.href;
}

async function openSky({ core = velka, url = core.url, storage = null, viewport = SMALL, probe = true, route, media,
  initScript, context = browser.context } = {}) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  if (media) await page.emulateMedia(media);
  await page.addInitScript(recorders);
  await page.addInitScript(recordToasts);
  if (probe) await page.addInitScript(glProbe);
  if (initScript) await page.addInitScript(initScript);
  if (storage) await presetStorage(page, url, storage);
  const calls = [];
  const command = (req) => (req.url().endsWith('/__velka/ipc') ? decodeURIComponent(req.headers()['x-velka-cmd'] || '') : null);
  // Commands sent and not yet answered (see `settled`).
  page.inflight = new Set();
  page.on('request', (req) => {
    if (command(req) === null) return;
    calls.push({ cmd: command(req), args: req.postDataJSON() });
    page.inflight.add(req);
  });
  page.on('requestfinished', (req) => page.inflight.delete(req));
  page.on('requestfailed', (req) => page.inflight.delete(req));
  // The start-up snapshot of the page now loaded, answered or failed (see `ready`).
  const expectSnapshot = () => { page.snapshotDone = new Promise((resolve) => { page.answerSnapshot = resolve; }); };
  expectSnapshot();
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) expectSnapshot(); });
  page.on('requestfinished', (req) => { if (command(req) === 'velka_snapshot') page.answerSnapshot(); });
  page.on('requestfailed', (req) => { if (command(req) === 'velka_snapshot') page.answerSnapshot(); });
  // See `settled`.
  await page.route('**/__velka_settled', (r) => r.fulfill({ status: 204 }));
  const pending = pendingAgentAnswers();
  await page.route('**/__velka/ipc', async (r) => {
    if (await answerFrom(pending, r)) return;
    if (route) await route(r);
    else await r.continue();
  });
  await page.addInitScript(() => {
    document.addEventListener('velka-projects-loaded', () => { window.__projectsLoaded = true; });
  });
  // The page takes the token out of its address; whether it was opened
  // inside the app is kept here.
  page.inApp = new URL(url).searchParams.has('velka');
  await page.goto(fullQuality(url));
  return { page, problems, calls };
}

// The scene interface is there and, inside the app, the start-up snapshot has
// been answered and applied, so that it cannot undo what a test does next.
async function ready(page) {
  await page.waitForFunction(() => !!window.Velka);
  if (!page.inApp) return;
  await page.snapshotDone;
  // The chat workspace chose its agent and that agent's look.
  await page.waitForFunction(() => window.__projectsLoaded === true);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// The page's modules have all run, and every command the page sent before
// this call has been seen here and answered by the core: the page sends one
// more request, answered by the test itself, and requests leave in the order
// they were made.
async function settled(page) {
  await page.waitForFunction(() => document.readyState === 'complete');
  const seen = page.waitForRequest((req) => req.url().endsWith('/__velka_settled'));
  await page.evaluate(() => { fetch('/__velka_settled').catch(() => {}); });
  await seen;
  await until(() => page.inflight.size === 0);
}

const framesAfter = async (page, n) => {
  const start = await page.evaluate(() => window.__gl.frames);
  await page.waitForFunction((target) => window.__gl.frames >= target, start + n);
};
const lastFrame = (page) => page.evaluate(() => window.__gl.last.map((d) => `${d.kind}:${d.count}`));
const logFrom = (page, frame) => page.evaluate((f) => window.__gl.log.filter((e) => e.frame >= f), frame);
const frameNow = (page) => page.evaluate(() => window.__gl.frames);
// The scene's own time at its last drawn frame, in seconds.
const sceneTime = (page) => page.evaluate(() => window.__gl.times.at(-1) ?? 0);
// Waits until the scene's clock has gone on by `seconds` from its last
// frame. It runs slower than the wall clock when frames are slow (a step is
// at most 0.1 s), and what moves in the sky moves by it.
async function sceneTimePasses(page, seconds) {
  const from = await sceneTime(page);
  await page.waitForFunction(([f, s]) => (window.__gl.times.at(-1) ?? 0) >= f + s, [from, seconds], { timeout: 60000 });
}
const latest = (page) => page.evaluate(() => window.__gl.log.at(-1));
const reports = (calls) => calls.filter((c) => c.cmd === 'velka_ui_changed').map((c) => c.args.change);
const near = (actual, expected, eps, what = '') =>
  assert.ok(Math.abs(actual - expected) <= eps, `${what} ${actual} is not within ${eps} of ${expected}`);
const hexRgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);

// The camera's distance from the centre and the projection's aspect, read
// from the nebula's matrices (the nebula sits at the centre facing the camera).
function cameraOf(frameLog) {
  const { modelViewMatrix: mv, projectionMatrix: p } = frameLog.aura;
  return { distance: Math.hypot(mv[12], mv[13], mv[14]), aspect: p[5] / p[0] };
}

test('1,500 + 2,600 stars and the nebula; the camera follows the window; pixel ratio at most 2', async () => {
  const { page, problems } = await openSky({ storage: { 'velka-theme': 'velka' } });
  await ready(page);
  await framesAfter(page, 3);
  assert.deepEqual((await lastFrame(page)).sort(), ['aura:6', 'stars:1500', 'stars:2600', 'trail:1', 'trail:2000', 'vignette:6']);
  const first = (await latest(page));
  const uniforms = (u, keys) => keys.map((k) => Math.round(u[k] * 1e6) / 1e6);
  const keys = ['uSize', 'uOpacity', 'uVortexStrength', 'uNoiseScale', 'uNoiseStrength', 'uAudioContract', 'uAudioWave',
    'uAudioSize', 'uTwinkleSpeed', 'uAudioWaveSpeed'];
  assert.deepEqual(uniforms(first.main, keys), [7, 1, 1, 0.22, 0.9, 0.12, 0.6, 0.9, 1.4, 5.5]);
  assert.deepEqual(uniforms(first.far, keys), [17, 0.85, 0, 0.03, 1.5, 0, 0.03, 0.15, 1.4, 5.5]);
  let camera = cameraOf(first);
  near(camera.distance, 14, 1e-3, 'distance');
  near(camera.aspect, 1.6, 1e-5, 'aspect');
  assert.deepEqual(await page.evaluate(() => [scene.width, scene.height]), [480, 300]);

  // Three times taller than wide: the camera stands back to 7.5 / (tan 30° · 1/3).
  await page.setViewportSize({ width: 300, height: 900 });
  await page.waitForFunction(() => scene.height === 900);
  await framesAfter(page, 2);
  camera = cameraOf((await latest(page)));
  near(camera.distance, 38.971, 1e-2, 'distance in a tall window');
  near(camera.aspect, 1 / 3, 1e-5, 'aspect in a tall window');

  // A device pixel ratio of 3 draws at 2.
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: 400, height: 250, deviceScaleFactor: 3, mobile: false });
  await page.reload();
  await ready(page);
  await framesAfter(page, 2);
  assert.deepEqual(await page.evaluate(() => [scene.width, scene.height, devicePixelRatio]), [800, 500, 3]);
  const sharp = (await latest(page));
  assert.equal(sharp.main.uPixelRatio, 2);
  await cdp.send('Emulation.clearDeviceMetricsOverride');
  assert.deepEqual(problems, []);
  await page.close();
});

test('without WebGL the fallback shows and the rest of the inline module does not run', async () => {
  const { page, problems } = await openSky({
    probe: false,
    initScript: () => {
      const getContext = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return /webgl/.test(kind) ? null : getContext.call(this, kind, ...rest);
      };
    },
  });
  await page.waitForFunction(() => document.querySelector('#settingsNav button'));
  await settled(page);
  const state = await page.evaluate(() => {
    settingsBtn.click();
    return {
      fallback: getComputedStyle(fallback).display,
      text: fallback.textContent,
      velka: typeof window.Velka,
      open: speechPanel.classList.contains('is-open'),
      sliders: document.querySelectorAll('#sliderList .slider').length,
      vignette: getComputedStyle(document.querySelector('.vignette')).display,
    };
  });
  assert.deepEqual(state, {
    fallback: 'grid', text: 'WebGL wird von diesem Browser nicht unterstützt.', velka: 'undefined', open: false, sliders: 0,
    vignette: 'block',
  });
  assert.ok(problems.some((p) => p.includes('Error creating WebGL context')), problems.join('\n'));
  await page.close();
});

test('at load: one snapshot; a stored look wins and is reported, else the core\'s look; state and switches follow the core', async () => {
  await setCore(velka, 'theme', 'orx');
  await setCore(velka, 'state', 'thinking');
  try {
    // Nothing stored: the core's look and state.
    let { page, calls, problems } = await openSky({ storage: {}, probe: false });
    await page.waitForFunction(() => window.Velka && Velka.getTheme() === 'orx' && Velka.getState() === 'thinking');
    await settled(page);
    assert.equal(calls.filter((c) => c.cmd === 'velka_snapshot').length, 1);
    assert.deepEqual(reports(calls), []);
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('velka-theme'), agentSelect.value,
      window.__seen.themes]), ['orx', 'harness', ['orx']]);
    // velka:theme goes out last, after the look was stored and shown.
    assert.deepEqual(await page.evaluate(() => window.__seen.atTheme),
      [{ look: 'orx', stored: 'orx', accent: '#00d4ff', pressed: 'orx' }]);
    assert.deepEqual(problems, []);
    await page.close();

    // A stored look wins over the core's and is reported; the state is the core's.
    ({ page, calls } = await openSky({ storage: { 'velka-theme': 'opus' }, probe: false }));
    await page.waitForFunction(() => window.Velka && Velka.getState() === 'thinking');
    await settled(page);
    assert.equal(await page.evaluate(() => Velka.getTheme()), 'opus');
    assert.deepEqual(reports(calls), [{ kind: 'theme', value: 'opus' }]);
    assert.equal((await coreCall(velka, 'velka_snapshot')).theme, 'opus');
    await until(() => /Velka: Schalter geklickt → Theme\(Opus\)\n/.test(velka.output()));
    await page.close();

    // A snapshot that fails leaves the page with its own state and a warning.
    const warnings = [];
    ({ page } = await openSky({
      storage: { 'velka-theme': 'velka' },
      probe: false,
      route: (r) => (r.request().headers()['x-velka-cmd'] === 'velka_snapshot'
        ? r.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'error' }, body: 'poisoned lock: another task failed inside' })
        : r.continue()),
    }));
    page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
    await ready(page);
    await until(() => warnings.some((w) => w.startsWith('Velka: Startzustand nicht verfügbar') &&
      w.includes('poisoned lock')));
    await settled(page);
    assert.deepEqual(await page.evaluate(() => [Velka.getTheme(), Velka.getState()]), ['velka', 'listening']);
    await page.close();
  } finally {
    await setCore(velka, 'state', 'listening');
  }

  // ?controls=0 hides the switches; in the app the core's show_controls then decides.
  const outside = await openSky({ url: velka.origin + '/index.html?controls=0', probe: false });
  await ready(outside.page);
  await settled(outside.page);
  assert.deepEqual(await outside.page.evaluate(() => [document.querySelector('.theme-switch').hidden,
    document.querySelector('.controls').hidden]), [true, true]);
  await outside.page.close();
  const inside = await openSky({ url: velka.url + '&controls=0', probe: false });
  await ready(inside.page);
  await inside.page.waitForFunction(() => !document.querySelector('.theme-switch').hidden);
  await inside.page.close();

  const hidden = await startVelka({ env: { VELKA_CONTROLS: '0', VELKA_THEME: ' ORX ' } });
  try {
    const { page } = await openSky({ core: hidden, probe: false, storage: {} });
    await page.waitForFunction(() => document.querySelector('.theme-switch').hidden && Velka.getTheme() === 'orx');
    assert.equal(await page.evaluate(() => document.querySelector('.controls').hidden), true);
    await page.evaluate(() => Velka.showControls(true));
    assert.equal(await page.evaluate(() => document.querySelector('.theme-switch').hidden), false);
    await page.close();
  } finally {
    await hidden.stop();
  }
});

test('clicks are reported to the core, changes through window.Velka are not; space and the status line', async () => {
  const { page, calls, problems } = await openSky({ storage: { 'velka-theme': 'velka' } });
  await ready(page);
  await settled(page);
  calls.length = 0;
  // Status and mode at the start.
  await framesAfter(page, 2);
  assert.deepEqual(await page.evaluate(() => [statusText.textContent, modeBtn.textContent, Velka.getState(),
    Array.from(document.querySelectorAll('.state-btn')).map((b) => `${b.dataset.state}:${b.getAttribute('aria-pressed')}`)]),
  ['Velka hört zu …', 'Modus: Stille', 'listening', ['silent:true', 'speaking:false', 'thinking:false']]);

  // Through the interface: nothing is reported.
  // The look chooses its agent, and the chat's agent change stops any reading,
  // which puts the scene back to listening: that is over before the state is set.
  await page.evaluate(() => {
    Velka.setTheme('orx');
    Velka.setTheme('toString');
  });
  await settled(page);
  await page.evaluate(() => {
    Velka.setState('speaking');
    Velka.setState('nonsense');
  });
  await framesAfter(page, 2);
  assert.deepEqual(await page.evaluate(() => [Velka.getState(), Velka.getTheme(), statusText.textContent]),
    ['speaking', 'orx', 'ORX spricht …']);
  // The state bar is never displayed; its buttons are clicked as the page would.
  await page.evaluate(() => document.querySelector('.state-btn[data-state="thinking"]').click());
  await page.click('#themeOrx');
  await page.evaluate(() => themeOpus.click());
  await page.evaluate(() => document.querySelector('.state-btn[data-state="silent"]').click());
  // The space bar on the page cycles silent → speaking → thinking → silent; in a text field it does nothing.
  await page.evaluate(() => document.activeElement.blur());
  for (let i = 0; i < 3; i++) await page.keyboard.press('Space');
  await page.focus('#chatInput');
  await page.keyboard.press('Space');
  await page.evaluate(() => modeBtn.click());
  await settled(page);
  assert.deepEqual(reports(calls), [
    { kind: 'state', value: 'thinking' },
    { kind: 'theme', value: 'orx' },
    { kind: 'theme', value: 'opus' },
    { kind: 'state', value: 'listening' },
    { kind: 'state', value: 'speaking' },
    { kind: 'state', value: 'thinking' },
    { kind: 'state', value: 'listening' },
    { kind: 'state', value: 'speaking' },
  ]);
  assert.deepEqual(await page.evaluate(() => [Velka.getState(), modeBtn.textContent, chatInput.value]),
    ['speaking', 'Modus: Spricht', ' ']);
  await framesAfter(page, 2);
  assert.equal(await page.evaluate(() => statusText.textContent), 'Opus spricht …');
  assert.deepEqual(await coreCall(velka, 'velka_snapshot'), { state: 'speaking', theme: 'opus', show_controls: true });

  // The vortex preview switches to working, the hidden microphone and end
  // buttons only say so; none of them reports.
  await page.evaluate(() => previewVortexBtn.click());
  await page.waitForFunction(() => lastToast() === 'Modus: Arbeitet');
  assert.deepEqual(await page.evaluate(() => [Velka.getState(), lastToast()]), ['thinking', 'Modus: Arbeitet']);
  const mic = () => page.evaluate(() => {
    micBtn.click();
    return [micBtn.getAttribute('aria-pressed'), micBtn.getAttribute('aria-label'), lastToast()];
  });
  assert.deepEqual(await mic(), ['true', 'Mikrofon einschalten', 'Mikrofon stummgeschaltet']);
  assert.deepEqual(await mic(), ['false', 'Mikrofon stummschalten', 'Mikrofon ist an']);
  await page.evaluate(() => endBtn.click());
  assert.deepEqual(await page.evaluate(() => [Velka.getState(), lastToast()]), ['listening', 'Gespräch beendet']);
  await settled(page);
  assert.equal(reports(calls).length, 8);
  await setCore(velka, 'state', 'listening');
  await setCore(velka, 'theme', 'velka');
  assert.deepEqual(problems, []);
  await page.close();
});

test('thinking opens the black hole behind the vortex; switched off it closes at rate 3.5', async () => {
  const { page } = await openSky({ storage: { 'velka-theme': 'velka' } });
  await ready(page);
  await framesAfter(page, 2);
  // The hole's programs were built while the sky rested: opening it links none.
  await page.waitForFunction(() => document.getElementById('scene').dataset.programs === 'ready');
  const links = await page.evaluate(() => window.__gl.links);
  assert.ok(links > 0);
  const start = await frameNow(page);
  await page.evaluate(() => Velka.setState('thinking'));
  await page.waitForFunction(() => (window.__gl.log.at(-1).main.uBlackHole || 0) > 0.6, null, { timeout: 15000 });
  assert.equal(await page.evaluate(() => window.__gl.links), links);
  let log = await logFrom(page, start);
  for (const entry of log) {
    const { uBlackHole: hole = 0, uThink: think = 0 } = entry.main;
    assert.ok(hole <= Math.min(1, 1.2 * think) + 1e-6, `hole ${hole} ahead of think ${think}`);
    const open = hole > 0.005;
    assert.equal(entry.draws.includes('ring:6') && entry.draws.includes('horizon:6') && entry.draws.includes('sparks:300'),
      open, `draws ${entry.draws} at ${hole}`);
  }
  // The disk and the hole: the swirl runs, the ring is drawn in the look's colours.
  const open = log.at(-1);
  assert.ok(open.main.uSwirlAngle > 0 && open.main.uSwirlFlow > 0);
  assert.deepEqual(open.ring.uC1.map((v) => Math.round(v * 255)), [0xfb, 0xf4, 0xff]);

  // Switched off: the level falls by e^(−3.5·dt) each frame while the vortex stays.
  await page.evaluate(() => { setBlackHole.click(); });
  await page.waitForFunction(() => (window.__gl.log.at(-1).main.uBlackHole || 0) < 0.05);
  log = await logFrom(page, open.frame);
  const falling = log.filter((e, i) => i > 0 && e.main.uBlackHole < log[i - 1].main.uBlackHole);
  assert.ok(falling.length >= 3);
  for (const entry of falling.slice(1)) {
    const prev = log[log.indexOf(entry) - 1];
    const dt = entry.main.uTime - prev.main.uTime;
    near(entry.main.uBlackHole / prev.main.uBlackHole, Math.exp(-3.5 * dt), 2e-4, `step of ${dt} s`);
    assert.ok(entry.main.uThink > 0.5, `the vortex faded: ${entry.main.uThink}`);
  }
  await page.waitForFunction(() => !window.__gl.last.some((d) => d.kind === 'ring'));
  await page.close();
});

test('the level: "0.7" gives 0.7, a non-number 0, 3 gives 1, null the simulated voice', async () => {
  const { page } = await openSky({ storage: { 'velka-theme': 'velka' } });
  await ready(page);
  const audio = () => page.evaluate(() => window.__gl.log.at(-1).main.uAudio ?? 0);
  const settle = (target) => page.waitForFunction((t) => Math.abs((window.__gl.log.at(-1).main.uAudio ?? 0) - t) < 2e-3, target);
  await framesAfter(page, 2);
  for (const [value, level] of [['0.7', 0.7], ['kein Wert', 0], [3, 1], [0.25, 0.25]]) {
    await page.evaluate((v) => Velka.setLevel(v), value);
    await settle(level);
  }
  // Silent: null hands back to the simulation, whose level there is 0.
  await page.evaluate(() => Velka.setLevel(null));
  await settle(0);
  // Speaking: the simulated voice moves the level on its own.
  await page.evaluate(() => Velka.setState('speaking'));
  await page.waitForFunction(() => window.__gl.log.at(-1).main.uAudio > 0.2);
  const samples = new Set();
  for (let i = 0; i < 5; i++) {
    samples.add(Math.round((await audio()) * 1000));
    await framesAfter(page, 2);
  }
  assert.ok(samples.size >= 3, `the simulated level stood still: ${[...samples]}`);
  await page.close();
});

test('looks cross-fade in 0.9 s, choose the agent and take the status line along', async () => {
  const { page } = await openSky({ storage: { 'velka-theme': 'velka' } });
  await ready(page);
  await framesAfter(page, 3);
  assert.deepEqual((await latest(page)).aura.uInner.map((v) => Math.round(v * 255)), [0x6a, 0x45, 0xe0]);
  // The frame logged under this number is the last one drawn before the change.
  const mark = await page.evaluate(() => { Velka.setTheme('opus'); return window.__gl.frames; });
  await page.waitForFunction(() => {
    const inner = window.__gl.log.at(-1).aura.uInner;
    return Math.abs(inner[0] - 0xc0 / 255) < 1e-6 && Math.abs(inner[2] - 0x1c / 255) < 1e-6;
  });
  await framesAfter(page, 1);
  const log = await logFrom(page, mark);
  assert.equal(log[0].frame, mark);
  const t0 = log[0].main.uTime;
  const from = hexRgb('#6a45e0');
  const to = hexRgb('#c0641c');
  const bgFrom = hexRgb('#04030b');
  const bgTo = hexRgb('#0a0503');
  let done = null;
  for (const entry of log.slice(1)) {
    const progress = Math.min(1, (entry.main.uTime - t0) / 0.9);
    const e = progress * progress * (3 - 2 * progress);
    for (let k = 0; k < 3; k++) {
      near(entry.aura.uInner[k], from[k] + (to[k] - from[k]) * e, 2e-3, `inner at ${progress}`);
      near(entry.clearColor[k], bgFrom[k] + (bgTo[k] - bgFrom[k]) * e, 2e-3, `background at ${progress}`);
    }
    if (done === null && progress === 1) done = entry.main.uTime - t0;
  }
  assert.ok(done !== null && done < 0.9 + 0.11, `faded after ${done}`);
  assert.ok(log.length > 4, `only ${log.length} frames`);
  assert.deepEqual(await page.evaluate(() => [agentSelect.value, statusText.textContent,
    getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()]), ['claude', 'Opus hört zu …', '#0a0503']);
  await page.close();
});

test('sliders and the look are kept per profile and survive a reload; the switches start afresh', async () => {
  const other = await startVelkaInProfile(WORK);
  try {
    // The profile's settings keep Claude, so that the chat workspace keeps its look.
    const defaults = { 'velka-theme': 'orx', 'velka-tuning': '{"brightness": 1}',
      [`profile:${WORK}:velka-profile-settings-${WORK}`]: '{"agent":"claude"}' };
    const { page, problems } = await openSky({ core: other, storage: defaults });
    await ready(page);
    await page.evaluate(() => { settingsBtn.click(); });
    await page.click('#settingsNav button[data-page="darstellung"]');
    // The switches start on, the black hole's too.
    const switches = ['setTrail', 'setParallax', 'setBgStars', 'setAura', 'setBlackHole'];
    assert.deepEqual(await page.evaluate((ids) => ids.map((id) => document.getElementById(id).checked), switches),
      [true, true, true, true, true]);
    // The slider list: group titles, one divider, rows with two decimals.
    const list = await page.evaluate(() => Array.from(sliderList.children).map((el) => {
      if (el.className === 'slider') {
        const input = el.querySelector('input');
        return `${el.querySelector('label').textContent}=${el.querySelector('output').textContent}` +
          `[${input.id} ${input.min}..${input.max}/${input.step}]`;
      }
      return `${el.className}:${el.textContent}`;
    }));
    assert.equal(list.length, 21);
    assert.deepEqual(list.slice(0, 3), ['settings__title:Tempo & Helligkeit',
      'Drift-Tempo (Ruhe)=0.02[tune-drift 0..0.6/0.01]', 'Wirbel-Drehung=0.05[tune-spin 0..3/0.05]']);
    assert.deepEqual(list.slice(8, 11), ['settings__divider:', 'settings__title:Schwarzes Loch', 'Größe=0.23[tune-bhSize 0.15..1.5/0.01]']);
    assert.equal(list.at(-1), 'Ring-Drehung=1.25[tune-bhRingSpin 0..2/0.05]');
    // This profile keeps nothing yet: the default profile's values are not its own.
    assert.equal(list[6], 'Wirbel-Helligkeit=0.10[tune-brightness 0..3/0.05]');

    const slide = (id, value) => page.evaluate(([i, v]) => {
      const input = document.getElementById(i);
      input.value = v;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, [id, value]);
    await slide('tune-brightness', '2.5');
    await slide('tune-bhSize', '0.56');
    await page.evaluate(() => { setBgStars.click(); setAura.click(); Velka.setTheme('opus'); });
    await framesAfter(page, 2);
    assert.deepEqual((await lastFrame(page)).sort(), ['stars:1500', 'trail:1', 'trail:2000', 'vignette:6']);
    const tuned = (await latest(page)).main;
    assert.equal(tuned.uVortexBrightness, 2.5);
    near(tuned.uHoleRatio, 0.56 / 5.6, 1e-6, 'hole ratio');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('output[for="tune-brightness"]').textContent,
      document.querySelector('output[for="tune-bhSize"]').textContent]), ['2.50', '0.56']);
    const stored = await page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
    assert.equal(stored['velka-theme'], 'orx');
    assert.equal(stored['velka-tuning'], '{"brightness": 1}');
    assert.equal(stored[`profile:${WORK}:velka-theme`], 'opus');
    const tuning = JSON.parse(stored[`profile:${WORK}:velka-tuning`]);
    assert.equal(Object.keys(tuning).length, 18);
    assert.deepEqual([tuning.brightness, tuning.bhSize, tuning.drift], [2.5, 0.56, 0.02]);

    // After a reload: look and sliders are back, the switches are on again.
    await page.reload();
    await ready(page);
    await framesAfter(page, 3);
    assert.deepEqual((await lastFrame(page)).sort(), ['aura:6', 'stars:1500', 'stars:2600', 'trail:1', 'trail:2000', 'vignette:6']);
    assert.deepEqual(await page.evaluate((ids) => [Velka.getTheme(), ...ids.map((id) => document.getElementById(id).checked),
      document.querySelector('output[for="tune-brightness"]').textContent, document.getElementById('tune-brightness').value],
    switches), ['opus', true, true, true, true, true, '2.50', '2.5']);
    assert.equal((await latest(page)).main.uVortexBrightness, 2.5);

    // The reset button brings the defaults back, stored.
    await page.evaluate(() => { settingsBtn.click(); });
    await page.evaluate(() => resetSlidersBtn.click());
    assert.deepEqual(await page.evaluate((w) => [JSON.parse(localStorage.getItem(`profile:${w}:velka-tuning`)).brightness,
      document.querySelector('output[for="tune-brightness"]').textContent, lastToast()], WORK),
    [0.1, '0.10', 'Standardwerte wiederhergestellt']);

    // A stored tuning that is not JSON gives the defaults.
    await page.evaluate((w) => localStorage.setItem(`profile:${w}:velka-tuning`, '{kaputt'), WORK);
    await page.reload();
    await ready(page);
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#sliderList output'), (o) => o.textContent)),
      ['0.02', '0.05', '0.02', '0.00', '0.00', '0.10', '0.22', '0.23', '1.40', '0.70', '0.30', '0.50', '1.15', '1.00',
        '0.25', '2.00', '0.40', '1.25']);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await other.stop();
  }
});

test('the pointer moves the sky and the trail, except over the floating regions', async () => {
  // The left bar stays closed so that the sky shows at the top left.
  const { page } = await openSky({ storage: { 'velka-theme': 'velka', 'velka-sidebar': '{"open":false}' } });
  await ready(page);
  // A message of the chat: the chat lets the pointer reach the sky there.
  await page.evaluate(() => {
    const message = document.createElement('div');
    message.className = 'chat-message';
    message.id = 'probeMessage';
    message.textContent = 'Eine Nachricht, über die der Zeiger wandert.';
    chatMessages.append(message);
    message.scrollIntoView({ block: 'nearest' });
  });
  // Rotation angle between two frames' star matrices.
  const starMatrix = async () => (await latest(page)).main.modelViewMatrix;
  const angle = (a, b) => {
    let trace = 0;
    for (let i = 0; i < 3; i++) for (let j = 0; j < 3; j++) trace += a[i * 4 + j] * b[i * 4 + j];
    const scale = Math.hypot(a[0], a[1], a[2]) * Math.hypot(b[0], b[1], b[2]);
    return Math.acos(Math.min(1, Math.max(-1, (trace / scale - 1) / 2)));
  };
  // Moves the pointer about a point, as a hand does (a move every 40 ms, or
  // as often as the page answers: the trail fades 0.35 s after the last
  // move), for at least `seconds` of the scene's time, and on until `until`
  // holds in the page, for at most 8 s of it. A sky that stopped drawing ends
  // the walk after a minute.
  const wander = async (x, y, seconds, until = () => true) => {
    const start = await sceneTime(page);
    const giveUp = Date.now() + 60000;
    for (let i = 0; ; i++) {
      await page.mouse.move(x + (i % 2) * 6, y + (i % 3) * 4);
      const next = Date.now() + 40;
      const [time, holds] = await page.evaluate(`[window.__gl.times.at(-1) ?? 0, (${until})()]`);
      const passed = time - start;
      if (Date.now() > giveUp || (passed >= seconds && (passed > 8 || holds))) break;
      if (next > Date.now()) await page.waitForTimeout(next - Date.now());
    }
  };
  const headAbove = (v) => new Function(`return window.__gl.headAlpha > ${v}`);
  const headBelow = (v) => new Function(`return window.__gl.headAlpha < ${v}`);
  const centreOf = (id) => page.evaluate((i) => {
    const r = document.getElementById(i).getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  }, id);
  const headAlpha = () => page.evaluate(() => window.__gl.headAlpha);

  assert.equal(await page.evaluate(() => document.elementFromPoint(60, 75).id), 'scene');
  await wander(60, 75, 1.2, headAbove(0.8));
  assert.ok((await headAlpha()) > 0.8, 'the trail head shows over the sky');
  const centre = await starMatrix();
  // Over the top bar's buttons the target stays: only the slow base rotation turns the sky.
  await wander(...(await centreOf('windowModeBtn')), 1.2, headBelow(0.2));
  assert.ok((await headAlpha()) < 0.2, 'the trail went on over the top bar');
  const overBar = await starMatrix();
  assert.ok(angle(centre, overBar) < 0.08, `turned ${angle(centre, overBar)} over the top bar`);
  // Over a chat message the sky follows the pointer and the trail forms ...
  const [right, middle] = await page.evaluate(() => {
    const r = probeMessage.getBoundingClientRect();
    return [r.right - 12, r.top + r.height / 2];
  });
  assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y).id, [right, middle]), 'probeMessage');
  await wander(right, middle, 1.2, headAbove(0.8));
  assert.ok((await headAlpha()) > 0.8, 'no trail over the chat');
  assert.ok(angle(overBar, await starMatrix()) > 0.15, 'the sky did not follow over the chat');
  // ... but not over its controls: the head fades.
  await wander(...(await centreOf('chatInput')), 1.6, headBelow(0.2));
  assert.ok((await headAlpha()) < 0.2, `the head stayed at ${await headAlpha()} over the composer`);

  // With the parallax off the sky returns to the centre, and the trail still follows.
  await page.evaluate(() => { setParallax.click(); });
  await wander(470, 290, 2, headAbove(0.8));
  assert.ok((await headAlpha()) > 0.8, `no trail without parallax: ${await headAlpha()}`);
  const still = await starMatrix();
  await wander(10, 290, 0.5);
  assert.ok(angle(still, await starMatrix()) < 0.03, 'the sky still moves without parallax');
  await page.close();
});

test('reduced motion runs the clocks at 0.35 of their speed, the voice level at its own', async () => {
  const rates = {};
  for (const reduced of [false, true]) {
    const { page } = await openSky({ storage: { 'velka-theme': 'velka' }, media: { reducedMotion: reduced ? 'reduce' : 'no-preference' } });
    await ready(page);
    await framesAfter(page, 2);
    await page.evaluate(() => { Velka.setState('thinking'); Velka.setLevel(0.5); });
    await page.waitForFunction(() => (window.__gl.log.at(-1).ring || {}).uRingSpin > 0, null, { timeout: 15000 });
    const start = await frameNow(page);
    await framesAfter(page, 8);
    const log = (await logFrom(page, start)).filter((e) => e.ring);
    const a = log[0];
    const b = log.at(-1);
    const dt = b.main.uTime - a.main.uTime;
    rates[reduced] = {
      drift: (b.far.uDriftClock - a.far.uDriftClock) / dt,
      swirl: (b.main.uSwirlAngle - a.main.uSwirlAngle) / dt,
      ring: (b.ring.uRingSpin - a.ring.uRingSpin) / dt,
      twinkle: b.main.uTwinkleSpeed,
    };
    // The voice level follows 1 − e^(−18·dt) in scene time, unscaled.
    await page.evaluate(() => Velka.setLevel(1));
    const s = await frameNow(page);
    await framesAfter(page, 4);
    const rise = (await logFrom(page, s)).filter((e) => e.main.uAudio < 0.999);
    for (let i = 1; i < rise.length; i++) {
      const step = rise[i].main.uTime - rise[i - 1].main.uTime;
      near(1 - rise[i].main.uAudio, (1 - rise[i - 1].main.uAudio) * Math.exp(-18 * step), 2e-3, `rise over ${step}`);
    }
    await page.close();
  }
  near(rates.false.drift, 0.05, 2e-4, 'far drift');
  near(rates.true.drift, 0.05 * 0.35, 2e-4, 'far drift, reduced');
  near(rates.false.swirl, 0.05, 2e-4, 'swirl');
  near(rates.true.swirl, 0.05 * 0.35, 2e-4, 'swirl, reduced');
  near(rates.false.ring, 1.25, 2e-3, 'ring');
  near(rates.true.ring, 1.25 * 0.35, 2e-3, 'ring, reduced');
  near(rates.true.twinkle / rates.false.twinkle, 0.35, 1e-6, 'twinkle');
});

test('the core\'s demo mode and its events move the scene', async () => {
  const { page } = await openSky({ storage: { 'velka-theme': 'velka' }, probe: false });
  await ready(page);
  await settled(page);
  for (const [event, payload, check] of [
    ['velka://state', 'thinking', () => Velka.getState() === 'thinking'],
    ['velka://theme', 'orx', () => Velka.getTheme() === 'orx'],
    ['velka://controls', false, () => document.querySelector('.theme-switch').hidden],
    ['velka://controls', true, () => !document.querySelector('.theme-switch').hidden],
    ['velka://state', 'listening', () => Velka.getState() === 'listening'],
  ]) {
    await velka.test({ test: 'emit', event, payload });
    await page.waitForFunction(check);
  }
  await page.evaluate(() => Velka.setTheme('velka'));
  await page.close();

  // The demo cycles listening, thinking and speaking (3, 4 and 5 s) for as
  // long as it runs; on a loaded machine the page may join it anywhere in the
  // cycle, so each state is waited for over two cycles.
  const demo = await startVelka({ env: { VELKA_DEMO: '' } });
  try {
    const { page: shown } = await openSky({ core: demo, storage: { 'velka-theme': 'velka' } });
    const cycles = { timeout: 30000 };
    await shown.waitForFunction(() => window.Velka && Velka.getState() === 'thinking', null, cycles);
    await shown.waitForFunction(() => window.Velka && Velka.getState() === 'speaking', null, cycles);
    // The demo's level events drive the voice: the first is 0.3, then they rise.
    await shown.waitForFunction(() => (window.__gl.log.at(-1).main.uAudio || 0) > 0.3, null, cycles);
    await shown.close();
  } finally {
    await demo.stop();
  }
});

test('the loop sleeps while the page is hidden and wakes with a step of at most 0.1 s', async () => {
  const { page } = await openSky({ storage: { 'velka-theme': 'velka' } });
  await ready(page);
  await framesAfter(page, 3);
  // Headless Chromium never hides a page, so the page is told it is hidden.
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await setHidden(true);
  const asleep = await frameNow(page);
  // Sixty frames the browser offers pass by; the sky takes none of them.
  await page.evaluate(() => new Promise((resolve) => {
    let left = 60;
    const step = () => (--left === 0 ? resolve() : requestAnimationFrame(step));
    requestAnimationFrame(step);
  }));
  assert.ok((await frameNow(page)) <= asleep + 1, 'frames while hidden');
  const before = await page.evaluate(() => window.__gl.times.at(-1));
  await setHidden(false);
  await framesAfter(page, 2);
  const times = await page.evaluate(() => window.__gl.times);
  near(times.find((t) => t > before) - before, 0.1, 1e-5, 'first step after the pause');
  await page.close();
});

test('on this software renderer the sky drops multisampling; a pinned step holds; the first frame is marked', async () => {
  const antialias = () => scene.getContext('webgl2').getContextAttributes().antialias;
  const adaptive = await openSky({ url: velka.url + '&quality=auto' });
  await ready(adaptive.page);
  await framesAfter(adaptive.page, 2);
  assert.equal(await adaptive.page.evaluate(antialias), false);
  assert.equal(await adaptive.page.evaluate(() => performance.getEntriesByName('velka-first-frame').length), 1);
  assert.deepEqual(adaptive.problems, []);
  await adaptive.page.close();

  const pinned = await openSky({ url: velka.url + '&quality=3' });
  await ready(pinned.page);
  await framesAfter(pinned.page, 2);
  assert.equal(await pinned.page.evaluate(antialias), false);
  // Half the pixels each way; the stars keep their size on the screen.
  assert.deepEqual(await pinned.page.evaluate(() => [scene.width, scene.height]), [240, 150]);
  assert.equal((await latest(pinned.page)).main.uPixelRatio, 0.5);
  const full = await openSky({});
  await ready(full.page);
  await framesAfter(full.page, 2);
  assert.equal(await full.page.evaluate(antialias), true);
  await pinned.page.close();
  await full.page.close();
});

test('the sky draws the vignette the page would: the same darkening at the edges and corners', async () => {
  // Cleared to white, the sky's additive layers vanish and only the vignette darkens it.
  const { page, problems } = await openSky({
    probe: false,
    initScript: () => {
      const clearColor = WebGL2RenderingContext.prototype.clearColor;
      WebGL2RenderingContext.prototype.clearColor = function () {
        return clearColor.call(this, 1, 1, 1, 1);
      };
    },
  });
  await ready(page);
  await page.addStyleTag({ content: 'body > :not(#scene):not(.vignette) { visibility: hidden !important; }' });
  const twoFrames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await twoFrames();
  assert.equal(await page.evaluate(() => document.querySelector('.vignette').hidden), true);
  const { width, height } = SMALL;
  const points = [];
  for (const [x, y] of [[2, 2], [width - 3, 2], [2, height - 3], [width - 3, height - 3], [2, height * 0.45],
    [width - 3, height * 0.45], [width / 2, 2], [width / 2, height - 3], [width / 8, height / 8],
    [width * 0.9, height * 0.8]]) {
    points.push([Math.round(x), Math.round(y)]);
  }
  // The screenshot's pixels at the points, read back in a blank page of the browser.
  const decoder = await browser.context.newPage();
  const sample = async () => decoder.evaluate(async ([png, at]) => {
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return at.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, [(await page.screenshot()).toString('base64'), points]);
  const drawn = await sample();
  // The page's own vignette over white.
  await page.evaluate(() => {
    scene.style.visibility = 'hidden';
    document.documentElement.style.setProperty('--bg', '#ffffff');
    document.querySelector('.vignette').hidden = false;
  });
  await twoFrames();
  const styled = await sample();
  points.forEach(([x, y], i) => {
    for (let c = 0; c < 3; c++) near(drawn[i][c], styled[i][c], 3, `channel ${c} at ${x},${y}`);
  });
  // Two pixels in from a bottom corner (the ellipse's farthest point) white is darkened by 0.53.
  near(drawn[2][0], 119, 3, 'bottom corner');
  assert.deepEqual(problems, []);
  await decoder.close();
  await page.close();
});

test('screenshots of the three looks and of the working sky', async () => {
  const { page, problems } = await openSky({ storage: { 'velka-theme': 'velka' }, viewport: { width: 960, height: 600 } });
  await ready(page);
  await page.mouse.move(480, 20);
  await page.evaluate(() => { themeVelka.hidden = false; themeOpus.hidden = false; });
  // Each look is taken once its 0.9 s fade has run, the working sky once its
  // vortex has grown in (to 99.9 % after 3.5 s).
  for (const look of ['velka', 'opus', 'orx']) {
    await page.evaluate((l) => Velka.setTheme(l), look);
    await sceneTimePasses(page, 1.4);
    await page.screenshot({ path: join(artifacts, `sky-${look}.png`) });
  }
  await page.evaluate(() => { Velka.setTheme('velka'); Velka.setState('thinking'); });
  await sceneTimePasses(page, 3.5);
  await page.screenshot({ path: join(artifacts, 'sky-thinking.png') });
  assert.deepEqual(problems, []);
  await page.close();
});

const ourScript = /\/(star-scene\.mjs|star-scene-core\.mjs|index\.html)/;
const VALUE_KINDS = ['object', 'closure', 'array', 'string', 'concatenated string', 'sliced string', 'number', 'regexp',
  'symbol', 'bigint'];

const FRAMES = 400;

test('ten seconds of animation: the heap does not grow and the frame loop allocates nothing but number boxes', async () => {
  // Without the optimising compilers no compiled code is installed while the
  // loop runs, so the heap holds only what the page keeps; and the interpreter
  // allocates at least what optimised code does: every number it computes is
  // boxed, and any object would show too.
  const plain = await launchBrowser(['--js-flags=--no-opt --no-maglev --no-sparkplug --no-flush-bytecode --no-lazy-feedback-allocation']);
  try {
    const { page } = await openSky({
      context: plain.context, storage: { 'velka-theme': 'velka' }, probe: false, viewport: { width: 320, height: 200 },
    });
    await ready(page);
    const cdp = await plain.context.newCDPSession(page);
    await page.evaluate(() => {
      window.__frames = 0;
      const count = () => {
        window.__frames++;
        requestAnimationFrame(count);
      };
      requestAnimationFrame(count);
      Velka.setState('thinking');
    });
    // Small circles: a trail of a few hundred stars (all 2,000 would make the
    // interpreter box millions of numbers), a move every 50 ms as a hand
    // makes them, until `done()` holds.
    const stroke = async (done) => {
      for (let i = 0; !(await done()); i++) {
        await page.mouse.move(160 + 30 * Math.cos(i / 3), 60 + 20 * Math.sin(i / 3));
        await page.waitForTimeout(50);
      }
    };
    const framesDrawn = () => page.evaluate(() => window.__frames);
    // Both phases once before, so that the sampled seconds hold only steady
    // work: thirty frames of the speaking voice, sixty of the trail.
    await page.evaluate(() => Velka.setState('speaking'));
    await page.waitForFunction((f) => window.__frames >= f + 30, await framesDrawn(), { timeout: 60000, polling: 200 });
    await page.evaluate(() => Velka.setState('thinking'));
    const warm = (await framesDrawn()) + 60;
    await stroke(async () => (await framesDrawn()) >= warm);
    await cdp.send('HeapProfiler.enable');
    // The script values on the heap (objects, arrays, closures, strings,
    // numbers) from a snapshot, which collects the garbage first.
    const heapValues = async () => {
      const chunks = [];
      const take = (e) => chunks.push(e.chunk);
      cdp.on('HeapProfiler.addHeapSnapshotChunk', take);
      await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
      cdp.off('HeapProfiler.addHeapSnapshotChunk', take);
      const { snapshot: { meta }, nodes } = JSON.parse(chunks.join(''));
      const width = meta.node_fields.length;
      const typeAt = meta.node_fields.indexOf('type');
      const sizeAt = meta.node_fields.indexOf('self_size');
      let bytes = 0;
      for (let i = 0; i < nodes.length; i += width) {
        if (VALUE_KINDS.includes(meta.node_types[0][nodes[i + typeAt]])) bytes += nodes[i + sizeAt];
      }
      return bytes;
    };
    // The page's polls (app control every 750 ms, MCP drafts every 2 s) hold
    // their request's objects while one is on its way: of three snapshots the
    // smallest is one between requests.
    const settledHeap = async () => Math.min(await heapValues(), await heapValues(), await heapValues());
    const used0 = await settledHeap();
    const frames0 = await page.evaluate(() => window.__frames);
    const started = Date.now();
    await cdp.send('HeapProfiler.startSampling', {
      samplingInterval: 256, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true,
    });
    // Ten seconds: the trail drawn into the open hole, then the speaking voice,
    // longer on a slow machine, until 400 frames are drawn: the snapshots
    // differ by up to a few kilobytes whatever the frames (what the polls hold
    // at that moment), so the growth per frame is judged over enough frames
    // that this does not count as a leak while one of 16 bytes a frame does.
    await stroke(() => Date.now() - started >= 3000);
    await page.evaluate(() => Velka.setState('speaking'));
    await page.waitForTimeout(10000 - (Date.now() - started));
    await page.waitForFunction(([f, n]) => window.__frames >= f + n, [frames0, FRAMES], { timeout: 60000, polling: 200 });
    const { profile } = await cdp.send('HeapProfiler.stopSampling');
    const frames = (await page.evaluate(() => window.__frames)) - frames0;
    const used1 = await settledHeap();
    await cdp.detach();
    await page.close();

    const nodes = new Map();
    const parents = new Map();
    const index = (node) => {
      nodes.set(node.id, node);
      for (const child of node.children) {
        parents.set(child.id, node);
        index(child);
      }
    };
    index(profile.head);
    const underLoop = (node) => {
      for (let n = node; n; n = parents.get(n.id)) if (n.callFrame.functionName === 'animate') return true;
      return false;
    };
    // A sample stands for about samplingInterval bytes; its size is the object's
    // size scaled up, about 262 for a 12-byte number box and 266 from 20 bytes on.
    const sizes = new Map();
    for (const sample of profile.samples) {
      const node = nodes.get(sample.nodeId);
      if (!ourScript.test(node.callFrame.url) || !underLoop(node)) continue;
      const key = `${sample.size} in ${node.callFrame.functionName}`;
      sizes.set(key, (sizes.get(key) || 0) + 1);
    }
    const objects = [...sizes].filter(([key]) => parseInt(key, 10) >= 266);
    const objectSamples = objects.reduce((n, [, count]) => n + count, 0);
    const total = [...sizes.values()].reduce((a, b) => a + b, 0);
    console.log(`heap over ${frames} frames in ${Math.round((Date.now() - started) / 1000)} s: script values ${used1 - used0} bytes more; frame loop: ${total} ` +
      `samples, of objects beyond number boxes ${JSON.stringify(Object.fromEntries(objects))}`);
    // Nothing stays per frame.
    assert.ok((used1 - used0) / frames < 16, `the heap grew by ${used1 - used0} bytes over ${frames} frames`);
    assert.ok(frames >= FRAMES && total > 100, `only ${frames} frames and ${total} samples`);
    // The page's style system makes a value now and then when the status dot
    // takes a new scale; an object of 32 bytes in every frame would give a
    // sample every 8 frames, about 15 in 120 and 60 in 500, so the bound
    // grows with the frames drawn, at a fifth of that.
    const bound = Math.max(6, Math.floor(frames / 40));
    assert.ok(objectSamples <= bound, `objects in the frame loop: ${JSON.stringify(objects)} in ${frames} frames`);
  } finally {
    await plain.close();
  }
});
