// The window modes' stored state and geometry rules, without page access:
// reading the store `velka-window`, the sizes to restore and where the mini
// window goes. Sizes and positions are logical pixels.

export const MINI_DEFAULT = Object.freeze({ width: 540, height: 480 });
export const MINI_MIN = Object.freeze({ width: 360, height: 380 });
export const WINDOW_MIN = Object.freeze({ width: 360, height: 480 });
export const WINDOW_DEFAULT = Object.freeze({ width: 1100, height: 760 });
export const MINI_MARGIN = 24;
export const MODES = Object.freeze(['fullscreen', 'window', 'mini']);

// An unreadable store reads as an empty object.
export function parseWindowStore(text) {
  if (typeof text !== 'string') return {};
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch (_) {
    return {};
  }
}

export function storedMode(store) {
  if (MODES.includes(store.mode)) return store.mode;
  return store.fullscreen === false ? 'window' : 'fullscreen';
}

const atLeast = (w, h, min) => Number.isFinite(w) && Number.isFinite(h) && w >= min.width && h >= min.height;

export function miniSize(store) {
  const mini = store.mini && typeof store.mini === 'object' ? store.mini : {};
  return atLeast(mini.width, mini.height, MINI_MIN) ? { width: mini.width, height: mini.height } : { ...MINI_DEFAULT };
}

export function windowSize(store) {
  return atLeast(store.width, store.height, WINDOW_MIN)
    ? { width: store.width, height: store.height } : { ...WINDOW_DEFAULT };
}

const scaleOf = (m) => (Number.isFinite(m && m.scaleFactor) && m.scaleFactor > 0 ? m.scaleFactor : 1);

// A monitor's rectangle (its bounds or its work area) in logical pixels.
function logicalRect(m, area) {
  const s = scaleOf(m);
  const src = area && area.size && area.size.width > 0 && area.size.height > 0 ? area : m;
  return {
    x: src.position.x / s, y: src.position.y / s, width: src.size.width / s, height: src.size.height / s,
  };
}

export function pointOnSomeMonitor(x, y, monitors) {
  return monitors.some((m) => {
    const r = logicalRect(m, null);
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
  });
}

// The mini window's outer position: the stored one while a point just inside
// it lies on some monitor, else 24 from the bottom-right corner of the
// primary work area (the first monitor without a primary one). The work area
// is taken in logical pixels before the window's size and the margin come
// off, so a monitor with another scale places the window inside it. Null
// when no monitor is known.
export function miniPosition(store, size, monitors, primary) {
  const mini = store.mini && typeof store.mini === 'object' ? store.mini : {};
  const list = Array.isArray(monitors) ? monitors : [];
  if (Number.isFinite(mini.x) && Number.isFinite(mini.y) && pointOnSomeMonitor(mini.x + 40, mini.y + 20, list)) {
    return { x: Math.round(mini.x), y: Math.round(mini.y) };
  }
  const monitor = primary || list[0];
  if (!monitor) return null;
  const work = logicalRect(monitor, monitor.workArea);
  return {
    x: Math.round(work.x + work.width - size.width - MINI_MARGIN),
    y: Math.round(work.y + work.height - size.height - MINI_MARGIN),
  };
}
