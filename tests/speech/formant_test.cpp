// Formant generator: resonators, level curve, noise source, the per-sample glide and the
// recovery from a non-finite source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/mathutil.h"
#include "speech/speech.h"
#include "support/hash.h"

namespace ember {
namespace {

constexpr int N = 128;

struct FormantFixture : ::testing::Test {
  std::unique_ptr<SpeechSynth> s = std::make_unique<SpeechSynth>();
  const char* slots[SPEECH_SLOT_COUNT] = {};

  void SetUp() override {
    setSampleRate(44100);
    speechInit(*s, 44100);
    speechReset(*s);
  }
  // Stereo block: a 441 Hz square of the given amplitude on the left, garbage on the right.
  static std::vector<float> square(float amp, int frames = N, int phase = 0) {
    std::vector<float> b(2 * frames);
    for (int i = 0; i < frames; ++i) {
      b[2 * i] = ((i + phase) % 100 < 50) ? amp : -amp;
      b[2 * i + 1] = 123.0f;
    }
    return b;
  }
  // Renders `blocks` frames of a square through the synthesizer, ticking before each block.
  // Returns the largest output magnitude.
  float play(int blocks, float amp, bool tick = true) {
    float peak = 0.0f;
    for (int b = 0; b < blocks; ++b) {
      if (tick) speechTick(*s);
      std::vector<float> buf = square(amp, N, b * N);
      speechRender(*s, buf.data(), N);
      for (float v : buf) peak = std::max(peak, std::fabs(v));
    }
    return peak;
  }
};

TEST(Resonator, CoefficientsAgainstDoublePrecision) {
  SpeechSynth dummy{};
  speechInit(dummy, 44100);
  struct Case {
    float f, bw, gain;
  } cases[] = {{490.0f, 60.0f, 1.0f}, {2500.0f, 150.0f, 0.25f}, {12000.0f, 4000.0f, 2.0f}, {0.0f, 100.0f, 3.0f}};
  for (const Case& c : cases) {
    ResonatorCoefs k;
    resonatorSet(k, c.f, c.bw, c.gain);
    const double pi = 3.14159265358979323846;
    const double r = std::exp(-pi * c.bw / 44100.0);
    const double kc = -r * r;
    const double kb = 2.0 * r * std::cos(2.0 * pi * c.f / 44100.0);
    EXPECT_NEAR(k.kc, kc, 2e-6) << c.f;
    EXPECT_NEAR(k.kb, kb, 2e-6) << c.f;
    EXPECT_NEAR(k.ka, (1.0 - kb - kc) * c.gain, 2e-5 * c.gain) << c.f;
    // Gain at 0 Hz is exactly the gain: the steady state of a constant input of 1.
    Resonator res{&k, 0.0f, 0.0f};
    float y = 0.0f;
    for (int i = 0; i < 20000; ++i) y = resonatorTick(res, 1.0f);
    EXPECT_NEAR(y, c.gain, 1e-3 * c.gain) << c.f;
  }
}

TEST(Resonator, TickOrder) {
  const ResonatorCoefs k{0.5f, 1.5f, -0.75f};
  Resonator r{&k, 2.0f, 4.0f};  // y1 = 2, y2 = 4
  EXPECT_EQ(resonatorTick(r, 1.0f), -0.75f * 4.0f + 1.5f * 2.0f + 0.5f * 1.0f);
  EXPECT_EQ(r.y1, 0.5f);
  EXPECT_EQ(r.y2, 2.0f);
}

TEST(LevelToGain, Curve) {
  struct Case {
    float p, q, t, expected;
  } exact[] = {
      {70.0f, 0.0f, 0.0f, 1.0f}, {76.0f, 0.0f, 0.0f, 2.0f},         {64.0f, 0.0f, 0.0f, 0.5f},
      {0.0f, 70.0f, 1.0f, 1.0f}, {70.0f, 76.0f, 0.5f, 1.41421354f},
  };
  for (const Case& c : exact) EXPECT_EQ(levelToGain(c.p, c.q, c.t), c.expected) << c.p << " " << c.q;
  EXPECT_NEAR(levelToGain(-16.0f, -16.0f, 0.0f), 0.00005, 0.000002);  // the pause's levels
  EXPECT_NEAR(levelToGain(0.0f, 0.0f, 0.0f), 0.0003, 0.00001);
  EXPECT_NEAR(levelToGain(62.0f, 62.0f, 0.0f), 0.40, 0.005);  // voicing of a vowel
}

TEST(SpeechNoise, SequenceAndBitPatternForm) {
  SpeechSynth s{};
  // First value: seed 0 advances to 0x3619636B.
  const float white0 = 2.0f * unitFromBits(0x3619636Bu) - 1.0f;
  EXPECT_EQ(speechNoise(s), 0.25f * white0);
  EXPECT_EQ(s.noiseSeed, 0x3619636Bu);
  // The white value equals the float with bit pattern (seed >> 9) | 0x40000000, minus 3.
  float state = white0;
  for (int i = 0; i < 2000; ++i) {
    const float v = speechNoise(s);
    const uint32_t bits = (s.noiseSeed >> 9) | 0x40000000u;
    float white;
    std::memcpy(&white, &bits, sizeof white);
    white = white - 3.0f;
    ASSERT_GE(white, -1.0f);
    ASSERT_LT(white, 1.0f);
    state = white + 0.75f * state;
    ASSERT_EQ(v, 0.25f * state) << i;
  }
}

TEST_F(FormantFixture, HeldTargetGivesZeroIncrementsAndConstantSettings) {
  slots[0] = "aa";
  speechInstall(*s, slots);
  speechTick(*s);  // aa from the pause: no glide
  play(1, 0.5f, false);  // current reaches the target, up to rounding
  s->current = s->target;
  const SpeechCoefs held = s->current;
  play(3, 0.5f, false);
  EXPECT_EQ(std::memcmp(&s->current, &held, sizeof held), 0);
}

TEST_F(FormantFixture, GlideReachesTargetByTheLastFrame) {
  slots[0] = "aa";
  speechInstall(*s, slots);
  speechControl(*s, 5, 64);  // formantScale 1 for the pause too
  speechClearVoice(*s);
  speechTick(*s);
  const SpeechCoefs start = s->current;
  const SpeechCoefs target = s->target;
  std::vector<float> buf = square(0.5f);
  speechRender(*s, buf.data(), 1);  // one frame: the whole step at once
  float c[25], t[25], a[25];
  std::memcpy(c, &s->current, sizeof c);
  std::memcpy(t, &target, sizeof t);
  std::memcpy(a, &start, sizeof a);
  for (int j = 0; j < 25; ++j) EXPECT_EQ(c[j], a[j] + (t[j] - a[j]) * 1.0f) << j;
  s->current = start;
  buf = square(0.5f);
  speechRender(*s, buf.data(), N);
  std::memcpy(c, &s->current, sizeof c);
  for (int j = 0; j < 25; ++j) EXPECT_NEAR(c[j], t[j], 1e-5f * (1.0f + std::fabs(t[j]))) << j;
}

TEST_F(FormantFixture, OutputIsMonoAndReplacesTheBlock) {
  slots[0] = "aa";
  speechInstall(*s, slots);
  SpeechSynth copy = *s;
  std::vector<float> a = square(0.5f), b = square(0.5f);
  for (int i = 0; i < N; ++i) b[2 * i + 1] = -7.0f;  // right input is ignored
  speechTick(*s);
  speechRender(*s, a.data(), N);
  speechTick(copy);
  speechRender(copy, b.data(), N);
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(a[2 * i], a[2 * i + 1]);
    EXPECT_EQ(a[2 * i], b[2 * i]);
  }
}

TEST_F(FormantFixture, PauseIsNearSilenceAndVowelsPassTheSource) {
  speechControl(*s, 5, 64);
  speechClearVoice(*s);
  const float pausePeak = play(40, 1.0f, false);
  EXPECT_GT(pausePeak, 0.0f);
  EXPECT_LT(pausePeak, 1e-3f);

  slots[0] = "aa";
  speechInstall(*s, slots);
  const float vowelPeak = play(40, 0.5f);
  EXPECT_GT(vowelPeak, 0.05f);

  // A voiced element on a silent input: only the two noise sources at their small gains
  // (measured once the vowel has rung out).
  play(40, 0.0f);
  const float noisePeak = play(40, 0.0f);
  EXPECT_GT(noisePeak, 0.0f);
  EXPECT_LT(noisePeak, 0.05f * vowelPeak);
}

TEST_F(FormantFixture, NonFiniteSourceIsContainedWithinTheBlock) {
  slots[0] = "ready to rock";
  speechInstall(*s, slots);
  play(20, 0.5f);
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<float> buf = square(0.5f);
    buf[40] = bad;
    speechTick(*s);
    const auto textPosition = s->textCursor;
    const auto element = s->curElement;
    speechRender(*s, buf.data(), N);
    EXPECT_TRUE(std::isnan(buf[2 * (N - 1)]) || std::isinf(buf[2 * (N - 1)]));  // this block is lost
    for (int k = 0; k < 7; ++k) {
      EXPECT_EQ(s->resonators[k].y1, 0.0f);
      EXPECT_EQ(s->resonators[k].y2, 0.0f);
    }
    EXPECT_EQ(s->outputResonator.y1, 0.0f);
    EXPECT_EQ(s->dcState1, 0.0f);
    EXPECT_EQ(s->dcState2, 0.0f);
    EXPECT_EQ(s->noiseState, 0.0f);
    EXPECT_EQ(s->prevSource, 0.0f);
    EXPECT_EQ(s->textCursor, textPosition);
    EXPECT_EQ(s->curElement, element);

    // From here it behaves as a freshly reset generator with the same target and noise seed.
    auto fresh = std::make_unique<SpeechSynth>(*s);
    speechClearVoice(*fresh);
    fresh->target = s->target;
    std::vector<float> a = square(0.5f), b = square(0.5f);
    speechRender(*s, a.data(), N);
    speechRender(*fresh, b.data(), N);
    for (int i = 0; i < 2 * N; ++i) {
      ASSERT_TRUE(std::isfinite(a[i]));
      ASSERT_EQ(a[i], b[i]) << i;
    }
  }
}

TEST_F(FormantFixture, LoudFiniteBlocksKeepTheirState) {
  slots[0] = "aa";
  speechInstall(*s, slots);
  play(10, 1e30f);  // large but finite: nothing is cleared
  EXPECT_NE(s->resonators[1].y1, 0.0f);
  EXPECT_NE(s->dcState1, 0.0f);
}

// Guards refactors: a fixed render of a text over a square source, reduced to a hash of its
// bits. The value is this implementation's own output.
TEST_F(FormantFixture, SeededRenderHash) {
  slots[0] = "ready to rock!";
  speechInstall(*s, slots);
  testsupport::FloatWordHash hash;
  for (int b = 0; b < 320; ++b) {
    speechTick(*s);
    std::vector<float> buf = square(0.5f, N, b * N);
    speechRender(*s, buf.data(), N);
    hash.add(buf);
  }
  EXPECT_EQ(hash.value(), 9301294669119749457ull);
}

}  // namespace
}  // namespace ember
