// Float samples to the ring's 16-bit PCM, shared by every sound output.
#pragma once

#include <cstdint>

#include "dsp/mathutil.h"

// Eight samples at a time where SSE2 is there, except in the builds without the fast paths (the
// size build, the web build).
#if defined(__SSE2__) && !defined(EMBER_NO_LANES) && !defined(__EMSCRIPTEN__)
#define EMBER_PCM_LANES 1
#include <emmintrin.h>
#else
#define EMBER_PCM_LANES 0
#endif

namespace ember {

constexpr float PCM_FULL_SCALE = 32768.0f;  // float 1.0 in 16-bit units
constexpr float PCM_CLAMP_LIMIT = 32600.0f;  // samples are kept inside +-32600, not the full range

// count floats times gain, rounded to nearest (ties to even), clamped to +-32600; NaN gives 0.
// Clamped before the conversion: the limits are whole numbers, so this equals rounding first,
// and a product beyond the 32-bit range stays at the limit of its own sign instead of turning
// into the conversion's integer-indefinite value. NaN fails both tests.
inline void pcm16FromFloats(const float* in, uint32_t count, int16_t* out, float gain) {
  uint32_t i = 0;
#if EMBER_PCM_LANES
  // The same product and clamps per lane: min(limit, y) is y unless y > limit, and a NaN stays
  // a NaN through both, as through the tests below; the conversion rounds as roundToInt does,
  // and the ordered mask turns a NaN's integer-indefinite value into 0. Every value is inside
  // +-32600, so the saturating pack only narrows.
  const __m128 g = _mm_set1_ps(gain);
  const __m128 high = _mm_set1_ps(PCM_CLAMP_LIMIT);
  const __m128 low = _mm_set1_ps(-PCM_CLAMP_LIMIT);
  auto four = [&](const float* at) {
    __m128 y = _mm_mul_ps(_mm_loadu_ps(at), g);
    const __m128i number = _mm_castps_si128(_mm_cmpord_ps(y, y));
    y = _mm_max_ps(low, _mm_min_ps(high, y));
    return _mm_and_si128(_mm_cvtps_epi32(y), number);
  };
  for (; i + 8 <= count; i += 8) {
    const __m128i v = _mm_packs_epi32(four(in + i), four(in + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
#endif
  for (; i < count; ++i) {
    float y = in[i] * gain;
    if (y > PCM_CLAMP_LIMIT) y = PCM_CLAMP_LIMIT;
    if (y < -PCM_CLAMP_LIMIT) y = -PCM_CLAMP_LIMIT;
    const int32_t v = y == y ? roundToInt(y) : 0;
    out[i] = static_cast<int16_t>(v);  // x86 stores little-endian
  }
}

}  // namespace ember
