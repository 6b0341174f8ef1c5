// Every unit of the shared table (cases/bench_cases.h, which `ember bench` times too), one
// benchmark a case, reported per sample, stereo frame or control tick as "per_item"; and the
// control-rate work of a frame over the embedded song's voices.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "data/embedded_song.h"
#include "dsp/fpmode.h"
#include "player/player.h"
#include "synth/modmatrix.h"

namespace {

using namespace ember;

const bool registered = [] {
  for (const bench::UnitCase& c : bench::unitCases()) {
    benchmark::RegisterBenchmark(("BM_Unit/" + c.name).c_str(), [c](benchmark::State& state) {
      FpModeScope fp;
      for (auto _ : state) c.run();
      state.counters["per_item"] = benchmark::Counter(
          static_cast<double>(c.items), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    });
  }
  return true;
}();

}  // namespace

namespace {

// The control-rate work of a frame (controlTick: each voice's matrix, set and tick, then every
// channel's matrix and set), over the voices and channels of the embedded song at eight points
// of it, 64 frames from each point (the voices start again from the point, the channels go
// on), reported per frame.
struct ControlSnapshot {
  Voice voices[VOICE_COUNT];
  int32_t voiceChannel[VOICE_COUNT];
  float voiceParams[VOICE_COUNT][VOICE_PARAM_COUNT];
};

void BM_ControlFrame(benchmark::State& state) {
  std::string error;
  playerInit(1000);
  if (!playerLoadChecked(embeddedSong, embeddedSongSize, 44100, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<float> buffer(2 * 4096);
  std::vector<ControlSnapshot> points(8);
  playerPlay(0);
  SynthState& synth = playerSynthState();
  for (ControlSnapshot& point : points) {
    for (int i = 0; i < 40; ++i) playerRender(buffer.data(), 4096, 0);  // 3.7 s apart
    std::memcpy(point.voices, synth.voices, sizeof point.voices);
    std::memcpy(point.voiceChannel, synth.voiceChannel, sizeof point.voiceChannel);
    std::memcpy(point.voiceParams, synth.voiceParams, sizeof point.voiceParams);
  }
  FpModeScope fp;
  size_t at = 0;
  constexpr int kFrames = 64;
  for (auto _ : state) {
    const ControlSnapshot& point = points[at++ % points.size()];
    std::memcpy(synth.voices, point.voices, sizeof point.voices);
    std::memcpy(synth.voiceChannel, point.voiceChannel, sizeof point.voiceChannel);
    std::memcpy(synth.voiceParams, point.voiceParams, sizeof point.voiceParams);
    for (int f = 0; f < kFrames; ++f) controlTick(synth);
  }
  playerUnload();
  state.counters["per_frame"] = benchmark::Counter(
      kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ControlFrame);

}  // namespace
