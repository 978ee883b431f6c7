// The star sky's arithmetic without the page or the graphics library: its
// configuration, the looks and their palettes, the voice simulator, the
// cursor trail, the scene settings and the small rules the frame loop and
// the page apply. Kept apart so that it can be tested on its own; nothing in
// here allocates in the functions the frame loop calls every frame.

export const randRange = (random, a, b) => a + (b - a) * random();

export function clamp(x, a, b) {
  return x < a ? a : x > b ? b : x;
}

// The Hermite ramp; it falls from 1 to 0 when a > b.
export function smoothstep(a, b, x) {
  const t = clamp((x - a) / (b - a), 0, 1);
  return t * t * (3 - 2 * t);
}

export const mix = (a, b, k) => a + (b - a) * k;

// Frame-rate independent approach of `current` to `target` at rate `lambda`.
export function damp(current, target, lambda, dt) {
  return current + (target - current) * (1 - Math.exp(-lambda * dt));
}

// ---- Looks ----

export const THEMES = Object.freeze({
  velka: Object.freeze({
    NAME: 'Velka',
    BACKGROUND: '#04030b',
    AURA: Object.freeze(['#6a45e0', '#261a7a', '#9a6bff', '#c65bd8']),
    RING: Object.freeze(['#fbf4ff', '#d09fff', '#7a52f0']),
    SPARKS: Object.freeze(['#ffffff', '#e6d9ff', '#b793ff', '#d4b8ff', '#ff9fd6']),
    TRAIL_HEAD: '#ece4ff',
    PALETTE: Object.freeze([
      ['#b793ff', 0.24], ['#8fb0ff', 0.18], ['#9d7bff', 0.16], ['#d4b8ff', 0.12],
      ['#e07bff', 0.10], ['#ffffff', 0.08], ['#ff9fd6', 0.07], ['#6ff2dc', 0.05],
    ]),
    UI: Object.freeze({ ACCENT: '#a78bff', DOT_IDLE: '#a08cff', DOT_SPEAKING: '#d0b0ff', DOT_THINKING: '#e0a0ff' }),
  }),
  opus: Object.freeze({
    NAME: 'Opus',
    BACKGROUND: '#0a0503',
    AURA: Object.freeze(['#c0641c', '#4a2008', '#ffa845', '#e8822a']),
    RING: Object.freeze(['#fff4e6', '#ffb070', '#e8662a']),
    SPARKS: Object.freeze(['#ffffff', '#ffe2c4', '#ffb26b', '#ff8a4a', '#ffd08a']),
    TRAIL_HEAD: '#ffe6d0',
    PALETTE: Object.freeze([
      ['#ff9a5c', 0.24], ['#ffb77a', 0.20], ['#ff7a3d', 0.16], ['#ffd29a', 0.14],
      ['#ffe6cc', 0.12], ['#ffffff', 0.08], ['#ff8a3d', 0.06],
    ]),
    UI: Object.freeze({ ACCENT: '#ff9a5c', DOT_IDLE: '#ffb27a', DOT_SPEAKING: '#ffd2a8', DOT_THINKING: '#ffcf6b' }),
  }),
  orx: Object.freeze({
    NAME: 'ORX',
    BACKGROUND: '#01060b',
    AURA: Object.freeze(['#00a6d9', '#003a6b', '#00d4ff', '#1a7fe6']),
    RING: Object.freeze(['#f0fcff', '#00d4ff', '#0a86c2']),
    SPARKS: Object.freeze(['#ffffff', '#d9f7ff', '#00d4ff', '#4de1ff', '#8ae9ff']),
    TRAIL_HEAD: '#dff8ff',
    PALETTE: Object.freeze([
      ['#00d4ff', 0.30], ['#4de1ff', 0.20], ['#00a8d6', 0.14], ['#8ae9ff', 0.12],
      ['#e6faff', 0.10], ['#ffffff', 0.08], ['#2f8cff', 0.06],
    ]),
    UI: Object.freeze({ ACCENT: '#00d4ff', DOT_IDLE: '#00d4ff', DOT_SPEAKING: '#9aefff', DOT_THINKING: '#6fb8ff' }),
  }),
});

export const isTheme = (name) => typeof name === 'string' && Object.prototype.hasOwnProperty.call(THEMES, name);

// ---- Configuration ----

