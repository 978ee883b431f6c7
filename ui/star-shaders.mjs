// The star sky's shaders. All per-star motion happens here, so the frame loop
// only advances a few clocks. `ramp` is the Hermite ramp that also falls when
// its first edge lies above the second (GLSL leaves smoothstep undefined then).

const RAMP = /* glsl */ `
float ramp(float a, float b, float x) {
  float t = clamp((x - a) / (b - a), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}
float sq(float x) { return x * x; }
`;

// Three-dimensional simplex noise in its usual shader form (range about -1..1).
const SNOISE = /* glsl */ `
vec3 mod289(vec3 x) { return x - floor(x * (1.0 / 289.0)) * 289.0; }
vec4 mod289(vec4 x) { return x - floor(x * (1.0 / 289.0)) * 289.0; }
vec4 permute(vec4 x) { return mod289(((x * 34.0) + 10.0) * x); }
vec4 taylorInvSqrt(vec4 r) { return 1.79284291400159 - 0.85373472095314 * r; }
float snoise(vec3 v) {
  const vec2 C = vec2(1.0 / 6.0, 1.0 / 3.0);
  const vec4 D = vec4(0.0, 0.5, 1.0, 2.0);
  vec3 i = floor(v + dot(v, C.yyy));
  vec3 x0 = v - i + dot(i, C.xxx);
  vec3 g = step(x0.yzx, x0.xyz);
  vec3 l = 1.0 - g;
  vec3 i1 = min(g.xyz, l.zxy);
  vec3 i2 = max(g.xyz, l.zxy);
  vec3 x1 = x0 - i1 + C.xxx;
  vec3 x2 = x0 - i2 + C.yyy;
  vec3 x3 = x0 - D.yyy;
  i = mod289(i);
  vec4 p = permute(permute(permute(
      i.z + vec4(0.0, i1.z, i2.z, 1.0))
    + i.y + vec4(0.0, i1.y, i2.y, 1.0))
    + i.x + vec4(0.0, i1.x, i2.x, 1.0));
  float n_ = 0.142857142857;
  vec3 ns = n_ * D.wyz - D.xzx;
  vec4 j = p - 49.0 * floor(p * ns.z * ns.z);
  vec4 x_ = floor(j * ns.z);
  vec4 y_ = floor(j - 7.0 * x_);
  vec4 x = x_ * ns.x + ns.yyyy;
  vec4 y = y_ * ns.x + ns.yyyy;
  vec4 h = 1.0 - abs(x) - abs(y);
  vec4 b0 = vec4(x.xy, y.xy);
  vec4 b1 = vec4(x.zw, y.zw);
  vec4 s0 = floor(b0) * 2.0 + 1.0;
  vec4 s1 = floor(b1) * 2.0 + 1.0;
  vec4 sh = -step(h, vec4(0.0));
  vec4 a0 = b0.xzyw + s0.xzyw * sh.xxyy;
  vec4 a1 = b1.xzyw + s1.xzyw * sh.zzww;
  vec3 p0 = vec3(a0.xy, h.x);
  vec3 p1 = vec3(a0.zw, h.y);
  vec3 p2 = vec3(a1.xy, h.z);
  vec3 p3 = vec3(a1.zw, h.w);
  vec4 norm = taylorInvSqrt(vec4(dot(p0, p0), dot(p1, p1), dot(p2, p2), dot(p3, p3)));
  p0 *= norm.x;
  p1 *= norm.y;
  p2 *= norm.z;
  p3 *= norm.w;
  vec4 m = max(0.5 - vec4(dot(x0, x0), dot(x1, x1), dot(x2, x2), dot(x3, x3)), 0.0);
  m = m * m;
  return 105.0 * dot(m * m, vec4(dot(p0, x0), dot(p1, x1), dot(p2, x2), dot(p3, x3)));
}
`;

