// The star sky's arithmetic: star fields and palettes, the voice simulator,
// the black hole's level, the camera rule, the scene settings and the trail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FrameInputs, MODES, QUALITY, QUALITY_STEPS, QualityGovernor, STATE_ORDER, SceneClocks, THEMES, TUNING_SLIDERS, TrailSim,
  VoiceSimulator, baseCameraDistance, colorFromSeeds, createConfig, createPalette, createSparkData, createStarData, damp,
  formatSliderValue, frameDue, frameInterval, frameStep, hexToRgb, isSoftwareRenderer, isTheme, loadTuning, modeOfState,
  motionScaleFor, nextMode, pacedInterval, pickPaletteColor, pinnedQuality, pointerNdc, pointerToWorld, recolorStars,
  rgbToHsl, sceneIdle, smoothstep, stateOfMode, stepHoleLevel, toLevel, tuningDefaults, VIGNETTE, vignetteEllipse,
} from '../../ui/star-scene-core.mjs';

// A small seeded generator, so that every run sees the same sky.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const near = (actual, expected, eps, what = '') =>
  assert.ok(Math.abs(actual - expected) <= eps, `${what} ${actual} is not within ${eps} of ${expected}`);

test('the sphere and the far stars: counts, shells, sizes and the tilted band', () => {
  const config = createConfig();
  const palette = createPalette(THEMES.velka.PALETTE);
  const main = createStarData(config.PARTICLES, palette, config.COLOR_JITTER, seeded(1));
  const far = createStarData(config.BACKGROUND_STARS, palette, config.COLOR_JITTER, seeded(2));
  assert.equal(main.count, 1500);
  assert.equal(far.count, 2600);
  for (const [data, length] of [[main, 1500], [far, 2600]]) {
    assert.deepEqual([data.position.length, data.color.length, data.colorSeeds.length, data.size.length, data.seed.length],
      [length * 3, length * 3, length * 3, length, length]);
  }

  const radius = (d, i) => Math.hypot(d.position[i * 3], d.position[i * 3 + 1], d.position[i * 3 + 2]);
  let inside = 0;
  for (let i = 0; i < main.count; i++) {
    const r = radius(main, i);
    // Either inside 0.9 of the radius, or in the shell 5 · (1 ± 0.225).
    if (r < 3.875 - 1e-5) {
      assert.ok(r <= 4.5 + 1e-5, `star ${i} at ${r}`);
      inside++;
    } else {
      assert.ok(r <= 6.125 + 1e-5, `star ${i} at ${r}`);
    }
  }
  // About 22 % fill the inside (some of them lie beyond 3.875 and count as shell).
  assert.ok(inside > 1500 * 0.12 && inside < 1500 * 0.25, `${inside} inside`);

  let band = 0;
  const tilt = config.BACKGROUND_STARS.BAND_TILT;
  for (let i = 0; i < far.count; i++) {
    const r = radius(far, i);
    assert.ok(r >= 20 - 1e-4 && r <= 60 + 1e-4, `far star ${i} at ${r}`);
    // Height above the band's plane, after undoing the tilt about z.
    const x = far.position[i * 3] / r;
    const y = far.position[i * 3 + 1] / r;
    if (Math.abs(-x * Math.sin(tilt) + y * Math.cos(tilt)) < 0.18) band++;
  }
  // 45 % pulled into the band plus the uniform stars that happen to lie in it.
  assert.ok(band > 2600 * 0.5 && band < 2600 * 0.65, `${band} in the band`);

  for (const [data, params] of [[main, config.PARTICLES], [far, config.BACKGROUND_STARS]]) {
    let big = 0;
    for (let i = 0; i < data.count; i++) {
      const s = data.size[i];
      const isBig = s > params.SIZE_VARIATION[1];
      if (isBig) {
        big++;
        assert.ok(s >= params.BIG_STAR_SIZE[0] && s <= params.BIG_STAR_SIZE[1], `big size ${s}`);
      } else {
        assert.ok(s >= params.SIZE_VARIATION[0] && s <= params.SIZE_VARIATION[1], `size ${s}`);
      }
      assert.ok(data.seed[i] >= 0 && data.seed[i] < 1);
    }
    near(big / data.count, params.BIG_STAR_CHANCE, 0.02, 'share of big stars');
  }
});