// A fresh configuration per scene: the values marked live in the settings are
// changed at run time, and two scenes (or two tests) must not share them.
export function createConfig() {
  return {
    THEME: 'velka',
    CAMERA_FOV: 60,
    CAMERA_DISTANCE: 14,
    FIT_RADIUS: 7.5,
    MAX_PIXEL_RATIO: 2,
    COLOR_JITTER: 0.06,
    ENABLE_ORBIT_CONTROLS: false,
    PARTICLES: {
      COUNT: 1500, RADIUS: 5, SHELL_THICKNESS: 0.45, FILL_RATIO: 0.22, SIZE: 7.0,
      SIZE_VARIATION: [0.35, 1.7], BIG_STAR_CHANCE: 0.05, BIG_STAR_SIZE: [2.6, 4.5],
      BAND_RATIO: 0, BAND_WIDTH: 0, BAND_TILT: 0, OPACITY: 1.0,
    },
    BACKGROUND_STARS: {
      COUNT: 2600, RADIUS: 40, SHELL_THICKNESS: 1.0, FILL_RATIO: 0, SIZE: 17.0,
      SIZE_VARIATION: [0.3, 1.2], BIG_STAR_CHANCE: 0.025, BIG_STAR_SIZE: [2.2, 3.4],
      BAND_RATIO: 0.45, BAND_WIDTH: 0.18, BAND_TILT: 0.55, OPACITY: 0.85,
    },
    AURA: { INTENSITY: 0.4, CORE_BRIGHTNESS: 0.0, SIZE: 0.15, PULSE_SPEED: 0.7, PULSE_AMOUNT: 0.12, AUDIO_BOOST: 1.1 },
    DRIFT: { SPEED: 0.02, SCALE: 0.22, STRENGTH: 0.9, AUTO_ROTATE: 0.025, TWINKLE_SPEED: 1.4 },
    AUDIO: {
      CONTRACT: 0.12, WAVE: 0.6, PULSE_SCALE: 0.22, WAVE_SPEED: 5.5, SIZE_BOOST: 0.9, ATTACK: 18, RELEASE: 8,
      SPEAK_DURATION: [2.2, 5.0], PAUSE_DURATION: [1.4, 3.2], THINK_DURATION: [2.8, 4.8],
    },
    BLACK_HOLE: {
      ENABLED: true, RADIUS: 0.23, OPACITY: 1.0, SPARKLE: 0.25, SPARKS: 300, SPARK_SIZE: 5.5, SPARK_SPEED: 0.8,
      SUCTION: 1.4, HEAT: 0.7, RING_BRIGHTNESS: 0.3, RING_WIDTH: 0.4, RING_SPIN: 1.25, HORIZON_DISK: 2.0,
      DISK_TILT: -0.12, DISK_THICKNESS: 0.1,
    },
    VORTEX: {
      RADIUS: 5.6, ARMS: 3, ARM_WIDTH: 0.5, DIFFUSE: 0.1, SPIN: 0.05, TWIST: 3.2, INFLOW: 0.02, RIPPLE: 0.05,
      RIPPLE_SPEED: 2.0, BRIGHTNESS: 0.1, GLOW: 1.9, SIZE_BOOST: 0.45, FLATTEN: 0.12, TILT: 1.0, FADE_IN: 2.0,
      FADE_OUT: 1.6, AURA_BOOST: 2.0, AURA_SPIN: 0.0,
    },
    PARALLAX: { ROTATION: 0.35, CAMERA_SHIFT: 1.2, DAMPING: 2.2 },
    TRAIL: {
      ENABLED: true, MAX_PARTICLES: 2000, DISTANCE: 9, FOLLOW: 12, SPAWN_PER_UNIT: 45, MAX_SPAWN_PER_FRAME: 80,
      LIFETIME: [1.8, 3.4], SIZE: 13.0, SIZE_VARIATION: [0.4, 1.3], SPARKLE_CHANCE: 0.1, SPREAD: 0.3,
      INHERIT: 0.12, DRAG: 1.6, FLOAT: 0.15, OPACITY: 1.4, FADE_POWER: 0.8, HEAD_SIZE: 2.4,
      IDLE_FADE_DELAY: 0.35, HOLE_PULL: 0.5, HOLE_SWIRL: 1.15, HOLE_STEER: 7,
    },
  };
}

// Reduced motion slows every clock of the sky, never the voice level.
export const REDUCED_MOTION_SCALE = 0.35;
export const motionScaleFor = (reduced) => (reduced ? REDUCED_MOTION_SCALE : 1);

// Narrow windows move the camera back until the fit radius fits across.
export function baseCameraDistance(aspect, config) {
  const halfFov = (config.CAMERA_FOV / 2) * (Math.PI / 180);
  return Math.max(config.CAMERA_DISTANCE, config.FIT_RADIUS / (Math.tan(halfFov) * aspect));
}

// ---- Colours and palettes ----

export function hexToRgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

// Hue, saturation and lightness in 0..1, as the graphics library counts them.
export function rgbToHsl(r, g, b) {
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const l = (min + max) / 2;
  if (min === max) return [0, 0, l];
  const delta = max - min;
  const s = l <= 0.5 ? delta / (max + min) : delta / (2 - max - min);
  let h;
  if (max === r) h = (g - b) / delta + (g < b ? 6 : 0);
  else if (max === g) h = (b - r) / delta + 2;
  else h = (r - g) / delta + 4;
  return [h / 6, s, l];
}

function hueToRgb(p, q, t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1 / 6) return p + (q - p) * 6 * t;
  if (t < 1 / 2) return q;
  if (t < 2 / 3) return p + (q - p) * 6 * (2 / 3 - t);
  return p;
}

// Writes the colour into out[offset .. offset + 2].
export function hslToRgbInto(h, s, l, out, offset) {
  h = ((h % 1) + 1) % 1;
  s = clamp(s, 0, 1);
  l = clamp(l, 0, 1);
  if (s === 0) {
    out[offset] = out[offset + 1] = out[offset + 2] = l;
    return;
  }
  const q = l <= 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  out[offset] = hueToRgb(p, q, h + 1 / 3);
  out[offset + 1] = hueToRgb(p, q, h);
  out[offset + 2] = hueToRgb(p, q, h - 1 / 3);
}

// A weighted palette: entries in their order, each with its colour, its
// hue/saturation/lightness and its weight.
export function createPalette(entries) {
  const items = entries.map(([hex, weight]) => {
    const rgb = hexToRgb(hex);
    return { rgb, hsl: rgbToHsl(rgb[0], rgb[1], rgb[2]), weight };
  });
  return { items, total: items.reduce((sum, item) => sum + item.weight, 0) };
}

function paletteEntry(palette, pick) {
  let r = pick * palette.total;
  const items = palette.items;
  for (let i = 0; i < items.length; i++) {
    r -= items[i].weight;
    if (r <= 0) return items[i];
  }
  return items[0];
}

