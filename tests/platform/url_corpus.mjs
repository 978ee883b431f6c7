// Seeded random URL texts built from the pieces that steer the URL parser:
// schemes, slashes, '@', ':', brackets, '%', dots, digits, tabs and letters of
// blocks assigned before Unicode 15 (so that node's URL, whose tables may be of
// another Unicode version, reads them as we do). Right-to-left letters and
// Arabic digits are left out: node's URL does not apply the bidi rule, so the
// hand-written list of the differential test covers them.
//
// As a program: node url_corpus.mjs COUNT SEED prints one JSON string a line.

const SCHEMES = ['http:', 'https:', 'HTTP:', 'ws:', 'wss:', 'ftp:', 'file:', 'blob:', 'mailto:',
  'foo:', 'blob:http:', 'blob:https:'];
const PIECES = ['//', '/', '@', ':', '[', ']', '%', '%2e', '%41', '%C3%BC', '.', '..', '0', '1',
  '9', '0x', '255', '4294967296', '\t', '\n', ' ', '?', '#', '\\', '-', 'xn--', 'a', 'B', 'f',
  '::', '1.2.3.4'];

// Letters and marks of old blocks: ASCII and Latin-1, Latin Extended-A, Greek,
// Cyrillic, Devanagari with its virama, Thai,
// joiners and the soft hyphen, fullwidth forms, Hiragana, CJK ideographs and
// Hangul syllables.
const RANGES = [[0x61, 0x7a], [0xc0, 0xff], [0x100, 0x17f], [0x391, 0x3c9], [0x300, 0x36f],
  [0x410, 0x44f], [0x905, 0x939],
  [0x94d, 0x94d], [0xe01, 0xe30], [0x200c, 0x200d], [0xad, 0xad], [0xdf, 0xdf],
  [0x3002, 0x3002], [0xff0e, 0xff0e], [0xff10, 0xff19], [0xff21, 0xff3a], [0xff41, 0xff5a],
  [0x3041, 0x3096], [0x4e00, 0x4fff], [0xac00, 0xacff]];

// mulberry32: small, seeded and the same on every machine.
function generator(seed) {
  let state = seed >>> 0;
  return (n) => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return (((t ^ (t >>> 14)) >>> 0) % n);
  };
}

export function urlCorpus(count, seed) {
  const next = generator(seed);
  const out = [];
  for (let i = 0; i < count; ++i) {
    let text = next(10) < 9 ? SCHEMES[next(SCHEMES.length)] : '';
    if (next(3) !== 0) text += '//';
    const pieces = 1 + next(14);
    for (let p = 0; p < pieces; ++p) {
      if (next(3) === 0) {
        const [a, b] = RANGES[next(RANGES.length)];
        text += String.fromCodePoint(a + next(b - a + 1));
      } else {
        text += PIECES[next(PIECES.length)];
      }
    }
    out.push(text);
  }
  return out;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [count, seed] = process.argv.slice(2).map(Number);
  process.stdout.write(urlCorpus(count, seed).map((t) => JSON.stringify(t)).join('\n') + '\n');
}
