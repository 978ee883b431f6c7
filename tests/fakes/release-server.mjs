#!/usr/bin/env node
// A release download server over HTTPS on 127.0.0.1, beside a plain HTTP
// twin on a port of its own; prints {"port": https, "control": http} once
// both listen. Both serve:
//   GET /files/<name>        the file <name> of the folder given by --dir
//   GET /hops/<n>/<name>     a 302 to /hops/<n-1>/<name> (a relative
//                            Location), /hops/1/<name> to /files/<name>
//   GET /to-http/<name>      a 302 to the plain twin's /files/<name>
//   GET /fill/<n>            n bytes, byte i being i % 251
// and 404 for anything else. Every request goes as one JSON line {server,
// url} to the file FAKE_RELEASE_LOG.
// Routes a test sets take precedence: POST /__script on the plain twin with a
// JSON object {"<path>": route} (the whole request path, query included, else
// the path alone); each route answers `status` (200) with `headers` and
// `body`, or the file `file` of --dir, or a 302 to `redirect`; `stall` never
// answers, `trickleMs` sends the body in ten pieces over that time, `cut`
// ends the connection after half of a body whose full length the head
// declares. GET /__log on the plain twin answers the requests of both
// servers since the last POST /__reset, oldest first.
// Arguments: --tls <cert> <key> --dir <folder>.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const args = process.argv.slice(2);
let tls = null;
let dir = '.';
for (let i = 0; i < args.length; i += 1) {
  if (args[i] === '--tls') {
    tls = { cert: fs.readFileSync(args[i + 1]), key: fs.readFileSync(args[i + 2]) };
    i += 2;
  } else if (args[i] === '--dir') {
    dir = args[i + 1];
    i += 1;
  }
}

let plainPort = 0;

function fill(count) {
  const bytes = Buffer.alloc(count);
  for (let i = 0; i < count; i += 1) bytes[i] = i % 251;
  return bytes;
}

let routes = {};
let requests = [];

function control(req, res) {
  let body = '';
  req.on('data', (chunk) => {
    body += chunk;
  });
  req.on('end', () => {
    if (req.url === '/__script') routes = JSON.parse(body || '{}');
    if (req.url === '/__reset') {
      routes = {};
      requests = [];
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(req.url === '/__log' ? JSON.stringify(requests) : '{}');
  });
}

function answer(route, res) {
  if (route.stall) return;
  if (route.redirect) {
    res.writeHead(302, { location: route.redirect });
    res.end();
    return;
  }
  const body = route.file
    ? fs.readFileSync(path.join(dir, path.basename(route.file)))
    : Buffer.from(route.body ?? '');
  res.writeHead(route.status ?? 200, { 'content-length': body.length, ...(route.headers ?? {}) });
  if (route.cut) {
    res.write(body.subarray(0, Math.floor(body.length / 2)));
    setTimeout(() => res.socket?.destroy(), 50);
    return;
  }
  if (route.trickleMs) {
    const pieces = 10;
    const size = Math.ceil(body.length / pieces);
    let sent = 0;
    const next = () => {
      if (res.destroyed) return;
      res.write(body.subarray(sent * size, (sent + 1) * size));
      sent += 1;
      if (sent >= pieces) res.end();
      else setTimeout(next, route.trickleMs / pieces);
    };
    next();
    return;
  }
  res.end(body);
}

const handler = (server) => (req, res) => {
  if (server === 'plain' && req.url.startsWith('/__')) {
    control(req, res);
    return;
  }
  requests.push({ server, url: req.url });
  const route = routes[req.url] ?? routes[req.url.split('?')[0]];
  if (route) {
    answer(route, res);
    return;
  }
  if (process.env.FAKE_RELEASE_LOG) {
    fs.appendFileSync(process.env.FAKE_RELEASE_LOG, `${JSON.stringify({ server, url: req.url })}\n`);
  }
  const parts = req.url.split('/').slice(1);
  const redirect = (location) => {
    res.writeHead(302, { location, 'content-type': 'text/plain' });
    res.end('Weitergeleitet');
  };
  if (req.method === 'GET' && parts[0] === 'files' && parts.length === 2) {
    const file = path.join(dir, path.basename(decodeURIComponent(parts[1])));
    if (fs.existsSync(file)) {
      const bytes = fs.readFileSync(file);
      res.writeHead(200, { 'content-type': 'application/zip', 'content-length': bytes.length });
      res.end(bytes);
      return;
    }
  } else if (parts[0] === 'hops' && parts.length === 3 && Number(parts[1]) >= 1) {
    const left = Number(parts[1]) - 1;
    redirect(left === 0 ? `../../files/${parts[2]}` : `../${left}/${parts[2]}`);
    return;
  } else if (parts[0] === 'to-http' && parts.length === 2) {
    redirect(`http://127.0.0.1:${plainPort}/files/${parts[1]}`);
    return;
  } else if (parts[0] === 'fill' && parts.length === 2) {
    const bytes = fill(Number(parts[1]));
    res.writeHead(200, { 'content-length': bytes.length });
    res.end(bytes);
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('Nicht gefunden');
};

const secure = tls ? https.createServer(tls, handler('https')) : http.createServer(handler('http'));
const plain = http.createServer(handler('plain'));
plain.listen(0, '127.0.0.1', () => {
  plainPort = plain.address().port;
  secure.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ port: secure.address().port, control: plainPort })}\n`);
  });
});
