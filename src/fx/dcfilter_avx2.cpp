// The DC blockers of up to eight stereo buffers in two AVX2 registers, each buffer through its
// two filters in one pass (built with -mavx2 alone; chosen at run time). Empty in the builds
// without lane paths and wherever the file is not built for AVX2 (the web build).
#if !defined(EMBER_NO_LANES) && defined(__AVX2__)
#include <immintrin.h>

#include <cstddef>

#include "dsp/mathutil.h"
#include "dsp/simd_avx2.h"
#include "fx/dcfilter.h"
#include "fx/dcfilter_step.h"

namespace ember {

namespace {

// Four buffers' stereo frames in one register: left and right of each, in buffer order.
struct Quad {
  double* frame[4];
};

inline __m256 loadQuad(const Quad& q, int i) {
  const __m128d lo = _mm_loadh_pd(_mm_load_sd(q.frame[0] + i), q.frame[1] + i);
  const __m128d hi = _mm_loadh_pd(_mm_load_sd(q.frame[2] + i), q.frame[3] + i);
  return _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1));
}

// A buffer repeated in the last lanes (a spare filter's) is stored from the last lane down, so
// its own lanes' result is what stays.
inline void storeQuad(const Quad& q, int i, __m256 y) {
  const __m128d lo = _mm_castps_pd(_mm256_castps256_ps128(y));
  const __m128d hi = _mm_castps_pd(_mm256_extractf128_ps(y, 1));
  _mm_storeh_pd(q.frame[3] + i, hi);
  _mm_store_sd(q.frame[2] + i, hi);
  _mm_storeh_pd(q.frame[1] + i, lo);
  _mm_store_sd(q.frame[0] + i, lo);
}

inline VF loadStates(DcFilter* const* f, bool output) {
  alignas(32) float s[8];
  for (size_t k = 0; k < 4; ++k) {
    s[2 * k] = output ? f[k]->y1L : f[k]->x1L;
    s[2 * k + 1] = output ? f[k]->y1R : f[k]->x1R;
  }
  return vload(s);
}

[[gnu::always_inline]] inline void storeStates(DcFilter* const* f, VF x1, VF y1) {
  alignas(32) float xs[8];
  alignas(32) float ys[8];
  vstore(xs, x1);
  vstore(ys, y1);
  for (size_t k = 4; k-- > 0;) dcStoreSides(*f[k], xs + 2 * k, ys + 2 * k);  // a spare's lanes first
}

// Buffers 4j .. 4j + 3 in register j; lanes past count repeat the last buffer through spare
// filters.
template <size_t Quads>
void group(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n) {
  DcFilter spare[2] = {};
  DcFilter* f[2][4 * Quads];
  Quad q[Quads];
  const size_t real = static_cast<size_t>(count);
  for (size_t k = 0; k < 4 * Quads; ++k) {
    f[0][k] = k < real ? dcs[k] : &spare[0];
    f[1][k] = k < real ? thens[k] : &spare[1];
    q[k / 4].frame[k % 4] = reinterpret_cast<double*>(k < real ? bufs[k] : bufs[real - 1]);
  }
  const VF r(engineConstants.dcCoef);
  VF x1[2][Quads];
  VF y1[2][Quads];
  for (size_t g = 0; g < 2; ++g) {
    for (size_t j = 0; j < Quads; ++j) {
      x1[g][j] = loadStates(f[g] + 4 * j, false);
      y1[g][j] = loadStates(f[g] + 4 * j, true);
    }
  }
  for (int i = 0; i < n; ++i) {
    for (size_t j = 0; j < Quads; ++j) {
      VF y = dcStep(VF(loadQuad(q[j], i)), x1[0][j], y1[0][j], r);
      y = dcStep(y, x1[1][j], y1[1][j], r);
      storeQuad(q[j], i, y.v);
    }
  }
  for (size_t g = 0; g < 2; ++g) {
    for (size_t j = Quads; j-- > 0;) storeStates(f[g] + 4 * j, x1[g][j], y1[g][j]);
  }
}

}  // namespace

void dcRenderStereoManyTwiceAvx2(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n) {
  for (int k = 0; k < count; k += 8) {
    const int m = count - k < 8 ? count - k : 8;
    if (m > 6) {
      group<2>(dcs + k, thens + k, bufs + k, m, n);
    } else if (m > 4) {
      dcRenderStereoManyTwice(dcs + k, thens + k, bufs + k, m, n);  // three SSE2 pairs measure faster here
    } else {
      group<1>(dcs + k, thens + k, bufs + k, m, n);
    }
  }
  // The upper halves left dirty would slow every SSE instruction after this one: clear them
  // (the compiler's own clearing misses the exits of the helpers that take the registers).
  _mm256_zeroupper();
}

}  // namespace ember

#endif
