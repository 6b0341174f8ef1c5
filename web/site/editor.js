// The sound editor: every field of the current song's patches as a knob or a switch, grouped by
// unit and named as song sources name them. A change goes into the image in place and is heard
// from the engine's next frame; notes come from the computer keyboard and Web MIDI; undo; the
// edited song saves as an image and as a source.
import { App, download, formatTime } from './app.js';
import { bindSongInputs, buildMeters, showError } from './ui.js';

const $ = (id) => document.getElementById(id);
const app = await App.create();
const fields = JSON.parse(app.lib.m.UTF8ToString(app.lib.m._songlib_fields_json()));
const meters = buildMeters($('meters'));
bindSongInputs(app, $('drop'), $('open'));

// The units of a patch, by byte range.
const SECTIONS = [
  ['Voice', 0, 1],
  ['Oscillators', 2, 19],
  ['Filters', 20, 27],
  ['Distortion', 28, 31],
  ['Envelopes', 32, 43],
  ['LFOs', 44, 57],
  ['Voice', 58, 58],
  ['Channel strip', 59, 88],
];
const ROUTES_AT = 90; // route count at byte 89, then source, amount, dest per route

const editor = {
  program: 0,
  undo: [], // {offset, before, after}
  original: null,
  controls: new Map(), // image offset -> {set(value)}
};
window.ember = app;
window.emberEditor = editor;

const u32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

function patchCount() {
  const map = app.engine.patchMapOffset;
  return u32(app.song.image, map) / 4;
}

function patchOffset(program) {
  const map = app.engine.patchMapOffset;
  return map + u32(app.song.image, map + 4 * program);
}

// Sets one byte as an edit: into the image everywhere, onto the undo list.
function edit(offset, value) {
  const before = app.song.image[offset];
  if (before === value) return;
  app.setByte(offset, value);
  editor.undo.push({ offset, before, after: value });
  $('undo').disabled = false;
  editor.controls.get(offset)?.set(value);
}

function undo() {
  const last = editor.undo.pop();
  if (!last) return;
  app.setByte(last.offset, last.before);
  editor.controls.get(last.offset)?.set(last.before);
  $('undo').disabled = editor.undo.length === 0;
}

// A knob: drag up and down, the wheel, or arrows (Page keys step by 8, Home and End).
function knob(label, offset, min, max, centred) {
  const el = document.createElement('div');
  el.className = 'knob';
  el.tabIndex = 0;
  el.setAttribute('role', 'slider');
  el.setAttribute('aria-label', label);
  el.setAttribute('aria-valuemin', String(min));
  el.setAttribute('aria-valuemax', String(max));
  el.dataset.offset = String(offset);
  el.innerHTML = `<svg viewBox="0 0 40 40"><circle class="face" cx="20" cy="20" r="15" fill="#0d0c0a" stroke="#5a4d3c" stroke-width="2"/>
    <path class="arc" fill="none" stroke="#ff7a2f" stroke-width="3" stroke-linecap="round"/>
    <line class="hand" x1="20" y1="20" x2="20" y2="8" stroke="#efe6d8" stroke-width="2" stroke-linecap="round"/></svg>
    <span class="value"></span><span class="label"></span>`;
  el.querySelector('.label').textContent = label;
  const arc = el.querySelector('.arc');
  const hand = el.querySelector('.hand');
  let value = app.song.image[offset];
  const original = editor.original[offset];
  const angle = (v) => -135 + (270 * (v - min)) / Math.max(1, max - min);
  const point = (deg, r) => {
    const a = ((deg - 90) * Math.PI) / 180;
    return [20 + r * Math.cos(a), 20 + r * Math.sin(a)];
  };
  const set = (v) => {
    value = v;
    el.setAttribute('aria-valuenow', String(v));
    el.querySelector('.value').textContent = centred ? `${v - 64 >= 0 ? '+' : ''}${v - 64}` : String(v);
    const from = centred ? 0 : -135;
    const to = angle(v);
    const [x1, y1] = point(Math.min(from, to), 17);
    const [x2, y2] = point(Math.max(from, to), 17);
    const large = Math.abs(to - from) > 180 ? 1 : 0;
    arc.setAttribute('d', `M ${x1} ${y1} A 17 17 0 ${large} 1 ${x2} ${y2}`);
    hand.setAttribute('transform', `rotate(${to} 20 20)`);
    el.classList.toggle('changed', v !== original);
  };
  const change = (v) => edit(offset, Math.max(min, Math.min(max, Math.round(v))));
  el.addEventListener('keydown', (e) => {
    const steps = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1, PageUp: 8, PageDown: -8 };
    if (e.key in steps) change(value + steps[e.key]);
    else if (e.key === 'Home') change(min);
    else if (e.key === 'End') change(max);
    else return;
    e.preventDefault();
    e.stopPropagation();
  });
  el.addEventListener('wheel', (e) => {
    e.preventDefault();
    change(value + (e.deltaY < 0 ? 1 : -1));
  });
  el.addEventListener('pointerdown', (e) => {
    el.focus();
    el.setPointerCapture(e.pointerId);
    const y0 = e.clientY;
    const v0 = value;
    const move = (m) => change(v0 + ((y0 - m.clientY) * (max - min)) / 150);
    const up = () => {
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
  });
  el.addEventListener('dblclick', () => change(centred ? 64 : original));
  set(value);
  editor.controls.set(offset, { set });
  return el;
}