test('the weighted palette walks its entries in order, with hue and lightness jitter', () => {
  const palette = createPalette([['#ff0000', 0.5], ['#00ff00', 0.3], ['#0000ff', 0.2]]);
  const out = new Float32Array(3);
  const rows = [[0, [1, 0, 0]], [0.5, [1, 0, 0]], [0.5001, [0, 1, 0]], [0.79, [0, 1, 0]], [0.81, [0, 0, 1]], [0.9999, [0, 0, 1]]];
  for (const [pick, rgb] of rows) {
    colorFromSeeds(palette, pick, 0.5, 0.5, 0.06, out, 0);
    assert.deepEqual(Array.from(out).map((v) => Math.round(v * 1000) / 1000), rgb, `pick ${pick}`);
  }
  // Jitter: hue moves by (2j − 1) · 0.06 and wraps; lightness is clamped.
  colorFromSeeds(palette, 0, 0, 0.5, 0.06, out, 0);
  near(rgbToHsl(out[0], out[1], out[2])[0], 0.94, 1e-6, 'wrapped hue');
  colorFromSeeds(palette, 0.6, 1, 1, 0.06, out, 0);
  const [h, s, l] = rgbToHsl(out[0], out[1], out[2]);
  near(h, 1 / 3 + 0.06, 1e-6, 'hue');
  near(s, 1, 1e-6, 'saturation');
  near(l, 0.56, 1e-6, 'lightness');
  const white = createPalette([['#ffffff', 1]]);
  colorFromSeeds(white, 0.3, 0.2, 1, 0.06, out, 0);
  assert.deepEqual(Array.from(out), [1, 1, 1]);

  // Without jitter the entry's colour is taken as it is.
  const looks = createPalette(THEMES.opus.PALETTE);
  const random = seeded(7);
  const hexes = THEMES.opus.PALETTE.map(([hex]) => hexToRgb(hex).map((v) => Math.round(v * 255)).join());
  for (let i = 0; i < 50; i++) {
    pickPaletteColor(looks, random, out, 0);
    assert.ok(hexes.includes(Array.from(out).map((v) => Math.round(v * 255)).join()));
  }
});

test('a look change gives every star its counterpart colour in the new palette', () => {
  const config = createConfig();
  const velka = createPalette(THEMES.velka.PALETTE);
  const orx = createPalette(THEMES.orx.PALETTE);
  const before = createStarData(config.PARTICLES, velka, config.COLOR_JITTER, seeded(11));
  const direct = createStarData(config.PARTICLES, orx, config.COLOR_JITTER, seeded(11));
  const recoloured = new Float32Array(before.color.length);
  recolorStars(before.colorSeeds, orx, config.COLOR_JITTER, recoloured);
  assert.deepEqual(recoloured, direct.color);
  assert.notDeepEqual(before.color, direct.color);
  assert.deepEqual(before.position, direct.position);

  // Sparks take their look's colour number floor(seed · count).
  const sparks = createSparkData(300, THEMES.orx.SPARKS, seeded(3));
  assert.equal(sparks.count, 300);
  for (let i = 0; i < 300; i++) {
    const expected = hexToRgb(THEMES.orx.SPARKS[Math.floor(sparks.seed[i] * 5)]);
    for (let k = 0; k < 3; k++) near(sparks.color[i * 3 + k], expected[k], 1e-6, `spark ${i}`);
    const big = sparks.size[i] >= 2.0;
    assert.ok(big ? sparks.size[i] <= 3.2 : sparks.size[i] >= 0.5 && sparks.size[i] <= 1.4);
    assert.ok(sparks.angle[i] >= 0 && sparks.angle[i] < Math.PI * 2 && sparks.orbit[i] < 1);
  }
});

// Runs the simulator at a fixed step until `until` seconds and reports the
// first time the level crosses `mark`.
function crossing(voice, from, step, until, mark, rising) {
  for (let t = from; t < until; t += step) {
    voice.update(t, step);
    if (rising ? voice.level >= mark : voice.level <= mark) return t + step - from;
  }
  return Infinity;
}

test('the voice level rises at rate 18 and falls at rate 8, with an outside level in every phase', () => {
  const config = createConfig();
  const voice = new VoiceSimulator(config.AUDIO, config.VORTEX, seeded(5));
  voice.setMode('silent');
  voice.externalLevel = 1;
  near(crossing(voice, 0, 0.0005, 1, 0.5, true), Math.LN2 / 18, 0.001, 'rise to 0.5');
  crossing(voice, 1, 0.01, 2, 0.9999, true);
  voice.externalLevel = 0;
  near(crossing(voice, 2, 0.0005, 3, 0.5, false), Math.LN2 / 8, 0.001, 'fall to 0.5');

  // Null hands back to the simulation: 0 outside speaking, reached at the release rate.
  voice.externalLevel = 0.8;
  crossing(voice, 3, 0.01, 4, 0.7999, true);
  voice.externalLevel = null;
  const held = voice.level;
  voice.update(4, 0.1);
  near(voice.level, held * Math.exp(-0.8), 1e-12, 'release toward the silent target');
  assert.equal(voice.phase, 'listening');

  // While speaking the simulated target is the speech waves, in 0..1.
  voice.setMode('speaking');
  let low = 1;
  let high = 0;
  for (let t = 5; t < 15; t += 0.01) {
    voice.update(t, 0.01);
    const target = VoiceSimulator.speechLevel(t);
    assert.ok(target >= 0 && target <= 1);
    low = Math.min(low, voice.level);
    high = Math.max(high, voice.level);
  }
  assert.equal(voice.phase, 'speaking');
  assert.ok(low > 0.1 && high > 0.7 && high <= 1, `${low} .. ${high}`);
});

