// Pages for the browser view's tests, on two loopback ports (A and B). Each
// page does one thing when it loads, named by its path:
//   /page            a plain page titled "Seite <port>"
//   /follow?to=URL   follows a link to URL
//   /popup?to=URL    opens URL in a pop-up
//   /download        starts a download of /file.bin
//   /app-fetch       fetches a UI file of the app scheme; its title becomes
//                    "fetch <status> <body length>" or "fetch failed"
//   /app-script      loads a UI script of the app scheme as a classic script
//                    (no CORS check); its title says "script loaded …" or
//                    "script refused"
//   /shell           its title says whether window.__VELKA_SHELL__ exists
// Started with `node web-pages.mjs`; prints one line {"a":PORT,"b":PORT}.
import { createServer } from 'node:http';

const script = {
  '/follow': (q) => `const a = document.createElement('a'); a.href = ${JSON.stringify(q.get('to') || '')};
    document.body.append(a); a.click();`,
  '/popup': (q) => `window.open(${JSON.stringify(q.get('to') || '')});`,
  '/download': () => `location.href = '/file.bin';`,
  '/app-fetch': () => `fetch('velka://localhost/index.html')
    .then(async (r) => { document.title = 'fetch ' + r.status + ' ' + (await r.text()).length; })
    .catch(() => { document.title = 'fetch failed'; });`,
  '/app-script': () => `const s = document.createElement('script');
    s.src = 'velka://localhost/vendor/marked.js';
    s.onload = () => { document.title = 'script loaded ' + typeof window.marked; };
    s.onerror = () => { document.title = 'script refused'; };
    document.head.append(s);`,
  '/shell': () => `document.title = 'shell ' + typeof window.__VELKA_SHELL__;`,
};

function serve(port) {
  return (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/file.bin') {
      res.writeHead(200, {
        'Content-Type': 'application/octet-stream',
        'Content-Disposition': 'attachment; filename="file.bin"',
      });
      res.end(Buffer.alloc(64, 7));
      return;
    }
    const make = script[url.pathname];
    if (!make && url.pathname !== '/page') {
      res.writeHead(404).end();
      return;
    }
    const body = `<!doctype html><html><head><meta charset="utf-8"><title>Seite ${port()}</title></head>` +
      `<body><p>${url.pathname}</p>${make ? `<script>window.addEventListener('load', () => { ${make(url.searchParams)} });</script>` : ''}</body></html>`;
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body);
  };
}

async function listen() {
  let port = 0;
  const server = createServer(serve(() => port));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  port = server.address().port;
  return port;
}

const a = await listen();
const b = await listen();
process.stdout.write(JSON.stringify({ a, b }) + '\n');
