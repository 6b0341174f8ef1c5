// Envelope generator: parameter curves, stage timing, gate handling within a tick, output
// scaling, and recovery from a non-finite level.
#include "dsp/env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/mathutil.h"

namespace ember {
namespace {

struct EnvParams {
  float attack = 0.0f;
  float decay = 64.0f;
  float sustain = 100.0f;
  float slope = 64.0f;
  float release = 64.0f;
  float gain = 128.0f;
};

Env makeEnv(const EnvParams& p) {
  Env e{};
  envInit(e);
  const float params[ENV_PARAM_COUNT] = {p.attack, p.decay, p.sustain, p.slope, p.release, p.gain};
  envSet(e, params);
  return e;
}

void setParams(Env& e, const EnvParams& p) {
  const float params[ENV_PARAM_COUNT] = {p.attack, p.decay, p.sustain, p.slope, p.release, p.gain};
  envSet(e, params);
}

// Ticks until the stage leaves `stage`, at most `limit`.
int ticksIn(Env& e, EnvStage stage, int gate, int limit = 100000) {
  int n = 0;
  while (e.stage == stage && n < limit) {
    envTick(e, gate);
    ++n;
  }
  return n;
}

TEST(EnvTest, ParametersFollowTheirCurves) {
  // Attack: 2^(7 - 0.09375 attack) per tick, and the ticks from 0 to 128 it takes.
  struct AttackCase {
    float attack;
    float inc;
    int ticks;
  };
  const AttackCase attacks[] = {
      {0.0f, 128.0f, 1}, {32.0f, 16.0f, 8}, {64.0f, 2.0f, 64}, {96.0f, 0.25f, 512}, {127.0f, 0.0333f, 3839}};
  for (const AttackCase& c : attacks) {
    EnvParams p;
    p.attack = c.attack;
    Env e = makeEnv(p);
    EXPECT_NEAR(e.attackInc, c.inc, 5e-5f) << "attack " << c.attack;
    e.stage = EnvStage::Attack;
    EXPECT_EQ(ticksIn(e, EnvStage::Attack, 1), c.ticks) << "attack " << c.attack;
    EXPECT_EQ(e.level, 128.0f);
    EXPECT_EQ(e.stage, EnvStage::Decay);
  }
  EXPECT_EQ(makeEnv(EnvParams{}).attackInc, 128.0f);

  // Decay and release: 1 - 2^(-11 x/128) per tick; time constants -1/ln(factor) in ticks.
  struct FactorCase {
    float value;
    float factor;
    double ticks;
  };
  const FactorCase factors[] = {
      {32.0f, 0.85135f, 6.2}, {64.0f, 0.97790f, 44.8}, {96.0f, 0.99672f, 304.0}, {127.0f, 0.99948f, 1929.0}};
  for (const FactorCase& c : factors) {
    EnvParams p;
    p.decay = c.value;
    p.release = c.value;
    Env e = makeEnv(p);
    EXPECT_NEAR(e.decayFactor, c.factor, 5e-6f) << c.value;
    EXPECT_EQ(e.releaseFactor, e.decayFactor) << c.value;
    EXPECT_NEAR(-1.0 / std::log(static_cast<double>(e.decayFactor)), c.ticks, c.ticks * 0.005) << c.value;
  }
  EnvParams zero;
  zero.decay = 0.0f;
  zero.release = 0.0f;
  EXPECT_EQ(makeEnv(zero).decayFactor, 0.0f);
  EXPECT_EQ(makeEnv(zero).releaseFactor, 0.0f);

  // Sustain slope: 2^((slope - 64) 0.0019375) per tick.
  struct SlopeCase {
    float slope;
    float factor;
  };
  for (const SlopeCase& c : {SlopeCase{0.0f, 0.91764f}, SlopeCase{127.0f, 1.08829f}}) {
    EnvParams p;
    p.slope = c.slope;
    EXPECT_NEAR(makeEnv(p).sustainFactor, c.factor, 5e-6f) << c.slope;
  }
  EXPECT_EQ(makeEnv(EnvParams{}).sustainFactor, 1.0f);

  EnvParams other;
  other.sustain = 37.5f;
  other.gain = 96.0f;
  const Env e = makeEnv(other);
  EXPECT_EQ(e.sustainLevel, 37.5f);
  EXPECT_EQ(e.gain, 0.75f);
}

TEST(EnvTest, NoteRunsAttackDecaySustainThenReleaseToOff) {
  EnvParams p;
  p.decay = 32.0f;
  p.gain = 64.0f;
  Env e = makeEnv(p);
  e.stage = EnvStage::Attack;
  envTick(e, 1);
  EXPECT_EQ(e.level, 128.0f);  // attack 0: the peak in one tick
  EXPECT_EQ(e.stage, EnvStage::Decay);
  EXPECT_EQ(e.out, 64.0f);
  envTick(e, 1);
  // The next tick is the first decay step: 128 x (1 - 2^-2.75) at decay 32, each step in float.
  EXPECT_EQ(e.level, 108.97268676757812f);
  EXPECT_EQ(e.stage, EnvStage::Decay);
  ticksIn(e, EnvStage::Decay, 1);
  EXPECT_EQ(e.stage, EnvStage::Sustain);
  EXPECT_EQ(e.level, 100.0f);
  for (int i = 0; i < 1000; ++i) envTick(e, 1);
  EXPECT_EQ(e.level, 100.0f);  // slope 64 holds exactly
  EXPECT_EQ(e.out, 50.0f);

  // From 128 at release 64 the level falls to 2^-13 after about 620 ticks.
  e.level = 128.0f;
  envTick(e, 0);
  EXPECT_EQ(e.stage, EnvStage::Release);
  EXPECT_EQ(1 + ticksIn(e, EnvStage::Release, 0), 621);
  EXPECT_EQ(e.stage, EnvStage::Off);
  EXPECT_EQ(e.level, 0.0f);
  EXPECT_EQ(e.out, 0.0f);
}

TEST(EnvTest, DecayZeroReachesSustainInOneTick) {
  EnvParams p;
  p.decay = 0.0f;
  p.sustain = 0.0f;
  Env e = makeEnv(p);
  // With sustain 0 a held gate cycles: peak, sustain at 0, off, and a new attack.
  const EnvStage expected[] = {EnvStage::Decay, EnvStage::Sustain, EnvStage::Off, EnvStage::Decay};
  const float levels[] = {128.0f, 0.0f, 0.0f, 128.0f};
  for (int i = 0; i < 4; ++i) {
    envTick(e, 1);
    EXPECT_EQ(e.stage, expected[i]) << "tick " << i;
    EXPECT_EQ(e.level, levels[i]) << "tick " << i;
  }

  // A slow decay towards sustain 0 ends in Off, not Sustain, once it reaches 2^-13.
  p.decay = 32.0f;
  Env slow = makeEnv(p);
  slow.stage = EnvStage::Decay;
  slow.level = 128.0f;
  ticksIn(slow, EnvStage::Decay, 1);
  EXPECT_EQ(slow.stage, EnvStage::Off);
  EXPECT_EQ(slow.level, 0.0f);
}

TEST(EnvTest, SustainSlopeDriftsAndClamps) {
  EnvParams p;
  p.sustain = 120.0f;
  p.slope = 127.0f;
  Env rising = makeEnv(p);
  rising.stage = EnvStage::Sustain;
  rising.level = 100.0f;
  envTick(rising, 1);
  EXPECT_EQ(rising.level, 108.82896423339844f);  // 100 x 2^(63 x 0.0019375): +8.83% per tick
  for (int i = 0; i < 10; ++i) envTick(rising, 1);
  EXPECT_EQ(rising.level, 128.0f);
  EXPECT_EQ(rising.stage, EnvStage::Sustain);

  p.slope = 0.0f;
  Env falling = makeEnv(p);
  falling.stage = EnvStage::Sustain;
  falling.level = 128.0f;
  EXPECT_EQ(ticksIn(falling, EnvStage::Sustain, 1), 162);  // about 161 ticks
  EXPECT_EQ(falling.stage, EnvStage::Off);
  EXPECT_EQ(falling.level, 0.0f);
}

// Letting the gate go moves Attack, Decay and Sustain to Release within the same tick; a gate
// held in Release or Off starts the attack within the same tick, from the current level.
TEST(EnvTest, GateChangesHandOverWithinTheTick) {
  EnvParams p;
  p.attack = 64.0f;  // 2 per tick
  p.sustain = 20.0f;
  for (EnvStage stage : {EnvStage::Attack, EnvStage::Decay, EnvStage::Sustain}) {
    Env e = makeEnv(p);
    e.stage = stage;
    e.level = 50.0f;
    envTick(e, 0);
    EXPECT_EQ(e.stage, EnvStage::Release) << static_cast<int>(stage);
    EXPECT_EQ(e.level, 50.0f * e.releaseFactor) << static_cast<int>(stage);
  }

  Env e = makeEnv(p);
  e.stage = EnvStage::Release;
  e.level = 50.0f;
  envTick(e, 1);
  EXPECT_EQ(e.stage, EnvStage::Attack);
  EXPECT_EQ(e.level, 52.0f);

  e.stage = EnvStage::Off;
  e.level = 0.0f;
  envTick(e, 1);
  EXPECT_EQ(e.stage, EnvStage::Attack);
  EXPECT_EQ(e.level, 2.0f);

  e.stage = EnvStage::Off;
  e.level = 7.0f;
  envTick(e, 0);
  EXPECT_EQ(e.stage, EnvStage::Off);
  EXPECT_EQ(e.level, 0.0f);
}

TEST(EnvTest, GainZeroSilencesButStagesRun) {
  EnvParams p;
  p.gain = 0.0f;
  p.decay = 0.0f;
  p.sustain = 0.0f;
  Env e = makeEnv(p);
  envTick(e, 1);
  EXPECT_EQ(e.stage, EnvStage::Decay);
  EXPECT_EQ(e.level, 128.0f);
  EXPECT_EQ(e.out, 0.0f);
  envTick(e, 1);
  envTick(e, 1);
  EXPECT_EQ(e.stage, EnvStage::Off);
}

TEST(EnvTest, SetBetweenTicksKeepsTheLevelAndStage) {
  EnvParams p;
  p.decay = 96.0f;
  p.sustain = 10.0f;
  Env e = makeEnv(p);
  e.stage = EnvStage::Decay;
  e.level = 90.0f;
  e.out = 90.0f;
  p.decay = 32.0f;
  setParams(e, p);
  EXPECT_EQ(e.level, 90.0f);
  EXPECT_EQ(e.out, 90.0f);
  EXPECT_EQ(e.stage, EnvStage::Decay);
  envTick(e, 1);
  EXPECT_EQ(e.level, 76.62142181396484f);  // the new rate at once: 90 x (1 - 2^-2.75), not 90 x 0.99672

  e.level = 3.0f;
  envInit(e);
  EXPECT_EQ(e.stage, EnvStage::Off);
  EXPECT_EQ(e.level, 3.0f);  // init only stops the envelope
}

// A NaN rate or an infinite level must not stay in the envelope: after the tick it is off at
// level 0 and goes on exactly as a freshly initialised one.
TEST(EnvTest, NonFiniteLevelIsClearedAfterTheTick) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    EnvStage stage;
    float level;
    float attack;
    int gate;
  };
  const Case cases[] = {
      {"NaN attack", EnvStage::Attack, 10.0f, std::nanf(""), 1},
      {"infinite level in release", EnvStage::Release, inf, 0.0f, 0},
      {"infinite level in decay", EnvStage::Decay, inf, 0.0f, 1},
  };
  for (const Case& c : cases) {
    EnvParams p;
    p.attack = c.attack;
    Env e = makeEnv(p);
    e.stage = c.stage;
    e.level = c.level;
    envTick(e, c.gate);
    EXPECT_EQ(e.stage, EnvStage::Off) << c.what;
    EXPECT_EQ(e.level, 0.0f) << c.what;
    EXPECT_EQ(e.out, 0.0f) << c.what;

    EnvParams sane;
    sane.attack = 40.0f;
    setParams(e, sane);
    Env fresh = makeEnv(sane);
    for (int i = 0; i < 50; ++i) {
      envTick(e, 1);
      envTick(fresh, 1);
      ASSERT_EQ(e.level, fresh.level) << c.what << " tick " << i;
      ASSERT_EQ(e.stage, fresh.stage) << c.what << " tick " << i;
    }
  }
}

}  // namespace
}  // namespace ember
