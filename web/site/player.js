// The player page: plays the current song through the AudioWorklet once clicked, shows position,
// bar and meters, seeks, pauses, and takes songs from a file, a drop or the link.
import { App, formatTime } from './app.js';
import { bindSongInputs, buildMeters, showError } from './ui.js';

const $ = (id) => document.getElementById(id);

const app = await App.create();
window.ember = app;
const meters = buildMeters($('meters'));
bindSongInputs(app, $('drop'), $('open'));

function showSong() {
  const s = app.song;
  $('song-name').textContent = s.title || s.name;
  $('song-credit').textContent = s.author ? `${s.author} \u00b7 ${s.name}` : s.name;
  $('length').textContent = formatTime(s.lengthMs);
  $('seek').max = String(Math.max(1, Math.round(s.lengthMs)));
  $('seek').disabled = false;
  $('play').disabled = false;
  $('offline').disabled = false;
  const q = new URLSearchParams(location.search).get('song');
  $('to-editor').href = q ? `editor.html?song=${encodeURIComponent(q)}` : 'editor.html';
}

app.addEventListener('song', () => {
  showError($('error'), null);
  showSong();
});
app.addEventListener('error', (e) => showError($('error'), e.detail));

let seeking = false;
app.addEventListener('status', () => {
  const st = app.status;
  $('position').textContent = formatTime(st.positionMs);
  const row = app.barAt(st.positionMs);
  $('bar').textContent = row ? `bar ${row.bar + 1} \u00b7 ${row.beat32 + 1}/${row.per32}` : '';
  if (!seeking) $('seek').value = String(Math.round(st.positionMs));
  $('play').innerHTML = st.running ? '&#10074;&#10074; Pause' : '&#9654; Play';
  meters.update(st.levels);
});

async function playOrPause() {
  if (!app.node) {
    await app.start();
  } else if (app.status.running) {
    app.pause();
  } else {
    app.resume();
  }
}

$('play').addEventListener('click', playOrPause);
$('seek').addEventListener('input', () => {
  seeking = true;
});
$('seek').addEventListener('change', () => {
  seeking = false;
  app.seek(Number($('seek').value));
});
document.addEventListener('keydown', (e) => {
  if (e.target instanceof HTMLInputElement && e.target.type !== 'range') return;
  if (e.key === ' ') {
    e.preventDefault();
    playOrPause();
  } else if (app.node && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) {
    e.preventDefault();
    app.seek(Math.max(0, app.status.positionMs + (e.key === 'ArrowLeft' ? -5000 : 5000)));
  }
});

$('offline').addEventListener('click', async () => {
  $('offline').disabled = true;
  $('offline-result').textContent = 'rendering\u2026';
  const r = await app.offlineRender(30);
  $('offline-result').textContent = `30 s in ${(r.ms / 1000).toFixed(2)} s (${(30000 / r.ms).toFixed(1)}x real time), ${r.sha ? `SHA-256 ${r.sha.slice(0, 16)}\u2026` : ''}`;
  $('offline').disabled = false;
});

await app.loadInitial();
document.body.dataset.ready = '1';