// A star's colour from its three seeds: the weighted entry, its hue and
// lightness shifted by up to the jitter.
export function colorFromSeeds(palette, pick, jitterH, jitterL, jitter, out, offset) {
  const [h, s, l] = paletteEntry(palette, pick).hsl;
  hslToRgbInto(h + (2 * jitterH - 1) * jitter, s, clamp(l + (2 * jitterL - 1) * jitter, 0, 1), out, offset);
}

export function pickPaletteColor(palette, random, out, offset) {
  const rgb = paletteEntry(palette, random()).rgb;
  out[offset] = rgb[0];
  out[offset + 1] = rgb[1];
  out[offset + 2] = rgb[2];
}

// ---- Star fields ----

// Uniform on the unit sphere, written into out[offset .. offset + 2].
export function randomDirectionInto(random, out, offset) {
  const u = randRange(random, -1, 1);
  const phi = randRange(random, 0, Math.PI * 2);
  const s = Math.sqrt(1 - u * u);
  out[offset] = s * Math.cos(phi);
  out[offset + 1] = u;
  out[offset + 2] = s * Math.sin(phi);
}

export function createStarData(params, palette, jitter, random) {
  const count = params.COUNT;
  const position = new Float32Array(count * 3);
  const color = new Float32Array(count * 3);
  const colorSeeds = new Float32Array(count * 3);
  const size = new Float32Array(count);
  const seed = new Float32Array(count);
  const dir = new Float64Array(3);
  const cosT = Math.cos(params.BAND_TILT);
  const sinT = Math.sin(params.BAND_TILT);
  for (let i = 0; i < count; i++) {
    randomDirectionInto(random, dir, 0);
    if (random() < params.BAND_RATIO) {
      dir[1] *= random() * params.BAND_WIDTH;
      const len = Math.hypot(dir[0], dir[1], dir[2]) || 1;
      const x = dir[0] / len;
      const y = dir[1] / len;
      dir[0] = x * cosT - y * sinT;
      dir[1] = x * sinT + y * cosT;
      dir[2] /= len;
    }
    const radius = random() < params.FILL_RATIO
      ? params.RADIUS * Math.cbrt(random()) * 0.9
      : params.RADIUS * (1 + (random() - 0.5) * params.SHELL_THICKNESS);
    position[i * 3] = dir[0] * radius;
    position[i * 3 + 1] = dir[1] * radius;
    position[i * 3 + 2] = dir[2] * radius;
    for (let k = 0; k < 3; k++) colorSeeds[i * 3 + k] = random();
    colorFromSeeds(palette, colorSeeds[i * 3], colorSeeds[i * 3 + 1], colorSeeds[i * 3 + 2], jitter, color, i * 3);
    if (random() < params.BIG_STAR_CHANCE) {
      size[i] = randRange(random, params.BIG_STAR_SIZE[0], params.BIG_STAR_SIZE[1]);
    } else {
      const [min, max] = params.SIZE_VARIATION;
      const r = random();
      size[i] = min + r * r * (max - min);
    }
    seed[i] = random();
  }
  return { count, position, color, colorSeeds, size, seed };
}

// The colours a field takes in another palette, from each star's seeds.
export function recolorStars(colorSeeds, palette, jitter, out) {
  for (let i = 0; i < out.length; i += 3) {
    colorFromSeeds(palette, colorSeeds[i], colorSeeds[i + 1], colorSeeds[i + 2], jitter, out, i);
  }
}

export function createSparkData(count, sparkColors, random) {
  const color = new Float32Array(count * 3);
  const size = new Float32Array(count);
  const seed = new Float32Array(count);
  const angle = new Float32Array(count);
  const orbit = new Float32Array(count);
  for (let i = 0; i < count; i++) {
    seed[i] = random();
    size[i] = random() < 0.12 ? randRange(random, 2.0, 3.2) : randRange(random, 0.5, 1.4);
    angle[i] = randRange(random, 0, Math.PI * 2);
    orbit[i] = random();
  }
  recolorSparks(seed, sparkColors, color);
  return { count, color, size, seed, angle, orbit };
}

export function recolorSparks(seed, sparkColors, out) {
  const rgbs = sparkColors.map(hexToRgb);
  for (let i = 0; i < seed.length; i++) {
    const rgb = rgbs[Math.min(rgbs.length - 1, Math.floor(seed[i] * rgbs.length))];
    out[i * 3] = rgb[0];
    out[i * 3 + 1] = rgb[1];
    out[i * 3 + 2] = rgb[2];
  }
}

// ---- Voice simulator, modes and states ----

export const MODES = Object.freeze([
  Object.freeze({ key: 'auto', label: 'Modus: Auto' }),
  Object.freeze({ key: 'speaking', label: 'Modus: Spricht' }),
  Object.freeze({ key: 'thinking', label: 'Modus: Arbeitet' }),
  Object.freeze({ key: 'silent', label: 'Modus: Stille' }),
]);
export const STATE_ORDER = Object.freeze(['silent', 'speaking', 'thinking']);
export const STATUS_VERB = Object.freeze({ listening: 'hört zu …', thinking: 'arbeitet …', speaking: 'spricht …' });

const MODE_OF_STATE = Object.freeze({ listening: 'silent', speaking: 'speaking', thinking: 'thinking' });

// The scene mode for a state name of the core, or null for anything else.
export function modeOfState(state) {
  return typeof state === 'string' && Object.prototype.hasOwnProperty.call(MODE_OF_STATE, state)
    ? MODE_OF_STATE[state] : null;
}

