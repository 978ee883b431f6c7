// Three-second WAV pieces, whole recordings as WAV, and joined pieces.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PcmChunker, audioBufferToWav, joinTranscript } from '../../ui/live-voice.mjs';

const ascii = (bytes, at) => String.fromCharCode(...bytes.subarray(at, at + 4));

function header(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    riff: ascii(bytes, 0), size: view.getUint32(4, true), wave: ascii(bytes, 8), fmt: ascii(bytes, 12),
    fmtSize: view.getUint32(16, true), format: view.getUint16(20, true), channels: view.getUint16(22, true),
    rate: view.getUint32(24, true), byteRate: view.getUint32(28, true), block: view.getUint16(32, true),
    bits: view.getUint16(34, true), data: ascii(bytes, 36), dataSize: view.getUint32(40, true),
  };
}
const sample = (bytes, i) => new DataView(bytes.buffer, bytes.byteOffset).getInt16(44 + i * 2, true);
const lastSample = (bytes) => sample(bytes, (bytes.length - 44) / 2 - 1);

test('48 kHz: three seconds give one 16 kHz mono piece, nothing is held back', () => {
  const chunker = new PcmChunker(48000);
  assert.deepEqual(chunker.push(new Float32Array(96000).fill(0.5)), []);
  const pieces = chunker.push(new Float32Array(48000).fill(0.5));
  assert.equal(pieces.length, 1);
  assert.equal(pieces[0].length, 44 + 96000);
  assert.deepEqual(header(pieces[0]), {
    riff: 'RIFF', size: 96036, wave: 'WAVE', fmt: 'fmt ', fmtSize: 16, format: 1, channels: 1, rate: 16000,
    byteRate: 32000, block: 2, bits: 16, data: 'data', dataSize: 96000,
  });
  assert.equal(sample(pieces[0], 0), 16384);
  assert.equal(lastSample(pieces[0]), 16384);
  assert.equal(chunker.flush(), null);
});

test('44.1 kHz: a short rest is padded to three seconds on flush', () => {
  const chunker = new PcmChunker(44100);
  assert.deepEqual(chunker.push(new Float32Array(22050).fill(-1)), []);
  const piece = chunker.flush();
  assert.equal(piece.length, 44 + 96000);
  assert.equal(sample(piece, 0), -32768);
  assert.equal(lastSample(piece), 0);
  assert.equal(chunker.flush(), null);
});

test('one push spanning several pieces keeps the rest for the next', () => {
  const chunker = new PcmChunker(16000);
  const pieces = chunker.push(new Float32Array(48000 * 2 + 10).fill(1));
  assert.equal(pieces.length, 2);
  assert.equal(sample(pieces[1], 0), 32767);
  assert.equal(chunker.flush().length, 44 + 96000);
});

test('unusable sample rates are refused', () => {
  for (const rate of [8000, 15999, '48000', NaN, Infinity, undefined]) {
    assert.throws(() => new PcmChunker(rate), { message: 'Ungültige Mikrofon-Abtastrate.' }, String(rate));
  }
});

function audioBuffer(channels, sampleRate) {
  return {
    length: channels[0]?.length ?? 0, numberOfChannels: channels.length, sampleRate,
    getChannelData: (c) => channels[c],
  };
}

test('a stereo recording is mixed down to 16 kHz mono', () => {
  const left = new Float32Array(48000).fill(0.5);
  const right = new Float32Array(48000).fill(-0.5);
  const wav = audioBufferToWav(audioBuffer([left, right], 48000));
  assert.equal(wav.length, 44 + 32000);
  assert.equal(sample(wav, 0), 0);
  const mono = audioBufferToWav(audioBuffer([new Float32Array(16000).fill(-0.25)], 16000));
  assert.equal(mono.length, 44 + 32000);
  assert.equal(sample(mono, 0), -8192);
});

test('a recording without samples or channels is refused', () => {
  for (const audio of [audioBuffer([new Float32Array(0)], 48000), audioBuffer([], 48000), null]) {
    assert.throws(() => audioBufferToWav(audio), { message: 'Die Aufnahme enthält keine Audiodaten.' });
  }
});

test('joining recognised pieces', () => {
  const cases = [
    ['Hallo', ' Welt', 'Hallo Welt'],
    ['Hallo', 'Welt', 'Hallo Welt'],
    ['Hallo', '.', 'Hallo.'],
    ['Hallo  ', '  , du', 'Hallo, du'],
    ['', 'Welt', 'Welt'],
    ['Hallo', '   ', 'Hallo'],
    ['Hallo', '?', 'Hallo?'],
  ];
  for (const [text, piece, want] of cases) assert.equal(joinTranscript(text, piece), want, `${text}|${piece}`);
});
