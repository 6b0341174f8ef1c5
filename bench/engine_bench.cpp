// Engine benchmarks: the frame loop, one voice through its chain, the channel strip, the
// master chain, and the whole engine with 64 voices and every effect on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench_cases.h"
#include "dsp/lfo.h"
#include "synth/channel.h"
#include "synth/master.h"
#include "synth/synth.h"
#include "synth/voice.h"

namespace {

using namespace ember;
using Bytes = std::vector<uint8_t>;

constexpr int kFrame = 128;
constexpr double kRate = 44100.0;

// Three oscillators (saw, pulse, noise), a state-variable and a ladder filter in parallel,
// overdrive, envelopes and LFOs moving, and a channel strip with every unit on.
Bytes busyPatch() {
  Bytes p = {40,  64,  // pan, transpose
             1,   0,  64,  70, 30, 60,  // osc 1: saw
             2,   0,  76,  58, 40, 50,  // osc 2: pulse
             4,   0,  64,  64, 90, 20,  // osc 3: noise
             1,   80, 60,  // filter 1: low-pass
             6,   90, 70,  // filter 2: ladder
             2,   64,  // parallel, balanced
             1,   70, 64,  64,  // overdrive
             10,  64, 100, 64, 40, 120,  // envelope 1
             30,  70, 60,  64, 50, 100,  // envelope 2
             3,   0,  0,   70, 0,  2,   40,  // LFO 1: sine
             0,   1,  0,   50, 32, 0,   30,  // LFO 2: saw
             0,  // retrigger
             100, 40, 40,  50, 50, 40,  40, 1,  30,  // volume, links in/out, sends, fxOrder, boost
             1,   80, 64,  64,  // channel overdrive
             96,  80, 3,   4,  60, 30,  32,  // chorus
             1,   0,  1,   2,  60, 64,  10, 40, 64,  // compressor: peak, linked
             64,  0};  // maxPoly, routeCount
  bench::addRoute(p, 0, 90, 21);  // velocity -> cutoff 1
  bench::addRoute(p, 9, 80, 24);  // envelope 2 -> cutoff 2
  bench::addRoute(p, 10, 70, 5);  // LFO 1 -> osc 1 detune
  bench::addRoute(p, 7, 127, 59);  // controller 7 -> volume
  return p;
}

struct Bench {
  std::unique_ptr<SynthState> state = std::make_unique<SynthState>();
  Bytes map = bench::patchMapOf(busyPatch());
  std::vector<float> out = std::vector<float>(2 * kFrame);
  Bench() {
    lfoUseFixedSeed(1);
    synthInit(*state, map.data(), 44100);
    synthSetGlobals(*state, bench::busyGlobals());  // reverb, delay and master compressor all on
  }
  void notes(int count) {
    for (int i = 0; i < count; ++i) {
      uint8_t s[] = {static_cast<uint8_t>(0x90 + i % 16), static_cast<uint8_t>(36 + i), 100, 0xFD};
      synthProcessEvents(*state, s);
    }
  }
};

void perSample(benchmark::State& st, int64_t samplesPerIteration) {
  int64_t samples = samplesPerIteration * static_cast<int64_t>(st.iterations());
  // Seconds per stereo sample, printed with its SI prefix (e.g. 70n = 70 ns).
  st.counters["time/sample"] = benchmark::Counter(static_cast<double>(samples),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FrameLoop(benchmark::State& st) {
  Bench b;
  b.notes(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    synthRender(*b.state, b.out.data(), kFrame, nullptr, 0);
    benchmark::DoNotOptimize(b.out.data());
  }
  perSample(st, kFrame);
}
BENCHMARK(BM_FrameLoop)->Arg(0)->Arg(8);

void BM_OneVoiceChain(benchmark::State& st) {
  Bench b;
  b.notes(1);
  synthRender(*b.state, b.out.data(), kFrame, nullptr, 0);
  Voice& v = b.state->voices[0];
  for (auto _ : st) {
    voiceRender(*b.state, v, kFrame);
    benchmark::DoNotOptimize(b.state->channelBuf);
  }
  perSample(st, kFrame);
}
BENCHMARK(BM_OneVoiceChain);

void BM_ChannelStrip(benchmark::State& st) {
  Bench b;
  b.notes(1);
  synthRender(*b.state, b.out.data(), kFrame, nullptr, 0);
  Channel& c = b.state->channels[0];
  for (int i = 0; i < 2 * kFrame; ++i) b.state->linkBusA[i] = b.state->linkBusB[i] = 0.01f;
  for (auto _ : st) {
    for (int i = 0; i < 2 * kFrame; ++i) b.state->channelBuf[i] = (i & 16) ? 0.3f : -0.3f;
    channelRender(*b.state, c, kFrame);
    benchmark::DoNotOptimize(b.state->masterBuf);
  }
  perSample(st, kFrame);
}
BENCHMARK(BM_ChannelStrip);

void BM_MasterChain(benchmark::State& st) {
  Bench b;
  for (auto _ : st) {
    for (int i = 0; i < kFrame; ++i) {
      b.state->reverbBus[i] = b.state->delayBus[i] = (i & 8) ? 0.2f : -0.2f;
      b.state->masterBuf[2 * i] = b.state->masterBuf[2 * i + 1] = (i & 32) ? 0.5f : -0.5f;
    }
    masterRender(*b.state, kFrame);
    benchmark::DoNotOptimize(b.state->masterBuf);
  }
  perSample(st, kFrame);
}
BENCHMARK(BM_MasterChain);

// All 64 voices held over the 16 channels, every channel strip and master unit running.
void BM_Engine64Voices(benchmark::State& st) {
  Bench b;
  b.notes(VOICE_COUNT);
  for (auto _ : st) {
    synthRender(*b.state, b.out.data(), kFrame, nullptr, 0);
    benchmark::DoNotOptimize(b.out.data());
  }
  perSample(st, kFrame);
  // Seconds of audio per second of CPU: the real-time factor.
  st.counters["realtime"] = benchmark::Counter(kFrame / kRate * static_cast<double>(st.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Engine64Voices);

}  // namespace
