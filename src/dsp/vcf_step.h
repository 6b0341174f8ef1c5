// The filters' per-sample arithmetic over the step vocabulary (step.h): one two-pass
// state-variable step and one two-pass ladder step per input sample, and the containment of a
// diverged state. The scalar render (vcf.cpp) and the voice lanes run these; each keeps its own
// block loop (the stride, the lanes' gather and scatter).
#pragma once

#include <cmath>

#include "dsp/mathutil.h"
#include "dsp/step.h"
#include "dsp/vcf.h"

namespace ember {
namespace {

constexpr float kOneSixth = 0.1666666716337204f;  // 1/6, cubic soft clipper y - y^3/6

// Both passes see the same offset input s. The offset enters at the input and leaves through
// the low-pass integrator, so a silent input settles at small normal values instead of
// decaying into the subnormal range. Returns the response kMode selects (Low .. Peak).
template <VcfMode kMode, class T>
inline T svfStep(T in, T freq, T damp, T& low, T& band) {
  const T s = in + T(antiDenormal);
  T fb = freq * band;
  fb = fb - T(antiDenormal);
  low = low + fb;
  T high = s - damp * band;
  high = high - low;
  band = band + freq * high;

  low = low + freq * band;
  high = s - damp * band;
  high = high - low;
  band = band + freq * high;

  if constexpr (kMode == VcfMode::Low) {
    return low;
  } else if constexpr (kMode == VcfMode::Band) {
    return band;
  } else if constexpr (kMode == VcfMode::High) {
    return high;
  } else if constexpr (kMode == VcfMode::Notch) {
    return high + low;
  } else {
    T y = high + band;
    return y + low;
  }
}

template <class T>
struct LadderState {
  T prevIn, y1, y2, y3, y4;
};

// Two ladder passes with the same raw input s. Each stage is a one-pole section with unity gain
// at DC: y = (u + u_prev) p + y_prev (1 - 2p). The feedback takes the last stage's clipped
// output of the previous pass; the first stage averages the fed-back input with the previous
// raw input. Returns y4 (LadderLow) or s - y4 (LadderHigh).
template <bool kHigh, class T>
inline T ladderStep(T s, T k, T p, T res, LadderState<T>& st) {
  for (int pass = 0; pass < 2; ++pass) {
    T x = s + T(antiDenormal);
    x = x - res * st.y4;
    T n1 = x + st.prevIn;
    n1 = st.y1 * k + n1 * p;
    T n2 = st.y1 + n1;
    n2 = st.y2 * k + n2 * p;
    T n3 = st.y2 + n2;
    n3 = st.y3 * k + n3 * p;
    T n4 = st.y3 + n3;
    n4 = st.y4 * k + n4 * p;
    T cube = n4 * n4;
    cube = cube * n4;
    n4 = n4 - cube * T(kOneSixth);
    n4 = n4 - T(antiDenormal);
    st.y1 = n1;
    st.y2 = n2;
    st.y3 = n3;
    st.y4 = n4;
    st.prevIn = s;
  }
  if constexpr (kHigh) {
    return s - st.y4;
  } else {
    return st.y4;
  }
}

inline void clearFilterState(Vcf& f) {
  f.svfLow = 0.0f;
  f.svfBand = 0.0f;
  f.ladderPrevIn = 0.0f;
  f.ladderY1 = 0.0f;
  f.ladderY2 = 0.0f;
  f.ladderY3 = 0.0f;
  f.ladderY4 = 0.0f;
}

// A diverged state (the ladder's cubic is unbounded for loud input) would keep its NaN for
// good; it is cleared after the block as vcfInit clears it, so the next block starts afresh.
// The stride is the caller's buffer layout, not running state, and stays.
inline void containFilter(Vcf& f) {
  if (!(std::isfinite(f.svfLow) && std::isfinite(f.svfBand) && std::isfinite(f.ladderPrevIn) &&
        std::isfinite(f.ladderY1) && std::isfinite(f.ladderY2) && std::isfinite(f.ladderY3) &&
        std::isfinite(f.ladderY4))) {
    clearFilterState(f);
  }
}

}  // namespace
}  // namespace ember