// The core's state name of a scene mode: silence and the automatic mode listen.
export function stateOfMode(mode) {
  return mode === 'speaking' || mode === 'thinking' ? mode : 'listening';
}

export function nextMode(mode) {
  const i = STATE_ORDER.indexOf(mode);
  return STATE_ORDER[(i + 1) % STATE_ORDER.length];
}

const NEXT_PHASE = Object.freeze({ listening: 'thinking', thinking: 'speaking', speaking: 'listening' });

export class VoiceSimulator {
  constructor(audio, vortex, random = Math.random) {
    this.audio = audio;
    this.vortex = vortex;
    this.random = random;
    this.mode = 'auto';
    this.phase = 'listening';
    this.phaseEnd = randRange(random, audio.PAUSE_DURATION[0], audio.PAUSE_DURATION[1]);
    this.level = 0;
    this.think = 0;
    this.externalLevel = null;
  }

  get speaking() {
    return this.phase === 'speaking';
  }

  get thinking() {
    return this.phase === 'thinking';
  }

  setMode(mode) {
    this.mode = mode;
    if (mode === 'auto') this.phaseEnd = 0;
  }

  // The simulated speech: syllables, words and phrases as overlaid waves.
  static speechLevel(t) {
    const syllables = 0.5 + 0.5 * Math.sin(9.1 * t);
    const words = 0.5 + 0.5 * Math.sin(3.7 * t + 1.3);
    const phrase = 0.5 + 0.5 * Math.sin(1.1 * t + 0.7);
    const jitter = 0.5 + 0.5 * Math.sin(23 * t + 2 * Math.sin(5.3 * t));
    return (0.3 + 0.7 * syllables * words) * (0.55 + 0.45 * phrase) * (0.85 + 0.15 * jitter);
  }

  update(t, dt) {
    if (this.mode === 'auto') {
      if (t >= this.phaseEnd) {
        this.phase = NEXT_PHASE[this.phase];
        const range = this.phase === 'listening' ? this.audio.PAUSE_DURATION
          : this.phase === 'thinking' ? this.audio.THINK_DURATION : this.audio.SPEAK_DURATION;
        this.phaseEnd = t + randRange(this.random, range[0], range[1]);
      }
    } else {
      this.phase = this.mode === 'speaking' ? 'speaking' : this.mode === 'thinking' ? 'thinking' : 'listening';
    }
    const thinking = this.phase === 'thinking';
    this.think = damp(this.think, thinking ? 1 : 0, thinking ? this.vortex.FADE_IN : this.vortex.FADE_OUT, dt);
    let target = 0;
    if (this.externalLevel !== null) target = this.externalLevel;
    else if (this.phase === 'speaking') target = VoiceSimulator.speechLevel(t);
    this.level = damp(this.level, target, target > this.level ? this.audio.ATTACK : this.audio.RELEASE, dt);
    return this.level;
  }
}

// The external level that the page's interface is given: null goes back to
// the simulation, anything else becomes a number in 0..1 (0 when it is none).
export function toLevel(value) {
  if (value === null || value === undefined) return null;
  let n;
  try {
    n = Number(value);
  } catch (_) {
    return 0;
  }
  if (Number.isNaN(n)) return 0;
  return clamp(n, 0, 1);
}

// ---- Black hole ----

// The hole opens only while thinking, never ahead of the vortex, and closes fast.
export function stepHoleLevel(level, enabled, thinking, think, dt) {
  const target = enabled && thinking ? 1 : 0;
  return damp(level, target * Math.min(1, 1.2 * think), target === 1 ? 1.8 : 3.5, dt);
}

export const HOLE_VISIBLE_LEVEL = 0.005;

// ---- Vignette ----

// The darkened window edges, as the page's stylesheet gives them for a page
// without WebGL: radial-gradient(ellipse at 50% 45%, transparent 55%,
// rgba(0, 0, 0, 0.55) 100%). The sky draws the same gradient as its last
// layer, which spares the compositor a second layer over the whole window
// each frame.
export const VIGNETTE = Object.freeze({ CENTRE_X: 0.5, CENTRE_Y: 0.45, START: 0.55, ALPHA: 0.55 });

// The gradient's ellipse in texture coordinates of the window (0..1 each
// way, y upwards): the CSS size "farthest-corner" is the ellipse of the
// farthest sides' proportions through the farthest corner, the farthest
// sides scaled by the square root of two.
export function vignetteEllipse({ CENTRE_X, CENTRE_Y }) {
  const side = [Math.max(CENTRE_X, 1 - CENTRE_X), Math.max(CENTRE_Y, 1 - CENTRE_Y)];
  return { centre: [CENTRE_X, 1 - CENTRE_Y], radii: side.map((r) => r * Math.SQRT2) };
}

// ---- Look fade ----

export const LOOK_FADE_SECONDS = 0.9;
export const fadeEase = (p) => p * p * (3 - 2 * p);

// ---- Scene settings ----

