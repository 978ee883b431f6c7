#!/usr/bin/env node
// Makes the recording that the speech server test sends: the test sentence
// spoken by espeak-ng's German voice, resampled by sox to 16 kHz mono 16-bit
// PCM (without dither, so a second run gives the same bytes), padded with
// silence (evenly before and after) or cut to exactly 59,520 samples (3.72 s),
// and written as a WAV file whose `fmt ` chunk has 18 bytes (119,086 bytes in
// all). Run once by hand; the result is committed and the
// build embeds it, so neither tool is needed to build the program.
//
// usage: node tools/make_sample_recording.mjs [output, default src/voice/speech/sample.wav]
// needs: espeak-ng and sox (Debian packages of the same names)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const output = process.argv[2] || join(root, 'src', 'voice', 'speech', 'sample.wav');

const sentence = 'Hallo Velka, wie wird das Wetter morgen?';
const rate = 16000;
const samples = 59520;
// Words per minute: slower than espeak-ng's 175, so the sentence fills most
// of the 3.72 s without being cut.
const speed = '140';

const work = mkdtempSync(join(tmpdir(), 'velka-sample-'));
try {
  const spoken = join(work, 'spoken.wav');
  execFileSync('espeak-ng', ['-v', 'de', '-s', speed, '-w', spoken, sentence]);
  const pcm = execFileSync('sox', ['-D', spoken, '-t', 'raw', '-r', String(rate), '-c', '1', '-b', '16',
    '-e', 'signed-integer', '-L', '-']);

  const data = Buffer.alloc(samples * 2);
  const have = Math.floor(pcm.length / 2);
  if (have >= samples) {
    pcm.copy(data, 0, 0, data.length);
  } else {
    pcm.copy(data, Math.floor((samples - have) / 2) * 2, 0, have * 2);
  }

  const head = Buffer.alloc(46);
  head.write('RIFF', 0, 'ascii');
  head.writeUInt32LE(head.length - 8 + data.length, 4);
  head.write('WAVE', 8, 'ascii');
  head.write('fmt ', 12, 'ascii');
  head.writeUInt32LE(18, 16);
  head.writeUInt16LE(1, 20);          // PCM
  head.writeUInt16LE(1, 22);          // channels
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);   // bytes per second
  head.writeUInt16LE(2, 32);          // block size
  head.writeUInt16LE(16, 34);         // bits per sample
  head.writeUInt16LE(0, 36);          // extension size
  head.write('data', 38, 'ascii');
  head.writeUInt32LE(data.length, 42);
  writeFileSync(output, Buffer.concat([head, data]));
  console.log(`${output}: ${head.length + data.length} bytes, speech ${(have / rate).toFixed(2)} s`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
