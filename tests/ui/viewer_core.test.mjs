// The viewer's pure functions: file names and image types, zoom and pan, and
// the check of web addresses an answer may load.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  EXTENSIONS, clampPan, clampZoom, extensionOf, fileNameOf, fitScale, isImagePath, isPublicWebUrl, mimeFor,
  percentText, sizeText, svgHasSize, zoomAt, zoomIn, zoomOut,
} from '../../ui/viewer-core.mjs';

test('fileNameOf', () => {
  const rows = [
    ['C:\\Bilder\\a.png', 'a.png'],
    ['/home/u/b.JPG', 'b.JPG'],
    ['D:\\x/y\\z.gif', 'z.gif'],
    ['name', 'name'],
    ['/ordner/', ''],
    ['', ''],
  ];
  for (const [path, expected] of rows) assert.equal(fileNameOf(path), expected, path);
});

test('mimeFor', () => {
  const rows = [
    ['a.png', 'image/png'],
    ['A.JPG', 'image/jpeg'],
    ['b.jpeg', 'image/jpeg'],
    ['c.gif', 'image/gif'],
    ['d.WebP', 'image/webp'],
    ['e.svg', 'image/svg+xml'],
    ['f.bmp', 'image/bmp'],
    ['g.Ico', 'image/x-icon'],
    ['h.tiff', 'application/octet-stream'],
    ['.png', 'application/octet-stream'],
    ['.x.png', 'image/png'],
    ['ohne', 'application/octet-stream'],
    ['C:\\ordner.png\\datei', 'application/octet-stream'],
    ['/a.b/c.gif', 'image/gif'],
  ];
  for (const [path, expected] of rows) assert.equal(mimeFor(path), expected, path);
});

test('extensionOf and isImagePath', () => {
  const rows = [
    ['C:\\Bilder\\SHOT.PNG', 'png', true],
    ['/home/u/ordner.v2/README', '', false],
    ['/home/u/.bashrc', '', false],
    ['archiv.tar.gz', 'gz', false],
    ['/a/b.webp', 'webp', true],
    ['icon.ico', 'ico', true],
    ['bild.', '', false],
    ['', '', false],
  ];
  for (const [path, ext, image] of rows) {
    assert.equal(extensionOf(path), ext, path);
    assert.equal(isImagePath(path), image, path);
  }
  assert.deepEqual(EXTENSIONS, ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico']);
});

test('zoom limits and steps', () => {
  assert.equal(zoomIn(1), 1.25);
  assert.equal(zoomOut(1), 0.8);
  assert.equal(clampZoom(20), 8);
  assert.equal(clampZoom(0.01), 0.1);
  assert.equal(zoomIn(8), 8);
  assert.equal(zoomOut(0.1), 0.1);
  assert.deepEqual([percentText(1.25), percentText(0.1), percentText(1 / 3)], ['125 %', '10 %', '33 %']);
  assert.equal(sizeText(1280, 800), '1280 × 800');
});

test('fitScale never enlarges and is 1 without a size', () => {
  const rows = [
    [[1000, 500, 500, 500], 0.5],
    [[400, 800, 400, 400], 0.5],
    [[100, 100, 800, 600], 1],
    [[undefined, 500, 500, 500], 1],
    [[1000, 0, 500, 500], 1],
    [[1000, 500, 0, 500], 1],
  ];
  for (const [args, expected] of rows) assert.equal(fitScale(...args), expected, args.join());
});

test('zoomAt keeps the point under the pointer', () => {
  const from = { zoom: 1, x: 10, y: -20 };
  const to = zoomAt(from, 2, 100, 50);
  assert.deepEqual(to, { zoom: 2, x: -80, y: -90 });
  // The image point under (100, 50) is (100 - x) / zoom from the image centre.
  assert.equal((100 - from.x) / from.zoom, (100 - to.x) / to.zoom);
  assert.equal((50 - from.y) / from.zoom, (50 - to.y) / to.zoom);
  assert.equal(zoomAt(from, 100, 0, 0).zoom, 8);
});

test('clampPan', () => {
  const rows = [
    [{ zoom: 0.5, x: 50, y: 50 }, [400, 400, 500, 500], { zoom: 0.5, x: 0, y: 0 }],
    [{ zoom: 2, x: 999, y: -999 }, [400, 300, 500, 400], { zoom: 2, x: 150, y: -100 }],
    [{ zoom: 2, x: -20, y: 30 }, [400, 300, 500, 400], { zoom: 2, x: -20, y: 30 }],
    [{ zoom: 1, x: -5, y: -0 }, [100, 100, 500, 500], { zoom: 1, x: 0, y: 0 }],
  ];
  for (const [state, box, expected] of rows) {
    const got = clampPan(state, ...box);
    assert.deepEqual(got, expected, JSON.stringify(state));
    assert.ok(!Object.is(got.x, -0) && !Object.is(got.y, -0));
  }
});

test('isPublicWebUrl', () => {
  const accepted = [
    'https://example.com/a.png',
    'https://bilder.example.org:8443/pfad/a.png?x=1&y=2',
    'https://example.com./a.png',
    '  https://cdn.example.de  ',
    'https://172.32.0.1/a.png',
    'https://8.8.8.8/',
    'https://100.128.0.1/',
    'https://home.example.com/',
  ];
  const refused = [
    'http://example.com/a.png',
    'ftp://example.com/a.png',
    'data:image/png;base64,AAAA',
    'kein url',
    '',
    'https://user:pw@example.com/a.png',
    'https://user@example.com/a.png',
    'https://localhost/a.png',
    'https://bild.localhost/a.png',
    'https://intranet/a.png',
    'https://drucker.local/a.png',
    'https://drucker.local./a.png',
    'https://drucker.local../a.png',
    'https://nas.LAN/a.png',
    'https://router.home/',
    'https://x.internal/',
    'https://x.intranet/',
    'https://x.corp/',
    'https://x.localdomain/',
    'https://x.home.arpa/',
    'https://fritz.box/',
    'https://10.0.0.1/',
    'https://167772161/',
    'https://0x7f.1/',
    'https://127.0.0.1/',
    'https://0.0.0.0/',
    'https://100.64.0.1/',
    'https://100.127.255.255/',
    'https://169.254.1.1/',
    'https://172.16.0.1/',
    'https://172.31.255.255/',
    'https://192.168.1.1/',
    'https://224.0.0.1/',
    'https://255.255.255.255/',
    'https://[::1]/',
    'https://[2606:4700::1111]/',
    'https://[::ffff:8.8.8.8]/',
  ];
  for (const url of accepted) assert.equal(isPublicWebUrl(url), true, url);
  for (const url of refused) assert.equal(isPublicWebUrl(url), false, url);
});

test('svgHasSize', () => {
  const rows = [
    ['<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"></svg>', true],
    ["<?xml version='1.0'?>\n<svg height='2cm' width = '3cm'><rect width='1'/></svg>", true],
    ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10"/></svg>', false],
    ['<svg width="100%" height="100%" viewBox="0 0 10 10"></svg>', false],
    ['<svg width="40" stroke-height="3"></svg>', false],
    ['<svg width="" height="30"></svg>', false],
    ['kein svg', false],
  ];
  for (const [text, expected] of rows) assert.equal(svgHasSize(text), expected, text);
});