export const TUNING_SLIDERS = Object.freeze([
  { key: 'drift', group: 'Tempo & Helligkeit', label: 'Drift-Tempo (Ruhe)', min: 0, max: 0.6, step: 0.01, value: 0.02 },
  { key: 'spin', label: 'Wirbel-Drehung', min: 0, max: 3, step: 0.05, value: 0.05 },
  { key: 'inflow', label: 'Sog zur Mitte', min: 0, max: 0.6, step: 0.01, value: 0.02 },
  { key: 'auraSpin', label: 'Nebel-Drehung', min: 0, max: 3, step: 0.05, value: 0.0 },
  { key: 'core', label: 'Helligkeit Mitte', min: 0, max: 1.2, step: 0.01, value: 0.0 },
  { key: 'brightness', label: 'Wirbel-Helligkeit', min: 0, max: 3, step: 0.05, value: 0.1 },
  { key: 'pulse', label: 'Pulsieren beim Sprechen', min: 0, max: 0.5, step: 0.01, value: 0.22 },
  { key: 'bhSize', group: 'Schwarzes Loch', label: 'Größe', min: 0.15, max: 1.5, step: 0.01, value: 0.23 },
  { key: 'bhSuction', label: 'Sog', min: 0, max: 5, step: 0.05, value: 1.4 },
  { key: 'bhHeat', label: 'Aufglühen am Rand', min: 0, max: 3, step: 0.05, value: 0.7 },
  { key: 'bhRing', label: 'Ring-Helligkeit', min: 0, max: 3, step: 0.05, value: 0.3 },
  { key: 'bhTrailPull', label: 'Zieht Mausschweif an', min: 0, max: 5, step: 0.05, value: 0.5 },
  { key: 'bhTrailSpiral', label: 'Schweif-Spirale', min: 0, max: 2, step: 0.05, value: 1.15 },
  { key: 'bhOpacity', label: 'Deckkraft', min: 0.1, max: 1, step: 0.01, value: 1.0 },
  { key: 'bhSparkle', label: 'Funkeln', min: 0, max: 2.5, step: 0.05, value: 0.25 },
  { key: 'bhHorizonDisk', label: 'Ereignishorizont-Scheibe', min: 0, max: 4, step: 0.05, value: 2.0 },
  { key: 'bhRingWidth', label: 'Ring-Breite', min: 0.4, max: 2.5, step: 0.05, value: 0.4 },
  { key: 'bhRingSpin', label: 'Ring-Drehung', min: 0, max: 2, step: 0.05, value: 1.25 },
].map(Object.freeze));

export function tuningDefaults(sliders = TUNING_SLIDERS) {
  const out = {};
  for (const s of sliders) out[s.key] = s.value;
  return out;
}

// The defaults overlaid with the stored object. A text that is not a JSON
// object gives the defaults; a stored value that is not a finite number
// keeps its slider's default.
export function loadTuning(text, sliders = TUNING_SLIDERS) {
  const tuning = tuningDefaults(sliders);
  if (typeof text !== 'string') return tuning;
  let stored;
  try {
    stored = JSON.parse(text);
  } catch (_) {
    return tuning;
  }
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return tuning;
  for (const s of sliders) {
    if (!Object.prototype.hasOwnProperty.call(stored, s.key)) continue;
    const v = stored[s.key];
    if (typeof v === 'number' && Number.isFinite(v)) tuning[s.key] = v;
  }
  return tuning;
}

export const formatSliderValue = (v) => Number(v).toFixed(2);

// ---- Pointer and trail ----

// Normalised device coordinates of a point in the window (y up).
export function pointerNdc(clientX, clientY, width, height, out) {
  out[0] = (clientX / width) * 2 - 1;
  out[1] = -((clientY / height) * 2 - 1);
}

// The ray from the camera through the pointer meets the plane that stands
// `distance` in front of the camera, perpendicular to its view. `cam` holds
// the camera's position, right, up and view axes; false when there is no
// intersection.
export function pointerToWorld(x, y, cam, tanHalfFov, aspect, distance, out) {
  let dx = cam.view[0] + (cam.right[0] * x * aspect + cam.up[0] * y) * tanHalfFov;
  let dy = cam.view[1] + (cam.right[1] * x * aspect + cam.up[1] * y) * tanHalfFov;
  let dz = cam.view[2] + (cam.right[2] * x * aspect + cam.up[2] * y) * tanHalfFov;
  const len = Math.sqrt(dx * dx + dy * dy + dz * dz);
  dx /= len;
  dy /= len;
  dz /= len;
  const facing = dx * cam.view[0] + dy * cam.view[1] + dz * cam.view[2];
  if (Math.abs(facing) < 1e-9) return false;
  const s = distance / facing;
  if (s < 0) return false;
  out[0] = cam.position[0] + dx * s;
  out[1] = cam.position[1] + dy * s;
  out[2] = cam.position[2] + dz * s;
  return true;
}

// The star trail at the cursor: a ring buffer of stars that drift apart and
// burn out, drawn into the black hole while it is open. The typed arrays are
// the point buffers the scene draws.
export class TrailSim {
  constructor(trail, vortex, palette, random = Math.random) {
    const n = trail.MAX_PARTICLES;
    this.cfg = trail;
    this.vortex = vortex;
    this.palette = palette;
    this.random = random;
    this.size = n;
    this.position = new Float32Array(n * 3);
    this.color = new Float32Array(n * 3);
    this.pointSize = new Float32Array(n);
    this.alpha = new Float32Array(n);
    this.seed = new Float32Array(n);
    this.velocity = new Float32Array(n * 3);
    this.age = new Float32Array(n);
    this.life = new Float32Array(n);
    this.baseSize = new Float32Array(n);
    this.capture = new Float32Array(n);
    this.cursor = 0;
    this.carry = 0;
    // Stars still burning after the last update.
    this.live = 0;
    this.active = false;
    this.lastMove = -Infinity;
    this.hasHead = false;
    this.head = new Float64Array(3);
    this.prevHead = new Float64Array(3);
    this.target = new Float64Array(3);
    this.headVelocity = new Float64Array(3);
    this.headAlpha = 0;
    this.dir = new Float64Array(3);
  }