// A switch: the named values of a mode field (a raw value without a name is kept and shown).
function choice(label, offset, names, max) {
  const el = document.createElement('label');
  el.className = 'choice';
  const select = document.createElement('select');
  select.dataset.offset = String(offset);
  select.setAttribute('aria-label', label);
  const fill = (v) => {
    select.textContent = '';
    const values = names.map((_, i) => i);
    if (!values.includes(v)) values.push(v);
    for (const i of values) {
      const o = document.createElement('option');
      o.value = String(i);
      o.textContent = i < names.length && names[i] ? names[i] : `${i}`;
      select.appendChild(o);
    }
    select.value = String(v);
  };
  select.addEventListener('change', () => edit(offset, Math.min(max, Number(select.value))));
  fill(app.song.image[offset]);
  editor.controls.set(offset, { set: fill });
  el.append(select, document.createTextNode(label));
  return el;
}

function control(field, base) {
  const offset = base + field.byte;
  if (field.names.length > 0) return choice(field.key, offset, field.names, field.max);
  return knob(field.key, offset, field.min, field.max, field.centred);
}

function buildPatch() {
  const groups = $('groups');
  groups.textContent = '';
  editor.controls.clear();
  const base = patchOffset(editor.program);
  const sections = new Map();
  for (const [title, first, last] of SECTIONS) {
    let section = sections.get(title);
    if (!section) {
      section = document.createElement('div');
      section.className = 'group';
      section.innerHTML = `<h2></h2>`;
      section.querySelector('h2').textContent = title;
      sections.set(title, section);
      groups.appendChild(section);
    }
    const units = new Map();
    for (const f of fields.patch.slice(first, last + 1)) {
      const unitName = f.group || '';
      let unit = units.get(unitName);
      if (!unit) {
        unit = document.createElement('div');
        unit.className = 'unit';
        unit.innerHTML = `<h3></h3><div class="controls"></div>`;
        unit.querySelector('h3').textContent = unitName;
        units.set(unitName, unit);
        section.appendChild(unit);
      }
      unit.querySelector('.controls').appendChild(control(f, base));
    }
  }
  // The modulation routes this patch has: source, amount, destination (a route can be turned
  // down to amount 64 or pointed elsewhere; the image keeps its number of routes).
  const routes = document.createElement('div');
  routes.className = 'group';
  routes.innerHTML = '<h2>Routes</h2>';
  const count = app.song.image[base + 89];
  const destNames = fields.patch.slice(0, 88).map((f) => f.path);
  for (let r = 0; r < count; ++r) {
    const at = base + ROUTES_AT + 3 * r;
    const unit = document.createElement('div');
    unit.className = 'unit';
    unit.innerHTML = `<h3>route ${r + 1}</h3><div class="controls"></div>`;
    const c = unit.querySelector('.controls');
    c.append(choice('source', at, fields.sources, 255), knob('amount', at + 1, 0, 127, true), choice('dest', at + 2, destNames, 255));
    routes.appendChild(unit);
  }
  if (count === 0) routes.insertAdjacentHTML('beforeend', '<span class="dim">none</span>');
  groups.appendChild(routes);
}

function buildPrograms() {
  const select = $('program');
  select.textContent = '';
  for (let p = 0; p < patchCount(); ++p) {
    const o = document.createElement('option');
    o.value = String(p);
    o.textContent = `program ${p}`;
    select.appendChild(o);
  }
  editor.program = Math.min(editor.program, patchCount() - 1);
  select.value = String(editor.program);
}

function showSong() {
  const s = app.song;
  editor.original = s.image.slice();
  editor.undo = [];
  $('undo').disabled = true;
  $('song-name').textContent = s.title || s.name;
  for (const id of ['play', 'save-image', 'save-source']) $(id).disabled = false;
  buildPrograms();
  buildPatch();
  keyProgram();
}