export const STAR_VERTEX = /* glsl */ `
uniform float uTime;
uniform float uAudio;
uniform float uPixelRatio;
uniform float uThink;
uniform float uBlackHole;
uniform float uHoleRatio;
uniform float uHoleHeat;
uniform float uSwirlTime;
uniform float uSwirlAngle;
uniform float uSwirlFlow;
uniform float uVortexRadius;
uniform float uVortexTwist;
uniform float uVortexFlatten;
uniform float uVortexArms;
uniform float uVortexDiffuse;
uniform float uVortexArmWidth;
uniform float uVortexRipple;
uniform float uVortexRippleSpeed;
uniform float uVortexSizeBoost;
uniform float uVortexBrightness;
uniform float uVortexGlow;
uniform mat3 uVortexBasis;
uniform float uSize;
uniform float uOpacity;
uniform float uNoiseScale;
uniform float uNoiseStrength;
uniform float uDriftClock;
uniform float uTwinkleSpeed;
uniform float uAudioContract;
uniform float uAudioWave;
uniform float uAudioWaveSpeed;
uniform float uAudioSize;
uniform float uVortexStrength;
attribute vec3 aColor;
attribute float aSize;
attribute float aSeed;
varying vec3 vColor;
varying float vAlpha;
varying float vGlint;
${RAMP}
${SNOISE}
void main() {
  float t = uDriftClock;
  vec3 np = position * uNoiseScale;
  vec3 p = position + uNoiseStrength * vec3(
    snoise(np + vec3(t, 0.0, 0.0)),
    snoise(np + vec3(0.0, t, 17.3)),
    snoise(np + vec3(31.7, 0.0, t)));

  float think = uThink * uVortexStrength;
  float vortexFade = 1.0;
  float centerGlow = 0.0;
  float swallow = 1.0;
  if (think > 0.001) {
    float r0 = length(p);
    float h1 = fract(sin(dot(position, vec3(12.9898, 78.233, 37.719))) * 43758.5453);
    float h2 = fract(sin(dot(position, vec3(39.346, 11.135, 83.155))) * 24634.6345);
    float arm = floor(h1 * uVortexArms);
    float armAngle = arm * 6.2831853 / uVortexArms + (h2 - 0.5) * uVortexArmWidth;
    float ang0 = h1 < uVortexDiffuse ? atan(p.z, p.x) : armAngle;
    // A star that reaches the centre comes back at the rim.
    float rNorm = fract(r0 / uVortexRadius - uSwirlFlow * (0.6 + 0.8 * aSeed));
    float rr = pow(rNorm, 0.7);
    float ripple = 1.0 + uVortexRipple * sin(18.0 * rr + uSwirlTime * uVortexRippleSpeed);
    float rNew = max(rr, 0.04) * uVortexRadius * ripple;
    float theta = ang0 + uSwirlAngle - uVortexTwist * log(rr + 0.05);
    vec3 disk = vec3(cos(theta) * rNew,
                     p.y * uVortexFlatten * (0.3 + rr) + 0.08 * sin(3.0 * theta + 2.0 * uTime),
                     sin(theta) * rNew);
    p = mix(p, uVortexBasis * disk, think);
    // Fading in at the rim and out at the centre hides the jump.
    vortexFade = mix(1.0, ramp(0.0, 0.06, rNorm) * ramp(1.0, 0.85, rNorm), think);
    centerGlow = think * sq(1.0 - rr) * uVortexGlow;
    swallow = mix(1.0, ramp(0.9 * uHoleRatio, 2.6 * uHoleRatio, rr), uBlackHole);
    float heat = uBlackHole * ramp(5.0 * uHoleRatio, 1.6 * uHoleRatio, rr);
    centerGlow += heat * uHoleHeat;
    vortexFade *= swallow;
  }

  float r = length(p);
  vec3 dir = r > 0.0001 ? p / r : vec3(0.0);
  float wave = sin(1.2 * r - uTime * uAudioWaveSpeed + 2.0 * aSeed);
  float turbulence = snoise(2.0 * np + vec3(0.8 * uTime));
  float radial = 1.0 - uAudio * uAudioContract
    + uAudio * uAudioWave * (0.55 * wave + 0.45 * turbulence) * (0.5 + aSeed);
  p = dir * r * radial;

  vec4 mv = modelViewMatrix * vec4(p, 1.0);
  gl_Position = projectionMatrix * mv;
  gl_PointSize = uSize * aSize * uPixelRatio * sqrt(swallow)
    * (1.0 + uAudio * uAudioSize + 0.6 * centerGlow + think * uVortexSizeBoost) * (10.0 / -mv.z);

  float twinkle = 0.6 + 0.4 * sin(uTime * uTwinkleSpeed * (0.5 + aSeed) + 6.2831 * aSeed);
  vAlpha = uOpacity * twinkle * (0.85 + 0.6 * uAudio) * vortexFade
    * (1.0 + think * uVortexBrightness + centerGlow);
  vColor = mix(aColor, vec3(1.0), 0.25 * uAudio + min(0.5 * centerGlow, 0.7));
  vGlint = ramp(2.0, 3.2, aSize);
}
`;

