// Pieces of the pages: meters, the drop zone and file input, the error box.

export function showError(box, text) {
  box.hidden = !text;
  box.textContent = text ?? '';
}

// Sixteen channel meters and the master, from mean-square levels (dB, -60 to 0).
export function buildMeters(parent) {
  const bars = [];
  for (let ch = 0; ch <= 16; ++ch) {
    const m = document.createElement('div');
    m.className = ch === 16 ? 'meter master' : 'meter';
    m.innerHTML = `<div class="pair"><div class="fill"></div><div class="fill"></div></div><span>${ch === 16 ? 'M' : ch + 1}</span>`;
    parent.appendChild(m);
    bars.push(m.querySelectorAll('.fill'));
  }
  const toHeight = (ms) => {
    const db = ms > 0 ? 10 * Math.log10(ms) : -120;
    return Math.max(0, Math.min(1, (db + 60) / 60));
  };
  return {
    update(levels) {
      for (let ch = 0; ch <= 16; ++ch) {
        bars[ch][0].style.height = `${(100 * toHeight(levels[2 * ch])).toFixed(1)}%`;
        bars[ch][1].style.height = `${(100 * toHeight(levels[2 * ch + 1])).toFixed(1)}%`;
      }
      parent.dataset.active = String(Array.from(levels).filter((v) => v > 1e-9).length);
    },
  };
}

export function bindSongInputs(app, zone, input) {
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', async (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    const file = e.dataTransfer && e.dataTransfer.files[0];
    if (file) await app.loadFile(file);
  });
  input.addEventListener('change', async () => {
    if (input.files[0]) await app.loadFile(input.files[0]);
    input.value = '';
  });
}
