// The player and the sound editor in headless chromium (the system's, driven by playwright-core),
// served from 127.0.0.1 by web/serve.mjs on a free port. Screenshots of both pages go to
// EMBER_DOCS (the build's pictures folder; `make pictures` puts them in docs/).
// Environment: EMBER_TOOL, EMBER_FIXTURES_TOOL, EMBER_SITE, EMBER_NODE_MODULES, EMBER_DOCS;
// CHROMIUM names the browser when it is not on PATH as chromium.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const tool = process.env.EMBER_TOOL;
const site = process.env.EMBER_SITE;
const docs = process.env.EMBER_DOCS;
if (docs) mkdirSync(docs, { recursive: true });
const { chromium } = createRequire(path.join(process.env.EMBER_NODE_MODULES, 'x.js'))('playwright-core');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      if (existsSync(path.join(dir, name))) return path.join(dir, name);
    }
  }
  throw new Error('no chromium on PATH (set CHROMIUM)');
}

const work = mkdtempSync(path.join(tmpdir(), 'ember-pages-'));

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, `${path.basename(cmd)} ${args.join(' ')}: ${r.stderr}`);
  return r;
}

function nativeSha(seconds) {
  const out = path.join(work, `native-${seconds}.raw`);
  const t0 = performance.now();
  run(tool, ['render', '--raw', '--length', `${seconds * 1000}`, '-o', out]);
  const ms = performance.now() - t0;
  return { sha: createHash('sha256').update(readFileSync(out)).digest('hex'), ms };
}

let server = null;
let serverExit = null;
let baseUrl = '';
let browser = null;

