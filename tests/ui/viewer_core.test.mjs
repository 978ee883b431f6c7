// File names and image types of the viewer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileNameOf, mimeFor } from '../../ui/viewer-core.mjs';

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
