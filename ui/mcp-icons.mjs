// The icons a user can give an MCP server, in the order the overview offers
// them, each with its label and its drawing (SVG path data on a 24 × 24 grid).
// Only these fixed drawings ever become markup: an icon key from outside
// selects one of them and is never written into the SVG itself.
export const MCP_ICONS = Object.freeze({
  plug: Object.freeze({
    label: 'Verbindung',
    paths: ['M9 3v5', 'M15 3v5', 'M6.5 8h11v3a5.5 5.5 0 0 1-11 0z', 'M12 16.5V19a2 2 0 0 0 2 2h3'],
  }),
  globe: Object.freeze({
    label: 'Domains / Internet',
    paths: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z', 'M3 12h18', 'M12 3c2.5 2.7 3.5 5.7 3.5 9s-1 6.3-3.5 9c-2.5-2.7-3.5-5.7-3.5-9s1-6.3 3.5-9z'],
  }),
  mail: Object.freeze({
    label: 'E-Mail',
    paths: ['M4 6h16v12H4z', 'M4 7l8 6l8-6'],
  }),
  network: Object.freeze({
    label: 'Netzwerk',
    paths: ['M9.5 3h5v4h-5z', 'M3 17h5v4H3z', 'M16 17h5v4h-5z', 'M12 7v5', 'M5.5 17v-5h13v5'],
  }),
  folder: Object.freeze({
    label: 'Dateien',
    paths: ['M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z'],
  }),
  database: Object.freeze({
    label: 'Datenbank',
    paths: ['M5 6c0-1.7 3.1-3 7-3s7 1.3 7 3s-3.1 3-7 3s-7-1.3-7-3z', 'M5 6v12c0 1.7 3.1 3 7 3s7-1.3 7-3V6', 'M5 12c0 1.7 3.1 3 7 3s7-1.3 7-3'],
  }),
  code: Object.freeze({
    label: 'Entwicklung',
    paths: ['M8 7l-5 5l5 5', 'M16 7l5 5l-5 5', 'M13.5 4l-3 16'],
  }),
  calendar: Object.freeze({
    label: 'Kalender',
    paths: ['M4 5h16v15H4z', 'M4 10h16', 'M8 3v4', 'M16 3v4'],
  }),
  star: Object.freeze({
    label: 'Velka',
    paths: ['M12 3c.8 4.6 4.4 8.2 9 9c-4.6.8-8.2 4.4-9 9c-.8-4.6-4.4-8.2-9-9c4.6-.8 8.2-4.4 9-9z'],
  }),
});

// The icon key that draws for `key`: the key itself when it names an icon,
// else `plug`.
export function mcpIconKey(key) {
  return typeof key === 'string' && Object.hasOwn(MCP_ICONS, key) ? key : 'plug';
}

// The inline SVG of an icon, as markup: no fill, the text colour as stroke.
export function mcpIconSvg(key) {
  const paths = MCP_ICONS[mcpIconKey(key)].paths.map((d) => `<path d="${d}"/>`).join('');
  return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" ' +
    `stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${paths}</svg>`;
}

// The icon as an element of the page's document.
export function mcpIconElement(key) {
  const template = document.createElement('template');
  template.innerHTML = mcpIconSvg(key);
  return template.content.firstElementChild;
}
