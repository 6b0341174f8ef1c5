// DC blocker: y[n] = x[n] - x[n-1] + R y[n-1], R = 1 - 126/sampleRate (corner 20.05 Hz).
#include "fx/dcfilter.h"

#include <cmath>

#include "dsp/mathutil.h"

namespace ember {

namespace {

// Adding and removing 2^-18 rounds the output to the grid of numbers near 2^-18 (2^-41 just
// above zero), so a decaying output stalls on that grid or reaches 0, never a subnormal.
inline float dcStep(float x, float& x1, float& y1, float r) {
  float t = r * y1;
  t = t - x1;
  float y = x + t;
  y = y + antiDenormal;
  y = y - antiDenormal;
  x1 = x;
  y1 = y;
  return y;
}

// A non-finite side would keep its NaN for good: clear that side as dcInit does.
inline void containSide(float& x1, float& y1) {
  if (!(std::isfinite(x1) && std::isfinite(y1))) {
    x1 = 0.0f;
    y1 = 0.0f;
  }
}

}  // namespace

void dcInit(DcFilter& dc) {
  dc.x1L = 0.0f;
  dc.y1L = 0.0f;
  dc.x1R = 0.0f;
  dc.y1R = 0.0f;
}

void dcRenderMono(DcFilter& dc, const float* in, float* out, int n) {
  const float r = engineConstants.dcCoef;
  float x1 = dc.x1L;
  float y1 = dc.y1L;
  for (int i = 0; i < n; ++i) out[i] = dcStep(in[i], x1, y1, r);
  containSide(x1, y1);
  dc.x1L = x1;
  dc.y1L = y1;
}

void dcRenderStereo(DcFilter& dc, const float* in, float* out, int n) {
  const float r = engineConstants.dcCoef;
  float x1L = dc.x1L;
  float y1L = dc.y1L;
  float x1R = dc.x1R;
  float y1R = dc.y1R;
  for (int i = 0; i < n; ++i) {
    out[2 * i] = dcStep(in[2 * i], x1L, y1L, r);
    out[2 * i + 1] = dcStep(in[2 * i + 1], x1R, y1R, r);
  }
  containSide(x1L, y1L);
  containSide(x1R, y1R);
  dc.x1L = x1L;
  dc.y1L = y1L;
  dc.x1R = x1R;
  dc.y1R = y1R;
}

}  // namespace ember
