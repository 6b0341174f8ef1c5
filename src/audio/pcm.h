// Float samples to the ring's 16-bit PCM, shared by every sound output.
#pragma once

#include <cstdint>

#include "dsp/mathutil.h"

namespace ember {

constexpr float PCM_CLAMP_LIMIT = 32600.0f;  // samples are kept inside +-32600, not the full range

// count floats times gain, rounded to nearest (ties to even), clamped to +-32600; NaN gives 0.
// Clamped before the conversion: the limits are whole numbers, so this equals rounding first,
// and a product beyond the 32-bit range stays at the limit of its own sign instead of turning
// into the conversion's integer-indefinite value. NaN fails both tests.
inline void pcm16FromFloats(const float* in, uint32_t count, int16_t* out, float gain) {
  for (uint32_t i = 0; i < count; ++i) {
    float y = in[i] * gain;
    if (y > PCM_CLAMP_LIMIT) y = PCM_CLAMP_LIMIT;
    if (y < -PCM_CLAMP_LIMIT) y = -PCM_CLAMP_LIMIT;
    const int32_t v = y == y ? roundToInt(y) : 0;
    out[i] = static_cast<int16_t>(v);  // x86 stores little-endian
  }
}

}  // namespace ember
