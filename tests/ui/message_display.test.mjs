// Cleaning of chat text: emoji removal and the start of agent answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { agentMessageText, withoutEmoji } from '../../ui/message-display.mjs';

test('emoji go, the blanks around them stay', () => {
  const rows = [
    ['Hallo ✅ 👩🏽‍💻 🇩🇪 1️⃣ 👍🏽! 123 # * Ä', 'Hallo     ! 123 # * Ä'],
    ['Hallo ✅ 👩🏽💻 🇩🇪 1️⃣ 👍🏽! 123 # * Ä', 'Hallo     ! 123 # * Ä'],
    ['#️⃣ und *⃣ und 5⃣', ' und  und '],
    ['Flagge 🇩', 'Flagge '],
    ['Familie 👨‍👩‍👧‍👦 da', 'Familie  da'],
    ['🏴󠁧󠁢󠁳󠁣󠁴󠁿 Schottland', ' Schottland'],
    ['Reste \uFE0F\u200D\u{E0041} weg', 'Reste  weg'],
    ['Ziffern 0123456789 # * bleiben, é ü ß.', 'Ziffern 0123456789 # * bleiben, é ü ß.'],
    ['', ''],
  ];
  for (const [input, expected] of rows) assert.equal(withoutEmoji(input), expected, JSON.stringify(input));
});

test('an answer loses its leading blank lines but not the first line indentation', () => {
  const rows = [
    ['\n  \nText\n\n    Code', 'Text\n\n    Code'],
    ['    Code', '    Code'],
    ['\t\r\n\tEingerückt', '\tEingerückt'],
    ['🎉\nText', 'Text'],
    ['Text\n\n', 'Text\n\n'],
  ];
  for (const [input, expected] of rows) assert.equal(agentMessageText(input), expected, JSON.stringify(input));
});
