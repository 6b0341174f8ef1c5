// LFO: rate and start-phase conversion, waveforms, polarities, key sync, one-shot holding,
// sample-and-hold drawing and the seed setting.
#include "dsp/lfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "dsp/mathutil.h"

namespace ember {
namespace {

constexpr float kTop = 0.99999988079071044921875f;  // unitFromBits(0xFFFFFFFF)
constexpr uint32_t kSeed = 0x2468ACE1u;

struct LfoParams {
  float mode = 0.0f;
  float keySync = 1.0f;
  float oneShot = 0.0f;
  float rate = 64.0f;  // 128 ticks a cycle
  float phase = 0.0f;
  float polarity = 0.0f;
  float amount = 1.0f;
};

void setParams(Lfo& l, const LfoParams& p) {
  const float params[LFO_PARAM_COUNT] = {p.mode, p.keySync, p.oneShot, p.rate, p.phase, p.polarity, p.amount};
  lfoSet(l, params);
}

// A freshly initialised and set LFO, key-synced to its start phase if keySync is set.
Lfo makeLfo(const LfoParams& p) {
  Lfo l{};
  lfoInit(l);
  setParams(l, p);
  lfoKeyOn(l);
  return l;
}

class LfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setSampleRate(44100);
    lfoUseFixedSeed(kSeed);
  }
  void TearDown() override { lfoUseCounterSeed(); }
};

TEST_F(LfoTest, RateAndStartPhaseConvert) {
  // 2^(10 (rate/128 - 1)) x 2^30 in single precision: at 96 and 127 the float product lies below
  // the exact 189812531.3 and 1017142735.1.
  struct RateCase {
    float rate;
    uint32_t inc;
  };
  for (const RateCase& c :
       {RateCase{0.0f, 1048576u}, RateCase{32.0f, 5931642u}, RateCase{64.0f, 33554432u}, RateCase{96.0f, 189812528u},
        RateCase{127.0f, 1017142720u}, RateCase{128.0f, 1073741824u}}) {
    LfoParams p;
    p.rate = c.rate;
    EXPECT_EQ(makeLfo(p).phaseInc, c.inc) << "rate " << c.rate;
  }
  struct PhaseCase {
    float phase;
    uint32_t start;
  };
  for (const PhaseCase& c : {PhaseCase{0.0f, 0u}, PhaseCase{32.0f, 0x40000000u}, PhaseCase{64.0f, 0x80000000u},
                             PhaseCase{127.0f, 0xFE000000u}, PhaseCase{128.0f, 0u}}) {
    LfoParams p;
    p.phase = c.phase;
    EXPECT_EQ(makeLfo(p).startPhase, c.start) << "phase " << c.phase;
  }
  LfoParams p;
  p.mode = 3.4f;
  p.keySync = 0.5f;  // ties to even: 0
  p.oneShot = 1.5f;  // ties to even: 2
  const Lfo l = makeLfo(p);
  EXPECT_EQ(l.mode, 3);
  EXPECT_EQ(l.keySync, 0);
  EXPECT_EQ(l.oneShot, 2);
}

TEST_F(LfoTest, PolaritySetsScaleAndOffset) {
  struct Case {
    float polarity;
    float scale, offset;
  };
  const Case cases[] = {
      {0.0f, 100.0f, 0.0f}, {1.0f, -100.0f, 0.0f}, {2.0f, 100.0f, -50.0f}, {3.0f, 100.0f, 0.0f}, {90.0f, 100.0f, 0.0f}};
  for (const Case& c : cases) {
    LfoParams p;
    p.polarity = c.polarity;
    p.amount = 100.0f;  // unscaled: parameter steps
    const Lfo l = makeLfo(p);
    EXPECT_EQ(l.scale, c.scale) << "polarity " << c.polarity;
    EXPECT_EQ(l.offset, c.offset) << "polarity " << c.polarity;
  }
}