app.addEventListener('song', () => {
  showError($('error'), null);
  showSong();
});
app.addEventListener('error', (e) => showError($('error'), e.detail));
app.addEventListener('status', () => {
  $('position').textContent = formatTime(app.status.positionMs);
  $('play').innerHTML = app.status.running ? '&#10074;&#10074; Pause song' : '&#9654; Play song';
  meters.update(app.status.levels);
});

$('program').addEventListener('change', () => {
  editor.program = Number($('program').value);
  buildPatch();
  keyProgram();
});
$('undo').addEventListener('click', undo);
$('play').addEventListener('click', async () => {
  if (!app.node) await app.start(true);
  else if (app.status.running) app.pause();
  else app.resume();
});

const stem = () => (app.song.name.replace(/\.[^.]*$/, '') || 'song') + '-edited';
$('save-image').addEventListener('click', () => download(app.song.image, `${stem()}.bin`, 'application/octet-stream'));
$('save-source').addEventListener('click', () => {
  try {
    const text = app.lib.decompile(app.song.image, app.song.title, app.song.author);
    download(new TextEncoder().encode(text), `${stem()}.toml`, 'text/plain');
  } catch (e) {
    showError($('error'), String(e.message || e));
  }
});

// Notes: the computer keyboard as two rows of a piano from the octave shown, and Web MIDI.
const channelSelect = $('key-channel');
for (let ch = 0; ch < 16; ++ch) channelSelect.add(new Option(String(ch + 1), String(ch)));
channelSelect.value = '12';
const keyChannel = () => Number(channelSelect.value);
// The keyboard's channel plays the patch being edited.
function keyProgram() {
  app.message(0xc0 | keyChannel(), editor.program);
}
channelSelect.addEventListener('change', keyProgram);

const KEYS = 'awsedftgyhujkolp;';
let octave = 4;
const held = new Map(); // key -> note
async function noteOn(note, velocity) {
  if (!app.node) {
    await app.start(false);
    keyProgram();
  }
  app.message(0x90 | keyChannel(), note, velocity);
}
const noteOff = (note) => app.message(0x90 | keyChannel(), note, 0);

document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.metaKey) {
    if (e.key === 'z') {
      e.preventDefault();
      undo();
    }
    return;
  }
  if (e.target instanceof HTMLSelectElement || e.target instanceof HTMLInputElement || e.repeat) return;
  const k = e.key.toLowerCase();
  if (k === 'z' || k === 'x') {
    octave = Math.max(0, Math.min(9, octave + (k === 'z' ? -1 : 1)));
    $('octave').textContent = String(octave);
    return;
  }
  const i = KEYS.indexOf(k);
  if (i < 0 || held.has(k)) return;
  const note = Math.min(127, 12 * (octave + 1) + i);
  held.set(k, note);
  noteOn(note, 100);
});
document.addEventListener('keyup', (e) => {
  const k = e.key.toLowerCase();
  if (!held.has(k)) return;
  noteOff(held.get(k));
  held.delete(k);
});

// Web MIDI on request (the browser asks the user): every input's notes and bends play on the
// keyboard's channel.
function connectMidi() {
  navigator
    .requestMIDIAccess()
    .then((midi) => {
      const bind = () => {
        let n = 0;
        for (const input of midi.inputs.values()) {
          n++;
          input.onmidimessage = (m) => {
            const [status, d1, d2] = m.data;
            const type = status & 0xf0;
            if (type === 0x90 || type === 0x80) noteOn(d1, type === 0x80 ? 0 : d2);
            else if (type === 0xe0 && app.node) app.message(0xe0 | keyChannel(), d1, d2);
          };
        }
        $('midi').textContent = n ? `MIDI: ${n} input${n > 1 ? 's' : ''}` : 'MIDI: no inputs';
      };
      midi.onstatechange = bind;
      bind();
      $('midi-connect').hidden = true;
    })
    .catch(() => {
      $('midi').textContent = 'MIDI: not allowed';
    });
}
if (navigator.requestMIDIAccess) {
  $('midi-connect').hidden = false;
  $('midi-connect').addEventListener('click', connectMidi);
} else {
  $('midi').textContent = 'MIDI: not in this browser';
}

const q = new URLSearchParams(location.search).get('song');
if (q) $('to-player').href = `index.html?song=${encodeURIComponent(q)}`;
await app.loadInitial();
document.body.dataset.ready = '1';
