// Cost of the filter, distortion, DC blocker and bass boost renders, in nanoseconds per sample
// (a stereo unit counts both sides), on frames of 128 samples as the engine renders them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"
#include "dsp/vcf.h"
#include "fx/boost.h"
#include "fx/dcfilter.h"
#include "fx/dist.h"

namespace ember {
namespace {

constexpr int kFrame = 128;

// Fills n samples with a sine of amplitude 0.6 that advances 0.031 radians a sample, about 203
// samples a period. A block of 128 therefore holds roughly 0.63 of a cycle, and a block of 256
// about 1.26.
std::vector<float> testSignal(int n) {
  std::vector<float> b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[i] = 0.6f * std::sin(0.031f * static_cast<float>(i));
  return b;
}

// Reports seconds per processed sample (shown with an SI prefix, e.g. "2.1n").
void perSample(benchmark::State& state, int samplesPerIteration) {
  // The library multiplies the count by the iterations, divides by the elapsed time and then
  // inverts the result. For example, 1000 iterations of 128 samples in 256 us give 128000 samples,
  // or 2 ns each.
  state.counters["per_sample"] = benchmark::Counter(static_cast<double>(samplesPerIteration),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_Vcf(benchmark::State& state) {
  setSampleRate(44100);
  // Declared ahead of the unit's set-up, so the scope is still alive through the timed loop and
  // ends when the function returns.
  FpModeScope fp;
  Vcf v{};
  vcfInit(v);
  // Only the first parameter, the mode, comes from the benchmark argument. The other two stay
  // fixed, so the runs differ in the mode alone.
  const float p[VCF_PARAM_COUNT] = {static_cast<float>(state.range(0)), 90.0f, 100.0f};
  vcfSet(v, p);
  const std::vector<float> src = testSignal(kFrame);
  std::vector<float> buf(kFrame);
  for (auto _ : state) {
    // The state in v carries on from one iteration to the next while the same block repeats. The
    // input therefore steps from about -0.43 back to 0 at each block boundary.
    vcfRender(v, src.data(), buf.data(), kFrame);
    benchmark::DoNotOptimize(buf.data());
  }
  perSample(state, kFrame);
}
BENCHMARK(BM_Vcf)->ArgName("mode")->Arg(1)->Arg(2)->Arg(5)->Arg(6)->Arg(7);

void BM_DistMono(benchmark::State& state) {
  setSampleRate(44100);
  FpModeScope fp;
  Dist d{};
  distInit(d);
  const float p[DIST_PARAM_COUNT] = {static_cast<float>(state.range(0)), 70.0f, 100.0f, 80.0f};
  distSet(d, p);
  const std::vector<float> src = testSignal(kFrame);
  std::vector<float> buf(kFrame);
  for (auto _ : state) {
    // Source and destination are separate buffers, so each iteration distorts the same signal and
    // not its own earlier output.
    distRenderMono(d, src.data(), buf.data(), kFrame);
    benchmark::DoNotOptimize(buf.data());
  }
  perSample(state, kFrame);
}
// Overdrive, clip, bit crusher, sample-and-hold, a state-variable and a ladder filter mode.
BENCHMARK(BM_DistMono)->ArgName("mode")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Arg(10);

void BM_DistStereo(benchmark::State& state) {
  setSampleRate(44100);
  FpModeScope fp;
  Dist d{};
  distInit(d);
  const float p[DIST_PARAM_COUNT] = {static_cast<float>(state.range(0)), 70.0f, 100.0f, 80.0f};
  distSet(d, p);
  const std::vector<float> src = testSignal(2 * kFrame);
  std::vector<float> buf(2 * kFrame);
  for (auto _ : state) {
    distRenderStereo(d, src.data(), buf.data(), kFrame);
    benchmark::DoNotOptimize(buf.data());
  }
  // The render call takes 128 frames, but the count is 256 samples, one for each side. This keeps
  // the figure comparable with the mono benchmark's.
  perSample(state, 2 * kFrame);
}
BENCHMARK(BM_DistStereo)->ArgName("mode")->Arg(1)->Arg(4)->Arg(10);

void BM_DcMono(benchmark::State& state) {
  setSampleRate(44100);
  FpModeScope fp;
  DcFilter dc{};
  dcInit(dc);
  const std::vector<float> src = testSignal(kFrame);
  std::vector<float> buf(kFrame);
  for (auto _ : state) {
    dcRenderMono(dc, src.data(), buf.data(), kFrame);
    benchmark::DoNotOptimize(buf.data());
  }
  perSample(state, kFrame);
}
BENCHMARK(BM_DcMono);

void BM_DcStereo(benchmark::State& state) {
  setSampleRate(44100);
  FpModeScope fp;
  DcFilter dc{};
  dcInit(dc);
  const std::vector<float> src = testSignal(2 * kFrame);
  std::vector<float> buf(2 * kFrame);
  for (auto _ : state) {
    dcRenderStereo(dc, src.data(), buf.data(), kFrame);
    benchmark::DoNotOptimize(buf.data());
  }
  perSample(state, 2 * kFrame);
}
BENCHMARK(BM_DcStereo);

void BM_Boost(benchmark::State& state) {
  setSampleRate(44100);
  FpModeScope fp;
  Boost b{};
  boostInit(b);
  boostSet(b, 64.0f);
  const std::vector<float> src = testSignal(2 * kFrame);
  std::vector<float> buf(2 * kFrame);
  for (auto _ : state) {
    // Without this copy each iteration would boost the result of the one before. The sizes match,
    // so the assignment reuses buf's storage and allocates nothing.
    buf = src;  // in place only; the copy of 256 floats is included in the figure
    boostRender(b, buf.data(), kFrame);
    benchmark::DoNotOptimize(buf.data());
  }
  perSample(state, 2 * kFrame);
}
BENCHMARK(BM_Boost);

}  // namespace
}  // namespace ember