  spawn(qx, qy, qz) {
    const i = this.cursor;
    this.cursor = (this.cursor + 1) % this.size;
    const r = this.random;
    const cfg = this.cfg;
    const d = this.dir;
    const p = i * 3;
    randomDirectionInto(r, d, 0);
    const offset = randRange(r, 0, 0.08);
    this.position[p] = qx + d[0] * offset;
    this.position[p + 1] = qy + d[1] * offset;
    this.position[p + 2] = qz + d[2] * offset;
    randomDirectionInto(r, d, 0);
    const speed = randRange(r, 0.2, 1) * cfg.SPREAD;
    for (let k = 0; k < 3; k++) this.velocity[p + k] = d[k] * speed + this.headVelocity[k] * cfg.INHERIT;
    pickPaletteColor(this.palette, r, this.color, p);
    let size = randRange(r, cfg.SIZE_VARIATION[0], cfg.SIZE_VARIATION[1]);
    if (r() < cfg.SPARKLE_CHANCE) size *= 2.2;
    this.baseSize[i] = size;
    this.pointSize[i] = size;
    this.seed[i] = r();
    this.age[i] = 0;
    this.life[i] = randRange(r, cfg.LIFETIME[0], cfg.LIFETIME[1]);
    this.capture[i] = 0;
    this.alpha[i] = 0;
  }

  // One frame. `frame` carries: now (seconds), hit (the pointer meets the
  // trail plane) with hitPoint, hole (the hole level), ringRadius, spin (the
  // vortex spin) and cam (position, right, up, view).
  update(dt, frame) {
    if (dt <= 0) return;
    const cfg = this.cfg;
    const head = this.head;
    const prev = this.prevHead;
    const target = this.target;
    if (this.active && frame.hit) {
      target[0] = frame.hitPoint[0];
      target[1] = frame.hitPoint[1];
      target[2] = frame.hitPoint[2];
      if (!this.hasHead || this.headAlpha < 0.02) {
        for (let k = 0; k < 3; k++) head[k] = prev[k] = target[k];
        this.hasHead = true;
      }
    }
    if (this.hasHead) {
      for (let k = 0; k < 3; k++) {
        prev[k] = head[k];
        head[k] = damp(head[k], target[k], cfg.FOLLOW, dt);
        this.headVelocity[k] = (head[k] - prev[k]) / dt;
      }
    }
    const moving = this.active && frame.now - this.lastMove < cfg.IDLE_FADE_DELAY;
    this.headAlpha = damp(this.headAlpha, moving ? 1 : 0, moving ? 8 : 2.5, dt);

    if (this.hasHead && this.headAlpha > 0.05) {
      const dx = head[0] - prev[0];
      const dy = head[1] - prev[1];
      const dz = head[2] - prev[2];
      const wanted = Math.sqrt(dx * dx + dy * dy + dz * dz) * cfg.SPAWN_PER_UNIT + this.carry;
      const cap = cfg.MAX_SPAWN_PER_FRAME;
      const n = Math.min(Math.floor(wanted), cap);
      this.carry = n < cap ? wanted - n : 0;
      for (let k = 0; k < n; k++) {
        const f = (k + this.random()) / n;
        this.spawn(prev[0] + dx * f, prev[1] + dy * f, prev[2] + dz * f);
      }
    }

    const hole = frame.hole;
    const pull = hole > 0.01 ? cfg.HOLE_PULL * hole : 0;
    const cam = frame.cam;
    const camDist = Math.sqrt(cam.position[0] ** 2 + cam.position[1] ** 2 + cam.position[2] ** 2);
    const toPlane = 1 - cfg.DISTANCE / camDist;
    const cx = cam.position[0] * toPlane;
    const cy = cam.position[1] * toPlane;
    const cz = cam.position[2] * toPlane;
    const apparent = (frame.ringRadius * cfg.DISTANCE) / camDist;
    const drag = Math.exp(-cfg.DRAG * dt);
    const ageRate = 1 - 0.6 * Math.min(hole, 1);
    const steer = 1 - Math.exp(-cfg.HOLE_STEER * Math.min(hole, 1) * dt);
    const depthFall = Math.exp(-3 * dt);
    const R = cam.right;
    const U = cam.up;
    const V = cam.view;
    const pos = this.position;
    const vel = this.velocity;
    let live = 0;
    for (let i = 0; i < this.size; i++) {
      if (this.life[i] <= 0) {
        this.alpha[i] = 0;
        continue;
      }
      this.age[i] += dt * ageRate;
      const progress = this.age[i] / this.life[i];
      if (progress >= 1) {
        this.life[i] = 0;
        this.alpha[i] = 0;
        continue;
      }
      const p = i * 3;
      let swallow = 1;
      let heat = 0;
      if (pull > 0) {
        const ox = pos[p] - cx;
        const oy = pos[p + 1] - cy;
        const oz = pos[p + 2] - cz;
        const u = ox * R[0] + oy * R[1] + oz * R[2];
        const v = ox * U[0] + oy * U[1] + oz * U[2];
        const w = ox * V[0] + oy * V[1] + oz * V[2];
        const dist = Math.sqrt(u * u + v * v);
        if (dist < apparent) {
          this.life[i] = 0;
          this.alpha[i] = 0;
          continue;
        }
        const inward = pull * (0.6 + 1.2 / (dist + 0.3));
        const tangential = Math.min(this.vortex.TWIST * cfg.HOLE_SWIRL * inward + frame.spin * 0.6 * dist, 9);
        const radius = Math.max(dist - inward * dt, 0);
        const angle = Math.atan2(v, u) - (tangential / dist) * dt;
        const depth = w * depthFall;
        const ca = Math.cos(angle) * radius;
        const sa = Math.sin(angle) * radius;
        const capture = this.capture[i] + (1 - this.capture[i]) * steer;
        this.capture[i] = capture;
        for (let k = 0; k < 3; k++) {
          const spiral = (k === 0 ? cx : k === 1 ? cy : cz) + R[k] * ca + U[k] * sa + V[k] * depth;
          const free = pos[p + k] + vel[p + k] * drag * dt;
          const next = free + (spiral - free) * capture;
          vel[p + k] = (next - pos[p + k]) / dt;
          pos[p + k] = next;
        }
        swallow = smoothstep(apparent, 2.5 * apparent, dist);
        heat = hole * (1 - smoothstep(1.5 * apparent, 6 * apparent, dist));
      } else {
        this.capture[i] = 0;
        vel[p] *= drag;
        vel[p + 1] = vel[p + 1] * drag + cfg.FLOAT * dt;
        vel[p + 2] *= drag;
        pos[p] += vel[p] * dt;
        pos[p + 1] += vel[p + 1] * dt;
        pos[p + 2] += vel[p + 2] * dt;
      }
      const fadeIn = Math.min(1, progress / 0.08);
      const fadeOut = Math.pow(1 - progress, cfg.FADE_POWER);
      this.alpha[i] = fadeIn * fadeOut * cfg.OPACITY * swallow * (1 + 1.5 * heat);
      this.pointSize[i] = this.baseSize[i] * (1 - 0.35 * progress) * Math.sqrt(swallow);
      live++;
    }
    this.live = live;
  }
}

