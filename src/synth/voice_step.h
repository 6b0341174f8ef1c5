// The voice chain's own per-sample arithmetic over the step vocabulary (dsp/step.h): the
// parallel filters' balance and the ramped, panned mix, for voice.cpp and the voice lanes.
#pragma once

#include "dsp/mathutil.h"
#include "dsp/step.h"

namespace ember {
namespace {

// Filter 1's output a and filter 2's b, weighted by the balance gains.
template <class T>
inline T balanceStep(T a, T b, T g1, T g2) {
  a = a * g1;
  b = b * g2;
  return a + b;
}

// Sample x at the ramped amplitude and the pan gains: amp is taken before its own increment;
// 2^-18 on both sides keeps the channel's recursive units out of denormals (its DC blocker
// removes the offset again).
template <class T>
inline void mixStep(T x, T& amp, T step, T gainL, T gainR, T& l, T& r) {
  const T y = x * amp;
  amp = amp + step;
  l = y * gainL;
  l = l + T(antiDenormal);
  r = y * gainR;
  r = r + T(antiDenormal);
}

}  // namespace
}  // namespace ember
