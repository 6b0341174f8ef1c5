// Voice units: each oscillator mode per sample, the envelope and LFO per tick.
#include <benchmark/benchmark.h>

#include "dsp/env.h"
#include "dsp/lfo.h"
#include "dsp/mathutil.h"
#include "dsp/osc.h"

namespace {

using namespace ember;

constexpr int kBlock = 128;  // one control frame at 44.1 kHz

// Reports the time per sample (or per tick) as "per_item", in seconds with an SI prefix (n = ns).
void perItem(benchmark::State& state, int items) {
  state.counters["per_item"] = benchmark::Counter(
      static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_OscRender(benchmark::State& state) {
  setSampleRate(44100);
  const float mode = static_cast<float>(state.range(0));
  Osc osc{};
  oscInit(osc, 0);
  osc.note = 69.0f;
  const float params[OSC_PARAM_COUNT] = {mode, 0.0f, 64.0f, 66.0f, 40.0f, 100.0f};
  oscSet(osc, params);
  alignas(16) float buf[kBlock];
  alignas(16) float link[2 * kBlock];
  for (int i = 0; i < 2 * kBlock; ++i) link[i] = 0.001f * static_cast<float>(i % 97);
  for (int i = 0; i < kBlock; ++i) buf[i] = 0.01f * static_cast<float>(i % 13);
  for (auto _ : state) {
    oscRender(osc, buf, kBlock, link, link);
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
  perItem(state, kBlock);
}
BENCHMARK(BM_OscRender)->ArgName("mode")->DenseRange(1, 7);

void BM_EnvTick(benchmark::State& state) {
  Env env{};
  envInit(env);
  const float params[ENV_PARAM_COUNT] = {20.0f, 60.0f, 80.0f, 60.0f, 50.0f, 100.0f};
  envSet(env, params);
  int n = 0;
  for (auto _ : state) {
    // Gate held for 300 ticks then released for 200: all stages in turn.
    envTick(env, n < 300 ? 1 : 0);
    n = n == 499 ? 0 : n + 1;
    benchmark::DoNotOptimize(env.out);
  }
  perItem(state, 1);
}
BENCHMARK(BM_EnvTick);

void BM_LfoTick(benchmark::State& state) {
  setSampleRate(44100);
  lfoUseFixedSeed(1u);
  Lfo lfo{};
  lfoInit(lfo);
  const float params[LFO_PARAM_COUNT] = {static_cast<float>(state.range(0)), 0.0f, 0.0f, 90.0f, 0.0f, 2.0f, 40.0f};
  lfoSet(lfo, params);
  for (auto _ : state) {
    lfoTick(lfo);
    benchmark::DoNotOptimize(lfo.out);
  }
  lfoUseCounterSeed();
  perItem(state, 1);
}
BENCHMARK(BM_LfoTick)->ArgName("mode")->DenseRange(0, 4);

}  // namespace