test('modes give phases; the automatic mode runs through the phases with their lengths', () => {
  const config = createConfig();
  const voice = new VoiceSimulator(config.AUDIO, config.VORTEX, seeded(9));
  assert.deepEqual([voice.mode, voice.phase, voice.level, voice.think, voice.externalLevel], ['auto', 'listening', 0, 0, null]);
  assert.ok(voice.phaseEnd >= 1.4 && voice.phaseEnd < 3.2);

  const seen = [];
  let start = 0;
  for (let t = 0; t < 60; t += 0.01) {
    const before = voice.phase;
    voice.update(t, 0.01);
    if (voice.phase !== before) {
      seen.push([before, t - start]);
      start = t;
    }
  }
  const ranges = { listening: config.AUDIO.PAUSE_DURATION, thinking: config.AUDIO.THINK_DURATION, speaking: config.AUDIO.SPEAK_DURATION };
  const order = ['listening', 'thinking', 'speaking'];
  seen.forEach(([phase, length], i) => {
    assert.equal(phase, order[i % 3]);
    if (i > 0) assert.ok(length >= ranges[phase][0] - 0.02 && length <= ranges[phase][1] + 0.02, `${phase} for ${length}`);
  });
  assert.ok(seen.length >= 12);

  // Entering the automatic mode moves to the next phase at once.
  for (const [mode, phase] of [['speaking', 'speaking'], ['thinking', 'thinking'], ['silent', 'listening']]) {
    voice.setMode(mode);
    voice.update(61, 0.01);
    assert.equal(voice.phase, phase);
  }
  voice.setMode('auto');
  voice.update(61.01, 0.01);
  assert.equal(voice.phase, 'thinking');

  // The vortex strength fades in at rate 2 and out at rate 1.6.
  const fresh = new VoiceSimulator(config.AUDIO, config.VORTEX, seeded(1));
  fresh.setMode('thinking');
  for (let i = 0; i < 100; i++) fresh.update(i / 100, 0.01);
  near(fresh.think, 1 - Math.exp(-2), 1e-9, 'fade in after 1 s');
  fresh.setMode('silent');
  for (let i = 0; i < 100; i++) fresh.update(1 + i / 100, 0.01);
  near(fresh.think, (1 - Math.exp(-2)) * Math.exp(-1.6), 1e-9, 'fade out after 1 s');
});

test('states, modes and the cycle of the state controls', () => {
  assert.deepEqual(MODES.map((m) => [m.key, m.label]), [
    ['auto', 'Modus: Auto'], ['speaking', 'Modus: Spricht'], ['thinking', 'Modus: Arbeitet'], ['silent', 'Modus: Stille'],
  ]);
  assert.deepEqual(STATE_ORDER, ['silent', 'speaking', 'thinking']);
  assert.deepEqual(['auto', 'silent', 'speaking', 'thinking'].map(nextMode), ['silent', 'speaking', 'thinking', 'silent']);
  assert.deepEqual(['auto', 'silent', 'speaking', 'thinking'].map(stateOfMode), ['listening', 'listening', 'speaking', 'thinking']);
  const states = [['listening', 'silent'], ['speaking', 'speaking'], ['thinking', 'thinking'], ['silent', null],
    ['auto', null], ['toString', null], ['__proto__', null], ['Thinking', null], [null, null], [3, null]];
  for (const [state, mode] of states) assert.equal(modeOfState(state), mode, String(state));
});

test('an outside level becomes a number in 0..1, and null or nothing goes back to the simulation', () => {
  const rows = [['0.7', 0.7], [0.7, 0.7], ['abc', 0], [3, 1], ['3', 1], [-2, 0], [0, 0], ['', 0], [NaN, 0],
    [Infinity, 1], [{}, 0], [[], 0], [Symbol('x'), 0], ['1e-1', 0.1], [true, 1], [null, null], [undefined, null]];
  for (const [value, level] of rows) assert.equal(toLevel(value), level, String(value?.toString?.() ?? value));
});

test('the black hole opens behind the vortex, while thinking only, and closes at rate 3.5', () => {
  const config = createConfig();
  const voice = new VoiceSimulator(config.AUDIO, config.VORTEX, seeded(2));
  voice.setMode('thinking');
  let level = 0;
  let max = 0;
  for (let t = 0; t < 6; t += 1 / 60) {
    voice.update(t, 1 / 60);
    level = stepHoleLevel(level, true, voice.thinking, voice.think, 1 / 60);
    assert.ok(level <= Math.min(1, 1.2 * voice.think) + 1e-12, `level ${level} ahead of think ${voice.think}`);
    max = Math.max(max, level);
  }
  assert.ok(max > 0.95);
  // Switched off with the vortex still there: the fast rate.
  near(stepHoleLevel(0.8, false, true, 1, 0.1), 0.8 * Math.exp(-0.35), 1e-12, 'switched off');
  near(stepHoleLevel(0.8, true, false, 1, 0.1), 0.8 * Math.exp(-0.35), 1e-12, 'not thinking');
  // Opening runs at 1.8 toward min(1, 1.2 · think).
  near(stepHoleLevel(0, true, true, 0.5, 0.1), 0.6 * (1 - Math.exp(-0.18)), 1e-12, 'opening');
});

test('the camera backs off on narrow windows so that the fit radius fits across', () => {
  const config = createConfig();
  const rows = [[16 / 9, 14], [1, 14], [0.95, 14], [1 / 3, 38.971143], [0.5, 25.980762]];
  for (const [aspect, distance] of rows) near(baseCameraDistance(aspect, config), distance, 1e-5, `aspect ${aspect}`);
  // The turn lies at about 0.93 : 1.
  near(7.5 / (Math.tan(Math.PI / 6) * 14), 0.928, 0.001);
  assert.equal(motionScaleFor(true), 0.35);
  assert.equal(motionScaleFor(false), 1);
});

