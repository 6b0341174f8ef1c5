// The DC blocker's per-sample arithmetic over the step vocabulary (dsp/step.h), for the mono,
// stereo and many-buffer renders (dcfilter.cpp) and the voice lanes.
#pragma once

#include <cmath>

#include "dsp/mathutil.h"
#include "dsp/step.h"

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

}  // namespace
}  // namespace ember