TEST_F(LfoTest, WaveformsReadThePhaseBeforeTheStep) {
  struct Case {
    float mode;
    uint32_t phase;
    float w;
  };
  const Case cases[] = {
      {0.0f, 0u, 0.0f},
      {0.0f, 0x80000000u, 0.5f},
      {0.0f, 0xFFFFFFFFu, kTop},
      {1.0f, 0u, 0.0f},
      {1.0f, 0x40000000u, 0.5f},
      {1.0f, 0x80000000u, kTop},
      {1.0f, 0xC0000000u, 0.49999988079071044921875f},
      {1.0f, 0xFFFFFFFFu, 0.0f},
      {2.0f, 0x7FFFFFFFu, 0.0f},
      {2.0f, 0x80000000u, kTop},
      {3.0f, 0u, 0.5f},
      {5.0f, 0x80000000u, 0.5f},
      {6.0f, 0x40000000u, 0.25f},
      {7.0f, 0xFFFFFFFFu, kTop},
      {11.0f, 0u, 0.5f},  // only the low 3 bits: the sine
  };
  for (const Case& c : cases) {
    LfoParams p;
    p.mode = c.mode;
    Lfo l = makeLfo(p);
    l.phase = c.phase;
    lfoTick(l);
    EXPECT_EQ(l.out, c.w) << "mode " << c.mode << " phase " << c.phase;
    EXPECT_EQ(l.phase, c.phase + l.phaseInc);
  }
  // The sine peaks a quarter cycle in, at 0.5 + 0.5 fastSin(pi/2).
  LfoParams p;
  p.mode = 3.0f;
  Lfo l = makeLfo(p);
  l.phase = 0x40000000u;
  lfoTick(l);
  EXPECT_NEAR(l.out, 0.999997f, 1e-6f);
}

// The sine takes its angle, in [0, 2 pi) at every phase, as fastSin's remainder: the output is
// 0.5 + 0.5 fastSin(angle) over a sweep of phases and the last ones of the cycle.
TEST_F(LfoTest, SineIsFastSinOfThePhaseAngle) {
  LfoParams p;
  p.mode = 3.0f;
  Lfo l = makeLfo(p);
  auto check = [&](uint32_t phase) {
    l.phase = phase;
    lfoTick(l);
    const float s = 0.5f * fastSin(unitFromBits(phase) * kTwoPi);
    EXPECT_EQ(l.out, 0.5f + s) << "phase " << phase;
  };
  for (uint64_t phase = 0; phase <= 0xFFFFFFFFu; phase += 0x10001u) check(static_cast<uint32_t>(phase));
  for (uint32_t back = 0; back < 1024; ++back) check(0xFFFFFFFFu - back * 512u);
}

TEST_F(LfoTest, KeySyncedSawRampsAndWraps) {
  LfoParams p;
  p.amount = 40.0f;
  Lfo l = makeLfo(p);
  l.phase = 0x12345u;
  lfoKeyOn(l);
  for (int i = 0; i < 128; ++i) {
    lfoTick(l);
    ASSERT_EQ(l.out, static_cast<float>(i) * 40.0f / 128.0f) << i;
  }
  lfoTick(l);
  EXPECT_EQ(l.out, 0.0f);  // wrapped after 128 ticks

  // Half a cycle in: the pulse starts in its high half, the triangle at its peak.
  for (float mode : {1.0f, 2.0f}) {
    LfoParams half;
    half.mode = mode;
    half.phase = 64.0f;
    Lfo h = makeLfo(half);
    lfoTick(h);
    EXPECT_EQ(h.out, kTop) << "mode " << mode;
  }

  // Without key sync a note-on leaves the LFO running.
  p.keySync = 0.0f;
  Lfo free = makeLfo(p);
  free.phase = 0x12345u;
  free.lastPhase = 7u;
  lfoKeyOn(free);
  EXPECT_EQ(free.phase, 0x12345u);
  EXPECT_EQ(free.lastPhase, 7u);
}

TEST_F(LfoTest, PolaritiesBoundTheSwing) {
  // At rate 0 the saw steps by 2^-12 of a cycle, so its top is 4095/4096.
  const float top = 4095.0f / 4096.0f;
  struct Case {
    float polarity;
    float low, high;  // the extremes of one saw cycle; bipolar stays below +50
  };
  const Case cases[] = {{0.0f, 0.0f, top * 100.0f}, {1.0f, top * -100.0f, 0.0f}, {2.0f, -50.0f, top * 100.0f - 50.0f}};
  for (const Case& c : cases) {
    LfoParams p;
    p.polarity = c.polarity;
    p.amount = 100.0f;
    p.rate = 0.0f;
    Lfo l = makeLfo(p);
    float low = 1e9f;
    float high = -1e9f;
    for (int i = 0; i < 4096; ++i) {
      lfoTick(l);
      low = std::min(low, l.out);
      high = std::max(high, l.out);
    }
    EXPECT_EQ(low, c.low) << "polarity " << c.polarity;
    EXPECT_EQ(high, c.high) << "polarity " << c.polarity;
  }
}