test('the sliders: their table, defaults from the configuration, stored values and two decimals', () => {
  assert.deepEqual(TUNING_SLIDERS.map((s) => s.key), ['drift', 'spin', 'inflow', 'auraSpin', 'core', 'brightness', 'pulse',
    'bhSize', 'bhSuction', 'bhHeat', 'bhRing', 'bhTrailPull', 'bhTrailSpiral', 'bhOpacity', 'bhSparkle', 'bhHorizonDisk',
    'bhRingWidth', 'bhRingSpin']);
  assert.deepEqual(TUNING_SLIDERS.filter((s) => s.group).map((s) => [s.key, s.group]),
    [['drift', 'Tempo & Helligkeit'], ['bhSize', 'Schwarzes Loch']]);
  const c = createConfig();
  assert.deepEqual(tuningDefaults(), {
    drift: c.DRIFT.SPEED, spin: c.VORTEX.SPIN, inflow: c.VORTEX.INFLOW, auraSpin: c.VORTEX.AURA_SPIN,
    core: c.AURA.CORE_BRIGHTNESS, brightness: c.VORTEX.BRIGHTNESS, pulse: c.AUDIO.PULSE_SCALE,
    bhSize: c.BLACK_HOLE.RADIUS, bhSuction: c.BLACK_HOLE.SUCTION, bhHeat: c.BLACK_HOLE.HEAT,
    bhRing: c.BLACK_HOLE.RING_BRIGHTNESS, bhTrailPull: c.TRAIL.HOLE_PULL, bhTrailSpiral: c.TRAIL.HOLE_SWIRL,
    bhOpacity: c.BLACK_HOLE.OPACITY, bhSparkle: c.BLACK_HOLE.SPARKLE, bhHorizonDisk: c.BLACK_HOLE.HORIZON_DISK,
    bhRingWidth: c.BLACK_HOLE.RING_WIDTH, bhRingSpin: c.BLACK_HOLE.RING_SPIN,
  });
  for (const s of TUNING_SLIDERS) assert.ok(s.min <= s.value && s.value <= s.max && s.step > 0, s.key);

  const defaults = tuningDefaults();
  const rows = [
    [null, defaults],
    ['kein JSON', defaults],
    ['[1, 2]', defaults],
    ['null', defaults],
    ['5', defaults],
    ['{"spin": 1.5, "bhSize": 0.9}', { ...defaults, spin: 1.5, bhSize: 0.9 }],
    ['{"spin": "1.5", "core": null, "pulse": 0.3, "toString": 1}', { ...defaults, pulse: 0.3 }],
  ];
  for (const [text, tuning] of rows) assert.deepEqual(loadTuning(text), tuning, String(text));
  assert.deepEqual([0.2, 1.4, 0.05, 0, 2.5, 0.123].map(formatSliderValue), ['0.20', '1.40', '0.05', '0.00', '2.50', '0.12']);
});

test('looks: names, and nothing inherited counts as a look', () => {
  assert.deepEqual(Object.keys(THEMES), ['velka', 'opus', 'orx']);
  assert.deepEqual(Object.values(THEMES).map((t) => t.NAME), ['Velka', 'Opus', 'ORX']);
  for (const name of ['toString', '__proto__', 'constructor', 'Velka', '', null]) assert.equal(isTheme(name), false, String(name));
  for (const name of ['velka', 'opus', 'orx']) assert.equal(isTheme(name), true);
});

test('the pointer: normalised coordinates and the trail plane 9 units before the camera', () => {
  const out = new Float64Array(2);
  for (const [x, y, nx, ny] of [[0, 0, -1, 1], [800, 600, 1, -1], [400, 300, 0, 0], [200, 450, -0.5, -0.5]]) {
    pointerNdc(x, y, 800, 600, out);
    assert.deepEqual(Array.from(out, (v) => v + 0), [nx, ny]);
  }
  const cam = {
    position: [0, 0, 14], right: [1, 0, 0], up: [0, 1, 0], view: [0, 0, -1],
  };
  const tan = Math.tan(Math.PI / 6);
  const hit = new Float64Array(3);
  assert.equal(pointerToWorld(0, 0, cam, tan, 2, 9, hit), true);
  assert.deepEqual(Array.from(hit), [0, 0, 5]);
  pointerToWorld(1, -1, cam, tan, 2, 9, hit);
  near(hit[0], 9 * tan * 2, 1e-9);
  near(hit[1], -9 * tan, 1e-9);
  near(hit[2], 5, 1e-9);
});

// A trail at rest in front of a camera on the z axis.
function trailRig(overrides = {}) {
  const config = createConfig();
  Object.assign(config.TRAIL, overrides);
  const trail = new TrailSim(config.TRAIL, config.VORTEX, createPalette(THEMES.velka.PALETTE), seeded(4));
  const frame = {
    now: 0, hit: false, hitPoint: new Float64Array(3), hole: 0, ringRadius: 0.23, spin: 0.05,
    cam: { position: new Float64Array([0, 0, 14]), right: new Float64Array([1, 0, 0]), up: new Float64Array([0, 1, 0]), view: new Float64Array([0, 0, -1]) },
  };
  const moveTo = (x, y, now) => {
    trail.active = true;
    trail.lastMove = now;
    frame.hit = true;
    frame.hitPoint[0] = x;
    frame.hitPoint[1] = y;
    frame.hitPoint[2] = 5;
  };
  return { config, trail, frame, moveTo };
}
const alive = (trail) => trail.life.reduce((n, l) => n + (l > 0 ? 1 : 0), 0);

