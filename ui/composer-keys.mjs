// The composer's keys and its layout decision: what Enter does, how a line
// break goes in, and when the field needs several rows. No page state.

// "send", "newline" or "none" for a key event of the message field.
export function composerEnterAction(event) {
  if (!event || event.key !== 'Enter') return 'none';
  // An input method is still composing; Enter belongs to it.
  if (event.isComposing || event.keyCode === 229) return 'none';
  if (event.repeat) return 'none';
  if (event.ctrlKey || event.metaKey || event.shiftKey) return 'newline';
  return 'send';
}

// Replaces the field's selection by one line break, puts the caret behind it
// and tells the page's listeners as typing would.
export function insertLineBreak(field) {
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  field.setRangeText('\n', start, end, 'end');
  field.dispatchEvent(new Event('input', { bubbles: true }));
}

export const DEFAULT_LINE_HEIGHT = 22;
const SHORT_LINE = 45;

// The field's line height in pixels from its computed style's text.
export function lineHeightOf(computed) {
  const value = Number.parseFloat(computed);
  return Number.isFinite(value) && value > 0 ? value : DEFAULT_LINE_HEIGHT;
}

// Fewer than `limit` characters (Unicode scalars), without counting a long
// text through.
function shorterThan(text, limit) {
  if (text.length < limit) return true;
  if (text.length >= limit * 2) return false;
  return Array.from(text).length < limit;
}

// Whether the composer is laid out over several rows. Once it is, it stays
// so until the text is empty or short and fits one row again, so that a line
// that wraps differently in the two layouts cannot make it flip.
export function composerMultiline({ text, scrollHeight, lineHeight, multiline }) {
  const value = String(text ?? '');
  const hasBreak = value.includes('\n');
  const needsRows = hasBreak || scrollHeight > 1.8 * lineHeight + 12;
  const mayCollapse = value === '' || (!hasBreak && shorterThan(value, SHORT_LINE) && !needsRows);
  return needsRows || (!!multiline && !mayCollapse);
}
