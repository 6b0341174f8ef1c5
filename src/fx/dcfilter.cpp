// DC blocker: y[n] = x[n] - x[n-1] + R y[n-1], R = 1 - 126/sampleRate (corner 20.05 Hz).
#include "fx/dcfilter.h"

#include <cstddef>

#include "dsp/mathutil.h"
#include "dsp/simd_sse2.h"
#include "fx/dcfilter_step.h"

namespace ember {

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
  containDcSide(x1, y1);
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
  const float xs[2] = {x1L, x1R};
  const float ys[2] = {y1L, y1R};
  dcStoreSides(dc, xs, ys);
}

namespace {

[[maybe_unused]] constexpr int kPairsMax = 4;  // channel pairs in flight: 16 recursions, enough to
                                               // cover the latency (one pair without lane paths)

// The states of two filters from the lanes of one register pair (left and right of a, then of
// c), each side contained.
void storePair(DcFilter* a, DcFilter* c, VF x1, VF y1) {
  alignas(16) float xs[4];
  alignas(16) float ys[4];
  vstore(xs, x1);
  vstore(ys, y1);
  dcStoreSides(*a, xs, ys);
  dcStoreSides(*c, xs + 2, ys + 2);
}

// Pairs buffers 2j and 2j + 1 in one register: left and right of the first, then of the
// second. An odd buffer out is paired with itself through a spare filter; the high half is
// stored first, so the buffer's own result (the low half) is what stays. With Twice each
// sample goes through the second filter of its buffer right after the first (thens[k] after
// dcs[k]), as a second pass over the buffer would take it.
template <size_t Pairs, bool Twice = false>
void dcGroup(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n) {
  DcFilter spare[2] = {};
  DcFilter* f[2][2 * Pairs];
  float* b[2 * Pairs];
  const size_t real = static_cast<size_t>(count);
  for (size_t k = 0; k < 2 * Pairs; ++k) {
    f[0][k] = k < real ? dcs[k] : &spare[0];
    f[1][k] = Twice && k < real ? thens[k] : &spare[1];
    b[k] = k < real ? bufs[k] : bufs[real - 1];
  }
  constexpr size_t kStages = Twice ? 2 : 1;
  const VF r(engineConstants.dcCoef);
  VF x1[kStages][Pairs];
  VF y1[kStages][Pairs];
  for (size_t g = 0; g < kStages; ++g) {
    for (size_t j = 0; j < Pairs; ++j) {
      const DcFilter& a = *f[g][2 * j];
      const DcFilter& c = *f[g][2 * j + 1];
      x1[g][j] = _mm_setr_ps(a.x1L, a.x1R, c.x1L, c.x1R);
      y1[g][j] = _mm_setr_ps(a.y1L, a.y1R, c.y1L, c.y1R);
    }
  }
  for (int i = 0; i < n; ++i) {
#pragma GCC unroll 4  // the states stay in registers
    for (size_t j = 0; j < Pairs; ++j) {
      double* lo = reinterpret_cast<double*>(b[2 * j] + 2 * i);
      double* hi = reinterpret_cast<double*>(b[2 * j + 1] + 2 * i);
      VF y = dcStep(VF(_mm_castpd_ps(_mm_loadh_pd(_mm_load_sd(lo), hi))), x1[0][j], y1[0][j], r);
      if constexpr (Twice) y = dcStep(y, x1[1][j], y1[1][j], r);
      _mm_storeh_pd(hi, _mm_castps_pd(y.v));
      _mm_store_sd(lo, _mm_castps_pd(y.v));
    }
  }
  for (size_t g = 0; g < kStages; ++g) {
    for (size_t j = 0; j < Pairs; ++j) storePair(f[g][2 * j], f[g][2 * j + 1], x1[g][j], y1[g][j]);
  }
}

// Groups of up to kPairsMax pairs of buffers (one pair without lane paths).
template <bool Twice>
void dcRenderGroups(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n) {
#if defined(EMBER_NO_LANES)
  // The build without lane paths keeps one group width: every pair is filtered on its own in
  // any group, so the samples are the same, from a quarter of the code.
  for (int k = 0; k < count; k += 2) {
    dcGroup<1, Twice>(dcs + k, Twice ? thens + k : nullptr, bufs + k, count - k < 2 ? count - k : 2, n);
  }
#else
  for (int k = 0; k < count; k += 2 * kPairsMax) {
    const int m = count - k < 2 * kPairsMax ? count - k : 2 * kPairsMax;
    DcFilter* const* t = Twice ? thens + k : nullptr;
    switch ((m + 1) / 2) {
      case 1:
        dcGroup<1, Twice>(dcs + k, t, bufs + k, m, n);
        break;
      case 2:
        dcGroup<2, Twice>(dcs + k, t, bufs + k, m, n);
        break;
      case 3:
        dcGroup<3, Twice>(dcs + k, t, bufs + k, m, n);
        break;
      default:
        dcGroup<4, Twice>(dcs + k, t, bufs + k, m, n);
        break;
    }
  }
#endif
}

}  // namespace

void dcRenderStereoMany(DcFilter* const* dcs, float* const* bufs, int count, int n) {
  dcRenderGroups<false>(dcs, nullptr, bufs, count, n);
}

#if !defined(EMBER_NO_LANES)
void dcRenderStereoManyTwice(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n) {
  dcRenderGroups<true>(dcs, thens, bufs, count, n);
}
#endif

}  // namespace ember
