// For benchmarks in the page: an init script that times every
// animation-frame callback by its function's name (window.__frames) and lets
// the sky draw into a tenth of the pixels.
export function frameTimer() {
  window.__frames = [];
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => frame((t) => {
    const started = performance.now();
    callback(t);
    window.__frames.push({ name: callback.name, ms: performance.now() - started });
  });
  Object.defineProperty(window, 'devicePixelRatio', { get: () => 0.1, configurable: true });
}
