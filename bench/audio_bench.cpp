// The sound output's cost: one worker pass (callback, conversion into the ring) and the
// conversion alone, in nanoseconds per stereo frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "audio/sound_control.h"
#include "audio/soundout.h"
#include "audio/virtual_device.h"

namespace {

using namespace ember;

// A callback that costs next to nothing: copies one prepared ring of floats.
struct Source {
  std::vector<float> ring = std::vector<float>(RING_FRAMES * 2);
  Source() {
    for (size_t i = 0; i < ring.size(); ++i) ring[i] = static_cast<float>(static_cast<int>(i % 4001) - 2000) / 1900.0f;
  }
  static void render(void* context, float* buffer, uint32_t frames) {
    std::memcpy(buffer, static_cast<Source*>(context)->ring.data(), frames * 2 * sizeof(float));
  }
};

// Wall time of the whole timing loop over the frames it handled.
void perFrame(benchmark::State& state, std::chrono::steady_clock::time_point start, int64_t frames) {
  const std::chrono::duration<double, std::nano> ns = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(frames);
  state.counters["ns_per_frame"] = ns.count() / static_cast<double>(frames);
}

// range(0): bytes the cursor moves between passes (4096: 1024 frames, about 23 ms of audio).
void BM_WorkerPass(benchmark::State& state) {
  static VirtualRingDevice device(VIRTUAL_CLOCK_STEPPED);
  static Source source;
  soundUseDevice(&device, false);
  soundOpen(&Source::render, &source, nullptr);
  const uint32_t step = static_cast<uint32_t>(state.range(0));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    device.advance(step);
    soundWorkerPass();
  }
  perFrame(state, start, static_cast<int64_t>(state.iterations()) * (step / 4));
  soundClose();
  soundUseDevice(nullptr, true);
}
BENCHMARK(BM_WorkerPass)->Arg(4096)->Arg(32768)->Arg(65504);

void BM_ConvertToPcm16(benchmark::State& state) {
  Source source;
  std::vector<int16_t> out(RING_FRAMES * 2);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    convertToPcm16(source.ring.data(), RING_FRAMES * 2, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  perFrame(state, start, static_cast<int64_t>(state.iterations()) * RING_FRAMES);
}
BENCHMARK(BM_ConvertToPcm16);

}  // namespace
