// The per-sample arithmetic of fastSin's polynomial and of fastAtan's two branches, over the
// step vocabulary (step.h): fastSin, fastAtan, the sine oscillator and the lanes' arctangent
// all run these. Each step is rounded to single precision; where a constant is a double, the
// product or sum is formed in double from the float operand and rounded to float once.
#pragma once

#include "dsp/mathutil.h"
#include "dsp/step.h"

namespace ember {
namespace {

// The odd polynomial of degree 7 on an argument already in [-pi/2, pi/2].
template <class T>
inline T sinPoly(T x) {
  const T u = x * x;
  T p = mulAddD(u, -0.00018542, 0.0083143);
  p = p * u;
  p = addD(p, -0.16666);
  p = p * u;
  p = T(1.0f) + p;
  return x * p;
}

// fastSin of a remainder r in [0, 2 pi): folded into [-pi/2, pi/2], then the polynomial.
template <class T>
inline T sinOfRemainder(T r) {
  const T t = select(r <= T(kHalfPi), r, select(r <= T(kThreeHalfPi), T(kPi) - r, r - T(kTwoPi)));
  return sinPoly(t);
}

// fastAtan's constants (the lanes' blend of the two branches in voice_lanes_kernel.h uses them too).
constexpr double kAtanBelowNum = 0.43157974;
constexpr double kAtanFromNum = 0.431597974;
constexpr double kAtanDenA = 0.76443945;
constexpr double kAtanDenA2 = 0.05831938;
constexpr double kAtanHalfPi = 1.5707963267948966;

// fastAtan of a magnitude m below 1, a = m^2.
template <class T>
inline T atanBelowOne(T m, T a) {
  T num = mulD(a, kAtanBelowNum);
  num = T(1.0f) + num;
  num = m * num;
  T den = mulD(a, kAtanDenA);
  den = T(1.0f) + den;
  const T a2 = a * a;
  den = den + mulD(a2, kAtanDenA2);
  return num / den;
}

// fastAtan of a magnitude m of 1 and above, a = m^2: pi/2 minus the small branch of 1/m. From
// m of about 7e12 on, x^4 and the numerator both overflow and inf/inf would give NaN, where the
// approximation tends to pi/2: an infinite denominator means a quotient of -0, as the ratio of
// the exact values (about -1/m) rounds to nothing beside pi/2.
template <class T>
inline T atanFromOne(T m, T a) {
  T num = addD(-a, -kAtanFromNum);
  num = m * num;
  T den = mulAddD(a, kAtanDenA, kAtanDenA2);
  den = den + a * a;
  const T q = select(isInf(den), T(-0.0f), num / den);
  return addD(q, kAtanHalfPi);
}

}  // namespace
}  // namespace ember
