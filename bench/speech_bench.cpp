// Speech synthesizer cost: the formant render per sample and the sequencing tick per frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dsp/mathutil.h"
#include "speech/speech.h"

namespace {

using namespace ember;

std::unique_ptr<SpeechSynth> makeSpeech(const char* text) {
  static const char* slots[SPEECH_SLOT_COUNT] = {};
  slots[0] = text;
  setSampleRate(44100);
  auto s = std::make_unique<SpeechSynth>();
  speechInit(*s, 44100);
  speechReset(*s);
  speechInstall(*s, slots);
  return s;
}

// One 128-frame block per iteration, gliding between two vowel targets in turn so that every
// coefficient moves. Items are samples: the reported rate is samples per second.
void BM_SpeechRender(benchmark::State& state) {
  auto s = makeSpeech("ready to rock");
  SpeechCoefs targets[2];
  speechBuildCoefs(*s, 4, 4, 0.0f, targets[0]);  // aa
  speechBuildCoefs(*s, 17, 17, 0.0f, targets[1]);  // iy
  const int n = 128;
  std::vector<float> buf(2 * n);
  for (int i = 0; i < n; ++i) buf[2 * i] = buf[2 * i + 1] = (i % 100 < 50) ? 0.5f : -0.5f;
  int which = 0;
  for (auto _ : state) {
    s->target = targets[which];
    which ^= 1;
    buf[0] = 0.5f;  // the output feeds the next block: keep a live source
    speechRender(*s, buf.data(), n);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SpeechRender);

// The per-frame sequencing: text reading, element timing and the target build.
void BM_SpeechTick(benchmark::State& state) {
  auto s = makeSpeech("ready to rock");
  for (auto _ : state) {
    speechTick(*s);
    benchmark::DoNotOptimize(s->target);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpeechTick);

}  // namespace
