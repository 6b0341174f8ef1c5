// The DC blocker's per-sample arithmetic over the step vocabulary (dsp/step.h), for the mono,
// stereo and many-buffer renders (dcfilter.cpp) and the voice lanes.
#pragma once

#include <cmath>

#include "dsp/mathutil.h"
#include "dsp/step.h"
#include "fx/dcfilter.h"

namespace ember {
namespace {

// y = x - x1 + r y1. Adding and removing 2^-18 rounds the output to the grid of numbers near
// 2^-18 (2^-41 just above zero), so a decaying output stalls on that grid or reaches 0, never a
// subnormal.
template <class T>
inline T dcStep(T x, T& x1, T& y1, T r) {
  T t = r * y1;
  t = t - x1;
  T y = x + t;
  y = y + T(antiDenormal);
  y = y - T(antiDenormal);
  x1 = x;
  y1 = y;
  return y;
}

// A non-finite side would keep its NaN for good: clear that side as dcInit does.
inline void containDcSide(float& x1, float& y1) {
  if (!(std::isfinite(x1) && std::isfinite(y1))) {
    x1 = 0.0f;
    y1 = 0.0f;
  }
}

// A filter's state from the lanes of its two sides (left then right in xs and ys), each side
// contained.
inline void dcStoreSides(DcFilter& d, const float* xs, const float* ys) {
  float x1L = xs[0];
  float x1R = xs[1];
  float y1L = ys[0];
  float y1R = ys[1];
  containDcSide(x1L, y1L);
  containDcSide(x1R, y1R);
  d.x1L = x1L;
  d.y1L = y1L;
  d.x1R = x1R;
  d.y1R = y1R;
}

}  // namespace
}  // namespace ember