before(async () => {
  server = spawn(process.execPath, [path.join(here, '../../web/serve.mjs'), site, '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  serverExit = new Promise((resolve) => server.once('exit', resolve));
  baseUrl = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start')), 10000);
    server.stdout.once('data', (d) => {
      clearTimeout(timer);
      resolve(String(d).trim());
    });
    server.once('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
  assert.match(baseUrl, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  browser = await chromium.launch({ executablePath: findChromium(), timeout: 30000 });
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (server && server.exitCode === null) {
    process.kill(server.pid, 'SIGTERM');
    const killer = setTimeout(() => process.kill(server.pid, 'SIGKILL'), 3000);
    await serverExit;
    clearTimeout(killer);
  }
  rmSync(work, { recursive: true, force: true });
});

// A page with its console errors and uncaught exceptions collected.
async function open(page, { width = 1100, height = 700 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true });
  const p = await context.newPage();
  const errors = [];
  p.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  p.on('pageerror', (e) => errors.push(e.message));
  await p.goto(baseUrl + page);
  await p.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  return { p, errors, context };
}

const status = (p) => p.evaluate(() => ({ ...window.ember.status, levels: Array.from(window.ember.status.levels) }));

async function dropFile(p, name, text) {
  const transfer = await p.evaluateHandle(
    ([n, t]) => {
      const dt = new DataTransfer();
      dt.items.add(new File([t], n, { type: 'text/plain' }));
      return dt;
    },
    [name, text],
  );
  await p.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });
}

test('player: no console errors, the offline render equals native, a click plays with moving meters, pause and seek', async () => {
  const { p, errors, context } = await open('index.html');
  try {
    assert.equal(await p.textContent('#song-name'), 'ember', 'the embedded song from its source, with its title');

    const page = await p.evaluate(() => window.ember.offlineRender(30).then((r) => ({ sha: r.sha, ms: r.ms })));
    const native = nativeSha(30);
    assert.equal(page.sha, native.sha, 'first 30 s rendered in the page against ember render --raw');
    console.log(`# 30 s offline: chromium ${page.ms.toFixed(0)} ms (${(30000 / page.ms).toFixed(1)}x real time); native ember render ${native.ms.toFixed(0)} ms`);

    await p.click('#play');
    await p.waitForFunction(() => window.ember.status.running && window.ember.status.positionMs > 1500, null, { timeout: 15000 });
    await p.waitForFunction(() => Number(document.getElementById('meters').dataset.active) > 2);
    const playing = await status(p);
    assert.ok(playing.levels[32] > 0, 'master meter');
    assert.match(await p.textContent('#bar'), /^bar \d+ \u00b7 \d+\/\d+$/);

    await p.click('#play'); // pause
    await p.waitForFunction(() => !window.ember.status.running);
    const pausedAt = (await status(p)).positionMs;
    await p.waitForTimeout(300);
    assert.equal((await status(p)).positionMs, pausedAt, 'the position holds while paused');

    await p.$eval('#seek', (s) => {
      s.value = '60000';
      s.dispatchEvent(new Event('change'));
    });
    await p.click('#play'); // resume at the new place
    await p.waitForFunction(() => window.ember.status.running && window.ember.status.positionMs >= 60000, null, { timeout: 10000 });
    assert.ok((await status(p)).positionMs < 63000);
    await p.waitForFunction(() => window.ember.status.positionMs > 62000);
    if (docs) await p.screenshot({ path: path.join(docs, 'web-player.png') });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('player: a linked image plays, then a dropped source; a compile error shows its line while the last good song plays on', async () => {
  run(process.env.EMBER_FIXTURES_TOOL, [work]);
  const sourcePath = path.join(work, 'modes.toml');
  run(tool, ['decompile', path.join(work, 'modes.bin'), '-o', sourcePath]);
  const source = readFileSync(sourcePath, 'utf8');
  const { p, errors, context } = await open('index.html?song=songs/ember.bin');
  try {
    assert.equal(await p.textContent('#song-name'), 'ember.bin', 'the song the link names');
    await p.click('#play');
    await p.waitForFunction(() => window.ember.status.running && window.ember.status.positionMs > 500);
    await dropFile(p, 'modes.toml', source);
    await p.waitForFunction(() => document.getElementById('song-name').textContent === 'modes.toml');
    await p.waitForFunction(() => window.ember.status.positionMs > 200 && window.ember.status.positionMs < 4000);
    await p.waitForFunction(() => window.ember.status.levels.slice(0, 24).some((v) => v > 0));

    const lines = source.split('\n');
    const bad = lines.findIndex((l) => /^\[\[?patch/.test(l)) + 2; // a line inside the first patch
    lines.splice(bad - 1, 0, 'this is = not toml');
    await dropFile(p, 'broken.toml', lines.join('\n'));
    await p.waitForSelector('#error:not([hidden])');
    assert.match(await p.textContent('#error'), new RegExp(`^broken\\.toml:${bad}:\\d+: `));
    assert.equal(await p.textContent('#song-name'), 'modes.toml');
    const before = (await status(p)).positionMs;
    await p.waitForFunction((t) => window.ember.status.running && window.ember.status.positionMs > t + 300, before);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
  // A link to a song that is not there: the embedded song, and the reason shown.
  const missing = await open('index.html?song=songs/missing.bin');
  try {
    assert.equal(await missing.p.textContent('#song-name'), 'ember');
    assert.match(await missing.p.textContent('#error'), /songs\/missing\.bin: 404/);
  } finally {
    await missing.context.close();
  }
});

test('editor: a knob changes the render from the next frame, saves differ in that byte only, undo, a key sounds a note', async () => {
  const { p, errors, context } = await open('editor.html', { width: 1280, height: 1640 });
  try {
    // The program that channel 1 plays 5 s into the song, and its pan knob.
    const program = await p.evaluate(async () => {
      const { Engine } = await import('./engine.js');
      const e = new Engine(window.ember.module);
      e.load(window.ember.song.image);
      e.play(5000);
      e.render(256);
      return e.programs()[0];
    });
    await p.selectOption('#program', String(program));
    const offset = await p.evaluate((prog) => {
      const img = window.ember.song.image;
      const map = window.ember.engine.patchMapOffset;
      const at = map + 4 * prog;
      return map + (img[at] | (img[at + 1] << 8) | (img[at + 2] << 16) | (img[at + 3] << 24)) + 0;
    }, program);
    const knob = `.knob[data-offset="${offset}"]`;
    const before = Number(await p.getAttribute(knob, 'aria-valuenow'));
    await p.focus(knob);
    for (let i = 0; i < 20; ++i) await p.keyboard.press('ArrowLeft');
    const after = Number(await p.getAttribute(knob, 'aria-valuenow'));
    assert.equal(after, before - 20);

    // The edit made at frame F of a render from the start: equal before F, different from the
    // first frame boundary after it on.
    const F = 5 * 44100 + 37;
    const diff = await p.evaluate(
      async ([f, off, v]) => {
        const ed = window.emberEditor;
        const plain = await window.ember.offlineRender(6, { editAt: { before: ed.original, frame: 1e9, changes: [] } });
        const edited = await window.ember.offlineRender(6, { editAt: { before: ed.original, frame: f, changes: [[off, v]] } });
        const a = plain.samples;
        const b = edited.samples;
        for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return i >> 1;
        return -1;
      },
      [F, offset, after],
    );
    const boundary = Math.ceil(F / 128) * 128;
    assert.ok(diff >= boundary && diff < boundary + 128, `first changed frame ${diff}, edit at ${F}, next frame at ${boundary}`);

    const original = Buffer.from(await p.evaluate(() => Array.from(window.emberEditor.original)));
    const [imageDownload] = await Promise.all([p.waitForEvent('download'), p.click('#save-image')]);
    const saved = readFileSync(await imageDownload.path());
    assert.equal(saved.length, original.length);
    const changed = [...saved.keys()].filter((i) => saved[i] !== original[i]);
    assert.deepEqual(changed, [offset]);
    assert.equal(saved[offset], after);

    const [sourceDownload] = await Promise.all([p.waitForEvent('download'), p.click('#save-source')]);
    const sourceFile = path.join(work, 'edited.toml');
    writeFileSync(sourceFile, readFileSync(await sourceDownload.path()));
    run(tool, ['compile', sourceFile, '-o', path.join(work, 'edited.bin')]);
    assert.ok(readFileSync(path.join(work, 'edited.bin')).equals(saved), 'ember compile of the saved source gives the saved image');


    // A key on the computer keyboard: the first one starts the sound (the song stays paused).
    await p.click('#groups h2'); // focus away from the knob
    await p.keyboard.down('a');
    await p.waitForFunction(() => window.ember.status.levels[24] > 0 || window.ember.status.levels[25] > 0, null, { timeout: 10000 });
    assert.equal((await status(p)).running, false);
    if (docs) await p.screenshot({ path: path.join(docs, 'web-editor.png') });
    await p.keyboard.up('a');

    await p.keyboard.press('Control+z');
    assert.equal(Number(await p.getAttribute(knob, 'aria-valuenow')), after + 1);
    await p.click('#undo');
    for (let i = 0; i < 18; ++i) await p.keyboard.press('Control+z');
    assert.ok(Buffer.from(await p.evaluate(() => Array.from(window.ember.song.image))).equals(original));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