// ---- Frame clocks ----

// The clocks the frame loop advances by the frame's step: the scene time, the
// base rotation, the damped parallax, the swirl phases and one drift clock per
// star field. Every one of them moves by elapsed time, so the sky keeps its
// speed at any frame rate. `frame` carries motionScale, autoRotate, damping,
// think (the vortex strength), spin, inflow, suction, hole (the hole level),
// auraSpin and driftSpeeds (one per field, already scaled).
export class SceneClocks {
  constructor(fields) {
    this.elapsed = 0;
    this.baseRotation = 0;
    this.targetX = 0;
    this.targetY = 0;
    this.currentX = 0;
    this.currentY = 0;
    this.swirlTime = 0;
    this.swirlAngle = 0;
    this.swirlFlow = 0;
    this.auraSwirl = 0;
    this.drift = new Float64Array(fields);
  }

  advance(dt, frame) {
    this.elapsed += dt;
    this.currentX = damp(this.currentX, this.targetX, frame.damping, dt);
    this.currentY = damp(this.currentY, this.targetY, frame.damping, dt);
    this.baseRotation += frame.autoRotate * frame.motionScale * dt;
    // The swirl's phases accumulate, so a changed speed never makes them jump.
    if (frame.think < 0.001) {
      this.swirlTime = 0;
      this.swirlAngle = 0;
      this.swirlFlow = 0;
      this.auraSwirl = 0;
    } else {
      const step = dt * frame.motionScale;
      this.swirlTime += step;
      this.swirlAngle += step * frame.spin;
      this.swirlFlow += step * frame.inflow * (1 + frame.hole * frame.suction);
      this.auraSwirl += step * frame.auraSpin;
    }
    for (let i = 0; i < this.drift.length; i++) this.drift[i] += dt * frame.driftSpeeds[i];
  }
}

// ---- Adaptive quality ----

// Renderer names (WEBGL_debug_renderer_info) of drivers that draw on the
// processor: every frame there costs processor time.
const SOFTWARE_RENDERER = /llvmpipe|softpipe|swiftshader|software/i;
export const isSoftwareRenderer = (name) => typeof name === 'string' && SOFTWARE_RENDERER.test(name);

// The steps of quality, best first, in the order the scene gives them up:
// multisampling, then drawing-buffer resolution (the canvas is stretched),
// then frame rate (0: as fast as the display shows).
export const QUALITY_STEPS = Object.freeze([
  { antialias: true, scale: 1, fps: 0 },
  { antialias: false, scale: 1, fps: 0 },
  { antialias: false, scale: 0.75, fps: 0 },
  { antialias: false, scale: 0.5, fps: 0 },
  { antialias: false, scale: 0.5, fps: 30 },
  { antialias: false, scale: 0.5, fps: 20 },
].map(Object.freeze));

export const QUALITY = Object.freeze({
  DISPLAY_FPS: 60,
  // A verdict over this many drawn frames, or over the frames of one second
  // when they are slow (at least three); a step after two verdicts in a row.
  WINDOW: 30,
  WINDOW_SECONDS: 1,
  WINDOW_MIN: 3,
  VERDICTS: 2,
  // A frame is late when it comes this much later than its interval.
  LATE: 1.5,
  // On a software renderer drawing may keep the processor busy for at most
  // this share of the frame interval.
  SOFTWARE_SHARE: 0.25,
  // Seconds without input, state change or voice before the idle rate, and
  // that rate: the resting sky only drifts and twinkles slowly, and on a
  // software renderer every frame costs the page a repaint of the whole
  // window whatever the scene draws (about 0.07 processor seconds in
  // WebKitGTK, a fifth of one in a browser's compositor).
  IDLE_AFTER: 4,
  IDLE_FPS: 1,
});

// The interval a frame may take at a frame rate (0: the display's rate).
export const frameInterval = (fps) => 1 / (fps > 0 ? fps : QUALITY.DISPLAY_FPS);

