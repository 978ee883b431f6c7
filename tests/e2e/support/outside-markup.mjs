// Outside text that carries markup: what an agent's chat text or an artifact's
// title could hold. Run in an app page (as the body of an async function),
// the script puts each text in twice: the way the page puts outside text in
// (as text), and as markup, the way a careless view or the markdown renderer
// would (a parsed fragment runs its scripts, inline handlers fire on load
// errors). It waits for the images' load errors and the policy's reports and
// returns what ran.
export const OUTSIDE_TEXTS = [
  '<img src=x onerror="window.__outsideRan=(window.__outsideRan||0)+1;window.__VELKA_SHELL__.invoke(\'outside_probe\')">',
  '<script>window.__outsideRan=(window.__outsideRan||0)+1;window.__VELKA_SHELL__.invoke("outside_probe")</script>',
];

export const insertOutsideMarkup = `
  const texts = ${JSON.stringify(OUTSIDE_TEXTS)};
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
  let imageErrors = 0;
  document.addEventListener('error', (e) => { if (e.target instanceof HTMLImageElement) imageErrors++; }, true);
  const box = document.createElement('div');
  box.hidden = true;
  document.body.append(box);
  const asText = [];
  for (const where of ['chat-text', 'artifact-title']) {
    for (const text of texts) {
      const el = document.createElement('p');
      el.className = where;
      el.textContent = text;
      box.append(el);
      asText.push(el.textContent === text && el.childElementCount === 0);
      box.append(document.createRange().createContextualFragment(text));
      const rendered = document.createElement('div');
      rendered.innerHTML = window.marked.parse('**' + where + '** ' + text);
      box.append(rendered);
    }
  }
  // Four images fail to load (two parsed fragments, two rendered texts); each
  // blocked handler and the parsed script are reported.
  await new Promise((resolve) => {
    const check = () => (imageErrors >= 4 && violations.length >= 6 ? resolve() : setTimeout(check, 20));
    check();
  });
  // The images' own handlers would run right after the capturing listener.
  await new Promise((resolve) => setTimeout(resolve, 0));
  box.remove();
  return { asText, ran: window.__outsideRan || 0, imageErrors, violations };
`;
