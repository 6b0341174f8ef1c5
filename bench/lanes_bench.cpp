// The voice paths side by side: 64 held heavy voices (three TriSaw, two ladders in series,
// arctangent distortion, every channel effect on) and the embedded song, per path, as
// real-time factors.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "data/embedded_song.h"
#include "dsp/fpmode.h"
#include "player/player.h"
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

// The voice render alone: the voices of one frame at eight points of the embedded song (every
// 3.7 s from the start), each rendered 50 times on from a copy of the engine there, into its
// channel's buffer as a frame renders them (the modes, and so the plan, stay).
void BM_SongVoices(benchmark::State& state) {
  if (!select(state)) return;
  std::string error;
  playerInit(1000);
  if (playerLoadChecked(embeddedSong, embeddedSongSize, 44100, error) == 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  playerPlay(0);
  std::vector<float> buffer(2 * 4096);
  std::vector<std::unique_ptr<SynthState>> points;
  for (int k = 0; k < 8; ++k) {
    for (int b = 0; b < 40; ++b) playerRender(buffer.data(), 4096, 0);
    points.push_back(std::make_unique<SynthState>(playerSynthState()));
  }
  playerUnload();
  FpModeScope mode;
  for (auto _ : state) {
    for (auto& s : points) {
      int voices[VOICE_COUNT];
      float* outs[VOICE_COUNT];
      int count = 0;
      for (int v = 0; v < VOICE_COUNT; ++v) {
        if (s->voiceChannel[v] == -1) continue;
        voices[count] = v;
        outs[count++] = s->stripBuf[s->voiceChannel[v] % CHANNEL_COUNT];
      }
      for (int rep = 0; rep < 50; ++rep) {
        std::memset(s->stripBuf, 0, sizeof s->stripBuf);
        voiceRenderAcross(*s, voices, outs, count, 128);
      }
    }
  }
  benchmark::DoNotOptimize(points[0]->stripBuf[0][0]);
  lanePathSet(lanePathBest());
}
BENCHMARK(BM_SongVoices)->ArgName("path")->DenseRange(0, LANE_PATH_COUNT - 1)->Unit(benchmark::kMicrosecond);

using LaneFn = void (*)(const float*, float*, int);

// One of the lane math functions (sse2, avx2, avx512: range(0) picks the path) over the 4096
// samples that input(i, u) gives for i and a scattered u in [0, 1).
template <class Input>
void laneMath(benchmark::State& state, const LaneFn (&fns)[3], Input input) {
  const LanePath path = static_cast<LanePath>(state.range(0));
  if (!lanePathRuns(path) || path == LanePath::Scalar) {
    state.SkipWithError("the processor or the build lacks this path");
    return;
  }
  const LaneFn run = fns[static_cast<int>(path) - 1];
  constexpr int kCount = 4096;
  alignas(64) static float in[kCount];
  alignas(64) static float out[kCount];
  for (int i = 0; i < kCount; ++i) in[i] = input(static_cast<float>((i * 2654435761u) % 1000u) / 1000.0f);
  for (auto _ : state) {
    run(in, out, kCount);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// The lanes' arctangent over [-3, 3] (nearly every vector holds both branches, as the
// overdrive's input does: mix 1), over (-1, 1) (mix 0) and over [1, 7] (mix 2).
void BM_LaneArctangent(benchmark::State& state) {
  const int mix = static_cast<int>(state.range(1));
  laneMath(state, {fastAtanLanesSse2, fastAtanLanesAvx2, fastAtanLanesAvx512}, [mix](float u) {
    return mix == 0 ? 1.98f * u - 0.99f : mix == 1 ? 6.0f * u - 3.0f : 1.0f + 6.0f * u;
  });
}
BENCHMARK(BM_LaneArctangent)->ArgNames({"path", "mix"})->ArgsProduct({{1, 2, 3}, {0, 1, 2}});

// The lanes' sine over [0, 2 pi).
void BM_LaneSine(benchmark::State& state) {
  laneMath(state, {fastSinLanesSse2, fastSinLanesAvx2, fastSinLanesAvx512}, [](float u) { return 6.28f * u; });
}
BENCHMARK(BM_LaneSine)->ArgName("path")->DenseRange(1, 3);

}  // namespace