// Decides the quality step from the frames actually drawn. It starts at full
// quality, or without multisampling on a software renderer, and only ever
// steps down: one step after two windows of frames in a row whose median is
// over budget. A frame is over budget when it comes late, and on a weak
// renderer also when drawing it keeps the processor busy for too long. A
// renderer is weak when its name says it draws in software, or once its
// frames came late at full quality (browsers that hide the driver's name).
export class QualityGovernor {
  constructor(software) {
    this.weak = software;
    this.step = software ? 1 : 0;
    this.late = new Float64Array(QUALITY.WINDOW);
    this.busy = new Float64Array(QUALITY.WINDOW);
    this.count = 0;
    this.seconds = 0;
    this.overs = 0;
  }

  get settings() {
    return QUALITY_STEPS[this.step];
  }

  get reduced() {
    return this.step > 0;
  }

  // One drawn frame: `interval` seconds since the previous drawn frame,
  // `work` seconds spent drawing it, `target` the interval it was paced to
  // (a frame comes late against that). True when the step changed.
  record(interval, work, target) {
    this.late[this.count] = interval / target;
    // Drawing is judged against the step's own interval, also while the
    // resting sky is paced slower: otherwise the steps would stop as soon
    // as the sky rests.
    this.busy[this.count] = work / frameInterval(this.settings.fps);
    this.count += 1;
    this.seconds += interval;
    const full = this.count === QUALITY.WINDOW || (this.seconds >= QUALITY.WINDOW_SECONDS && this.count >= QUALITY.WINDOW_MIN);
    if (!full) return false;
    const late = median(this.late, this.count) > QUALITY.LATE;
    const busy = this.weak && median(this.busy, this.count) > QUALITY.SOFTWARE_SHARE;
    this.count = 0;
    this.seconds = 0;
    this.overs = late || busy ? this.overs + 1 : 0;
    if (this.overs < QUALITY.VERDICTS || this.step === QUALITY_STEPS.length - 1) return false;
    this.overs = 0;
    this.step += 1;
    if (late) this.weak = true;
    return true;
  }
}

function median(values, count) {
  const sorted = values.slice(0, count).sort();
  return sorted[count >> 1];
}

// The sky is idle while the assistant listens, the vortex and the hole have
// faded, there is no voice, no trail and no look fade, and nothing came from
// the user or the core for QUALITY.IDLE_AFTER seconds.
export function sceneIdle({ phase, think, hole, level, trail, fading, sinceWake }) {
  return phase === 'listening' && think < 0.001 && hole < HOLE_VISIBLE_LEVEL && level < 0.002 && !trail &&
    !fading && sinceWake >= QUALITY.IDLE_AFTER;
}

// The interval the next frame waits for: the step's cap, and the idle rate
// on top once the quality has stepped down (at full quality the sky always
// runs at the display's rate).
export function pacedInterval(settings, reduced, idle) {
  const capped = frameInterval(settings.fps);
  return reduced && idle ? Math.max(capped, frameInterval(QUALITY.IDLE_FPS)) : capped;
}

// The step a frame advances the clocks by: the time since the last drawn
// frame, so that the motion keeps its speed at a lowered frame rate, but at
// most 0.1 s after a start or a pause (no jump after the window was hidden)
// and at most one and a half paced intervals otherwise (a stalled machine
// slows the sky rather than making it jump).
export function frameStep(sinceLast, interval, resumed) {
  const limit = resumed ? 0.1 : Math.max(0.1, 1.5 * interval);
  return sinceLast < 0 ? 0 : Math.min(sinceLast, limit);
}

// Whether a display frame `sinceLast` seconds after the last drawn one is
// drawn: the display's frames come in whole intervals, so a frame a little
// early counts as due.
export const frameDue = (sinceLast, interval) => interval <= frameInterval(0) || sinceLast >= interval * 0.9;

// The inputs of a frame as numbers (uniforms, transforms, colours, sizes,
// what is shown): a frame whose inputs all equal those of the last drawn one
// would draw the same picture again, so it is not drawn. Changes the numbers
// do not show (a buffer written anew, a context made anew) mark the next
// frame as changed. The arrays are made once; the frame loop fills them.
export class FrameInputs {
  constructor(size) {
    this.values = new Float64Array(size);
    this.last = new Float64Array(size);
    this.count = 0;
    this.lastCount = -1;
    this.dirty = true;
  }

  begin() {
    this.count = 0;
  }

  add(value) {
    if (this.count === this.values.length) {
      const grown = new Float64Array(this.values.length * 2);
      grown.set(this.values);
      this.values = grown;
      const last = new Float64Array(grown.length);
      last.set(this.last);
      this.last = last;
    }
    this.values[this.count++] = value;
  }

  addAll(values) {
    for (let i = 0; i < values.length; i++) this.add(values[i]);
  }

  invalidate() {
    this.dirty = true;
  }

  // Whether this frame's picture differs from the last drawn one; when it
  // does, it becomes the last drawn one.
  changed() {
    let same = !this.dirty && this.count === this.lastCount;
    for (let i = 0; same && i < this.count; i++) same = Object.is(this.values[i], this.last[i]);
    if (same) return false;
    for (let i = 0; i < this.count; i++) this.last[i] = this.values[i];
    this.lastCount = this.count;
    this.dirty = false;
    return true;
  }
}

// The quality step that the page's address pins ("quality=<step>", for
// comparisons and tests), or null when the sky adapts to the machine.
export function pinnedQuality(search) {
  const value = new URLSearchParams(search).get('quality');
  if (value === null || !/^[0-9]$/.test(value)) return null;
  const step = Number(value);
  return step < QUALITY_STEPS.length ? step : null;
}