test('the trail head follows, spawns 45 stars per unit, at most 80 a frame, and jumps after a pause', () => {
  const { trail, frame, moveTo } = trailRig();
  moveTo(0, 0, 0);
  frame.now = 0;
  trail.update(1 / 60, frame);
  // The first head lands under the pointer: no streak, no stars yet.
  assert.deepEqual(Array.from(trail.head), [0, 0, 5]);
  assert.equal(alive(trail), 0);

  // A slow move: the fraction carries over.
  let now = 0;
  for (let i = 0; i < 30; i++) {
    now += 1 / 60;
    moveTo(0.5, 0, now);
    frame.now = now;
    trail.update(1 / 60, frame);
  }
  const travelled = trail.head[0];
  const spawned = alive(trail);
  assert.ok(trail.headAlpha > 0.9);
  // The first frames move while the head alpha is still below 0.05 and spawn nothing.
  assert.ok(spawned <= Math.floor(travelled * 45) && spawned >= Math.floor(travelled * 45) - 3, `${spawned} for ${travelled}`);
  assert.ok(trail.carry >= 0 && trail.carry < 1);

  // A very fast stroke: 80 and nothing carried over.
  const before = trail.cursor;
  now += 1 / 60;
  moveTo(400, 0, now);
  frame.now = now;
  trail.update(1 / 60, frame);
  assert.equal((trail.cursor - before + 2000) % 2000, 80);
  assert.equal(trail.carry, 0);

  // About 1.9 s after the last move the head counts as gone ...
  const last = now;
  const step = 1 / 120;
  let gone = null;
  trail.active = true;
  frame.hit = true;
  for (let t = last + step; t < last + 3; t += step) {
    frame.now = t;
    trail.update(step, frame);
    if (gone === null && trail.headAlpha < 0.02) gone = t - last;
  }
  near(gone, 0.35 + Math.log(50) / 2.5, 0.03, 'head gone after');
  // ... and the next move puts it under the pointer.
  moveTo(-2, 1, last + 3);
  frame.now = last + 3;
  const cursor = trail.cursor;
  trail.update(step, frame);
  assert.deepEqual(Array.from(trail.head), [-2, 1, 5]);
  assert.equal(trail.cursor, cursor);
});

test('trail stars: ring buffer, floating embers, fading, and the hole that swallows them', () => {
  const { trail, frame } = trailRig();
  for (let i = 0; i < 2001; i++) trail.spawn(0, 0, 5);
  assert.equal(trail.cursor, 1);
  assert.equal(alive(trail), 2000);

  // Without the hole: drag, a slight rise and the fade curve.
  const one = trailRig();
  one.trail.spawn(1, 1, 5);
  const life = one.trail.life[0];
  const vy = one.trail.velocity[1];
  one.trail.update(0.1, one.frame);
  near(one.trail.velocity[1], vy * Math.exp(-0.16) + 0.15 * 0.1, 1e-6, 'rise');
  const progress = 0.1 / life;
  near(one.trail.alpha[0], Math.min(1, progress / 0.08) * Math.pow(1 - progress, 0.8) * 1.4, 1e-6, 'alpha');
  near(one.trail.pointSize[0], one.trail.baseSize[0] * (1 - 0.35 * progress), 1e-6, 'size');
  for (let t = 0; t < 4; t += 0.1) one.trail.update(0.1, one.frame);
  assert.equal(one.trail.life[0], 0);
  assert.equal(one.trail.alpha[0], 0);

  // With the hole: the distance to its apparent centre shrinks at any frame
  // rate, and a star inside the apparent radius (0.23 · 9 / 14) vanishes at once.
  for (const dt of [1 / 20, 1 / 60, 1 / 240]) {
    const rig = trailRig();
    rig.frame.hole = 1;
    rig.trail.spawn(1.2, 0.4, 5);
    rig.trail.velocity.fill(0);
    rig.trail.position.set([1.2, 0.4, 5]);
    let previous = Math.hypot(1.2, 0.4);
    let steps = 0;
    while (rig.trail.life[0] > 0 && steps < 10 / dt) {
      rig.trail.update(dt, rig.frame);
      steps++;
      if (rig.trail.life[0] <= 0) break;
      const d = Math.hypot(rig.trail.position[0], rig.trail.position[1]);
      assert.ok(d < previous + 1e-6, `dt ${dt}: ${d} after ${previous}`);
      previous = d;
    }
    assert.equal(rig.trail.life[0], 0, `dt ${dt}: not swallowed`);
    assert.ok(steps * dt < 3.4 / 0.4, `dt ${dt}: took ${steps * dt} s`);
  }
  const rig = trailRig();
  rig.frame.hole = 0.5;
  rig.trail.spawn(0.05, 0.05, 5);
  rig.trail.position.set([0.05, 0.05, 5]);
  rig.trail.update(1 / 60, rig.frame);
  assert.deepEqual([rig.trail.life[0], rig.trail.alpha[0]], [0, 0]);
  // Stars age more slowly in the pull.
  rig.trail.spawn(3, 0, 5);
  rig.trail.update(0.1, rig.frame);
  near(rig.trail.age[1], 0.1 * (1 - 0.6 * 0.5), 1e-6, 'age in the pull');
});

