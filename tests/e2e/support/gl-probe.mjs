// A page script that watches the WebGL calls of the page: the uniforms each
// program was given, the draws of every frame (a frame begins with the clear;
// a frame is logged when the next one begins), the clear colour, the scene
// time of every frame and the last one-value buffer upload (the trail head's
// brightness). The tests read the sky from what reaches the graphics driver.
export function glProbe() {
  const names = new WeakMap();
  const owners = new WeakMap();
  const programs = new WeakMap();
  let current = null;
  const probe = { frames: 0, frame: [], last: [], log: [], times: [], clearColor: null, frameClear: null, headAlpha: null, links: 0 };
  window.__gl = probe;

  const kindOf = (entry) => {
    const has = (n) => entry.names.has(n);
    if (has('uVortexStrength')) return 'stars';
    if (has('uVignetteAlpha')) return 'vignette';
    if (has('uInner')) return 'aura';
    if (has('uC1')) return 'ring';
    if (has('uSparkTime')) return 'sparks';
    if (has('uHoleOpacity')) return 'horizon';
    return 'trail';
  };

  for (const proto of [WebGLRenderingContext.prototype, WebGL2RenderingContext.prototype]) {
    const getLocation = proto.getUniformLocation;
    proto.getUniformLocation = function (program, name) {
      const loc = getLocation.call(this, program, name);
      if (loc) {
        let entry = programs.get(program);
        if (!entry) programs.set(program, (entry = { names: new Set(), values: {}, kind: null }));
        entry.names.add(name);
        names.set(loc, name);
        owners.set(loc, entry);
      }
      return loc;
    };
    const linkProgram = proto.linkProgram;
    proto.linkProgram = function (program) {
      probe.links += 1;
      return linkProgram.call(this, program);
    };
    const useProgram = proto.useProgram;
    proto.useProgram = function (program) {
      current = programs.get(program) || null;
      return useProgram.call(this, program);
    };
    const watch = (fn, read) => {
      const original = proto[fn];
      proto[fn] = function (loc, ...args) {
        const entry = loc && owners.get(loc);
        if (entry) entry.values[names.get(loc)] = read(args);
        return original.call(this, loc, ...args);
      };
    };
    watch('uniform1f', (a) => a[0]);
    watch('uniform1i', (a) => a[0]);
    watch('uniform3f', (a) => [a[0], a[1], a[2]]);
    watch('uniform3fv', (a) => Array.from(a[0]));
    watch('uniformMatrix3fv', (a) => Array.from(a[1]));
    watch('uniformMatrix4fv', (a) => Array.from(a[1]));
    // Only the draws the log keeps carry a copy of their uniforms.
    const kept = (kind, count) => (kind === 'stars' && (count === 1500 || count === 2600)) || kind === 'ring' ||
      kind === 'aura';
    const record = (count) => {
      if (!current) return;
      current.kind ||= kindOf(current);
      probe.frame.push({ kind: current.kind, count, u: kept(current.kind, count) ? { ...current.values } : null });
      if (current.kind === 'stars' && count === 1500) {
        probe.times.push(current.values.uTime);
        if (probe.times.length > 900) probe.times.splice(0, 300);
      }
    };
    const drawArrays = proto.drawArrays;
    proto.drawArrays = function (mode, first, count) {
      record(count);
      return drawArrays.call(this, mode, first, count);
    };
    const drawElements = proto.drawElements;
    proto.drawElements = function (mode, count, type, offset) {
      record(count);
      return drawElements.call(this, mode, count, type, offset);
    };
    const clear = proto.clear;
    proto.clear = function (mask) {
      if (probe.frame.length) {
        probe.last = probe.frame;
        const main = probe.frame.find((d) => d.kind === 'stars' && d.count === 1500);
        const far = probe.frame.find((d) => d.kind === 'stars' && d.count === 2600);
        const ring = probe.frame.find((d) => d.kind === 'ring');
        probe.log.push({
          frame: probe.frames,
          draws: probe.frame.map((d) => `${d.kind}:${d.count}`),
          main: main && main.u,
          far: far && far.u,
          ring: ring && ring.u,
          aura: (probe.frame.find((d) => d.kind === 'aura') || {}).u,
          clearColor: probe.frameClear,
          headAlpha: probe.headAlpha,
        });
        if (probe.log.length > 900) probe.log.splice(0, 300);
        probe.frame = [];
        probe.frames++;
      }
      // The colour this frame is cleared with.
      probe.frameClear = probe.clearColor;
      return clear.call(this, mask);
    };
    const clearColor = proto.clearColor;
    proto.clearColor = function (r, g, b, a) {
      probe.clearColor = [r, g, b];
      return clearColor.call(this, r, g, b, a);
    };
    const bufferSubData = proto.bufferSubData;
    proto.bufferSubData = function (target, offset, data, ...rest) {
      if (data instanceof Float32Array && data.length === 1) probe.headAlpha = data[0];
      return bufferSubData.call(this, target, offset, data, ...rest);
    };
  }
}
