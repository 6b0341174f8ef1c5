// Envelope generator at control rate: linear attack, exponential decay, sustain drift and release.
#include "dsp/env.h"

#include <cmath>

#include "dsp/mathutil.h"

namespace ember {

namespace {

constexpr float kPeak = 128.0f;  // the attack ends here; sustain drift clamps here
constexpr float kFloor = 0.0001220703125f;  // 2^-13: a level at or below it has ended
constexpr float kAttackSlope = 0.09375f;  // octaves of attack increment per parameter step
constexpr float kSustainSlope = 0.0019374999683350325f;  // octaves per tick per step from 64

// 1 - 2^(-11 x/128): 0 at x = 0 (a one-tick stage), 0.99948 per tick at 127.
float decayFactorOf(float x) {
  float t = x * kInv128;
  t = 1.0f - t;
  return 1.0f - calcFreq2(t);
}

}  // namespace

void envInit(Env& env) { env.stage = EnvStage::Off; }

void envSet(Env& env, const float* params) {
  float a = kAttackSlope * params[0];
  a = 7.0f - a;
  env.attackInc = pow2(a);  // level per tick: 128 at 0, 0.0333 at 127
  env.decayFactor = decayFactorOf(params[1]);
  env.sustainLevel = params[2];
  float s = params[3] - 64.0f;
  s = s * kSustainSlope;
  env.sustainFactor = pow2(s);  // 1 at 64: the level holds
  env.releaseFactor = decayFactorOf(params[4]);
  env.gain = params[5] * kInv128;
}

// Each stage hands over to at most one other within a tick: Off or Release to Attack while the
// gate is held, Attack, Decay or Sustain to Release once it is let go.
void envTick(Env& env, int32_t gate) {
  EnvStage stage = env.stage;
  float level = env.level;

  if (gate != 0) {
    if (stage == EnvStage::Off || stage == EnvStage::Release) {
      stage = EnvStage::Attack;  // from the current level
    }
    switch (stage) {
      case EnvStage::Attack:
        level = level + env.attackInc;
        if (level >= kPeak) {
          level = kPeak;
          stage = EnvStage::Decay;
        }
        break;
      case EnvStage::Decay:
        level = level * env.decayFactor;
        if (level <= env.sustainLevel) {
          level = env.sustainLevel;
          stage = EnvStage::Sustain;
        } else if (level <= kFloor) {
          level = 0.0f;
          stage = EnvStage::Off;
        }
        break;
      case EnvStage::Sustain:
        level = level * env.sustainFactor;
        if (level <= kFloor) {
          level = 0.0f;
          stage = EnvStage::Off;
        } else if (level >= kPeak) {
          level = kPeak;
        }
        break;
      default:
        break;
    }
  } else if (stage == EnvStage::Off) {
    level = 0.0f;
  } else {
    stage = EnvStage::Release;
    level = level * env.releaseFactor;
    if (level <= kFloor) {
      level = 0.0f;
      stage = EnvStage::Off;
    }
  }

  float out = level * env.gain;
  // A level that is no longer finite (non-finite rates from upstream) would stay so for the
  // life of the voice: clear the envelope to its initial state instead.
  if (!std::isfinite(level)) {
    stage = EnvStage::Off;
    level = 0.0f;
    out = 0.0f;
  }
  env.stage = stage;
  env.level = level;
  env.out = out;
}

}  // namespace ember
