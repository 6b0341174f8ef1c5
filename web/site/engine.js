// The engine module (engine.wasm) behind one small class, for the AudioWorklet, the page and
// Node alike. The module asks its host for four system calls only: no environment, a clock
// that always reads 0 (the LFOs' seed is fixed anyway) and an exit that throws.

export const FRAMES_MAX = 4096; // most frames per render call

function imports(memory) {
  const view = () => new DataView(memory().buffer);
  return {
    wasi_snapshot_preview1: {
      environ_sizes_get(countPtr, sizePtr) {
        view().setUint32(countPtr, 0, true);
        view().setUint32(sizePtr, 0, true);
        return 0;
      },
      environ_get() {
        return 0;
      },
      clock_time_get(_id, _precision, timePtr) {
        view().setBigUint64(timePtr, 0n, true);
        return 0;
      },
      proc_exit(code) {
        throw new Error(`engine stopped (exit ${code})`);
      },
    },
  };
}

export class Engine {
  // From a compiled WebAssembly.Module (synchronous: the worklet has no await at construction).
  constructor(module) {
    let instance = null;
    instance = new WebAssembly.Instance(module, imports(() => instance.exports.memory));
    this.x = instance.exports;
    this.x._initialize();
    this.rate = 44100;
    // The module's memory never grows, so views of it stay valid: made once, not per render.
    this.out = new Float32Array(this.memory, this.x.ember_buffer(), 2 * FRAMES_MAX);
    this.scratch = this.x.ember_alloc(64);
  }

  static async fromBytes(bytes) {
    return new Engine(await WebAssembly.compile(bytes));
  }

  get memory() {
    return this.x.memory.buffer;
  }

  text(ptr) {
    const bytes = new Uint8Array(this.memory, ptr);
    const end = bytes.indexOf(0);
    return new TextDecoder().decode(bytes.subarray(0, end));
  }

  // Loads a song image (Uint8Array): {ok: true} or {ok: false, error}. A rejected image leaves
  // the song before it loaded and playing.
  load(image, rate = 44100, seed = 0) {
    const ptr = this.x.ember_alloc(image.length);
    new Uint8Array(this.memory, ptr, image.length).set(image);
    if (!this.x.ember_load(ptr, image.length, rate, seed)) return { ok: false, error: this.text(this.x.ember_error()) };
    this.rate = rate;
    return { ok: true };
  }

  play(ms = 0) {
    this.x.ember_play(ms);
  }

  stop(fadeMs = 0) {
    this.x.ember_stop(fadeMs);
  }

  get playing() {
    return this.x.ember_is_playing() !== 0;
  }

  get positionMs() {
    return this.x.ember_position_ms();
  }

  // Renders frames (at most FRAMES_MAX); returns a view of the interleaved stereo output, valid
  // until the next call.
  render(frames) {
    this.x.ember_render(frames);
    return frames >= FRAMES_MAX ? this.out : this.out.subarray(0, 2 * frames);
  }

  // As render, but the whole buffer's view, for a caller that allocates nothing per call.
  renderInto(frames, synthOnly = false) {
    if (synthOnly) this.x.ember_render_synth(frames);
    else this.x.ember_render(frames);
    return this.out;
  }

  // The engine alone, the song held where it is (while paused).
  renderSynth(frames) {
    this.x.ember_render_synth(frames);
    return this.out.subarray(0, 2 * Math.min(frames, FRAMES_MAX));
  }

  allNotesOff() {
    this.x.ember_all_notes_off();
  }

  // Mean-square levels [left, right] of channel 0..15, or of the master for 16.
  level(ch) {
    const levels = new Float32Array(34);
    this.levels(levels);
    return [levels[2 * ch], levels[2 * ch + 1]];
  }

  // Every channel's levels and the master's into out (34 floats: left, right of 0..15, 16).
  levels(out) {
    const v = new Float32Array(this.memory, this.scratch, 2);
    for (let ch = 0; ch <= 16; ++ch) {
      this.x.ember_level(ch, this.scratch);
      out[2 * ch] = v[0];
      out[2 * ch + 1] = v[1];
    }
  }

  // [{ms, bar, beat32, per32}] one row per thirty-second note.
  timeline() {
    const countPtr = this.x.ember_alloc(4);
    const table = this.x.ember_timeline(countPtr);
    const rows = new Uint32Array(this.memory, countPtr, 1)[0];
    this.x.ember_free(countPtr);
    const words = new Uint32Array(this.memory, table, rows * 2);
    const out = [];
    for (let i = 0; i < rows; ++i) {
      const pos = words[2 * i + 1];
      out.push({ ms: words[2 * i], bar: pos >>> 16, beat32: (pos >>> 8) & 0xff, per32: pos & 0xff });
    }
    return out;
  }

  // A channel message: 0x90 | ch note velocity (0 releases), 0xC0 | ch program.
  message(status, data1, data2 = 0) {
    this.x.ember_message(status, data1, data2);
  }

  // The loaded image in the module's memory: a patch byte changed here is heard from the next frame.
  get imageOffset() {
    return this.x.ember_image();
  }

  get patchMapOffset() {
    return this.x.ember_patch_map_offset();
  }

  poke(offset, value) {
    new Uint8Array(this.memory, this.x.ember_image(), this.x.ember_image_size())[offset] = value;
  }

  programs() {
    const ptr = this.x.ember_alloc(64);
    this.x.ember_programs(ptr);
    const out = Array.from(new Int32Array(this.memory, ptr, 16));
    this.x.ember_free(ptr);
    return out;
  }
}
