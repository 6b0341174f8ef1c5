// The distortion's shaper steps over the step vocabulary (dsp/step.h), for the mono and stereo
// renders (dist.cpp) and the voice lanes. fastAtan is the scalar helper for float and the
// lanes' own (built from the same branches, dsp/math_step.h) for a lane vector.
#pragma once

#include "dsp/mathutil.h"
#include "dsp/step.h"

namespace ember {
namespace {

template <class T>
inline T overdriveStep(T x, T drive, T bias, T scale) {
  T v = x * drive;
  v = v + bias;
  return scale * fastAtan(v);
}

template <class T>
inline T clipStep(T x, T drive, T bias, T scale) {
  T v = x * drive;
  v = v + bias;
  v = select(v < T(-1.0f), T(-1.0f), v);
  v = select(T(1.0f) < v, T(1.0f), v);
  return scale * v;
}

}  // namespace
}  // namespace ember
