// Finite-state checks for the recursive effect units: run once per block, after the sample loop,
// over the state a render wrote, so that an infinity or NaN that got in is cleared at once
// instead of staying in a feedback path for the life of the engine.
#pragma once

#include <emmintrin.h>
#include <cstdint>
#include <cstring>

namespace ember {

// True when none of the count floats at p is an infinity or NaN. Works on the bit patterns
// (exponent all ones), four at a time, so it raises no floating-point flag and costs about a
// load and two integer operations per four values.
inline bool fxSpanFinite(const float* p, int count) {
  const __m128i expMask = _mm_set1_epi32(0x7F800000);
  __m128i bad = _mm_setzero_si128();
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi32(_mm_and_si128(bits, expMask), expMask));
  }
  bool finite = _mm_movemask_epi8(bad) == 0;
  for (; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, p + i, sizeof bits);
    finite = finite && (bits & 0x7F800000u) != 0x7F800000u;
  }
  return finite;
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
