// Completing addresses, preview addresses and links in chat text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ERR_ADDRESS, ERR_BLOCKED, MAX_SCAN, isPreviewAddress, normalizeAddress, splitLinks,
} from '../../ui/web-core.mjs';

test('normalizeAddress completes what the user types', () => {
  const rows = [
    // valid input
    ['localhost:5173', { url: 'http://localhost:5173/' }],
    ['127.0.0.1:8080/app', { url: 'http://127.0.0.1:8080/app' }],
    ['192.168.1.5', { url: 'http://192.168.1.5/' }],
    ['172.20.0.3:3000', { url: 'http://172.20.0.3:3000/' }],
    ['172.32.0.3', { url: 'http://172.32.0.3/' }],
    ['drucker.local', { url: 'http://drucker.local/' }],
    ['example.org/docs?q=1', { url: 'https://example.org/docs?q=1' }],
    ['  https://example.org  ', { url: 'https://example.org/' }],
    ['http://localhost:3000/#/a', { url: 'http://localhost:3000/#/a' }],
    ['HTTPS://Example.ORG', { url: 'https://example.org/' }],
    // invalid input
    ['', { error: ERR_ADDRESS }],
    [null, { error: ERR_ADDRESS }],
    [undefined, { error: ERR_ADDRESS }],
    ['wetter berlin', { error: ERR_ADDRESS }],
    ['hallo', { error: ERR_ADDRESS }],
    ['javascript:alert(1)', { error: ERR_ADDRESS }],
    ['file:///C:/a.html', { error: ERR_BLOCKED }],
    ['ftp://example.org/a.txt', { error: ERR_BLOCKED }],
    ['https://user:secret@example.org/', { error: ERR_BLOCKED }],
    ['https://user@example.org/', { error: ERR_BLOCKED }],
  ];
  for (const [input, expected] of rows) {
    assert.deepEqual(normalizeAddress(input), expected, String(input));
  }
});

test('isPreviewAddress knows only this machine', () => {
  const rows = [
    ['http://localhost:5173/', true],
    ['http://127.0.0.1:8080/', true],
    ['http://[::1]:3000/', true],
    ['https://LOCALHOST/', true],
    ['https://example.org/', false],
    ['http://192.168.1.5/', false],
    ['ftp://localhost/', false],
    ['kein url', false],
  ];
  for (const [input, expected] of rows) assert.equal(isPreviewAddress(input), expected, input);
});

const text = (t) => ({ type: 'text', text: t });
const bare = (u) => ({ type: 'link', url: u, label: u, raw: u });

test('splitLinks finds links and leaves the rest text', () => {
  const wiki = 'https://de.wikipedia.org/wiki/Kiel_(Begriffsklärung)';
  const rows = [
    ['ohne Links', [text('ohne Links')]],
    ['', [text('')]],
    ['Siehe https://example.org.', [text('Siehe '), bare('https://example.org'), text('.')]],
    ['(läuft auf http://localhost:5173)',
      [text('(läuft auf '), bare('http://localhost:5173'), text(')')]],
    [`[Kiel](${wiki}) ist`,
      [{ type: 'link', url: wiki, label: 'Kiel', raw: `[Kiel](${wiki})` }, text(' ist')]],
    ['[x](javascript:alert(1))', [text('[x](javascript:alert(1))')]],
    ['**https://example.org/a**', [text('**'), bare('https://example.org/a'), text('**')]],
    ['https://example.org/a]', [bare('https://example.org/a'), text(']')]],
    ['https://example.org/[a]', [bare('https://example.org/[a]')]],
    ['Code:\n```\ncurl https://example.org\n```\nund https://a.example',
      [text('Code:\n```\ncurl https://example.org\n```\nund '), bare('https://a.example')]],
    ['```\nhttps://example.org', [text('```\nhttps://example.org')]],
    ['a http://x y https://b.example!', [text('a '), bare('http://x'), text(' y '), bare('https://b.example'), text('!')]],
  ];
  for (const [input, expected] of rows) assert.deepEqual(splitLinks(input), expected, input);
});

test('splitLinks leaves a huge text whole', () => {
  const huge = 'https://example.org ' + 'x'.repeat(MAX_SCAN);
  assert.deepEqual(splitLinks(huge), [text(huge)]);
  const justBelow = 'https://example.org ' + 'x'.repeat(MAX_SCAN - 20);
  assert.equal(splitLinks(justBelow).length, 2);
});

test('splitLinks trims a long tail of punctuation in one pass', () => {
  const input = 'http://localhost:5173' + '.,;:!?)'.repeat(5000);
  const pieces = splitLinks(input);
  assert.deepEqual(pieces[0], bare('http://localhost:5173'));
  assert.equal(pieces.length, 2);
  assert.equal(pieces[1].text, '.,;:!?)'.repeat(5000));
});