// Shared by the star fields, the sparks and the trail.
export const STAR_FRAGMENT = /* glsl */ `
varying vec3 vColor;
varying float vAlpha;
varying float vGlint;
${RAMP}
void main() {
  vec2 c = gl_PointCoord - 0.5;
  float d = length(c);
  float falloff = ramp(0.5, 0.0, d);
  float halo = pow(falloff, 2.4);
  float core = pow(falloff, 10.0);
  float spikes = (exp(-70.0 * abs(c.x)) + exp(-70.0 * abs(c.y))) * falloff * falloff * vGlint;
  float alpha = (0.75 * halo + core + 0.8 * spikes) * vAlpha;
  if (alpha < 0.003) discard;
  gl_FragColor = vec4(vColor * (1.0 + 0.6 * core + 0.4 * spikes), alpha);
}
`;

export const PLANE_VERTEX = /* glsl */ `
varying vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}
`;

// A plane that covers the drawing buffer whatever the camera.
export const SCREEN_VERTEX = /* glsl */ `
varying vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = vec4(position.xy, 0.0, 1.0);
}
`;

// The vignette: black whose opacity rises linearly from the start of the
// ellipse's radius to its edge (the CSS gradient's stops).
export const VIGNETTE_FRAGMENT = /* glsl */ `
uniform vec2 uVignetteCentre;
uniform vec2 uVignetteRadii;
uniform float uVignetteStart;
uniform float uVignetteAlpha;
varying vec2 vUv;
void main() {
  float t = length((vUv - uVignetteCentre) / uVignetteRadii);
  float alpha = uVignetteAlpha * clamp((t - uVignetteStart) / (1.0 - uVignetteStart), 0.0, 1.0);
  gl_FragColor = vec4(0.0, 0.0, 0.0, alpha);
}
`;

export const AURA_FRAGMENT = /* glsl */ `
uniform float uTime;
uniform float uAudio;
uniform float uThink;
uniform float uBlackHole;
uniform float uHoleOpacity;
uniform float uHoleRadius;
uniform float uAuraSwirl;
uniform float uCoreBrightness;
uniform float uIntensity;
uniform float uAuraSize;
uniform float uPulseSpeed;
uniform float uPulseAmount;
uniform float uAudioBoost;
uniform float uThinkBoost;
uniform vec3 uInner;
uniform vec3 uOuter;
uniform vec3 uAccent;
uniform vec3 uAccent2;
varying vec2 vUv;
${RAMP}
${SNOISE}
float fbm(vec3 p) {
  float sum = 0.0;
  float amp = 0.5;
  for (int i = 0; i < 4; i++) {
    sum += amp * snoise(p);
    p *= 2.03;
    amp *= 0.5;
  }
  return sum;
}
void main() {
  vec2 uv = vUv - 0.5;
  float d = length(uv);
  float s = (uAuraSwirl + 22.0 * d) * uThink;
  vec2 nuv = vec2(cos(s) * uv.x + sin(s) * uv.y, -sin(s) * uv.x + cos(s) * uv.y);
  float nebula = fbm(vec3(nuv * 3.5, 0.05 * uTime));
  float pulse = 1.0 + sin(uTime * uPulseSpeed) * uPulseAmount + 0.5 * uAudio * uAudioBoost;
  float radius = uAuraSize * pulse * (1.0 + 0.3 * nebula);
  float glow = exp(-sq(d / radius) * 1.8);
  float core = exp(-sq(d / (0.35 * radius)));
  vec3 col = mix(uInner, uOuter, ramp(0.0, 1.2 * radius, d));
  col = mix(col, uAccent, ramp(0.1, 0.7, nebula) * 0.45);
  col = mix(col, uAccent2, (1.0 - ramp(-0.6, -0.1, nebula)) * 0.4);
  col = mix(col, uAccent, 0.3 * uThink);
  float intensity = uIntensity * (1.0 + uAudioBoost * uAudio + uThinkBoost * uThink);
  vec3 coreLight = vec3(0.9, 0.88, 1.0) * core * uCoreBrightness
    * (1.0 + 2.0 * uAudio + 1.5 * uThink) * (1.0 - uBlackHole);
  vec3 result = col * glow * intensity + coreLight;
  // The open hole darkens the nebula's centre.
  float k = uBlackHole * uHoleOpacity;
  if (k > 0.0) {
    float hole = uHoleRadius * uBlackHole;
    result *= mix(1.0, ramp(0.95 * hole, 1.8 * hole, d), k);
  }
  gl_FragColor = vec4(result, 1.0);
}
`;

