// Envelope generator at control rate: linear attack, exponential decay, sustain drift and release.
#pragma once

#include <cstdint>

namespace ember {

enum class EnvStage : int32_t { Off = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

constexpr int ENV_PARAM_COUNT = 6;  // attack, decay, sustain, sustainSlope, release, gain

struct Env {
  float out;  // level x gain, read by the voice and the modulation matrix
  EnvStage stage;
  float level;  // 0..128
  // coefficients, per tick
  float attackInc;
  float decayFactor;
  float sustainLevel;
  float sustainFactor;
  float releaseFactor;
  float gain;  // gain parameter / 128
};

void envInit(Env& env);
void envSet(Env& env, const float* params);
// One step (one frame); gate non-zero while the key is held.
void envTick(Env& env, int32_t gate);

}  // namespace ember
