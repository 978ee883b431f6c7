// Audio worklet that taps the raw microphone samples on the web view's audio
// thread. It collects the first channel of the first input in blocks of 4,096
// samples and posts each full block to the page; on "flush" it posts what it
// holds and then "flushed". It never touches the network or the page.

const BLOCK = 4096;

class VelkaPcmCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.buffer = new Float32Array(BLOCK);
    this.count = 0;
    this.port.onmessage = (event) => {
      if (event.data?.type !== 'flush') return;
      if (this.count > 0) this.post(this.count);
      this.port.postMessage({ type: 'flushed' });
    };
  }

  post(count) {
    const samples = this.buffer.slice(0, count);
    this.port.postMessage({ type: 'samples', samples }, [samples.buffer]);
    this.count = 0;
  }

  process(inputs) {
    const channel = inputs[0]?.[0];
    if (!channel) return true;
    for (let i = 0; i < channel.length; i += 1) {
      this.buffer[this.count] = channel[i];
      this.count += 1;
      if (this.count === BLOCK) this.post(BLOCK);
    }
    return true;
  }
}

registerProcessor('velka-pcm-capture', VelkaPcmCapture);
