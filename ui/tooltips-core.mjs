// Where the page's tooltip goes: centred over its element, below it when
// there is no room above, always inside the window by a margin.

export const TOOLTIP_MARGIN = 10;
const GAP = 8;
// Room needed above the element: the tooltip, its gap and a little air.
const ROOM_ABOVE = 14;

// `rect`: the element's box in viewport pixels; returns the tooltip's
// top-left corner.
export function tooltipPosition(rect, tipWidth, tipHeight, viewportWidth, viewportHeight) {
  const centred = rect.left + rect.width / 2 - tipWidth / 2;
  const left = Math.max(TOOLTIP_MARGIN, Math.min(centred, viewportWidth - tipWidth - TOOLTIP_MARGIN));
  let top;
  if (rect.top >= tipHeight + ROOM_ABOVE) {
    top = rect.top - GAP - tipHeight;
  } else {
    top = Math.min(rect.bottom + GAP, viewportHeight - tipHeight - TOOLTIP_MARGIN);
  }
  return { left, top: Math.max(TOOLTIP_MARGIN, top) };
}
