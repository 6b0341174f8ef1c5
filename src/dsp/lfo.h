// Low-frequency oscillator at control rate: saw, triangle, pulse, sine and sample-and-hold,
// with key sync, one-shot and three polarities.
#pragma once

#include <cstdint>

namespace ember {

enum class LfoMode : int32_t { Saw = 0, Triangle = 1, Pulse = 2, Sine = 3, SampleHold = 4 };
enum class LfoPolarity : int32_t { Positive = 0, Negative = 1, Bipolar = 2 };

constexpr int LFO_PARAM_COUNT = 7;  // mode, keySync, oneShot, rate, phase, polarity, amount

struct Lfo {
  float out;  // w x scale + offset, read by the modulation matrix
  int32_t mode;  // LfoMode; the tick uses the low 3 bits
  int32_t keySync;
  int32_t oneShot;
  uint32_t phaseInc;  // per tick
  uint32_t phase;
  uint32_t startPhase;  // loaded by key sync
  float scale;
  float offset;
  uint32_t randomState;  // sample-and-hold generator
  uint32_t lastPhase;  // phase at the previous sample-and-hold tick
};

// Seeds lfoInit's sample-and-hold generator: the low 32 bits of a free-running counter by
// default, so the sequence differs from run to run; one fixed value for reproducible renders.
// Set by the host before rendering.
void lfoUseFixedSeed(uint32_t seed);
void lfoUseCounterSeed();

void lfoInit(Lfo& lfo);
void lfoSet(Lfo& lfo, const float* params);
void lfoKeyOn(Lfo& lfo);
void lfoTick(Lfo& lfo);

}  // namespace ember
