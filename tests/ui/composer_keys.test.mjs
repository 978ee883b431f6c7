// The composer's Enter key and its layout decision.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { composerEnterAction, composerMultiline, lineHeightOf } from '../../ui/composer-keys.mjs';

test('composerEnterAction', () => {
  const rows = [
    [{ key: 'a' }, 'none'],
    [{ key: 'Tab' }, 'none'],
    [{ key: 'Enter', isComposing: true }, 'none'],
    [{ key: 'Enter', keyCode: 229 }, 'none'],
    [{ key: 'Enter', repeat: true }, 'none'],
    [{ key: 'Enter', repeat: true, shiftKey: true }, 'none'],
    [{ key: 'Enter', isComposing: true, ctrlKey: true }, 'none'],
    [{ key: 'Enter', ctrlKey: true }, 'newline'],
    [{ key: 'Enter', metaKey: true }, 'newline'],
    [{ key: 'Enter', shiftKey: true }, 'newline'],
    [{ key: 'Enter', altKey: true }, 'send'],
    [{ key: 'Enter', keyCode: 13 }, 'send'],
    [null, 'none'],
  ];
  for (const [event, expected] of rows) assert.equal(composerEnterAction(event), expected, JSON.stringify(event));
});

test('composerMultiline: needing rows, staying multi-line and collapsing', () => {
  // One line is 20 px: rows are needed above 1.8 * 20 + 12 = 48 px.
  const line = 20;
  const long = 'x'.repeat(45);
  const rows = [
    ['', 36, false, false],
    ['', 36, true, false],
    ['a\nb', 36, false, true],
    ['kurz', 48, false, false],
    ['kurz', 48.5, false, true],
    ['kurz', 36, true, false],
    [long, 36, false, false],
    // A long line that fits one row in the wider multi-line layout stays there.
    [long, 36, true, true],
    ['x'.repeat(44), 36, true, false],
    // 44 characters of two UTF-16 units each are still fewer than 45.
    ['😀'.repeat(44), 36, true, false],
    ['😀'.repeat(45), 36, true, true],
  ];
  for (const [text, scrollHeight, multiline, expected] of rows) {
    assert.equal(composerMultiline({ text, scrollHeight, lineHeight: line, multiline }), expected, `${text.slice(0, 8)} ${scrollHeight} ${multiline}`);
  }
});

test('lineHeightOf falls back to 22 px', () => {
  assert.deepEqual(['21.75px', 'normal', '', '0px', '-3px'].map(lineHeightOf), [21.75, 22, 22, 22, 22]);
});
