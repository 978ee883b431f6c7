// Cleaning of chat text before it is shown: emoji go, and an agent's answer
// loses the blank lines it starts with. Pure text functions, no page access.

const PICTOGRAPH = '\\p{Extended_Pictographic}(?:\\uFE0F|[\\u{1F3FB}-\\u{1F3FF}])?';
const EMOJI = new RegExp(
  [
    '[0-9#*]\\uFE0F?\\u20E3',
    '[\\u{1F1E6}-\\u{1F1FF}]{1,2}',
    `${PICTOGRAPH}(?:\\u200D${PICTOGRAPH})*`,
  ].join('|'),
  'gu',
);
// What is left of a sequence once its pictographs are gone: variation
// selector 16, zero-width joiners and tag characters.
const LEFTOVER = /[\uFE0F\u200D\u{E0020}-\u{E007F}]/gu;
const LEADING_BLANK_LINES = /^(?:[ \t]*\r?\n)+/;

export function withoutEmoji(text) {
  return String(text ?? '').replace(EMOJI, '').replace(LEFTOVER, '');
}

// The first real line keeps its own indentation, so an answer that starts
// with indented code stays code.
export function agentMessageText(text) {
  return withoutEmoji(text).replace(LEADING_BLANK_LINES, '');
}