test('the trail counts its burning stars, so that a spent trail sends nothing to the driver', () => {
  const { trail, frame } = trailRig();
  assert.equal(trail.live, 0);
  trail.update(0.1, frame);
  assert.equal(trail.live, 0, 'an empty trail');
  for (let i = 0; i < 5; i++) trail.spawn(i * 0.1, 0, 5);
  trail.update(0.1, frame);
  assert.equal(trail.live, 5);
  // The first star burns out on its own; the rest follow by their lifetimes.
  trail.life[0] = trail.age[0] + 0.05;
  trail.update(0.1, frame);
  assert.equal(trail.live, 4);
  for (let t = 0; t < 3.5 && trail.live > 0; t += 0.1) trail.update(0.1, frame);
  assert.equal(trail.live, 0);
  assert.equal(alive(trail), 0);
});

test('a frame whose inputs equal the last drawn frame\'s is not drawn; any change is drawn at once', () => {
  const inputs = new FrameInputs(2);
  const frame = (values) => {
    inputs.begin();
    inputs.addAll(values);
    return inputs.changed();
  };
  assert.equal(frame([1, 2, 3]), true, 'the first frame');
  assert.equal(frame([1, 2, 3]), false, 'the same inputs');
  assert.equal(frame([1, 2, 3]), false, 'still the same');
  // Each of these differs from the frame drawn before it.
  const rows = [
    [[1, 2, 3.0000001], 'a value a little larger'],
    [[1, 2, 3], 'back again'],
    [[1, 2], 'one input fewer'],
    [[1, 2, 0], 'one more'],
    [[1, 2, -0], 'the other zero'],
    [[NaN, 2, -0], 'not a number'],
    [Array.from({ length: 9 }, (_, i) => i), 'more inputs than the arrays first held'],
  ];
  for (const [values, what] of rows) {
    assert.equal(frame(values), true, what);
    assert.equal(frame(values), false, `${what}, repeated`);
  }
  // A change the numbers do not show (a buffer written anew) marks the next frame.
  inputs.invalidate();
  assert.equal(frame(Array.from({ length: 9 }, (_, i) => i)), true, 'marked');
  assert.equal(frame(Array.from({ length: 9 }, (_, i) => i)), false, 'after the marked frame');
});

test('smoothstep also falls, and damp approaches its target independently of the frame rate', () => {
  assert.equal(smoothstep(0, 1, 0.5), 0.5);
  assert.equal(smoothstep(1, 0.85, 0.9), 1 - smoothstep(0.85, 1, 0.9));
  assert.equal(smoothstep(1, 0, 2), 0);
  let a = 0;
  let b = 0;
  for (let i = 0; i < 60; i++) a = damp(a, 1, 3, 1 / 60);
  for (let i = 0; i < 240; i++) b = damp(b, 1, 3, 1 / 240);
  near(a, b, 1e-12);
  near(a, 1 - Math.exp(-3), 1e-12);
});

// ---- Frame clocks and adaptive quality ----

// The frame inputs of an ordinary moment: a sphere slowly turning while the
// vortex works, the pointer off to one side.
function clockRun(steps, total) {
  const clocks = new SceneClocks(2);
  clocks.targetX = 0.6;
  clocks.targetY = -0.3;
  const frame = {
    motionScale: 1, autoRotate: 0.025, damping: 2.2, think: 0.8, spin: 0.05, inflow: 0.02, suction: 1.4, hole: 0.5,
    auraSpin: 0.3, driftSpeeds: [0.02, 0.05],
  };
  for (let i = 0; i < steps; i++) clocks.advance(total / steps, frame);
  return clocks;
}

// Where a star at `p` stands after the group's rotation (y, then x), as the
// frame loop sets it from the clocks.
function placed(clocks, p) {
  const ry = clocks.baseRotation + clocks.currentX * 0.35;
  const rx = -clocks.currentY * 0.35 * 0.7;
  const x = p[0] * Math.cos(ry) + p[2] * Math.sin(ry);
  const z = -p[0] * Math.sin(ry) + p[2] * Math.cos(ry);
  return [x, p[1] * Math.cos(rx) - z * Math.sin(rx), p[1] * Math.sin(rx) + z * Math.cos(rx)];
}

test('the clocks keep the motion\'s speed at any frame rate: 60 and 15 steps reach the same places', () => {
  const fast = clockRun(60, 1);
  const slow = clockRun(15, 1);
  for (const key of ['elapsed', 'baseRotation', 'currentX', 'currentY', 'swirlTime', 'swirlAngle', 'swirlFlow',
    'auraSwirl']) {
    near(slow[key], fast[key], 1e-12, key);
  }
  near(slow.drift[0], fast.drift[0], 1e-12, 'drift of the sphere');
  near(slow.drift[1], fast.drift[1], 1e-12, 'drift of the far stars');
  near(fast.baseRotation, 0.025, 1e-12, 'one second of base rotation');
  near(fast.currentX, 0.6 * (1 - Math.exp(-2.2)), 1e-12, 'parallax after one second');
  for (const star of [[5, 0, 0], [0, 4, 3], [-2.5, -1, 4]]) {
    const a = placed(fast, star);
    const b = placed(slow, star);
    for (let k = 0; k < 3; k++) near(b[k], a[k], 1e-9, `star ${star} axis ${k}`);
  }
  // The vortex gone: its phases restart from zero.
  const clocks = clockRun(10, 1);
  clocks.advance(0.1, { motionScale: 1, autoRotate: 0.025, damping: 2.2, think: 0, spin: 1, inflow: 1, suction: 1,
    hole: 0, auraSpin: 1, driftSpeeds: [0, 0] });
  assert.deepEqual([clocks.swirlTime, clocks.swirlAngle, clocks.swirlFlow, clocks.auraSwirl], [0, 0, 0, 0]);
});

