// The AudioWorklet processor: one engine instance rendering 128 frames per quantum on the audio
// thread. The page sends it songs, transport commands, patch byte changes and notes; it sends
// back the position and the meters about twenty times a second.
import { Engine } from './engine.js';

const STATUS_QUANTA = 16; // 16 x 128 frames: about 46 ms at 44.1 kHz

class EmberProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { wasm } = options.processorOptions;
    this.engine = new Engine(new WebAssembly.Module(wasm));
    this.running = false; // false: paused, the engine alone sounds (keyboard notes, tails)
    this.loaded = false;
    this.quanta = 0;
    this.port.onmessage = (e) => this.command(e.data);
  }

  command(m) {
    const engine = this.engine;
    switch (m.type) {
      case 'load': {
        const result = engine.load(new Uint8Array(m.image), sampleRate, 0);
        if (result.ok) {
          this.loaded = true;
          engine.play(m.startMs ?? 0);
          this.running = m.autoplay ?? true;
        }
        this.port.postMessage({ type: 'loaded', id: m.id, ...result });
        break;
      }
      case 'seek':
        engine.play(Math.max(0, Math.round(m.ms)));
        break;
      case 'pause':
        this.running = false;
        engine.allNotesOff();
        break;
      case 'resume':
        this.running = true;
        break;
      case 'poke':
        engine.poke(m.offset, m.value);
        break;
      case 'message':
        engine.message(m.status, m.data1, m.data2 ?? 0);
        break;
      default:
        break;
    }
  }

  process(_inputs, outputs) {
    const out = outputs[0];
    const frames = out[0].length;
    if (this.loaded) {
      const block = this.engine.renderInto(frames, !this.running);
      const left = out[0];
      const right = out[1] ?? out[0];
      for (let i = 0; i < frames; ++i) {
        left[i] = block[2 * i];
        right[i] = block[2 * i + 1];
      }
    }
    if (++this.quanta % STATUS_QUANTA === 0) {
      const levels = new Float32Array(34); // sent away: a new one each time
      this.engine.levels(levels);
      this.port.postMessage({
        type: 'status',
        running: this.running,
        playing: this.engine.playing,
        positionMs: this.engine.positionMs,
        levels,
      });
    }
    return true;
  }
}

registerProcessor('ember', EmberProcessor);