// One-shot stops the phase at 0xFFFFFFFF at the end of the first cycle; every waveform then holds
// its end value until a key-synced note-on starts a new cycle.
TEST_F(LfoTest, OneShotHoldsAtTheEndOfTheCycle) {
  uint32_t seed = kSeed;
  const float drawn = unitFromBits(nextRandom(seed));  // key sync makes the first tick draw
  struct Case {
    float mode;
    float held;
  };
  const Case cases[] = {{0.0f, kTop}, {1.0f, 0.0f}, {2.0f, kTop}, {4.0f, drawn}};
  for (const Case& c : cases) {
    LfoParams p;
    p.mode = c.mode;
    p.oneShot = 1.0f;
    p.rate = 127.0f;  // 4.2 ticks a cycle
    p.amount = 10.0f;
    Lfo l = makeLfo(p);
    for (int i = 0; i < 5; ++i) lfoTick(l);
    EXPECT_EQ(l.phase, 0xFFFFFFFFu) << "mode " << c.mode;
    for (int i = 0; i < 20; ++i) {
      lfoTick(l);
      ASSERT_EQ(l.out, c.held * 10.0f) << "mode " << c.mode << " tick " << i;
      ASSERT_EQ(l.phase, 0xFFFFFFFFu);
    }
    lfoKeyOn(l);
    EXPECT_EQ(l.phase, 0u) << "mode " << c.mode;
  }
  LfoParams sine;
  sine.mode = 3.0f;
  sine.oneShot = 1.0f;
  sine.rate = 127.0f;
  Lfo l = makeLfo(sine);
  for (int i = 0; i < 10; ++i) lfoTick(l);
  EXPECT_NEAR(l.out, 0.5f, 1e-6f);
}

TEST_F(LfoTest, SampleAndHoldDrawsOncePerCycle) {
  LfoParams p;
  p.mode = 4.0f;
  p.keySync = 0.0f;
  Lfo l = makeLfo(p);
  EXPECT_EQ(l.randomState, kSeed);
  // Straight after init: the seed itself until the first wrap (128 ticks at rate 64).
  for (int i = 0; i < 128; ++i) {
    lfoTick(l);
    ASSERT_EQ(l.out, unitFromBits(kSeed)) << i;
  }
  uint32_t seed = kSeed;
  const float first = unitFromBits(nextRandom(seed));
  const float second = unitFromBits(nextRandom(seed));
  for (int i = 0; i < 128; ++i) {
    lfoTick(l);
    ASSERT_EQ(l.out, first) << i;
  }
  lfoTick(l);
  EXPECT_EQ(l.out, second);

  // A key-synced note-on draws at its first tick, even from the same phase.
  l.keySync = 1;
  lfoKeyOn(l);
  EXPECT_EQ(l.lastPhase, 0xFFFFFFFFu);
  lfoTick(l);
  EXPECT_EQ(l.out, unitFromBits(nextRandom(seed)));
  EXPECT_EQ(l.lastPhase, 0u);
}

TEST_F(LfoTest, SeedComesFromTheHostSettingOrTheCounter) {
  Lfo a{};
  Lfo b{};
  a.phase = 5u;
  a.lastPhase = 6u;
  lfoInit(a);
  lfoInit(b);
  EXPECT_EQ(a.phase, 0u);
  EXPECT_EQ(a.lastPhase, 0u);
  EXPECT_EQ(a.randomState, kSeed);
  EXPECT_EQ(b.randomState, kSeed);

  lfoUseCounterSeed();
  lfoInit(a);
  lfoInit(b);
  EXPECT_NE(a.randomState, b.randomState);  // the counter has moved on between the two

  lfoUseFixedSeed(0u);
  lfoInit(a);
  EXPECT_EQ(a.randomState, 0u);  // zero is a seed like any other

  // lfoSet leaves the running state alone.
  a.phase = 11u;
  a.lastPhase = 12u;
  a.out = 13.0f;
  setParams(a, LfoParams{});
  EXPECT_EQ(a.phase, 11u);
  EXPECT_EQ(a.lastPhase, 12u);
  EXPECT_EQ(a.randomState, 0u);
  EXPECT_EQ(a.out, 13.0f);
}

}  // namespace
}  // namespace ember
