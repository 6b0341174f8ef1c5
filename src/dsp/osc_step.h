// The oscillators' per-sample arithmetic over the step vocabulary (step.h): the rows of the
// period-averaged triangle/saw and pulse, the folded-phase sine, the filtered noise and how a
// value meets the buffer. The scalar render (osc.cpp) and the voice lanes run these; each
// keeps its own block loop and case dispatch. Every row divides as it is written: folding g/k,
// g/(1 - k) or g/f into products would move the rounding.
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/math_step.h"
#include "dsp/mathutil.h"
#include "dsp/step.h"

namespace ember {
namespace {

// How a mode's value v meets the sample already in the buffer.
enum class Combine { Add, Replace, Multiply };

template <Combine C, class T>
inline T combine(T v, T old) {
  if constexpr (C == Combine::Add) {
    return old + v;
  } else if constexpr (C == Combine::Replace) {
    return v;
  } else {
    return v * old;
  }
}

// ---- triangle/saw, d = q - k ----

// (2d - f) / div, the slope term inside a segment: div is 1 - k falling, k rising.
template <class T>
inline T triSawSlope(T d, T f, T div) {
  T t = T(2.0f) * d;
  t = t - f;
  return t / div;
}
// Rows 000, 110 (falling: the slope term over 1 - k, negated) and 101, 001 (rising: over k);
// 1 - t is 1 + (-t) exactly.
template <class T>
inline T triSawInside(T g, T signedSlope) {
  return g * (T(1.0f) + signedSlope);
}
template <class T>
inline T triSawPeak(T g, T d, T f, T k, T oneMinusK) {  // row 100: crossed the peak at k
  T a = d * d;
  a = a / oneMinusK;
  T e = d - f;
  e = e * e;
  e = e / k;
  T t = a + e;
  t = t / f;
  t = T(1.0f) - t;
  return g * t;
}
template <class T>
inline T triSawTrough(T g, T d, T f, T k, T oneMinusK) {  // row 011: crossed the cycle start
  T e = T(1.0f) + d;
  e = e - f;
  e = e * e;
  e = e / oneMinusK;
  T b = d * d;
  b = b / k;
  T t = e + b;
  t = t - T(1.0f);
  t = t / f;
  t = T(1.0f) + t;
  return g * t;
}
// (1 - f)(1 - f + 2d), shared by the two rows that cross both the trough and the peak.
template <class T>
inline T triSawBoth(T d, T oneMinusF) {
  T e = T(2.0f) * d;
  e = oneMinusF + e;
  return oneMinusF * e;
}
template <class T>
inline T triSawTroughPeak(T g, T both, T f, T oneMinusK) {  // row 010
  T t = both / oneMinusK;
  t = t - T(1.0f);
  t = t / f;
  t = T(1.0f) + t;
  return g * t;
}
template <class T>
inline T triSawPeakTrough(T g, T both, T f, T k) {  // row 111
  T t = both / k;
  t = t + T(1.0f);
  t = t / f;
  t = T(1.0f) - t;
  return g * t;
}

// ---- pulse, p = q; inside a segment the value is -g (000, 110) or +g (101, 001) ----

template <class T>
inline T pulseCrossedK(T g, T p, T k, T gOverF) {  // row 100
  T t = k - p;
  t = T(2.0f) * t;
  t = t * gOverF;
  return g + t;
}
template <class T>
inline T pulseCrossedStart(T g, T p, T gOverF) {  // row 011
  T t = T(2.0f) * p;
  t = t * gOverF;
  return t - g;
}
template <class T>
inline T pulseStartThenK(T g, T twoK, T gOverF) {  // row 010
  const T t = twoK * gOverF;
  return t - g;
}
template <class T>
inline T pulseKThenStart(T g, T twoK, T gOverF) {  // row 111
  T t = twoK - T(2.0f);
  t = t * gOverF;
  return t + g;
}

// ---- sine: the phase folded into a triangle a quarter cycle ahead, so the polynomial only
// ever sees [-pi/2, pi/2) ----

template <class T, class U>
inline T sineStep(U phase, T g) {
  U folded = phase + U(0x40000000u);
  folded = folded ^ signFill(folded);  // the complement from 2^31 up
  const T t = toFloat(folded >> 8) * T(kTwoPowMinus23);  // [0, 1)
  T x = T(1.0f) + t;
  x = x * T(kPi);
  x = x - T(kThreeHalfPi);
  return g * sinPoly(x);
}

// ---- FM sine: the phase shifted by twice the buffer sample m, in cycles; the added whole cycle
// keeps the argument of fastSin positive for small modulators and does not change the result ----

template <class T, class U>
inline T fmArgument(T m, U phase) {
  T x = T(2.0f) * m;
  const T q = T(1.0f) + unitFromBits(phase);
  x = x + q;
  return x * T(kTwoPi);
}

// ---- noise: white noise through a single-pass state-variable filter whose output blends
// notch and band ----

template <class T, class U>
inline T noiseStep(U& seed, T& low, T& band, T freq, T damp, T g) {
  nextRandom(seed);
  T n = T(2.0f) * unitFromBits(seed);
  n = n - T(1.0f);
  low = low + freq * band;
  T h = n - damp * band;
  h = h - low;
  band = band + freq * h;
  T v = h + low;
  v = v * damp;
  v = v + band;
  return g * v;
}

// At damping 0 and a frequency coefficient near 2 (high transposition at a low sample rate) the
// noise filter is unstable: a state that overflowed is cleared after the block, as oscInit does.
inline void containNoise(float& low, float& band) {
  if (!std::isfinite(low) || !std::isfinite(band)) {
    low = 0.0f;
    band = 0.0f;
  }
}

}  // namespace
}  // namespace ember
