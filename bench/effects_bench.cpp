// Effect units at engine block size: modulated delay (chorus and master delay), compressor in
// each detector mode, reverb, the level meters. Reported as time per sample (stereo frame; mono
// bus sample for the sends and the reverb; one frame of every metered buffer for the meters).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"
#include "fx/compressor.h"
#include "fx/dcfilter.h"
#include "fx/moddelay.h"
#include "fx/reverb.h"
#include "synth/master.h"

namespace ember {
namespace {

constexpr int kBlock = 128;  // one control frame at 44.1 kHz

// A deterministic noisy test signal around +-0.5.
std::vector<float> testSignal(int count) {
  std::vector<float> v(count);
  uint32_t seed = 12345;
  for (float& x : v) x = (unitFromBits(nextRandom(seed)) - 0.5f);
  return v;
}

void perSample(benchmark::State& state) {
  state.counters["per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// wide: the AVX2 renders (eight steps at a time) in place of the SSE2 ones.
void modDelayBench(benchmark::State& state, int lineLength, bool send, bool wide = false) {
#if defined(EMBER_NO_LANES)
  const bool runs = false;
#else
  const bool runs = __builtin_cpu_supports("avx2");
#endif
  if (wide && !runs) {
    state.SkipWithError("no AVX2");
    return;
  }
  setSampleRate(44100);
  FpModeScope fp;
  std::vector<float> lineL(lineLength), lineR(lineLength);
  ModDelay md{};
  md.lineL = lineL.data();
  md.lineR = lineR.data();
  md.lineMask = lineLength - 1;
  modDelayInit(md);
  const float params[MODDELAY_PARAM_COUNT] = {96, 90, 20, 24, 60, 40, 32};
  modDelaySet(md, params);
  const std::vector<float> source = testSignal(2 * kBlock);
  std::vector<float> buf(2 * kBlock, 0.0f);
  auto* render = modDelayRenderSend;
  auto* insert = modDelayRenderInsert;
#if !defined(EMBER_NO_LANES)
  if (wide) {
    render = modDelayRenderSendAvx2;
    insert = modDelayRenderInsertAvx2;
  }
#endif
  for (auto _ : state) {
    if (send) {
      render(md, source.data(), buf.data(), kBlock);
    } else {
      std::memcpy(buf.data(), source.data(), buf.size() * sizeof(float));
      insert(md, buf.data(), kBlock);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  perSample(state);
}

void BM_ModDelayChorus(benchmark::State& state) { modDelayBench(state, 2048, false); }
void BM_ModDelayMasterSend(benchmark::State& state) { modDelayBench(state, 32768, true); }
BENCHMARK(BM_ModDelayChorus);
BENCHMARK(BM_ModDelayMasterSend);
void BM_ModDelayChorusAvx2(benchmark::State& state) { modDelayBench(state, 2048, false, true); }
void BM_ModDelayMasterSendAvx2(benchmark::State& state) { modDelayBench(state, 32768, true, true); }
BENCHMARK(BM_ModDelayChorusAvx2);
BENCHMARK(BM_ModDelayMasterSendAvx2);

// Argument: modeValue 0 peak linked, 1 RMS linked, 2 peak independent, 3 RMS independent.
void BM_Compressor(benchmark::State& state) {
  setSampleRate(44100);
  FpModeScope fp;
  static const float kModes[4][2] = {{1, 0}, {2, 0}, {1, 1}, {2, 1}};
  const int mode = static_cast<int>(state.range(0));
  auto comp = std::make_unique<Compressor>();
  compInit(*comp);
  const float params[COMP_PARAM_COUNT] = {kModes[mode][0], kModes[mode][1], 1, 10, 70, 100, 30, 60, 64};
  compSet(*comp, params);
  const std::vector<float> source = testSignal(2 * kBlock);
  std::vector<float> buf(2 * kBlock);
  float scratch[2 * kBlock];
  for (auto _ : state) {
    std::memcpy(buf.data(), source.data(), buf.size() * sizeof(float));
    compRender(*comp, buf.data(), kBlock, scratch);
    benchmark::DoNotOptimize(buf.data());
  }
  perSample(state);
}
BENCHMARK(BM_Compressor)->DenseRange(0, 3);

void reverbBench(benchmark::State& state, void (*render)(Reverb&, const float*, float*, int)) {
  setSampleRate(44100);
  FpModeScope fp;
  auto rev = std::make_unique<Reverb>();
  reverbInit(*rev);
  const float params[REVERB_PARAM_COUNT] = {60, 90, 20, 80};
  reverbSet(*rev, params);
  const std::vector<float> bus = testSignal(kBlock);
  std::vector<float> out(2 * kBlock, 0.0f);
  for (auto _ : state) {
    render(*rev, bus.data(), out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
  }
  perSample(state);
}
void BM_Reverb(benchmark::State& state) { reverbBench(state, reverbRender); }
BENCHMARK(BM_Reverb);
#if !defined(EMBER_NO_LANES)
void BM_ReverbAvx2(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2");
    return;
  }
  reverbBench(state, reverbRenderAvx2);
}
BENCHMARK(BM_ReverbAvx2);
#endif

// Some channels' meters in one call, as a frame meters them (arguments: the meter mode, the
// number of channels: one is the master's call).
void BM_Meters(benchmark::State& state) {
  auto synth = std::make_unique<SynthState>();
  synth->meterMode = static_cast<int>(state.range(0));
  const int buffers = static_cast<int>(state.range(1));
  std::vector<std::vector<float>> bufs(static_cast<size_t>(buffers));
  std::vector<const float*> ptrs(static_cast<size_t>(buffers));
  std::vector<float> levels(static_cast<size_t>(2 * buffers), 0.0f);
  std::vector<float*> meters(static_cast<size_t>(buffers));
  for (size_t k = 0; k < bufs.size(); ++k) {
    bufs[k] = testSignal(2 * kBlock);
    ptrs[k] = bufs[k].data();
    meters[k] = &levels[2 * k];
  }
  for (auto _ : state) {
    updateMeters(*synth, ptrs.data(), meters.data(), buffers, kBlock);
    benchmark::DoNotOptimize(levels.data());
  }
  perSample(state);
}
BENCHMARK(BM_Meters)->ArgsProduct({{0, 1}, {1, 2, 4, 16}});

#if !defined(EMBER_NO_LANES)
// The quiet strips' two DC blockers in one pass (argument: the number of strips), in SSE2 pairs
// or AVX2 quads.
void dcStripsBench(benchmark::State& state, bool wide) {
  if (wide && !__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2");
    return;
  }
  setSampleRate(44100);
  FpModeScope fp;
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<DcFilter> dcs(2 * count);
  std::vector<DcFilter*> first(count), then(count);
  std::vector<std::vector<float>> bufs(count);
  std::vector<float*> ptrs(count);
  const std::vector<float> source = testSignal(2 * kBlock);
  for (size_t k = 0; k < count; ++k) {
    dcInit(dcs[k]);
    dcInit(dcs[count + k]);
    first[k] = &dcs[k];
    then[k] = &dcs[count + k];
    bufs[k] = source;
    ptrs[k] = bufs[k].data();
  }
  const int strips = static_cast<int>(count);
  for (auto _ : state) {
    if (wide) {
      dcRenderStereoManyTwiceAvx2(first.data(), then.data(), ptrs.data(), strips, kBlock);
    } else {
      dcRenderStereoManyTwice(first.data(), then.data(), ptrs.data(), strips, kBlock);
    }
    benchmark::DoNotOptimize(ptrs.data());
  }
  perSample(state);
}
void BM_DcStrips(benchmark::State& state) { dcStripsBench(state, false); }
void BM_DcStripsAvx2(benchmark::State& state) { dcStripsBench(state, true); }
BENCHMARK(BM_DcStrips)->DenseRange(1, 8)->Arg(16);
BENCHMARK(BM_DcStripsAvx2)->DenseRange(1, 8)->Arg(16);
#endif

}  // namespace
}  // namespace ember
