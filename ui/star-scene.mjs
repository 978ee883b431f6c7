// The star sky on the page's canvas: the star sphere, the far stars, the
// nebula, the black hole, the cursor trail and the vignette over them, and
// the frame loop that moves them. The page's inline module builds it once
// and drives it through the returned operations.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import {
  FrameInputs, HOLE_VISIBLE_LEVEL, LOOK_FADE_SECONDS, QUALITY_STEPS, QualityGovernor, SceneClocks, THEMES, TrailSim,
  VIGNETTE, VoiceSimulator, baseCameraDistance, createPalette, createSparkData, createStarData, fadeEase, frameDue,
  frameInterval, frameStep, isSoftwareRenderer, pacedInterval, pointerToWorld, recolorSparks, recolorStars, sceneIdle,
  stepHoleLevel, vignetteEllipse,
} from './star-scene-core.mjs';
import {
  AURA_FRAGMENT, HORIZON_FRAGMENT, PLANE_VERTEX, RING_FRAGMENT, SCREEN_VERTEX, SPARK_VERTEX, STAR_FRAGMENT,
  STAR_VERTEX, TRAIL_VERTEX, VIGNETTE_FRAGMENT,
} from './star-shaders.mjs';

// The looks' colours are meant as written: no conversion between colour
// spaces, in the shaders, the clear colour or the page's own styles.
THREE.ColorManagement.enabled = false;

// Numeric uniforms get a class of their own: a field that only ever holds
// numbers is updated in place, so the frame loop's writes allocate nothing.
class Scalar {
  constructor(value) {
    this.value = value;
  }
}

// Per-frame numbers of the scene, kept in fields that only hold numbers.
class FrameState {
  constructor() {
    this.last = 0;
    this.lastWake = 0;
    this.resumed = true;
    this.baseDistance = 14;
    this.holeLevel = 0;
    this.fade = 1;
    this.pointerX = 0;
    this.pointerY = 0;
    this.rafId = 0;
    this.timer = 0;
    this.running = false;
    this.watching = false;
    this.trailLive = false;
    this.drawnFrames = 0;
    this.parallax = true;
    this.holeEnabled = true;
  }
}

function sharedUniforms(config) {
  const V = config.VORTEX;
  const BH = config.BLACK_HOLE;
  return {
    uTime: new Scalar(0),
    uAudio: new Scalar(0),
    uPixelRatio: new Scalar(1),
    uThink: new Scalar(0),
    uBlackHole: new Scalar(0),
    uHoleRatio: new Scalar(BH.RADIUS / V.RADIUS),
    uHoleHeat: new Scalar(BH.HEAT),
    uHoleOpacity: new Scalar(BH.OPACITY),
    uSwirlTime: new Scalar(0),
    uSwirlAngle: new Scalar(0),
    uSwirlFlow: new Scalar(0),
    uAuraSwirl: new Scalar(0),
    uVortexRadius: new Scalar(V.RADIUS),
    uVortexSpin: new Scalar(V.SPIN),
    uVortexTwist: new Scalar(V.TWIST),
    uVortexInflow: new Scalar(V.INFLOW),
    uVortexFlatten: new Scalar(V.FLATTEN),
    uVortexArms: new Scalar(V.ARMS),
    uVortexDiffuse: new Scalar(V.DIFFUSE),
    uVortexArmWidth: new Scalar(V.ARM_WIDTH),
    uVortexRipple: new Scalar(V.RIPPLE),
    uVortexRippleSpeed: new Scalar(V.RIPPLE_SPEED),
    uVortexSizeBoost: new Scalar(V.SIZE_BOOST),
    uVortexBrightness: new Scalar(V.BRIGHTNESS),
    uVortexGlow: new Scalar(V.GLOW),
    uVortexBasis: { value: new THREE.Matrix3() },
  };
}

const pick = (source, names) => Object.fromEntries(names.map((n) => [n, source[n]]));

const STAR_SHARED = ['uTime', 'uAudio', 'uPixelRatio', 'uThink', 'uBlackHole', 'uHoleRatio', 'uHoleHeat',
  'uSwirlTime', 'uSwirlAngle', 'uSwirlFlow', 'uVortexRadius', 'uVortexSpin', 'uVortexTwist', 'uVortexInflow',
  'uVortexFlatten', 'uVortexArms', 'uVortexDiffuse', 'uVortexArmWidth', 'uVortexRipple', 'uVortexRippleSpeed',
  'uVortexSizeBoost', 'uVortexBrightness', 'uVortexGlow', 'uVortexBasis'];

function pointsMaterial(uniforms, vertexShader, depthTest) {
  return new THREE.ShaderMaterial({
    uniforms,
    vertexShader,
    fragmentShader: STAR_FRAGMENT,
    transparent: true,
    depthWrite: false,
    depthTest,
    blending: THREE.AdditiveBlending,
  });
}

