// Live recognition's audio side: three-second 16 kHz mono WAV pieces cut from
// the microphone's float samples, a finished recording as one WAV, and the
// recognised pieces joined into one text.

const OUT_RATE = 16000;
const PIECE_SECONDS = 3;
const HEADER = 44;

function writeText(view, offset, text) {
  for (let i = 0; i < text.length; i += 1) view.setUint8(offset + i, text.charCodeAt(i));
}

// 16-bit little-endian mono PCM at 16,000 Hz behind a 44-byte header.
function wavBytes(pcm) {
  const bytes = new Uint8Array(HEADER + pcm.length * 2);
  const view = new DataView(bytes.buffer);
  writeText(view, 0, 'RIFF');
  view.setUint32(4, bytes.length - 8, true);
  writeText(view, 8, 'WAVE');
  writeText(view, 12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, OUT_RATE, true);
  view.setUint32(28, OUT_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  writeText(view, 36, 'data');
  view.setUint32(40, pcm.length * 2, true);
  for (let i = 0; i < pcm.length; i += 1) view.setInt16(HEADER + i * 2, pcm[i], true);
  return bytes;
}

// Averages each output window of the input (samples past the end count as
// missing but still divide), clamps and scales to 16 bits.
function toWav(samples, length, inputRate, minimum = 0) {
  const ratio = inputRate / OUT_RATE;
  const count = Math.max(minimum, Math.floor(length / ratio));
  const pcm = new Int16Array(count);
  for (let i = 0; i < count; i += 1) {
    const start = Math.floor(i * ratio);
    const end = Math.max(start + 1, Math.floor((i + 1) * ratio));
    let sum = 0;
    for (let j = start; j < end && j < length; j += 1) sum += samples[j];
    const value = Math.min(1, Math.max(-1, sum / (end - start)));
    pcm[i] = Math.floor((value < 0 ? value * 32768 : value * 32767) + 0.5);
  }
  return wavBytes(pcm);
}

export class PcmChunker {
  constructor(inputRate) {
    if (typeof inputRate !== 'number' || !Number.isFinite(inputRate) || inputRate < OUT_RATE) {
      throw new Error('Ungültige Mikrofon-Abtastrate.');
    }
    this.inputRate = inputRate;
    this.buffer = new Float32Array(Math.round(inputRate * PIECE_SECONDS));
    this.count = 0;
  }

  push(samples) {
    const finished = [];
    let offset = 0;
    while (offset < samples.length) {
      const take = Math.min(samples.length - offset, this.buffer.length - this.count);
      this.buffer.set(samples.subarray ? samples.subarray(offset, offset + take) : samples.slice(offset, offset + take),
        this.count);
      this.count += take;
      offset += take;
      if (this.count === this.buffer.length) {
        finished.push(toWav(this.buffer, this.count, this.inputRate));
        this.count = 0;
      }
    }
    return finished;
  }

  flush() {
    if (this.count === 0) return null;
    const wav = toWav(this.buffer, this.count, this.inputRate, OUT_RATE * PIECE_SECONDS);
    this.count = 0;
    return wav;
  }
}

export function audioBufferToWav(audio) {
  const channels = audio?.numberOfChannels ?? 0;
  const length = audio?.length ?? 0;
  if (!length || !channels) throw new Error('Die Aufnahme enthält keine Audiodaten.');
  let samples = audio.getChannelData(0);
  if (channels > 1) {
    samples = new Float32Array(length);
    for (let c = 0; c < channels; c += 1) {
      const data = audio.getChannelData(c);
      for (let i = 0; i < length; i += 1) samples[i] += data[i] / channels;
    }
  }
  return toWav(samples, length, audio.sampleRate);
}

export function joinTranscript(text, piece) {
  const before = String(text ?? '').trimEnd();
  const after = String(piece ?? '').trimStart();
  if (!before) return after;
  if (!after) return before;
  return /^[.,!?;:]/.test(after) ? before + after : `${before} ${after}`;
}
