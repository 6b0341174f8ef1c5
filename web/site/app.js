// What the player and the editor pages share: the song library, an engine on the page's own
// thread (offline renders, the timeline), the AudioWorklet that plays, and reading a song from
// a file, a drop or a link (?song=URL), image or source told apart by content.
import { Engine, FRAMES_MAX } from './engine.js';

export const RATE = 44100;

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = src;
    s.onload = resolve;
    s.onerror = () => reject(new Error(`cannot load ${src}`));
    document.head.appendChild(s);
  });
}

// The song library module (song sources <-> images).
export class SongLib {
  static async create() {
    await loadScript('songlib.js');
    const lib = new SongLib();
    lib.m = await globalThis.createSongLib();
    return lib;
  }

  withString(text, fn) {
    const size = this.m.lengthBytesUTF8(text) + 1;
    const p = this.m._malloc(size);
    this.m.stringToUTF8(text, p, size);
    try {
      return fn(p);
    } finally {
      this.m._free(p);
    }
  }

  result() {
    const p = this.m._songlib_result();
    return this.m.HEAPU8.slice(p, p + this.m._songlib_result_size());
  }

  // {ok, image, title, author} or {ok: false, error: "name:line:column: message\n..."}
  compile(text, name) {
    const ok = this.withString(text, (t) => this.withString(name, (n) => this.m._songlib_compile(t, n)));
    if (!ok) return { ok: false, error: new TextDecoder().decode(this.result()).replace(/\0$/, '').trim() };
    return {
      ok: true,
      image: this.result(),
      title: this.m.UTF8ToString(this.m._songlib_title()),
      author: this.m.UTF8ToString(this.m._songlib_author()),
    };
  }

  // The source text of an image, with title and author.
  decompile(image, title = '', author = '') {
    this.withString(title, (t) => this.withString(author, (a) => this.m._songlib_set_names(t, a)));
    const p = this.m._malloc(image.length);
    this.m.HEAPU8.set(image, p);
    const ok = this.m._songlib_decompile(p, image.length);
    this.m._free(p);
    const text = this.m.UTF8ToString(this.m._songlib_result());
    if (!ok) throw new Error(text);
    return text;
  }

  fieldName(byte) {
    return this.m.UTF8ToString(this.m._songlib_patch_field_name(byte));
  }

  routeSourceName(source) {
    return this.m.UTF8ToString(this.m._songlib_route_source_name(source));
  }
}

// A song source is text; an image starts with binary bytes (its tempo and division words).
export function looksLikeSource(bytes) {
  const head = bytes.subarray(0, 4096);
  if (head.length === 0) return false;
  let text = 0;
  for (const b of head) if (b === 9 || b === 10 || b === 13 || (b >= 32 && b !== 127)) text++;
  return text === head.length;
}

