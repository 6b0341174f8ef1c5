// The player's render path: sequencer steps and the engine together, on a busy test song, in
// the sound output's chunk size and in single frames.
#include <benchmark/benchmark.h>

#include <vector>

#include "player/player.h"
#include "songlib/song_model.h"

namespace {

using namespace ember;

// Eight channels of chords and runs, a controller sweep on each, two minutes long.
songlib::SongModel busySong() {
  songlib::SongModel m = songlib::makeSong(96, 500000);
  m.songLength = 96 * 240;
  for (int ch = 0; ch < 8; ++ch) {
    for (int beat = 0; beat < 240; ++beat) {
      m.addNote(ch, 96 * beat, 36 + ch * 5 + beat % 12, 100, 90);
      if (beat % 8 == 0) m.addNote(ch, 96 * beat, 48 + ch * 3, 90, 96 * 4);
      m.addController(ch, 96 * beat, 1, beat % 128);
    }
  }
  return m;
}

std::vector<uint8_t>& busyImage() {
  static std::vector<uint8_t> image = songlib::encodeSong(busySong());
  return image;
}

void renderBench(benchmark::State& state, uint32_t chunk) {
  std::vector<uint8_t>& image = busyImage();
  std::string error;
  playerInit(1000);
  if (!playerLoadChecked(image.data(), image.size(), 44100, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<float> buffer(2 * static_cast<size_t>(chunk));
  playerPlay(0);
  uint64_t frames = 0;
  for (auto _ : state) {
    if (!playerIsPlaying()) playerPlay(0);
    playerRender(buffer.data(), chunk, 0);
    frames += chunk;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  // Seconds of audio per second of rendering.
  state.counters["realtime"] = benchmark::Counter(static_cast<double>(frames) / 44100.0, benchmark::Counter::kIsRate);
  playerUnload();
}

void BM_PlayerRender4096(benchmark::State& state) { renderBench(state, 4096); }
BENCHMARK(BM_PlayerRender4096);

void BM_PlayerRender1(benchmark::State& state) { renderBench(state, 1); }
BENCHMARK(BM_PlayerRender1);

// The seek: a reset and every step up to one minute in, no samples.
void BM_PlayerSeekOneMinute(benchmark::State& state) {
  std::vector<uint8_t>& image = busyImage();
  std::string error;
  playerInit(1000);
  if (!playerLoadChecked(image.data(), image.size(), 44100, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) playerPlay(60000);
  playerUnload();
}
BENCHMARK(BM_PlayerSeekOneMinute);

}  // namespace