export const HORIZON_FRAGMENT = /* glsl */ `
uniform float uBlackHole;
uniform float uHoleOpacity;
varying vec2 vUv;
${RAMP}
void main() {
  float r = length(vUv - 0.5) * 2.0 / max(uBlackHole, 0.001);
  if (r > 1.0) discard;
  gl_FragColor = vec4(0.0, 0.0, 0.0, uHoleOpacity * ramp(1.0, 0.95, r));
}
`;

export const RING_FRAGMENT = /* glsl */ `
uniform float uBlackHole;
uniform float uAudio;
uniform float uThink;
uniform float uTime;
uniform float uRadius;
uniform float uPlaneSize;
uniform vec3 uC1;
uniform vec3 uC2;
uniform vec3 uC3;
uniform float uRingBrightness;
uniform float uRingWidth;
uniform float uRingSpin;
uniform float uSparkle;
uniform float uHorizonDisk;
uniform float uDiskTilt;
uniform float uDiskThickness;
varying vec2 vUv;
${RAMP}
${SNOISE}
void main() {
  if (uBlackHole < 0.01) discard;
  float P = uPlaneSize;
  vec2 c = (vUv - 0.5) * P;
  float d = length(c);
  float R = uRadius * uBlackHole;
  float x = (d - R) / (R * uRingWidth);
  float ang = atan(c.y, c.x);

  float photon = exp(-sq((x - 0.05) / 0.045));

  // Light threads flowing clockwise.
  float fa = ang + uRingSpin;
  float na = snoise(vec3(2.2 * cos(fa), 2.2 * sin(fa), 5.0 * x));
  float nb = snoise(vec3(5.0 * cos(fa + 1.7), 5.0 * sin(fa + 1.7), 11.0 * x + 3.0));
  float threads = 0.55 + 0.45 * ramp(-0.3, 0.7, na) + 0.35 * ramp(0.2, 0.9, nb);
  float disk = exp(-sq((x - 0.28) / 0.26)) * threads;

  float lens = 0.35 * exp(-sq((x - 0.62) / 0.025));
  float halo = 0.18 * exp(-sq(max(x, 0.0) / 1.4));

  // The accretion disk seen edge-on across the hole.
  float t = uDiskTilt;
  vec2 cr = vec2(c.x * cos(t) - c.y * sin(t), c.x * sin(t) + c.y * cos(t));
  float ex = abs(cr.x) / R;
  float thick = R * uDiskThickness * (1.0 + 0.4 * ex);
  float flowN = snoise(vec3(2.4 * cr.x / R - 3.0 * uRingSpin, 0.6 * cr.y / thick, 7.0));
  float edgeDisk = exp(-sq(cr.y / thick)) * ramp(3.4, 1.3, ex) * (0.65 + 0.35 * ramp(-0.4, 0.8, flowN));
  float diskDoppler = 0.72 - 0.28 * clamp(cr.x / (2.0 * R), -1.0, 1.0);
  vec3 diskColour = mix(uC1, uC2, ramp(0.3, 1.6, ex));
  diskColour = mix(diskColour, uC3, ramp(1.4, 3.0, ex));
  float arcs = 1.0 + 0.6 * uHorizonDisk * sq(sin(ang - t));

  vec3 ringColour = mix(uC1, uC2, ramp(0.0, 0.3, x));
  ringColour = mix(ringColour, uC3, ramp(0.25, 0.8, x));
  float beam = 0.6 + 0.4 * cos(ang + 0.3 * uRingSpin - 0.8);

  float g = pow(0.5 + 0.5 * sin(37.0 * ang), 6.0) * (0.5 + 0.5 * sin(2.1 * uTime + 9.0 * ang));
  photon *= 1.0 + 1.2 * uSparkle * g;

  float inside = ramp(-0.02, 0.01, x) * ramp(0.5 * P, 0.3 * P, d);
  float k = uRingBrightness * uBlackHole * (1.0 + uAudio + 0.5 * uThink);
  vec3 light = uC1 * photon * (0.8 + 0.6 * beam) * 1.4 * arcs
    + ringColour * disk * beam * 0.9 * arcs
    + diskColour * edgeDisk * diskDoppler * 1.3 * uHorizonDisk
    + mix(uC3, uC1, 0.4) * lens
    + uC3 * halo;
  // The disk passes in front of the hole and stays visible inside the horizon.
  vec3 front = diskColour * edgeDisk * diskDoppler * 1.3 * (1.0 - ramp(-0.02, 0.01, x)) * uHorizonDisk;
  float plane = ramp(0.5 * P, 0.3 * P, d);
  gl_FragColor = vec4((light * inside + front * plane) * k, 1.0);
}
`;

