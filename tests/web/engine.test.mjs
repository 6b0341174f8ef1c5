// The WebAssembly engine and song library in Node against the native build: every render must
// equal `ember render --raw` byte for byte, and a source must compile to the native image.
// Environment: EMBER_TOOL (native ember), EMBER_FIXTURES_TOOL (web_fixtures), EMBER_SITE.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const tool = process.env.EMBER_TOOL;
const fixturesTool = process.env.EMBER_FIXTURES_TOOL;
const site = process.env.EMBER_SITE;
const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { Engine, FRAMES_MAX } = await import(pathToFileURL(path.join(site, 'engine.js')));

const work = mkdtempSync(path.join(tmpdir(), 'ember-web-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, `${path.basename(cmd)} ${args.join(' ')}: ${r.stderr}`);
  return r;
}

run(tool, ['extract', '-o', path.join(work, 'ember.bin')]);
run(fixturesTool, [work]);
const engineModule = await WebAssembly.compile(readFileSync(path.join(site, 'engine.wasm')));

function nativeRender(image, { rate, startMs, lengthMs }) {
  const out = path.join(work, `native-${path.basename(image)}-${rate}-${startMs}.raw`);
  run(tool, ['render', image, '--raw', '--rate', `${rate}`, '--start', `${startMs}`, '--length', `${lengthMs}`, '-o', out]);
  return readFileSync(out);
}

function wasmRender(image, { rate, startMs, lengthMs }) {
  const engine = new Engine(engineModule);
  const loaded = engine.load(readFileSync(image), rate, 0);
  assert.ok(loaded.ok, loaded.error);
  engine.play(startMs);
  const frames = Math.floor((lengthMs * rate) / 1000);
  const out = Buffer.alloc(frames * 8);
  for (let done = 0; done < frames; ) {
    const n = Math.min(FRAMES_MAX, frames - done);
    const block = engine.render(n);
    Buffer.from(block.buffer, block.byteOffset, block.byteLength).copy(out, done * 8);
    done += n;
  }
  return out;
}

function firstDifference(a, b) {
  const fa = new Float32Array(a.buffer, a.byteOffset, a.length / 4);
  const fb = new Float32Array(b.buffer, b.byteOffset, b.length / 4);
  for (let i = 0; i < Math.min(fa.length, fb.length); ++i) {
    if (!Object.is(fa[i], fb[i])) return `first difference at frame ${i >> 1} (${i & 1 ? 'right' : 'left'}): native ${fa[i]}, wasm ${fb[i]}`;
  }
  return `lengths ${fa.length} and ${fb.length}`;
}

const sha = (b) => createHash('sha256').update(b).digest('hex');

// The embedded song whole, a seek into it at another rate, speech at two rates, every unit
// mode, and a reverb whose comb gains underflow.
const cases = [
  { song: 'ember.bin', rate: 44100, startMs: 0, lengthMs: 149000 },
  { song: 'ember.bin', rate: 48000, startMs: 60000, lengthMs: 20000 },
  { song: 'speech.bin', rate: 44100, startMs: 0, lengthMs: 6000 },
  { song: 'speech.bin', rate: 22050, startMs: 0, lengthMs: 6000 },
  { song: 'modes.bin', rate: 44100, startMs: 0, lengthMs: 8000 },
  { song: 'modes.bin', rate: 96000, startMs: 1000, lengthMs: 4000 },
  { song: 'reverb.bin', rate: 22050, startMs: 0, lengthMs: 6000 }, // natively the underflow flag cuts the reverb
];

for (const c of cases) {
  test(`wasm render equals native: ${c.song} at ${c.rate} Hz from ${c.startMs} ms for ${c.lengthMs} ms`, () => {
    const image = path.join(work, c.song);
    const native = nativeRender(image, c);
    const wasm = wasmRender(image, c);
    assert.equal(native.length, wasm.length, 'frame count');
    assert.ok(sha(native) === sha(wasm), firstDifference(native, wasm));
    assert.ok(new Float32Array(wasm.buffer, wasm.byteOffset, wasm.length / 4).some((v) => v !== 0), 'silent render');
  });
}

test('a rejected image leaves the song before it playing on', () => {
  const engine = new Engine(engineModule);
  assert.ok(engine.load(readFileSync(path.join(work, 'ember.bin'))).ok);
  engine.play(0);
  engine.render(4096);
  const bad = engine.load(new Uint8Array([1, 2, 3]));
  assert.equal(bad.ok, false);
  assert.match(bad.error, /\S/);
  assert.ok(engine.playing);
  assert.ok(engine.positionMs > 90);
});

test('the song library compiles the embedded source to the native image and writes it back', () => {
  const require = createRequire(import.meta.url);
  const createSongLib = require(path.join(site, 'songlib.js'));
  // Node's fetch takes no file paths: the module's bytes are handed over.
  return createSongLib({ wasmBinary: readFileSync(path.join(site, 'songlib.wasm')) }).then((lib) => {
    const compile = (text, name) => {
      const size = lib.lengthBytesUTF8(text) + 1;
      const p = lib._malloc(size);
      lib.stringToUTF8(text, p, size);
      const n = lib._malloc(name.length + 1);
      lib.stringToUTF8(name, n, name.length + 1);
      const ok = lib._songlib_compile(p, n);
      lib._free(p);
      lib._free(n);
      const bytes = lib.HEAPU8.slice(lib._songlib_result(), lib._songlib_result() + lib._songlib_result_size());
      return { ok, bytes };
    };
    const source = readFileSync(path.join(sourceDir, 'songs/ember.toml'), 'utf8');
    const nativeImage = path.join(work, 'compiled.bin');
    run(tool, ['compile', path.join(sourceDir, 'songs/ember.toml'), '-o', nativeImage]);
    const compiled = compile(source, 'ember.toml');
    assert.equal(compiled.ok, 1);
    assert.ok(Buffer.from(compiled.bytes).equals(readFileSync(nativeImage)));

    const p = lib._malloc(compiled.bytes.length);
    lib.HEAPU8.set(compiled.bytes, p);
    assert.equal(lib._songlib_decompile(p, compiled.bytes.length), 1);
    lib._free(p);
    const text = lib.UTF8ToString(lib._songlib_result());
    assert.ok(Buffer.from(compile(text, 'again.toml').bytes).equals(Buffer.from(compiled.bytes)));

    const broken = compile(source.replace(/\n\[/, '\n[[[oops\n['), 'broken.toml');
    assert.equal(broken.ok, 0);
    assert.match(new TextDecoder().decode(broken.bytes), /^broken\.toml:\d+:\d+: /);
  });
});