test('software renderers by the driver\'s name', () => {
  const rows = [
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['Mesa softpipe', true],
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)', true],
    ['Microsoft Basic Render Driver (Software)', true],
    ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', false],
    ['ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11)', false],
    ['AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)', false],
    [null, false],
    ['', false],
  ];
  for (const [name, software] of rows) assert.equal(isSoftwareRenderer(name), software, String(name));
});

// Feeds `windows` full windows of frames with the given interval and work.
function feed(governor, windows, interval, work, target = frameInterval(governor.settings.fps)) {
  const changes = [];
  for (let i = 0; i < windows * QUALITY.WINDOW; i++) {
    if (governor.record(interval, work, target)) changes.push(governor.step);
  }
  return changes;
}

test('quality: a hardware renderer that keeps up keeps everything; a slow one gives up in order', () => {
  const fine = new QualityGovernor(false);
  assert.deepEqual(feed(fine, 20, 1 / 60, 0.012), []);
  assert.deepEqual(fine.settings, { antialias: true, scale: 1, fps: 0 });
  assert.equal(fine.reduced, false);

  // Frames at 30 a second where 60 were asked for: one step per two windows.
  const slow = new QualityGovernor(false);
  assert.deepEqual(feed(slow, 1, 1 / 30, 0), []);
  assert.deepEqual(feed(slow, 1, 1 / 30, 0), [1]);
  assert.deepEqual(QUALITY_STEPS.map((s) => [s.antialias, s.scale, s.fps]),
    [[true, 1, 0], [false, 1, 0], [false, 0.75, 0], [false, 0.5, 0], [false, 0.5, 30], [false, 0.5, 20]]);
  // Multisampling goes first, then resolution, then the frame rate; the last step holds.
  assert.deepEqual(feed(slow, 12, 1 / 10, 0), [2, 3, 4, 5]);
  assert.equal(slow.step, QUALITY_STEPS.length - 1);

  // One bad window between good ones is no trend; the median ignores a few slow frames.
  const jitter = new QualityGovernor(false);
  for (let round = 0; round < 5; round++) {
    feed(jitter, 1, 1 / 20, 0);
    feed(jitter, 1, 1 / 60, 0);
  }
  for (let i = 0; i < 10 * QUALITY.WINDOW; i++) jitter.record(i % 5 === 0 ? 0.1 : 1 / 60, 0, 1 / 60);
  assert.equal(jitter.step, 0);
});

test('quality: a software renderer starts without multisampling and steps until drawing fits its share', () => {
  const soft = new QualityGovernor(true);
  assert.deepEqual(soft.settings, { antialias: false, scale: 1, fps: 0 });
  assert.equal(soft.reduced, true);
  // On time, but drawing takes 8 ms of each 16.7 ms frame: over the share.
  assert.deepEqual(feed(soft, 2, 1 / 60, 0.008), [2]);
  // Each lower resolution halves the work here; at 30 a second 4 ms fit.
  assert.deepEqual(feed(soft, 2, 1 / 60, 0.006), [3]);
  assert.deepEqual(feed(soft, 2, 1 / 60, 0.005), [4]);
  assert.deepEqual(feed(soft, 10, 1 / 30, 0.005), []);
  assert.deepEqual(soft.settings, { antialias: false, scale: 0.5, fps: 30 });
  // The same work counts against a hardware renderer only through late frames.
  const hard = new QualityGovernor(false);
  assert.deepEqual(feed(hard, 10, 1 / 60, 0.008), []);
  assert.equal(hard.weak, false);
});

test('quality: frames of the resting sky, paced slower on purpose, are not late but still judged for their work', () => {
  const idle = 1 / QUALITY.IDLE_FPS;
  const rest = (governor, frames, work) => {
    const steps = [];
    for (let i = 0; i < frames; i++) if (governor.record(idle, work, idle)) steps.push(governor.step);
    return steps;
  };
  // 8 ms of drawing is over the share of a display frame at rest as in motion, and fits 30 frames a second.
  const soft = new QualityGovernor(true);
  assert.deepEqual(rest(soft, 60, 0.008), [2, 3, 4]);
  assert.deepEqual(soft.settings, { antialias: false, scale: 0.5, fps: 30 });
  // 2 ms fit from the start; a hardware renderer's resting frames are on time.
  const light = new QualityGovernor(true);
  assert.deepEqual(rest(light, 60, 0.002), []);
  const hard = new QualityGovernor(false);
  assert.deepEqual(rest(hard, 60, 0.008), []);
});

