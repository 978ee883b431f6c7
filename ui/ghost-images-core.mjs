// Ghost mode's rules without the page: which images it takes, how far they
// are scaled down, how a question's content is built, and which images of
// older questions are not sent again.

export const GHOST_MAX_IMAGES = 4;
export const GHOST_MAX_SOURCE_BYTES = 20 * 1024 * 1024;
export const GHOST_MAX_PIXELS = 1536 * 1536;
// The user turns whose images go to the service again.
export const GHOST_RESEND_TURNS = 2;

export const TOO_MANY_TEXT = 'Höchstens 4 Bilder pro Nachricht.';
export const WRONG_TYPE_TEXT = 'Nur PNG, JPG, GIF und WebP lassen sich anhängen.';
export const TOO_BIG_TEXT = 'Das Bild ist größer als 20 MB.';
export const UNREADABLE_TEXT = 'Das Bild konnte nicht gelesen werden.';

const ACCEPTED_TYPES = new Set(['image/png', 'image/jpeg', 'image/jpg', 'image/gif', 'image/webp']);
const TYPE_BY_EXTENSION = Object.freeze({
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
});

export const acceptedType = (type) => ACCEPTED_TYPES.has(String(type ?? '').toLowerCase());

// The image type of a file name by its extension (any case), or null.
export function typeOfName(name) {
  const match = /\.([^./\\]+)$/.exec(String(name ?? ''));
  return match ? TYPE_BY_EXTENSION[match[1].toLowerCase()] ?? null : null;
}

// The message for a blob that cannot be attached beside `waiting` images,
// or null when it can. A full list stops the whole attaching.
export function blobRefusal(blob, waiting) {
  if (waiting >= GHOST_MAX_IMAGES) return { text: TOO_MANY_TEXT, stop: true };
  if (!acceptedType(blob && blob.type)) return { text: WRONG_TYPE_TEXT, stop: false };
  if (blob.size > GHOST_MAX_SOURCE_BYTES) return { text: TOO_BIG_TEXT, stop: false };
  return null;
}

// The size an image is sent at: scaled down to at most GHOST_MAX_PIXELS.
export function scaledSize(width, height) {
  const scale = Math.min(1, Math.sqrt(GHOST_MAX_PIXELS / (width * height)));
  return {
    width: Math.max(1, Math.floor(width * scale)),
    height: Math.max(1, Math.floor(height * scale)),
  };
}

// "/new" and "/clear", in any case, clear the chat instead of asking.
export const isClearCommand = (text) => /^\/(new|clear)$/i.test(text);

// A user message's content: the text alone, or a text part (when there is
// text) and one part per image.
export function questionContent(text, images) {
  if (!images.length) return text;
  const parts = text === '' ? [] : [{ type: 'text', text }];
  for (const image of images) parts.push({ type: 'image_url', image_url: { url: image.url } });
  return parts;
}

const isImagePart = (part) => part && part.type === 'image_url';

// The history as sent: in user messages older than the newest
// GHOST_RESEND_TURNS, the image parts become one text part at the end.
export function withoutOldImages(history) {
  const userTurns = history.map((m, i) => (m.role === 'user' ? i : -1)).filter((i) => i >= 0);
  const keep = new Set(userTurns.slice(-GHOST_RESEND_TURNS));
  return history.map((message, index) => {
    if (message.role !== 'user' || keep.has(index) || !Array.isArray(message.content)) return message;
    const images = message.content.filter(isImagePart).length;
    if (images === 0) return message;
    const text = images === 1
      ? '[Bild aus einer früheren Nachricht, nicht erneut gesendet]'
      : `[${images} Bilder aus einer früheren Nachricht, nicht erneut gesendet]`;
    return { role: 'user', content: [...message.content.filter((p) => !isImagePart(p)), { type: 'text', text }] };
  });
}
