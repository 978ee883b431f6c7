// A long streamed answer for page tests: numbered blocks of every kind the
// chat draws (headings, paragraphs with inline marks, lists, fenced code
// with blank lines inside, tables, quotes), with multi-byte characters and
// emoji, cut into deltas of changing sizes so that cuts fall inside fences,
// list items, headings and characters of more than one UTF-16 unit. Each
// block carries its number: a delta lost or out of order shows in the text.
export function longAnswer(blocks) {
  const parts = [];
  for (let i = 1; i <= blocks; i += 1) {
    switch (i % 6) {
      case 0: parts.push(`## Teil ${i} 🚀 Größe\n\n`); break;
      case 1: parts.push(`Absatz ${i} mit **fett**, _schräg_, \`code ${i}\` und ß, é, 中文, 𝄞 👨‍👩‍👧 Ende.\n\n`); break;
      case 2: parts.push(`- Punkt ${i}a\n- Punkt ${i}b mit [Link](https://example.org/${i})\n  - innen ${i} 👍🏽\n\n`); break;
      case 3: parts.push(`\`\`\`js\nconst teil${i} = ${i};\n\nconsole.log('Grüße', teil${i}); // 🇩🇪\n\`\`\`\n\n`); break;
      case 4: parts.push(`| Nr | Wert |\n|---|---|\n| ${i} | Ä${i} |\n\n`); break;
      default: parts.push(`> Zitat ${i}\n> geht weiter 1️⃣\n\n1. eins ${i}\n2. zwei ${i}\n\n`); break;
    }
  }
  const text = parts.join('');
  // Cut by UTF-16 units but never inside a surrogate pair: what comes over
  // the wire is valid UTF-8, so a delta ends only between code points.
  const deltas = [];
  let at = 0;
  for (let n = 0; at < text.length; n += 1) {
    let end = Math.min(text.length, at + 1 + ((n * 7) % 23));
    const unit = text.charCodeAt(end - 1);
    if (unit >= 0xd800 && unit <= 0xdbff) end += 1;
    deltas.push(text.slice(at, end));
    at = end;
  }
  return { text, deltas };
}

// Runs in the page: looks at the last agent bubble at the start of every
// frame (before the frame's drawing, so it sees what the last frame
// painted), counts the frames it was marked as growing, and notes each one
// where the gradient's span fell short of the bubble, which would leave a
// strip of the bubble without its background.
export function growthProbe() {
  const probe = { growing: 0, short: [] };
  window.__growth = probe;
  const list = document.getElementById('chatMessages');
  const look = () => {
    const bubbles = list.querySelectorAll('.chat-message--agent');
    const bubble = bubbles[bubbles.length - 1];
    if (bubble && bubble.classList.contains('is-growing')) {
      probe.growing += 1;
      const height = getComputedStyle(bubble).backgroundSize.split(' ')[1];
      const span = height === undefined || height === 'auto' ? Infinity : parseFloat(height);
      if (!(span >= bubble.offsetHeight)) probe.short.push([height, bubble.offsetHeight]);
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}
