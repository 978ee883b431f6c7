// Ghost mode without the page: the images it takes and their sent size, a
// question's content, the old images that are not sent again, and the wake
// word's pause reasons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  GHOST_MAX_IMAGES, GHOST_MAX_PIXELS, GHOST_MAX_SOURCE_BYTES, TOO_BIG_TEXT, TOO_MANY_TEXT, WRONG_TYPE_TEXT,
  acceptedType, blobRefusal, isClearCommand, questionContent, scaledSize, typeOfName, withoutOldImages,
} from '../../ui/ghost-images-core.mjs';
import { createWakePauses } from '../../ui/wake-pauses-core.mjs';

test('limits', () => {
  assert.deepEqual([GHOST_MAX_IMAGES, GHOST_MAX_SOURCE_BYTES, GHOST_MAX_PIXELS], [4, 20971520, 2359296]);
});

test('sent sizes', () => {
  const rows = [
    [[4000, 3000], [1773, 1330]],
    [[1920, 1080], [1920, 1080]],
    [[2000, 2000], [1536, 1536]],
    [[1536, 1536], [1536, 1536]],
    [[100000, 1], [100000, 1]],
    [[200000, 100], [68692, 34]],
    [[1, 1], [1, 1]],
  ];
  for (const [[w, h], [ew, eh]] of rows) {
    const size = scaledSize(w, h);
    assert.deepEqual([size.width, size.height], [ew, eh], `${w}x${h}`);
    assert.ok(size.width * size.height <= GHOST_MAX_PIXELS);
  }
});

test('types and the refusals of a blob', () => {
  for (const type of ['image/png', 'IMAGE/JPEG', 'image/jpg', 'image/gif', 'image/webp']) assert.ok(acceptedType(type), type);
  for (const type of ['image/bmp', 'image/svg+xml', '', null, 'text/plain']) assert.ok(!acceptedType(type), String(type));
  const names = [['a.PNG', 'image/png'], ['/x/b.jpg', 'image/jpeg'], ['c.Jpeg', 'image/jpeg'], ['d.gif', 'image/gif'],
    ['e.webp', 'image/webp'], ['f.bmp', null], ['png', null], ['ordner.png/datei', null], ['', null]];
  for (const [name, type] of names) assert.equal(typeOfName(name), type, name);

  const png = (size) => ({ type: 'image/png', size });
  assert.equal(blobRefusal(png(10), 3), null);
  assert.equal(blobRefusal(png(GHOST_MAX_SOURCE_BYTES), 0), null);
  assert.deepEqual(blobRefusal(png(GHOST_MAX_SOURCE_BYTES + 1), 0), { text: TOO_BIG_TEXT, stop: false });
  assert.deepEqual(blobRefusal({ type: 'image/bmp', size: 10 }, 0), { text: WRONG_TYPE_TEXT, stop: false });
  // A full list comes first and ends the attaching.
  assert.deepEqual(blobRefusal({ type: 'image/bmp', size: 10 }, 4), { text: TOO_MANY_TEXT, stop: true });
  assert.equal(TOO_MANY_TEXT, 'Höchstens 4 Bilder pro Nachricht.');
  assert.equal(WRONG_TYPE_TEXT, 'Nur PNG, JPG, GIF und WebP lassen sich anhängen.');
  assert.equal(TOO_BIG_TEXT, 'Das Bild ist größer als 20 MB.');
});

test('clear commands and question contents', () => {
  for (const text of ['/new', '/NEW', '/Clear', '/clear']) assert.ok(isClearCommand(text), text);
  for (const text of ['/new chat', 'new', '/neu', '']) assert.ok(!isClearCommand(text), text);
  const image = { url: 'data:image/jpeg;base64,QUJD', name: 'x' };
  assert.equal(questionContent('Hallo', []), 'Hallo');
  assert.deepEqual(questionContent('', [image]), [{ type: 'image_url', image_url: { url: image.url } }]);
  assert.deepEqual(questionContent('Was ist das?', [image, image]), [
    { type: 'text', text: 'Was ist das?' },
    { type: 'image_url', image_url: { url: image.url } },
    { type: 'image_url', image_url: { url: image.url } },
  ]);
});

test('images of user turns older than the two newest are not sent again', () => {
  const img = (n) => ({ type: 'image_url', image_url: { url: `data:image/jpeg;base64,${n}` } });
  const history = [
    { role: 'user', content: [{ type: 'text', text: 'eins' }, img(1), img(2)] },
    { role: 'assistant', content: 'a' },
    { role: 'user', content: [img(3)] },
    { role: 'assistant', content: 'b' },
    { role: 'user', content: [{ type: 'text', text: 'zwei' }, img(4)] },
    { role: 'assistant', content: 'c' },
    { role: 'user', content: [{ type: 'text', text: 'drei' }, img(5)] },
  ];
  const sent = withoutOldImages(history);
  assert.deepEqual(sent[0].content, [{ type: 'text', text: 'eins' },
    { type: 'text', text: '[2 Bilder aus einer früheren Nachricht, nicht erneut gesendet]' }]);
  assert.deepEqual(sent[2].content, [{ type: 'text', text: '[Bild aus einer früheren Nachricht, nicht erneut gesendet]' }]);
  assert.deepEqual(sent.slice(3), history.slice(3));
  // The kept history is not changed.
  assert.equal(history[0].content.length, 3);
  assert.deepEqual(withoutOldImages([{ role: 'user', content: 'nur Text' }]), [{ role: 'user', content: 'nur Text' }]);
});

test('wake pauses: paused while any reason is set, sent one after another in order', async () => {
  const sent = [];
  const answers = [];
  const pauses = createWakePauses((paused) => new Promise((resolve, reject) => {
    sent.push(paused);
    answers.push({ resolve, reject });
  }));
  const first = pauses.set('ghost', true);
  const second = pauses.set('manual', true);
  const third = pauses.set('ghost', false);
  const fourth = pauses.set('manual', false);
  // Only the first is on its way until it is answered.
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(sent, [true]);
  answers[0].reject(new Error('Weckwort-Dienst antwortet nicht.'));
  await assert.rejects(first);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(sent, [true, true]);
  answers[1].resolve('s2');
  assert.equal(await second, 's2');
  await new Promise((r) => setImmediate(r));
  let settled = false;
  pauses.settled().then(() => { settled = true; });
  answers[2].resolve('s3');
  await third;
  await new Promise((r) => setImmediate(r));
  assert.equal(settled, false);
  await new Promise((r) => setImmediate(r));
  answers[3].reject(new Error('nein'));
  await assert.rejects(fourth);
  await pauses.settled();
  assert.deepEqual(sent, [true, true, true, false]);
});