// The renderer's name as the driver gives it, or null when the browser
// keeps it to itself.
function rendererName(gl) {
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  return info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : null;
}

// createStarScene options: canvas, config (createConfig), theme (a look
// name), motionScale, random, onFrame(level, phase) for the status display,
// quality (a step of QUALITY_STEPS to hold, or null to adapt to the machine).
export function createStarScene({
  canvas, config, theme, motionScale = 1, random = Math.random, onFrame = null, quality = null,
}) {
  const MS = motionScale;
  const BH = config.BLACK_HOLE;
  const V = config.VORTEX;
  const TRAIL = config.TRAIL;
  const state = new FrameState();
  state.holeEnabled = BH.ENABLED;

  // Colour inputs of the start look, taken before anything is built.
  let look = THEMES[theme];
  let palette = createPalette(look.PALETTE);

  // Without WebGL this throws, and the page shows its fallback.
  const makeRenderer = (antialias) =>
    new THREE.WebGLRenderer({ canvas, antialias, powerPreference: 'high-performance' });
  let renderer = makeRenderer(quality === null || QUALITY_STEPS[quality].antialias);
  // A software renderer draws on the processor the user pays with; the scene
  // gives up quality there, and elsewhere when its frames stay too slow.
  const governor = quality === null
    ? new QualityGovernor(isSoftwareRenderer(rendererName(renderer.getContext()))) : null;
  let settings = governor !== null ? governor.settings : QUALITY_STEPS[quality];
  const clearColor = new THREE.Color(look.BACKGROUND);

  // Multisampling is fixed when a context is made: without it the canvas is
  // replaced by a fresh one (same element attributes) with a new context.
  function rebuildRenderer() {
    renderer.dispose();
    renderer.forceContextLoss();
    const fresh = canvas.cloneNode(false);
    delete fresh.dataset.programs;
    canvas.replaceWith(fresh);
    canvas = fresh;
    renderer = makeRenderer(settings.antialias);
    renderer.setClearColor(clearColor, 1);
    inputs.invalidate();
  }
  // The numbers that decide the picture; the frame loop draws only when
  // one of them changed since the last drawn frame.
  const inputs = new FrameInputs(512);
  const rendererSize = new THREE.Vector2();
  if (renderer.getContextAttributes().antialias !== settings.antialias) rebuildRenderer();
  renderer.setClearColor(clearColor, 1);

  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(config.CAMERA_FOV, 1, 0.1, 200);
  camera.position.set(0, 0, config.CAMERA_DISTANCE);
  camera.lookAt(0, 0, 0);

  const U = sharedUniforms(config);
  const voice = new VoiceSimulator(config.AUDIO, V, random);

  // ---- Aura ----
  const auraColors = look.AURA.map((hex) => new THREE.Color(hex));
  const auraUniforms = {
    ...pick(U, ['uTime', 'uAudio', 'uThink', 'uBlackHole', 'uHoleOpacity', 'uAuraSwirl']),
    uHoleRadius: new Scalar(BH.RADIUS / 40),
    uCoreBrightness: new Scalar(config.AURA.CORE_BRIGHTNESS),
    uIntensity: new Scalar(config.AURA.INTENSITY),
    uAuraSize: new Scalar(config.AURA.SIZE),
    uPulseSpeed: new Scalar(config.AURA.PULSE_SPEED * MS),
    uPulseAmount: new Scalar(config.AURA.PULSE_AMOUNT),
    uAudioBoost: new Scalar(config.AURA.AUDIO_BOOST),
    uThinkBoost: new Scalar(V.AURA_BOOST),
    uInner: { value: auraColors[0] },
    uOuter: { value: auraColors[1] },
    uAccent: { value: auraColors[2] },
    uAccent2: { value: auraColors[3] },
  };
  const aura = new THREE.Mesh(new THREE.PlaneGeometry(40, 40), new THREE.ShaderMaterial({
    uniforms: auraUniforms,
    vertexShader: PLANE_VERTEX,
    fragmentShader: AURA_FRAGMENT,
    transparent: true,
    depthTest: false,
    depthWrite: false,
    blending: THREE.AdditiveBlending,
  }));
  aura.renderOrder = -1;
  scene.add(aura);

  // ---- Star fields ----
  const starGroup = new THREE.Group();
  scene.add(starGroup);

  function createStarField(params, overrides) {
    const data = createStarData(params, palette, config.COLOR_JITTER, random);
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(data.position, 3));
    const colorAttr = new THREE.BufferAttribute(data.color, 3);
    geometry.setAttribute('aColor', colorAttr);
    geometry.setAttribute('aSize', new THREE.BufferAttribute(data.size, 1));
    geometry.setAttribute('aSeed', new THREE.BufferAttribute(data.seed, 1));
    const uniforms = {
      ...pick(U, STAR_SHARED),
      uSize: new Scalar(params.SIZE),
      uOpacity: new Scalar(params.OPACITY),
      uNoiseScale: new Scalar(config.DRIFT.SCALE),
      uNoiseStrength: new Scalar(config.DRIFT.STRENGTH),
      uDriftSpeed: new Scalar(config.DRIFT.SPEED * MS),
      uDriftClock: new Scalar(0),
      uTwinkleSpeed: new Scalar(config.DRIFT.TWINKLE_SPEED * MS),
      uAudioContract: new Scalar(config.AUDIO.CONTRACT),
      uAudioWave: new Scalar(config.AUDIO.WAVE),
      uAudioWaveSpeed: new Scalar(config.AUDIO.WAVE_SPEED * MS),
      uAudioSize: new Scalar(config.AUDIO.SIZE_BOOST),
      uVortexStrength: new Scalar(1),
    };
    for (const [key, value] of Object.entries(overrides)) uniforms[key].value = value;
    const points = new THREE.Points(geometry, pointsMaterial(uniforms, STAR_VERTEX, true));
    points.frustumCulled = false;
    points.renderOrder = 0;
    starGroup.add(points);
    return {
      points, uniforms, colorAttr, colorSeeds: data.colorSeeds,
      fadeFrom: new Float32Array(data.color.length), fadeTo: new Float32Array(data.color.length),
    };
  }

  const mainStars = createStarField(config.PARTICLES, {});
  // The far stars barely move, hardly answer the voice and never join the vortex.
  const backgroundStars = createStarField(config.BACKGROUND_STARS, {
    uNoiseScale: 0.03, uNoiseStrength: 1.5, uDriftSpeed: 0.05 * MS, uAudioContract: 0, uAudioWave: 0.03,
    uAudioSize: 0.15, uVortexStrength: 0,
  });
  const fields = [mainStars, backgroundStars];

  // ---- Black hole: horizon, photon ring, sparks ----
  const horizon = new THREE.Mesh(new THREE.PlaneGeometry(2 * BH.RADIUS, 2 * BH.RADIUS), new THREE.ShaderMaterial({
    uniforms: pick(U, ['uBlackHole', 'uHoleOpacity']),
    vertexShader: PLANE_VERTEX,
    fragmentShader: HORIZON_FRAGMENT,
    transparent: true,
    depthWrite: false,
  }));
  horizon.renderOrder = 1;
  horizon.visible = false;
  scene.add(horizon);

  const ringColors = look.RING.map((hex) => new THREE.Color(hex));
  const ringUniforms = {
    ...pick(U, ['uBlackHole', 'uAudio', 'uThink', 'uTime']),
    uRadius: new Scalar(BH.RADIUS),
    uPlaneSize: new Scalar(9 * BH.RADIUS),
    uC1: { value: ringColors[0] },
    uC2: { value: ringColors[1] },
    uC3: { value: ringColors[2] },
    uRingBrightness: new Scalar(BH.RING_BRIGHTNESS),
    uRingWidth: new Scalar(BH.RING_WIDTH),
    uRingSpin: new Scalar(0),
    uSparkle: new Scalar(BH.SPARKLE),
    uHorizonDisk: new Scalar(BH.HORIZON_DISK),
    uDiskTilt: new Scalar(BH.DISK_TILT),
    uDiskThickness: new Scalar(BH.DISK_THICKNESS),
  };
  const photonRing = new THREE.Mesh(new THREE.PlaneGeometry(9 * BH.RADIUS, 9 * BH.RADIUS), new THREE.ShaderMaterial({
    uniforms: ringUniforms,
    vertexShader: PLANE_VERTEX,
    fragmentShader: RING_FRAGMENT,
    transparent: true,
    depthTest: false,
    depthWrite: false,
    blending: THREE.AdditiveBlending,
  }));
  photonRing.renderOrder = 3;
  photonRing.visible = false;
  scene.add(photonRing);

  const sparkData = createSparkData(BH.SPARKS, look.SPARKS, random);
  const sparkGeometry = new THREE.BufferGeometry();
  // Their places come from the shader; the zero positions only give the count.
  sparkGeometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(BH.SPARKS * 3), 3));
  const sparkColorAttr = new THREE.BufferAttribute(sparkData.color, 3);
  sparkGeometry.setAttribute('aColor', sparkColorAttr);
  sparkGeometry.setAttribute('aSize', new THREE.BufferAttribute(sparkData.size, 1));
  sparkGeometry.setAttribute('aSeed', new THREE.BufferAttribute(sparkData.seed, 1));
  sparkGeometry.setAttribute('aAngle', new THREE.BufferAttribute(sparkData.angle, 1));
  sparkGeometry.setAttribute('aOrbit', new THREE.BufferAttribute(sparkData.orbit, 1));
  const sparkUniforms = {
    ...pick(U, ['uTime', 'uAudio', 'uPixelRatio', 'uBlackHole']),
    uRadius: new Scalar(BH.RADIUS),
    uSize: new Scalar(BH.SPARK_SIZE),
    uSparkTime: new Scalar(0),
    uSparkle: new Scalar(BH.SPARKLE),
  };
  const sparks = new THREE.Points(sparkGeometry, pointsMaterial(sparkUniforms, SPARK_VERTEX, false));
  sparks.frustumCulled = false;
  sparks.renderOrder = 4;
  sparks.visible = false;
  scene.add(sparks);
  const sparkFrom = new Float32Array(sparkData.color.length);
  const sparkTo = new Float32Array(sparkData.color.length);

  // ---- Trail ----
  const trail = new TrailSim(TRAIL, V, palette, random);
  const trailGeometry = new THREE.BufferGeometry();
  const dynamic = (array, size) => new THREE.BufferAttribute(array, size).setUsage(THREE.DynamicDrawUsage);
  const trailAttrs = [
    dynamic(trail.position, 3), dynamic(trail.color, 3), dynamic(trail.pointSize, 1),
    dynamic(trail.alpha, 1), dynamic(trail.seed, 1),
  ];
  ['position', 'aColor', 'aSize', 'aAlpha', 'aSeed'].forEach((name, i) => trailGeometry.setAttribute(name, trailAttrs[i]));
  const trailUniforms = { ...pick(U, ['uTime', 'uAudio', 'uPixelRatio']), uSize: new Scalar(TRAIL.SIZE) };
  const trailPoints = new THREE.Points(trailGeometry, pointsMaterial(trailUniforms, TRAIL_VERTEX, false));
  trailPoints.frustumCulled = false;
  trailPoints.renderOrder = 2;
  scene.add(trailPoints);

  const headPosition = new Float32Array(3);
  const headColor = new Float32Array(3);
  const headAlpha = new Float32Array(1);
  new THREE.Color(look.TRAIL_HEAD).toArray(headColor);
  const headGeometry = new THREE.BufferGeometry();
  const headPositionAttr = dynamic(headPosition, 3);
  const headColorAttr = new THREE.BufferAttribute(headColor, 3);
  const headAlphaAttr = dynamic(headAlpha, 1);
  headGeometry.setAttribute('position', headPositionAttr);
  headGeometry.setAttribute('aColor', headColorAttr);
  headGeometry.setAttribute('aSize', new THREE.BufferAttribute(new Float32Array([TRAIL.HEAD_SIZE]), 1));
  headGeometry.setAttribute('aAlpha', headAlphaAttr);
  headGeometry.setAttribute('aSeed', new THREE.BufferAttribute(new Float32Array([0.5]), 1));
  const trailHead = new THREE.Points(headGeometry, pointsMaterial(trailUniforms, TRAIL_VERTEX, false));
  trailHead.frustumCulled = false;
  trailHead.renderOrder = 2;
  scene.add(trailHead);
  trailPoints.visible = trailHead.visible = TRAIL.ENABLED;

  // ---- Vignette: the last layer, over everything the sky draws ----
  const ellipse = vignetteEllipse(VIGNETTE);
  const vignette = new THREE.Mesh(new THREE.PlaneGeometry(2, 2), new THREE.ShaderMaterial({
    uniforms: {
      uVignetteCentre: { value: new THREE.Vector2(...ellipse.centre) },
      uVignetteRadii: { value: new THREE.Vector2(...ellipse.radii) },
      uVignetteStart: new Scalar(VIGNETTE.START),
      uVignetteAlpha: new Scalar(VIGNETTE.ALPHA),
    },
    vertexShader: SCREEN_VERTEX,
    fragmentShader: VIGNETTE_FRAGMENT,
    transparent: true,
    depthTest: false,
    depthWrite: false,
  }));
  vignette.renderOrder = 10;
  vignette.frustumCulled = false;
  scene.add(vignette);

  // What the trail needs of the camera each frame, filled in place.
  const trailFrame = {
    now: 0,
    hit: false,
    hitPoint: new Float64Array(3),
    hole: 0,
    ringRadius: BH.RADIUS,
    spin: V.SPIN,
    cam: {
      position: new Float64Array(3), right: new Float64Array(3), up: new Float64Array(3), view: new Float64Array(3),
    },
  };
  const tanHalfFov = Math.tan((config.CAMERA_FOV / 2) * (Math.PI / 180));

  // ---- Optional orbit controls ----
  function makeControls() {
    const made = new OrbitControls(camera, canvas);
    made.enableDamping = true;
    made.enablePan = false;
    made.minDistance = 6;
    made.maxDistance = 40;
    return made;
  }
  let controls = config.ENABLE_ORBIT_CONTROLS ? makeControls() : null;

  // ---- Look change: colour tweens ----
  const auraFrom = auraColors.map((c) => c.clone());
  const auraTo = auraColors.map((c) => c.clone());
  const ringFrom = ringColors.map((c) => c.clone());
  const ringTo = ringColors.map((c) => c.clone());
  const clearFrom = clearColor.clone();
  const clearTo = clearColor.clone();
  const bufferTweens = [
    { attr: mainStars.colorAttr, from: mainStars.fadeFrom, to: mainStars.fadeTo },
    { attr: backgroundStars.colorAttr, from: backgroundStars.fadeFrom, to: backgroundStars.fadeTo },
    { attr: sparkColorAttr, from: sparkFrom, to: sparkTo },
  ];

  function setLook(name) {
    look = THEMES[name];
    palette = createPalette(look.PALETTE);
    trail.palette = palette;
    for (const field of fields) {
      field.fadeFrom.set(field.colorAttr.array);
      recolorStars(field.colorSeeds, palette, config.COLOR_JITTER, field.fadeTo);
    }
    sparkFrom.set(sparkColorAttr.array);
    recolorSparks(sparkData.seed, look.SPARKS, sparkTo);
    for (let i = 0; i < 4; i++) {
      auraFrom[i].copy(auraColors[i]);
      auraTo[i].set(look.AURA[i]);
    }
    for (let i = 0; i < 3; i++) {
      ringFrom[i].copy(ringColors[i]);
      ringTo[i].set(look.RING[i]);
    }
    clearFrom.copy(clearColor);
    clearTo.set(look.BACKGROUND);
    new THREE.Color(look.TRAIL_HEAD).toArray(headColor);
    headColorAttr.needsUpdate = true;
    inputs.invalidate();
    state.fade = 0;
    // The fade runs at the full frame rate from its first frame.
    wake();
  }

  function advanceFade(dt) {
    if (state.fade >= 1) return;
    state.fade = Math.min(1, state.fade + dt / LOOK_FADE_SECONDS);
    const e = fadeEase(state.fade);
    for (let t = 0; t < bufferTweens.length; t++) {
      const tween = bufferTweens[t];
      const out = tween.attr.array;
      const from = tween.from;
      const to = tween.to;
      for (let i = 0; i < out.length; i++) out[i] = from[i] + (to[i] - from[i]) * e;
      tween.attr.needsUpdate = true;
    }
    inputs.invalidate();
    for (let i = 0; i < 4; i++) auraColors[i].lerpColors(auraFrom[i], auraTo[i], e);
    for (let i = 0; i < 3; i++) ringColors[i].lerpColors(ringFrom[i], ringTo[i], e);
    clearColor.lerpColors(clearFrom, clearTo, e);
    renderer.setClearColor(clearColor, 1);
  }

  // ---- Black hole operations ----
  function setSparkle(v) {
    ringUniforms.uSparkle.value = v;
    sparkUniforms.uSparkle.value = v;
  }

  function setBlackHoleRadius(r) {
    const factor = r / BH.RADIUS;
    horizon.scale.setScalar(factor);
    photonRing.scale.setScalar(factor);
    ringUniforms.uRadius.value = r;
    ringUniforms.uPlaneSize.value = 9 * BH.RADIUS * factor;
    sparkUniforms.uRadius.value = r;
    auraUniforms.uHoleRadius.value = r / 40;
    U.uHoleRatio.value = r / V.RADIUS;
  }

  function advanceBlackHole(dt) {
    state.holeLevel = stepHoleLevel(state.holeLevel, state.holeEnabled, voice.thinking, voice.think, dt);
    U.uBlackHole.value = state.holeLevel;
    const visible = state.holeLevel > HOLE_VISIBLE_LEVEL;
    horizon.visible = photonRing.visible = sparks.visible = visible;
    horizon.quaternion.copy(camera.quaternion);
    photonRing.quaternion.copy(camera.quaternion);
    sparks.quaternion.copy(camera.quaternion);
    sparkUniforms.uSparkTime.value += dt * MS * BH.SPARK_SPEED;
    ringUniforms.uRingSpin.value += dt * MS * BH.RING_SPIN;
  }

  // ---- Trail ----
  function updateTrail(dt, nowSeconds) {
    if (!TRAIL.ENABLED || dt <= 0) return;
    const cam = trailFrame.cam;
    const m = camera.matrixWorld.elements;
    cam.position[0] = m[12];
    cam.position[1] = m[13];
    cam.position[2] = m[14];
    for (let k = 0; k < 3; k++) {
      cam.right[k] = m[k];
      cam.up[k] = m[4 + k];
      cam.view[k] = -m[8 + k];
    }
    trailFrame.now = nowSeconds;
    trailFrame.hit = trail.active && pointerToWorld(state.pointerX, state.pointerY, cam, tanHalfFov, camera.aspect,
      TRAIL.DISTANCE, trailFrame.hitPoint);
    trailFrame.hole = U.uBlackHole.value;
    trailFrame.ringRadius = ringUniforms.uRadius.value;
    trailFrame.spin = U.uVortexSpin.value;
    trail.update(dt, trailFrame);
    // The trail's buffers go to the graphics driver while stars burn, and
    // once more after the last went out; a spent trail sends nothing.
    if (trail.live > 0 || state.trailLive) {
      for (let i = 0; i < trailAttrs.length; i++) trailAttrs[i].needsUpdate = true;
      inputs.invalidate();
    }
    state.trailLive = trail.live > 0;
    // The head's fade approaches zero without reaching it; once it no longer
    // shows (below a ten-thousandth) it is zero, and the buffers hold single
    // precision, so an unchanged head compares equal.
    const alpha = Math.fround(trail.headAlpha > 1e-4 ? trail.headAlpha * TRAIL.OPACITY : 0);
    if (alpha !== headAlpha[0] || Math.fround(trail.head[0]) !== headPosition[0] ||
      Math.fround(trail.head[1]) !== headPosition[1] || Math.fround(trail.head[2]) !== headPosition[2]) {
      headPosition[0] = trail.head[0];
      headPosition[1] = trail.head[1];
      headPosition[2] = trail.head[2];
      headAlpha[0] = alpha;
      headPositionAttr.needsUpdate = true;
      headAlphaAttr.needsUpdate = true;
      inputs.invalidate();
    }
  }

  // ---- What a frame's picture depends on ----
  // Every uniform of every material once (the shared ones appear in many),
  // by kind, and the objects that are drawn.
  const drawn = [aura, mainStars.points, backgroundStars.points, horizon, photonRing, sparks, trailPoints, trailHead,
    vignette];
  const numberUniforms = [];
  const vectorUniforms = [];
  {
    const seen = new Set();
    for (const object of drawn) {
      for (const uniform of Object.values(object.material.uniforms)) {
        if (seen.has(uniform)) continue;
        seen.add(uniform);
        if (typeof uniform.value === 'number') numberUniforms.push(uniform);
        else vectorUniforms.push(uniform.value);
      }
    }
  }

  function addVector(v) {
    if (v.isColor) {
      inputs.add(v.r);
      inputs.add(v.g);
      inputs.add(v.b);
    } else if (v.isVector2) {
      inputs.add(v.x);
      inputs.add(v.y);
    } else {
      inputs.addAll(v.elements);
    }
  }

  function frameChanged() {
    inputs.begin();
    for (let i = 0; i < numberUniforms.length; i++) inputs.add(numberUniforms[i].value);
    for (let i = 0; i < vectorUniforms.length; i++) addVector(vectorUniforms[i]);
    for (let i = 0; i < drawn.length; i++) {
      const object = drawn[i];
      inputs.add(object.visible ? 1 : 0);
      inputs.add(object.scale.x);
    }
    inputs.add(starGroup.rotation.x);
    inputs.add(starGroup.rotation.y);
    inputs.addAll(camera.matrixWorld.elements);
    inputs.addAll(camera.projectionMatrix.elements);
    addVector(clearColor);
    inputs.add(canvas.width);
    inputs.add(canvas.height);
    return inputs.changed();
  }

  // ---- Frame loop ----
  const tiltMatrix = new THREE.Matrix4().makeRotationX(V.TILT);
  const groupMatrix = new THREE.Matrix4();
  const clocks = new SceneClocks(fields.length);
  // What the clocks need of the frame, filled in place.
  const clockFrame = {
    motionScale: MS, autoRotate: config.DRIFT.AUTO_ROTATE, damping: config.PARALLAX.DAMPING, think: 0, spin: 0,
    inflow: 0, suction: 0, hole: 0, auraSpin: 0, driftSpeeds: new Float64Array(fields.length),
  };
  const idleInputs = { phase: 'listening', think: 0, hole: 0, level: 0, trail: false, fading: false, sinceWake: 0 };
  let firstFrame = true;

  // The interval the next frame is paced to: the quality step's cap, and
  // the idle rate once quality has stepped down and the sky rests.
  function currentInterval(now) {
    const reduced = governor !== null ? governor.reduced : quality > 0;
    if (!reduced) return pacedInterval(settings, false, false);
    idleInputs.phase = voice.phase;
    idleInputs.think = voice.think;
    idleInputs.hole = state.holeLevel;
    idleInputs.level = Math.max(voice.level, voice.externalLevel ?? 0);
    idleInputs.trail = trail.headAlpha > 0.01;
    idleInputs.fading = state.fade < 1;
    idleInputs.sinceWake = now - state.lastWake;
    return pacedInterval(settings, true, sceneIdle(idleInputs));
  }

  // A frame paced below the display's rate waits on a timer until shortly
  // before it is due, so that a resting sky leaves the page alone in between.
  function nextFrame() {
    state.timer = 0;
    state.rafId = requestAnimationFrame(animate);
  }

  function schedule(now, interval) {
    const wait = interval - (now - state.last) - frameInterval(0) / 2;
    if (interval <= frameInterval(0) || wait <= 0) state.rafId = requestAnimationFrame(animate);
    else state.timer = setTimeout(nextFrame, wait * 1000);
  }

  function animate(time) {
    const now = time / 1000;
    const interval = currentInterval(now);
    if (!frameDue(now - state.last, interval)) {
      schedule(now, interval);
      return;
    }
    const sinceLast = now - state.last;
    const dt = frameStep(sinceLast, interval, state.resumed);
    const resumed = state.resumed;
    state.last = now;
    state.resumed = false;
    // The next frame is requested first.
    schedule(now, interval);

    // The voice first, at the frame's time: the swirl and the hole follow its vortex strength.
    const level = voice.update(clocks.elapsed + dt, dt);
    const think = voice.think;
    clockFrame.think = think;
    clockFrame.spin = U.uVortexSpin.value;
    clockFrame.inflow = U.uVortexInflow.value;
    clockFrame.suction = BH.SUCTION;
    clockFrame.hole = U.uBlackHole.value;
    clockFrame.auraSpin = V.AURA_SPIN;
    for (let i = 0; i < fields.length; i++) clockFrame.driftSpeeds[i] = fields[i].uniforms.uDriftSpeed.value;
    clocks.advance(dt, clockFrame);

    U.uTime.value = clocks.elapsed;
    U.uAudio.value = level;
    if (onFrame !== null) onFrame(level, voice.phase);

    mainStars.points.scale.setScalar(1 + level * config.AUDIO.PULSE_SCALE);

    const P = config.PARALLAX;
    starGroup.rotation.y = clocks.baseRotation + clocks.currentX * P.ROTATION;
    starGroup.rotation.x = -clocks.currentY * P.ROTATION * 0.7;

    U.uSwirlAngle.value = clocks.swirlAngle;
    U.uSwirlFlow.value = clocks.swirlFlow;
    U.uAuraSwirl.value = clocks.auraSwirl;
    U.uThink.value = think;
    U.uSwirlTime.value = clocks.swirlTime;

    for (let i = 0; i < fields.length; i++) fields[i].uniforms.uDriftClock.value = clocks.drift[i];

    // The disk keeps its angle to the camera whatever the group's rotation.
    groupMatrix.makeRotationFromEuler(starGroup.rotation).transpose().multiply(tiltMatrix);
    U.uVortexBasis.value.setFromMatrix4(groupMatrix);

    if (controls !== null) {
      controls.update();
    } else {
      camera.position.set(clocks.currentX * P.CAMERA_SHIFT, clocks.currentY * P.CAMERA_SHIFT, state.baseDistance);
      camera.lookAt(0, 0, 0);
    }
    camera.updateMatrixWorld();

    advanceFade(dt);
    aura.quaternion.copy(camera.quaternion);
    advanceBlackHole(dt);
    updateTrail(dt, now);
    // The same picture again is not drawn: the page keeps the last one.
    if (!frameChanged()) return;
    state.drawnFrames += 1;
    const drawStart = performance.now();
    renderer.render(scene, camera);
    if (firstFrame) {
      firstFrame = false;
      performance.mark('velka-first-frame');
    }
    if (preparedFor !== renderer) prepareHidden();
    if (governor === null) return;
    // A weak renderer's cost is only known once it has drawn: the frame
    // waits for it, which in software costs the processor nothing extra.
    if (governor.weak) renderer.getContext().finish();
    const work = (performance.now() - drawStart) / 1000;
    // The first frame after a start or a pause says nothing about the machine.
    if (!resumed && governor.record(sinceLast, work, interval)) applyQuality();
  }

  // The black hole, its ring and sparks are drawn only while an agent works,
  // and a program is built at its first draw: the first working frame would
  // wait for the shader compiler (tens of milliseconds in software, while an
  // answer streams in). Once a renderer has drawn, its programs for every
  // part of the scene are built in an idle moment instead, and the wait for
  // the compiler is taken there.
  let preparedFor = null;
  function prepareHidden() {
    const target = (preparedFor = renderer);
    const built = () => {
      if (renderer !== target) return;
      for (const program of target.info.programs ?? []) program.getUniforms();
      target.domElement.dataset.programs = 'ready';
    };
    const idle = window.requestIdleCallback ?? ((then) => setTimeout(then, 100));
    idle(() => {
      if (renderer !== target) return;
      // Where the compiler reports when it is done, the programs are built
      // without waiting; elsewhere the wait is taken here, while idle.
      if (target.extensions.has('KHR_parallel_shader_compile')) target.compileAsync(scene, camera).then(built, () => {});
      else {
        target.compile(scene, camera);
        built();
      }
    }, { timeout: 2000 });
  }

  // A step that only lowers the frame rate leaves the canvas alone: setting
  // its size, even to the same one, makes the page draw it anew.
  function applyQuality() {
    const before = settings;
    settings = governor.settings;
    if (settings.antialias !== before.antialias) {
      rebuildRenderer();
      if (controls !== null) {
        controls.dispose();
        controls = makeControls();
      }
    } else if (settings.scale === before.scale) {
      return;
    }
    onResize();
  }

  // The loop sleeps while the page is hidden; the first frame after it
  // advances the clocks by the capped step only.
  function start() {
    if (!state.watching) {
      state.watching = true;
      document.addEventListener('visibilitychange', () => (document.hidden ? stop() : start()));
    }
    if (state.running || document.hidden) return;
    state.running = true;
    state.resumed = true;
    wake();
    state.rafId = requestAnimationFrame(animate);
  }

  function stop() {
    if (!state.running) return;
    state.running = false;
    cancelAnimationFrame(state.rafId);
    clearTimeout(state.timer);
    state.timer = 0;
  }

  // A lower quality step draws fewer pixels and the stylesheet stretches the
  // canvas over the window; the point sizes follow the pixel ratio, so the
  // stars keep their size on the screen.
  function onResize() {
    const width = Math.max(1, window.innerWidth);
    const height = Math.max(1, window.innerHeight);
    const ratio = Math.min(window.devicePixelRatio || 1, config.MAX_PIXEL_RATIO) * settings.scale;
    renderer.getSize(rendererSize);
    const resized = ratio !== renderer.getPixelRatio() || width !== rendererSize.x || height !== rendererSize.y;
    if (resized) {
      renderer.setPixelRatio(ratio);
      renderer.setSize(width, height, false);
      inputs.invalidate();
    }
    U.uPixelRatio.value = renderer.getPixelRatio();
    camera.aspect = width / height;
    state.baseDistance = baseCameraDistance(camera.aspect, config);
    camera.updateProjectionMatrix();
    if (controls !== null) {
      camera.position.setLength(state.baseDistance);
      controls.update();
    }
    // A canvas given a new size is blank until it is drawn: the picture is
    // drawn again at once rather than with the next frame, which comes only
    // seconds later while the sky rests.
    if (resized && state.drawnFrames > 0) {
      renderer.render(scene, camera);
      frameChanged();
    }
  }

  // Input, a state change or a voice level: back to the full frame rate at
  // the next display frame.
  function wake() {
    state.lastWake = performance.now() / 1000;
    if (state.timer !== 0) {
      clearTimeout(state.timer);
      nextFrame();
    }
  }

  // ---- Pointer ----
  function pointerMove(x, y, nowSeconds) {
    if (state.parallax) {
      clocks.targetX = x;
      clocks.targetY = y;
    }
    state.pointerX = x;
    state.pointerY = y;
    trail.active = true;
    trail.lastMove = nowSeconds;
  }

  function pointerIgnored() {
    trail.active = false;
  }

  function resetPointer() {
    clocks.targetX = 0;
    clocks.targetY = 0;
    trail.active = false;
  }

  state.last = performance.now() / 1000;
  onResize();

  return {
    config,
    voice,
    start,
    stop,
    onResize,
    setLook,
    wake,
    setSparkle,
    setBlackHoleRadius,
    pointerMove,
    pointerIgnored,
    resetPointer,
    setTrailEnabled(on) {
      TRAIL.ENABLED = on;
      trailPoints.visible = trailHead.visible = on;
    },
    setParallax(on) {
      state.parallax = on;
      if (!on) {
        clocks.targetX = 0;
        clocks.targetY = 0;
      }
    },
    setBackgroundStarsVisible(on) {
      backgroundStars.points.visible = on;
    },
    setAuraVisible(on) {
      aura.visible = on;
    },
    setBlackHoleEnabled(on) {
      state.holeEnabled = on;
    },
    // The sliders' effects, by their keys.
    tune(key, v) {
      switch (key) {
        case 'drift': mainStars.uniforms.uDriftSpeed.value = v * MS; break;
        case 'spin': U.uVortexSpin.value = v; break;
        case 'inflow': U.uVortexInflow.value = v; break;
        case 'auraSpin': V.AURA_SPIN = v; break;
        case 'core': auraUniforms.uCoreBrightness.value = v; break;
        case 'brightness': U.uVortexBrightness.value = v; break;
        case 'pulse': config.AUDIO.PULSE_SCALE = v; break;
        case 'bhSize': setBlackHoleRadius(v); break;
        case 'bhSuction': BH.SUCTION = v; break;
        case 'bhHeat': U.uHoleHeat.value = v; break;
        case 'bhRing': ringUniforms.uRingBrightness.value = v; break;
        case 'bhTrailPull': TRAIL.HOLE_PULL = v; break;
        case 'bhTrailSpiral': TRAIL.HOLE_SWIRL = v; break;
        case 'bhOpacity': U.uHoleOpacity.value = v; break;
        case 'bhSparkle': setSparkle(v); break;
        case 'bhHorizonDisk': ringUniforms.uHorizonDisk.value = v; break;
        case 'bhRingWidth': ringUniforms.uRingWidth.value = v; break;
        case 'bhRingSpin': BH.RING_SPIN = v; break;
        default: break;
      }
    },
  };
}
