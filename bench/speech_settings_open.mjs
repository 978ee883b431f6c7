#!/usr/bin/env node
// The settings page "Sprache" through the web shell: the time from the
// settings button's click to the filled page (every field set from the
// core's speech settings, both test buttons enabled). Before each opening
// the dialog is closed and the page's fields are emptied and its test
// buttons disabled, so each opening fills them anew. Median, fastest and
// slowest of 20 openings.
//   node bench/speech_settings_open.mjs [openings]
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataDir } from '../tests/e2e/support/velka.mjs';
import { openTimedPage } from './timed-page.mjs';

const openings = Number(process.argv[2] || 20);
const SETTINGS = {
  language: 'de',
  server: { url: 'http://192.168.1.20:8000', model: 'whisper-1' },
  tts: { url: 'http://192.168.1.20:8880/v1/tts', model: 'tts-1', voice: 'thorsten', speed: 110 },
  wake_enabled: false,
};

const { page, close } = await openTimedPage({
  agent: 'harness',
  theme: 'orx',
  env: (home) => {
    mkdirSync(dataDir(home), { recursive: true });
    writeFileSync(join(dataDir(home), 'speech.json'), JSON.stringify(SETTINGS));
    return {};
  },
  ready: (p) => p.waitForFunction(() => !!(window.Velka && document.querySelector('#settingsNav button[aria-current="true"]'))),
});

try {
  await page.evaluate(() => {
    settingsBtn.click();
    document.querySelector('#settingsNav button[data-page="sprache"]').click();
  });
  await page.waitForFunction(() => !speechTestBtn.disabled);
  const times = [];
  for (let i = 0; i < openings; i++) {
    const ms = await page.evaluate((expected) => new Promise((resolve, reject) => {
      speechCloseBtn.click();
      for (const id of ['serverUrl', 'serverModel', 'ttsUrl', 'ttsModel', 'ttsVoice', 'ttsSpeed']) {
        document.getElementById(id).value = '';
      }
      speechTestBtn.disabled = true;
      ttsTestBtn.disabled = true;
      const filled = () => !speechTestBtn.disabled && !ttsTestBtn.disabled &&
        serverUrl.value === expected.server.url && ttsUrl.value === expected.tts.url &&
        ttsVoice.value === expected.tts.voice && ttsSpeed.value === String(expected.tts.speed);
      let start = 0;
      const observer = new MutationObserver(() => {
        if (!filled()) return;
        observer.disconnect();
        resolve(performance.now() - start);
      });
      observer.observe(ttsTestBtn, { attributes: true, attributeFilter: ['disabled'] });
      setTimeout(() => reject(new Error('the page was not filled within 10 s')), 10000);
      start = performance.now();
      settingsBtn.click();
    }), SETTINGS);
    times.push(ms);
  }
  times.sort((a, b) => a - b);
  const median = times.length % 2 ? times[(times.length - 1) / 2] : (times[times.length / 2 - 1] + times[times.length / 2]) / 2;
  console.log(`settings button to the filled page "Sprache" (${openings} openings): ` +
    `median ${median.toFixed(1)} ms, fastest ${times[0].toFixed(1)} ms, slowest ${times.at(-1).toFixed(1)} ms`);
} finally {
  await close();
}
