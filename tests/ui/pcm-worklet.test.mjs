// The audio worklet, run in a small stand-in for the audio thread's globals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../ui/pcm-worklet.js', import.meta.url), 'utf8');

function loadWorklet() {
  const registered = {};
  class AudioWorkletProcessor {
    constructor() {
      this.posted = [];
      this.port = { onmessage: null, postMessage: (message, transfer) => this.posted.push({ message, transfer }) };
    }
  }
  vm.runInNewContext(source, {
    AudioWorkletProcessor, Float32Array,
    registerProcessor: (name, processor) => { registered[name] = processor; },
  });
  const Processor = registered['velka-pcm-capture'];
  assert.equal(Processor?.name, 'VelkaPcmCapture');
  return new Processor();
}

test('two samples and a flush post exactly those samples, then "flushed"', () => {
  const node = loadWorklet();
  assert.equal(node.process([[Float32Array.from([0.25, -0.5])]]), true);
  assert.deepEqual(node.posted, []);
  node.port.onmessage({ data: { type: 'flush' } });
  assert.equal(node.posted.length, 2);
  const [samples, flushed] = node.posted;
  assert.equal(samples.message.type, 'samples');
  assert.deepEqual(Array.from(samples.message.samples), [0.25, -0.5]);
  assert.equal(samples.transfer[0], samples.message.samples.buffer);
  assert.deepEqual({ ...flushed.message }, { type: 'flushed' });
  node.port.onmessage({ data: { type: 'flush' } });
  assert.deepEqual({ ...node.posted[2].message }, { type: 'flushed' });
});

test('full blocks of 4,096 are posted as they fill; no input changes nothing', () => {
  const node = loadWorklet();
  assert.equal(node.process([]), true);
  assert.equal(node.process([[]]), true);
  const block = new Float32Array(128).fill(0.1);
  for (let i = 0; i < 33; i += 1) node.process([[block]]);
  assert.equal(node.posted.length, 1);
  assert.equal(node.posted[0].message.samples.length, 4096);
  node.port.onmessage({ data: { type: 'other' } });
  assert.equal(node.posted.length, 1);
  node.port.onmessage({ data: { type: 'flush' } });
  assert.equal(node.posted[1].message.samples.length, 128);
});
