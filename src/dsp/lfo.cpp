// Low-frequency oscillator at control rate: saw, triangle, pulse, sine and sample-and-hold,
// with key sync, one-shot and three polarities.
#include "dsp/lfo.h"

#include <atomic>

#include "dsp/math_step.h"
#include "dsp/mathutil.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

namespace ember {

namespace {

// Process-wide seed setting, written by the host before rendering: bit 32 set selects the fixed
// seed in the low 32 bits; clear selects the free-running counter. One word, so a reader never
// sees the flag of one setting with the seed of another.
constexpr uint64_t kFixedSeedFlag = uint64_t{1} << 32;
std::atomic<uint64_t> gSeedSetting{0};

uint32_t counterLow32() {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<uint32_t>(__rdtsc());
#else
  return static_cast<uint32_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
#endif
}

}  // namespace

void lfoUseFixedSeed(uint32_t seed) { gSeedSetting.store(kFixedSeedFlag | seed, std::memory_order_relaxed); }

void lfoUseCounterSeed() { gSeedSetting.store(0, std::memory_order_relaxed); }

void lfoInit(Lfo& lfo) {
  lfo.phase = 0;
  lfo.lastPhase = 0;
  const uint64_t setting = gSeedSetting.load(std::memory_order_relaxed);
  lfo.randomState = (setting & kFixedSeedFlag) ? static_cast<uint32_t>(setting) : counterLow32();
}

void lfoSet(Lfo& lfo, const float* params) {
  lfo.mode = roundToInt(params[0]);
  lfo.keySync = roundToInt(params[1]);
  lfo.oneShot = roundToInt(params[2]);
  // 2^(10 (rate/128 - 1)) x 2^30 per tick: 4096 ticks a cycle at 0, 128 at 64.
  float inc = params[3] * kInv128;
  inc = calcFreq(inc);
  inc = inc * kTwoPow31;
  inc = inc * 0.5f;
  lfo.phaseInc = static_cast<uint32_t>(roundToInt(inc));
  // phase/128 of a cycle with the lowest bit clear; 128 overflows to 0x80000000, shifted to 0.
  float start = params[4] * kInv128;
  start = start * kTwoPow31;
  lfo.startPhase = static_cast<uint32_t>(roundToInt(start)) << 1;
  const float amount = params[6];  // in parameter steps, not divided by 128
  switch (roundToInt(params[5])) {
    case static_cast<int32_t>(LfoPolarity::Negative):
      lfo.scale = -amount;
      lfo.offset = 0.0f;
      break;
    case static_cast<int32_t>(LfoPolarity::Bipolar):
      lfo.scale = amount;
      lfo.offset = -amount * 0.5f;
      break;
    default:  // Positive, and any other value
      lfo.scale = amount;
      lfo.offset = 0.0f;
      break;
  }
}

void lfoKeyOn(Lfo& lfo) {
  if (lfo.keySync != 0) {
    lfo.phase = lfo.startPhase;
    lfo.lastPhase = 0xFFFFFFFFu;  // the sample-and-hold draws at the next tick
  }
}

// Every wave but the sine is unitFromBits of a word: the saw's (and the unused 5, 6, 7) the
// phase, the triangle's the phase folded, the pulse's its sign filled (all ones give 1 - 2^-23,
// zero 0), the sample-and-hold's its state. Picked without a table of jumps: the modes of a
// frame's LFOs follow one another in no order a predictor could learn.
void lfoTick(Lfo& lfo) {
  const uint32_t phase = lfo.phase;
  const int32_t mode = lfo.mode & 7;
  float w;
  if (mode == static_cast<int32_t>(LfoMode::Sine)) {
    float s = unitFromBits(phase) * kTwoPi;  // in [0, 2 pi): fastSin's own remainder
    s = sinOfRemainder(s);
    s = 0.5f * s;
    w = 0.5f + s;
  } else {
    const uint32_t sign = static_cast<uint32_t>(static_cast<int32_t>(phase) >> 31);
    uint32_t bits = phase;
    if (mode == static_cast<int32_t>(LfoMode::Triangle)) bits = (phase << 1) ^ sign;
    if (mode == static_cast<int32_t>(LfoMode::Pulse)) bits = sign;
    if (mode == static_cast<int32_t>(LfoMode::SampleHold)) {
      uint32_t state = lfo.randomState;
      if (phase < lfo.lastPhase) nextRandom(state);  // a new cycle began since the last tick
      lfo.randomState = state;
      lfo.lastPhase = phase;
      bits = state;
    }
    w = unitFromBits(bits);
  }
  float out = w * lfo.scale;
  lfo.out = out + lfo.offset;

  uint32_t next = phase + lfo.phaseInc;
  if (next < phase && lfo.oneShot != 0) next = 0xFFFFFFFFu;  // hold at the end of the first cycle
  lfo.phase = next;
}

}  // namespace ember
