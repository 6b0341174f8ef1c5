// Bass boost: stereo low-shelf biquad at 150 Hz, gain 2^(amount/64) at DC.
#pragma once

#include <cstdint>

namespace ember {

struct Boost {
  int32_t boostActive;  // rounded amount; 0 bypasses
  // coefficients, divided by a0
  float a1;
  float a2;
  float b0;
  float b1;
  float b2;
  // state
  float x1L;
  float x1R;
  float x2L;
  float x2R;
  float y1L;
  float y1R;
  float y2L;
  float y2R;
};

void boostInit(Boost& boost);
void boostSet(Boost& boost, float amount);
// n interleaved stereo frames in place.
void boostRender(Boost& boost, float* buf, int n);

}  // namespace ember