test('quality: slow frames give a verdict every second, and a renderer late at full quality counts as weak', () => {
  // A browser that hides the driver's name: frames 0.4 s apart where 1/60 s was asked for.
  const hidden = new QualityGovernor(false);
  const steps = [];
  for (let i = 0; i < 6; i++) if (hidden.record(0.4, 0.001, 1 / 60)) steps.push(hidden.step);
  assert.deepEqual(steps, [1]);
  assert.equal(hidden.weak, true);
  // From now on drawing time counts too, even with frames on time.
  assert.deepEqual(feed(hidden, 2, 1 / 60, 0.008), [2]);
  assert.deepEqual(feed(hidden, 4, 1 / 60, 0.003), []);
});

test('pacing: the step\'s cap, the idle rate only once quality is reduced, and frames due by whole intervals', () => {
  const full = QUALITY_STEPS[0];
  const capped = QUALITY_STEPS[4];
  near(pacedInterval(full, false, true), 1 / 60, 1e-12, 'full quality ignores idleness');
  near(pacedInterval(QUALITY_STEPS[1], true, false), 1 / 60, 1e-12, 'reduced, busy');
  near(pacedInterval(QUALITY_STEPS[1], true, true), 1 / QUALITY.IDLE_FPS, 1e-12, 'reduced, idle');
  near(pacedInterval(capped, true, false), 1 / 30, 1e-12, 'capped, busy');
  near(pacedInterval(capped, true, true), 1 / QUALITY.IDLE_FPS, 1e-12, 'capped, idle');
  // Two seconds of a 60 Hz display: every frame uncapped, every second at 30, IDLE_FPS a second when idle.
  const drawn = (interval) => {
    let last = 0;
    let count = 0;
    for (let frame = 1; frame <= 120; frame++) {
      if (frameDue(frame / 60 - last, interval)) {
        last = frame / 60;
        count++;
      }
    }
    return count;
  };
  assert.deepEqual([drawn(1 / 60), drawn(1 / 30), drawn(1 / 20), drawn(1 / QUALITY.IDLE_FPS)],
    [120, 60, 40, 2 * QUALITY.IDLE_FPS]);
});

test('the frame step: the whole interval at a lowered rate, 0.1 s after a pause, never backwards', () => {
  const idle = 1 / QUALITY.IDLE_FPS;
  const rows = [
    [1 / 60, 1 / 60, false, 1 / 60],
    [idle, idle, false, idle],
    [5, idle, false, 1.5 * idle],
    [0.5, 1 / 60, false, 0.1],
    [5, idle, true, 0.1],
    [0.05, 1 / 60, true, 0.05],
    [-0.01, 1 / 60, false, 0],
  ];
  for (const [sinceLast, interval, resumed, step] of rows) {
    near(frameStep(sinceLast, interval, resumed), step, 1e-12, `${sinceLast} paced to ${interval}, resumed ${resumed}`);
  }
});

test('the sky is idle only while everything rests, and any one thing ends it', () => {
  const rest = { phase: 'listening', think: 0, hole: 0, level: 0, trail: false, fading: false, sinceWake: 10 };
  assert.equal(sceneIdle(rest), true);
  const rows = [
    ['phase', 'speaking'], ['phase', 'thinking'], ['think', 0.01], ['hole', 0.01], ['level', 0.05], ['trail', true],
    ['fading', true], ['sinceWake', 0], ['sinceWake', QUALITY.IDLE_AFTER - 0.01],
  ];
  for (const [key, value] of rows) assert.equal(sceneIdle({ ...rest, [key]: value }), false, `${key} = ${value}`);
  assert.equal(sceneIdle({ ...rest, sinceWake: QUALITY.IDLE_AFTER }), true);
});

test('the address may pin a quality step', () => {
  const rows = [
    ['', null], ['?quality=0', 0], ['?velka=abc&quality=5', 5], ['?quality=6', null], ['?quality=-1', null],
    ['?quality=1.5', null], ['?quality=', null], ['?quality=x', null], ['?controls=0', null],
  ];
  for (const [search, step] of rows) assert.equal(pinnedQuality(search), step, search);
});

test('the vignette\'s ellipse is the CSS one: farthest-side proportions through the farthest corner', () => {
  const rows = [
    // The page's own gradient: centred across, 45 % from the top; the bottom corners are farthest.
    [VIGNETTE, [0.5, 0.55], [0.5, 0.55], [0, 0]],
    [{ CENTRE_X: 0.3, CENTRE_Y: 0.8 }, [0.3, 0.2], [0.7, 0.8], [1, 1]],
    [{ CENTRE_X: 0.5, CENTRE_Y: 0.5 }, [0.5, 0.5], [0.5, 0.5], [1, 1]],
  ];
  for (const [at, centre, sides, corner] of rows) {
    const { centre: c, radii: r } = vignetteEllipse(at);
    near(c[0], centre[0], 1e-12, 'centre x');
    near(c[1], centre[1], 1e-12, 'centre y');
    near(r[0], sides[0] * Math.SQRT2, 1e-12, 'radius x');
    near(r[1], sides[1] * Math.SQRT2, 1e-12, 'radius y');
    // The farthest corner (in texture coordinates, y upwards) lies on the ellipse, the others inside it.
    const t = ([x, y]) => Math.hypot((x - c[0]) / r[0], (y - c[1]) / r[1]);
    near(t(corner), 1, 1e-12, 'farthest corner');
    for (const other of [[0, 0], [0, 1], [1, 0], [1, 1]]) assert.ok(t(other) <= 1 + 1e-12);
  }
});