export const SPARK_VERTEX = /* glsl */ `
uniform float uTime;
uniform float uAudio;
uniform float uPixelRatio;
uniform float uBlackHole;
uniform float uRadius;
uniform float uSize;
uniform float uSparkTime;
uniform float uSparkle;
attribute vec3 aColor;
attribute float aSize;
attribute float aSeed;
attribute float aAngle;
attribute float aOrbit;
varying vec3 vColor;
varying float vAlpha;
varying float vGlint;
${RAMP}
void main() {
  // Bunched at the horizon, thinning outward; faster inside.
  float rf = 1.04 + 0.45 * pow(aOrbit, 1.8);
  float R = uRadius * uBlackHole * rf;
  float a = aAngle - uSparkTime * 0.9 / pow(rf, 1.5);
  vec4 mv = modelViewMatrix * vec4(cos(a) * R, sin(a) * R, 0.0, 1.0);
  gl_Position = projectionMatrix * mv;
  float tw = pow(0.5 + 0.5 * sin(uTime * (3.0 + 7.0 * aSeed) + 40.0 * aSeed), 3.0);
  gl_PointSize = uSize * aSize * uPixelRatio * (0.5 + tw) * (10.0 / -mv.z);
  vAlpha = uBlackHole * uSparkle * (0.2 + 1.3 * tw) * (1.0 - 0.6 * aOrbit) * (1.0 + 0.8 * uAudio);
  vColor = aColor;
  vGlint = ramp(1.6, 2.4, aSize) * tw;
}
`;

export const TRAIL_VERTEX = /* glsl */ `
uniform float uTime;
uniform float uAudio;
uniform float uPixelRatio;
uniform float uSize;
attribute vec3 aColor;
attribute float aSize;
attribute float aAlpha;
attribute float aSeed;
varying vec3 vColor;
varying float vAlpha;
varying float vGlint;
${RAMP}
void main() {
  vec4 mv = modelViewMatrix * vec4(position, 1.0);
  gl_Position = projectionMatrix * mv;
  gl_PointSize = uSize * aSize * uPixelRatio * (1.0 + 0.35 * uAudio) * (10.0 / -mv.z);
  float twinkle = 0.75 + 0.25 * sin(9.0 * uTime + 6.2831 * aSeed);
  vAlpha = aAlpha * twinkle;
  vColor = aColor;
  vGlint = ramp(2.0, 2.8, aSize) * 0.7;
}
`;
