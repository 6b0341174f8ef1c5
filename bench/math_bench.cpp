// Math helpers: the per-sample approximations and the set-up curves.
#include <benchmark/benchmark.h>

#include "dsp/mathutil.h"

namespace {

using namespace ember;

// A sweep of arguments in registers: the loop measures the helper, not memory.
void BM_FastSin(benchmark::State& state) {
  float x = -20.0f, acc = 0.0f;
  for (auto _ : state) {
    acc += fastSin(x);
    // Steps of 0.001 from -20 to 20 take about 40000 calls a sweep and cover more than six periods
    // of the sine, on both sides of zero.
    x += 0.001f;
    if (x > 20.0f) x = -20.0f;
  }
  // Using the sum once after the loop keeps the calls from being removed as dead code, without a
  // store in every iteration.
  benchmark::DoNotOptimize(acc);
}
BENCHMARK(BM_FastSin);

void BM_FastAtan(benchmark::State& state) {
  float x = -50.0f, acc = 0.0f;
  for (auto _ : state) {
    acc += fastAtan(x);
    x += 0.003f;
    if (x > 50.0f) x = -50.0f;
  }
  benchmark::DoNotOptimize(acc);
}
BENCHMARK(BM_FastAtan);

void BM_CalcFreq(benchmark::State& state) {
  float x = 0.0f, acc = 0.0f;
  for (auto _ : state) {
    acc += calcFreq(x);
    x += kInv128;
    if (x > 1.0f) x = 0.0f;
  }
  benchmark::DoNotOptimize(acc);
}
BENCHMARK(BM_CalcFreq);

void BM_PowXY(benchmark::State& state) {
  // The base starts at 0.01 and returns there after passing 4, so it is never zero or negative.
  // The exponent stays fixed.
  float x = 0.01f, acc = 0.0f;
  for (auto _ : state) {
    acc += powXY(x, 0.37f);
    x += 0.01f;
    if (x > 4.0f) x = 0.01f;
  }
  benchmark::DoNotOptimize(acc);
}
BENCHMARK(BM_PowXY);

void BM_NextRandomUnit(benchmark::State& state) {
  uint32_t s = 1;
  float acc = 0.0f;
  for (auto _ : state) acc += unitFromBits(nextRandom(s));
  benchmark::DoNotOptimize(acc);
}
BENCHMARK(BM_NextRandomUnit);

void BM_SetSampleRate(benchmark::State& state) {
  int32_t rate = 44100;
  for (auto _ : state) {
    setSampleRate(rate);
    // Alternating the two rates means that no call repeats the rate of the call before it.
    rate = rate == 44100 ? 48000 : 44100;
    benchmark::DoNotOptimize(engineConstants.frameSize);
  }
}
BENCHMARK(BM_SetSampleRate);

}  // namespace
