// Finite-state checks for the recursive effect units: run once per block, after the sample loop,
// over the state a render wrote, so that an infinity or NaN that got in is cleared at once
// instead of staying in a feedback path for the life of the engine.
#pragma once

#include <cstdint>
#include <cstring>

namespace ember {

// True when none of the count floats at p is an infinity or NaN. Works on the bit patterns
// (exponent all ones) so it neither raises floating-point flags nor needs a compare per value,
// and the loop is a plain integer reduction the compiler can vectorise.
inline bool fxSpanFinite(const float* p, int count) {
  uint32_t worst = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, p + i, sizeof bits);
    bits &= 0x7FFFFFFFu;
    worst = bits > worst ? bits : worst;
  }
  return worst < 0x7F800000u;
}

// The same over the count slots of a ring of length floats written from start on, wrapping to 0
// (start in 0..length-1). A count of a whole ring or more checks the whole ring.
inline bool fxRingFinite(const float* ring, int length, int start, int count) {
  if (count >= length) return fxSpanFinite(ring, length);
  int first = length - start;
  if (count <= first) return fxSpanFinite(ring + start, count);
  return fxSpanFinite(ring + start, first) && fxSpanFinite(ring, count - first);
}

// Finite test of single state values, by bits as above.
inline bool fxFinite(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7F800000u) != 0x7F800000u;
}

}  // namespace ember