export function download(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function formatTime(ms) {
  const s = Math.max(0, ms) / 1000;
  const m = Math.floor(s / 60);
  return `${m}:${(s - 60 * m).toFixed(1).padStart(4, '0')}`;
}

// The application: the current song and the two engines that play it.
export class App extends EventTarget {
  static async create() {
    const app = new App();
    const [wasm, lib] = await Promise.all([fetch('engine.wasm').then((r) => r.arrayBuffer()), SongLib.create()]);
    app.wasm = wasm;
    app.module = await WebAssembly.compile(wasm);
    app.lib = lib;
    app.engine = new Engine(app.module); // the page's own engine: offline renders and the timeline
    return app;
  }

  constructor() {
    super();
    this.song = null; // {name, image, title, author, timeline, lengthMs}
    this.context = null;
    this.node = null;
    this.status = { running: false, playing: false, positionMs: 0, levels: new Float32Array(34) };
    this.loadId = 0;
  }

  // Makes bytes (image or source) the current song. Returns {ok} or {ok: false, error}; on an
  // error the song before stays current and keeps playing.
  async setSong(bytes, name) {
    let image = bytes;
    let title = '';
    let author = '';
    if (looksLikeSource(bytes)) {
      const compiled = this.lib.compile(new TextDecoder().decode(bytes), name);
      if (!compiled.ok) return this.failed(compiled.error);
      ({ image, title, author } = compiled);
    }
    const checked = new Engine(this.module).load(image, RATE);
    if (!checked.ok) return this.failed(`${name}: not a song image: ${checked.error}`);
    this.engine.load(image, RATE);
    const timeline = this.engine.timeline();
    const last = timeline.length ? timeline[timeline.length - 1].ms : 0;
    this.song = { name, image: new Uint8Array(image), title, author, timeline, lengthMs: last };
    if (this.node) await this.sendSong(0, this.status.running);
    this.dispatchEvent(new CustomEvent('song'));
    return { ok: true };
  }

  failed(error) {
    this.dispatchEvent(new CustomEvent('error', { detail: error }));
    return { ok: false, error };
  }

  async loadUrl(url) {
    let response;
    try {
      response = await fetch(url);
    } catch (e) {
      return this.failed(`${url}: ${e.message}`);
    }
    if (!response.ok) return this.failed(`${url}: ${response.status} ${response.statusText}`);
    const name = decodeURIComponent(new URL(url, location.href).pathname.split('/').pop() || 'song');
    return this.setSong(new Uint8Array(await response.arrayBuffer()), name);
  }

  async loadFile(file) {
    return this.setSong(new Uint8Array(await file.arrayBuffer()), file.name);
  }

  // The song named by the link (?song=URL), else the embedded song from its source.
  async loadInitial() {
    const named = new URLSearchParams(location.search).get('song');
    const r = named ? await this.loadUrl(named) : null;
    if (r && r.ok) return r;
    const fallback = await this.loadUrl('songs/ember.toml');
    if (r) this.failed(r.error); // shown after the embedded song has taken its place
    return fallback; // compiles to the embedded image, with its title and credit
  }

  // Starts sound (needs a user gesture): the worklet and its engine, playing the current song.
  start(autoplay = true) {
    // One start at a time: a second click or key while the worklet loads waits for the first.
    if (!this.starting) this.starting = this.startOnce(autoplay).finally(() => (this.starting = null));
    return this.starting;
  }

  async startOnce(autoplay) {
    if (this.node) {
      if (this.context.state !== 'running') await this.context.resume();
      return;
    }
    if (!window.isSecureContext || typeof AudioWorkletNode === 'undefined') {
      this.failed('No sound here: browsers run an AudioWorklet only on a secure page (https, or http on 127.0.0.1 or localhost).');
      return;
    }
    this.context = new AudioContext({ sampleRate: RATE, latencyHint: 'playback' });
    await this.context.audioWorklet.addModule('worklet.js');
    this.node = new AudioWorkletNode(this.context, 'ember', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { wasm: this.wasm },
    });
    this.node.port.onmessage = (e) => this.fromWorklet(e.data);
    this.node.connect(this.context.destination);
    if (this.context.state !== 'running') await this.context.resume();
    await this.sendSong(0, autoplay);
  }

  sendSong(startMs, autoplay) {
    const id = ++this.loadId;
    const done = new Promise((resolve) => {
      this.pending = { id, resolve };
    });
    const image = this.song.image.slice();
    this.node.port.postMessage({ type: 'load', id, image: image.buffer, startMs, autoplay }, [image.buffer]);
    return done;
  }

  fromWorklet(m) {
    if (m.type === 'status') {
      this.status = m;
      this.dispatchEvent(new CustomEvent('status'));
    } else if (m.type === 'loaded' && this.pending && this.pending.id === m.id) {
      this.pending.resolve(m);
      this.pending = null;
    }
  }

  post(message) {
    if (this.node) this.node.port.postMessage(message);
  }

  pause() {
    this.post({ type: 'pause' });
  }

  resume() {
    this.post({ type: 'resume' });
  }

  seek(ms) {
    this.post({ type: 'seek', ms });
  }

  // A channel message to the playing engine (notes from the keyboard and MIDI).
  message(status, data1, data2 = 0) {
    this.post({ type: 'message', status, data1, data2 });
  }

  // Changes one byte of the current image everywhere: the saved song, the page's engine and the
  // playing one (heard from its next frame).
  setByte(offset, value) {
    this.song.image[offset] = value;
    this.engine.poke(offset, value);
    this.post({ type: 'poke', offset, value });
  }

  barAt(ms) {
    const rows = this.song ? this.song.timeline : [];
    let lo = 0;
    let hi = rows.length - 1;
    if (hi < 0 || ms < rows[0].ms) return null;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (rows[mid].ms <= ms) lo = mid;
      else hi = mid - 1;
    }
    return rows[lo];
  }

  // Renders the current song (as edited) from the start in the page, as `ember render --raw`
  // does: the float samples' SHA-256 and how long the render took.
  async offlineRender(seconds, { editAt = null } = {}) {
    const engine = new Engine(this.module);
    const image = editAt ? editAt.before : this.song.image;
    engine.load(image, RATE, 0);
    engine.play(0);
    const frames = Math.floor(seconds * RATE);
    const out = new Float32Array(2 * frames);
    const t0 = performance.now();
    for (let done = 0; done < frames; ) {
      let n = Math.min(FRAMES_MAX, frames - done);
      if (editAt && done < editAt.frame) n = Math.min(n, editAt.frame - done);
      if (editAt && done === editAt.frame) {
        for (const [offset, value] of editAt.changes) engine.poke(offset, value);
      }
      out.set(engine.render(n), 2 * done);
      done += n;
    }
    const ms = performance.now() - t0;
    let sha = null; // SubtleCrypto, like the worklet, only on a secure page
    if (globalThis.crypto && crypto.subtle) {
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', out));
      sha = Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
    }
    return { sha, ms, samples: out };
  }
}
