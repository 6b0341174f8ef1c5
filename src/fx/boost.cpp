// Bass boost: low-shelf biquad (shelf slope 1) at 150 Hz with A = 2^(amount/128), so the gain
// is A^2 = 2^(amount/64) at DC, A at the corner and 1 at high frequencies.
#include "fx/boost.h"

#include <cmath>

#include "dsp/mathutil.h"

namespace ember {

namespace {

// One side over n interleaved frames. The offset 2^-18 stays in the input history and leaves
// as a DC of 2^-18 A^2, which the strip's following DC blocker removes.
void boostSide(const Boost& b, float* buf, int n, float& x1, float& x2, float& y1, float& y2) {
  const float a1 = b.a1;
  const float a2 = b.a2;
  const float b0 = b.b0;
  const float b1 = b.b1;
  const float b2 = b.b2;
  float px1 = x1;
  float px2 = x2;
  float py1 = y1;
  float py2 = y2;
  for (int i = 0; i < n; ++i) {
    const float x = buf[2 * i] + antiDenormal;
    const float p = b2 * px2 - a2 * py2;
    const float q = b1 * px1 - a1 * py1;
    const float y = b0 * x + (q + p);
    buf[2 * i] = y;
    px2 = px1;
    px1 = x;
    py2 = py1;
    py1 = y;
  }
  // A non-finite history would keep its NaN for good: clear this side as a fresh unit has it.
  if (!(std::isfinite(px1) && std::isfinite(px2) && std::isfinite(py1) && std::isfinite(py2))) {
    px1 = 0.0f;
    px2 = 0.0f;
    py1 = 0.0f;
    py2 = 0.0f;
  }
  x1 = px1;
  x2 = px2;
  y1 = py1;
  y2 = py2;
}

}  // namespace

void boostInit(Boost&) {}

void boostSet(Boost& boost, float amount) {
  boost.boostActive = roundToInt(amount);
  if (boost.boostActive == 0) return;  // bypassed: coefficients and history stay frozen
  const float a = pow2(amount * kInv128);
  const float ap1 = a + 1.0f;
  const float am1 = a - 1.0f;
  const float cw = engineConstants.boostCos;
  // sqrt((A^2 + 1) - (A - 1)^2) = sqrt(2A): the shelf-slope-1 term.
  float slope = a * a;
  slope = slope + 1.0f;
  slope = slope - am1 * am1;
  const float bs = std::sqrt(slope) * engineConstants.boostSin;
  const float am1cw = am1 * cw;
  const float ap1cw = ap1 * cw;

  float a0 = ap1 + am1cw;
  a0 = a0 + bs;
  const float k = 1.0f / a0;

  float t = am1 - ap1cw;
  t = 2.0f * t;
  t = t * a;
  boost.b1 = t * k;

  t = am1 + ap1cw;
  t = -2.0f * t;
  boost.a1 = t * k;

  t = ap1 + am1cw;
  t = t - bs;
  boost.a2 = t * k;

  t = ap1 - am1cw;
  t = t + bs;
  t = t * a;
  boost.b0 = t * k;

  t = ap1 - am1cw;
  t = t - bs;
  t = t * a;
  boost.b2 = t * k;
}

void boostRender(Boost& boost, float* buf, int n) {
  if (boost.boostActive == 0) return;
  boostSide(boost, buf, n, boost.x1L, boost.x2L, boost.y1L, boost.y2L);
  boostSide(boost, buf + 1, n, boost.x1R, boost.x2R, boost.y1R, boost.y2R);
}

}  // namespace ember
