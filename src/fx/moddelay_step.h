// The modulated delay's per-sample step and the per-block containment, for the plain and SSE2
// renders (moddelay.cpp) and the AVX2 one (moddelay_avx2.cpp).
#pragma once

#include <cstdint>

#include "dsp/mathutil.h"
#include "fx/finite.h"
#include "fx/moddelay.h"

namespace ember {
namespace {

// Triangle of a 32-bit phase: 2 phase over the first half cycle (0 .. 2^32 - 2), then
// 2^33 - 1 - 2 phase, which modulo 2^32 is the complement of 2 phase (2^32 - 1 .. 1).
inline uint32_t triangle(uint32_t phase) {
  uint32_t twice = phase << 1;
  return phase < 0x80000000u ? twice : ~twice;
}

// Everything one sample step needs, read once per block.
struct StepCoefs {
  float* lineL;
  float* lineR;
  uint32_t mask;
  uint32_t baseL;
  uint32_t baseR;
  uint32_t inc;
  uint32_t offset;
  uint32_t depth;
  float fbGain;
  float dryGain;
  float wetGain;
};

inline StepCoefs loadCoefs(const ModDelay& md, float dryGain) {
  StepCoefs k;
  k.lineL = md.lineL;
  k.lineR = md.lineR;
  k.mask = static_cast<uint32_t>(md.lineMask);
  k.baseL = static_cast<uint32_t>(md.baseDelayL);
  k.baseR = static_cast<uint32_t>(md.baseDelayR);
  k.inc = static_cast<uint32_t>(md.lfoInc);
  k.offset = md.lfoOffset;
  k.depth = md.depthSamples;
  k.fbGain = md.fbGain;
  k.dryGain = dryGain;
  k.wetGain = md.wetGain;
  return k;
}

// Reads a line between slot r0 and the next one; frac 0 lands on the next one, frac near 1
// near r0.
inline float readLine(const float* line, uint32_t mask, uint32_t r0, float frac) {
  uint32_t r1 = (r0 + 1u) & mask;
  float a = line[r0];
  float b = line[r1];
  float diff = b - a;
  float weight = 1.0f - frac;
  float t = weight * diff;
  return a + t;
}

// One side of a sample step: its line, its base delay plus extra (1 for the right line, which
// reads one slot further back than the left), its triangle phase. The unsigned 64-bit product of
// the triangle and the depth gives the whole samples of modulation in its high word (back, at
// most depth - 1) and the fraction in its low word. Index arithmetic is unsigned 32-bit: it
// wraps like the line does.
inline float sideStep(const StepCoefs& k, float* line, uint32_t base, uint32_t extra, uint32_t w, uint32_t phase,
                      float x) {
  uint64_t m = static_cast<uint64_t>(triangle(phase)) * k.depth;
  uint32_t back = static_cast<uint32_t>(m >> 32);
  float frac = unitFromBits(static_cast<uint32_t>(m));
  uint32_t r0 = (w - base - back - extra) & k.mask;
  float d = readLine(line, k.mask, r0, frac);
  float dry = x * k.dryGain;
  float wet = d * k.wetGain;
  float y = dry + wet;
  float fb = d * k.fbGain;
  line[w] = x + fb;
  return y;
}

// One stereo sample, the right side first (its phase ahead by the offset).
inline void step(const StepCoefs& k, uint32_t& w, uint32_t& phase, float xL, float xR, float& yL, float& yR) {
  yR = sideStep(k, k.lineR, k.baseR, 1u, w, phase + k.offset, xR);
  yL = sideStep(k, k.lineL, k.baseL, 0u, w, phase, xL);
  phase += k.inc;
  w = (w + 1u) & k.mask;
}

// Steps side by side (count of them) read nothing that one of them writes when every read slot
// lies either at or after the step's own write slot (up to a line length back), or at least count
// slots behind it: step i's reads then see what the steps one by one would see. The right line
// reads base + back and one further back, the left line base + back and one nearer, back from 0
// to depth - 1.
inline bool sideBySide(const StepCoefs& k, uint32_t count) {
  const uint64_t length = uint64_t{k.mask} + 1u;
  const uint64_t nearR = k.baseR & k.mask;
  const uint64_t nearL = k.baseL & k.mask;
  return nearR >= count && nearR + k.depth <= length && nearL >= count + 1u && nearL + k.depth <= length + 1u;
}

// Feedback near +-1 rings but stays finite; an infinity or NaN that got into a line would stay
// there for good, so a block that left one in the slots it wrote starts the unit afresh.
inline void containLines(ModDelay& md, uint32_t start, int n) {
  int length = md.lineMask + 1;
  int first = static_cast<int>(start);
  if (!fxRingFinite(md.lineL, length, first, n) || !fxRingFinite(md.lineR, length, first, n)) {
    modDelayInit(md);
  }
}

}  // namespace
}  // namespace ember
