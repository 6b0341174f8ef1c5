// The voice paths side by side: 64 held heavy voices (three TriSaw, two ladders in series,
// arctangent distortion, every channel effect on) and the embedded song, per path, as
// real-time factors.
#include <benchmark/benchmark.h>

#include "bench_cases.h"
#include "data/embedded_song.h"
#include "synth/voice_lanes.h"

namespace {

using namespace ember;

bool select(benchmark::State& state) {
  const LanePath path = static_cast<LanePath>(state.range(0));
  if (!lanePathRuns(path)) {
    state.SkipWithError("the processor or the build lacks this path");
    return false;
  }
  lanePathSet(path);
  return true;
}

void BM_HeavyVoices64(benchmark::State& state) {
  if (!select(state)) return;
  double rt = 0.0;
  for (auto _ : state) rt = bench::heavyVoicesRealtime(5.0);
  state.counters["realtime"] = rt;
  lanePathSet(lanePathBest());
}
BENCHMARK(BM_HeavyVoices64)
    ->ArgName("path")
    ->DenseRange(0, LANE_PATH_COUNT - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_EmbeddedSong(benchmark::State& state) {
  if (!select(state)) return;
  double rt = 0.0;
  for (auto _ : state) rt = bench::songRealtime(embeddedSong, embeddedSongSize, nullptr);
  state.counters["realtime"] = rt;
  lanePathSet(lanePathBest());
}
BENCHMARK(BM_EmbeddedSong)
    ->ArgName("path")
    ->DenseRange(0, LANE_PATH_COUNT - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
