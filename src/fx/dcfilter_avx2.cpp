// The DC blockers of up to eight stereo buffers in two AVX2 registers, each buffer through its
// two filters in one pass (built with -mavx2 alone; chosen at run time).
#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "dsp/mathutil.h"
#include "fx/dcfilter.h"
#include "fx/dcfilter_step.h"
#include "fx/finite.h"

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

// dcStep on eight lanes: the same operations in the same order.
inline __m256 step(__m256 x, __m256& x1, __m256& y1, __m256 r, __m256 guard) {
  __m256 t = _mm256_mul_ps(r, y1);
  t = _mm256_sub_ps(t, x1);
  __m256 y = _mm256_add_ps(x, t);
  y = _mm256_add_ps(y, guard);
  y = _mm256_sub_ps(y, guard);
  x1 = x;
  y1 = y;
  return y;
}

inline __m256 loadStates(DcFilter* const* f, bool output) {
  alignas(32) float s[8];
  for (size_t k = 0; k < 4; ++k) {
    s[2 * k] = output ? f[k]->y1L : f[k]->x1L;
    s[2 * k + 1] = output ? f[k]->y1R : f[k]->x1R;
  }
  return _mm256_load_ps(s);
}

[[gnu::always_inline]] inline void storeStates(DcFilter* const* f, __m256 x1, __m256 y1) {
  alignas(32) float xs[8];
  alignas(32) float ys[8];
  _mm256_store_ps(xs, x1);
  _mm256_store_ps(ys, y1);
  for (size_t k = 4; k-- > 0;) {  // a spare's lanes first, as in storeQuad
    float x1L = xs[2 * k];
    float x1R = xs[2 * k + 1];
    float y1L = ys[2 * k];
    float y1R = ys[2 * k + 1];
    containDcSide(x1L, y1L);
    containDcSide(x1R, y1R);
    f[k]->x1L = x1L;
    f[k]->y1L = y1L;
    f[k]->x1R = x1R;
    f[k]->y1R = y1R;
  }
}

// The peak meters of a group's buffers: left and right of each, in buffer order; a lane without
// a meter reads and writes a spare.
struct Peaks {
  float* side[8];
  float spare[8];
};

inline bool peaksUsable(const Peaks& p, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const uint32_t bits = std::bit_cast<uint32_t>(*p.side[k]);
    if (bits > 0x7F800000u) return false;  // negative or NaN: the meter's own loop takes it
  }
  return true;
}

// Buffers 4j .. 4j + 3 in register j; lanes past count repeat the last buffer through spare
// filters. With Meter the results' peaks follow each sample as the peak meter's loop takes them
// (max(|y|, peak) x decay); a NaN result leaves them to that loop (returns false).
template <size_t Quads, bool Meter>
bool group(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n, Peaks* peaks,
           float decay) {
  DcFilter spare[2] = {};
  DcFilter* f[2][4 * Quads];
  Quad q[Quads];
  const size_t real = static_cast<size_t>(count);
  for (size_t k = 0; k < 4 * Quads; ++k) {
    f[0][k] = k < real ? dcs[k] : &spare[0];
    f[1][k] = k < real ? thens[k] : &spare[1];
    q[k / 4].frame[k % 4] = reinterpret_cast<double*>(k < real ? bufs[k] : bufs[real - 1]);
  }
  const __m256 r = _mm256_set1_ps(engineConstants.dcCoef);
  const __m256 guard = _mm256_set1_ps(antiDenormal);
  const __m256 d = _mm256_set1_ps(decay);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 x1[2][Quads];
  __m256 y1[2][Quads];
  __m256 peak[Quads];
  __m256 nan = _mm256_setzero_ps();
  for (size_t j = 0; j < Quads; ++j) {
    for (size_t g = 0; g < 2; ++g) {
      x1[g][j] = loadStates(f[g] + 4 * j, false);
      y1[g][j] = loadStates(f[g] + 4 * j, true);
    }
    if constexpr (Meter) {
      alignas(32) float m[8];
      for (size_t e = 0; e < 8; ++e) m[e] = *peaks[j].side[e];
      peak[j] = _mm256_load_ps(m);
    }
  }
  for (int i = 0; i < n; ++i) {
    for (size_t j = 0; j < Quads; ++j) {
      __m256 y = step(loadQuad(q[j], i), x1[0][j], y1[0][j], r, guard);
      y = step(y, x1[1][j], y1[1][j], r, guard);
      storeQuad(q[j], i, y);
      if constexpr (Meter) {
        const __m256 x = _mm256_andnot_ps(sign, y);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        peak[j] = _mm256_mul_ps(_mm256_max_ps(x, peak[j]), d);
      }
    }
  }
  for (size_t g = 0; g < 2; ++g) {
    for (size_t j = Quads; j-- > 0;) storeStates(f[g] + 4 * j, x1[g][j], y1[g][j]);
  }
  if constexpr (Meter) {
    if (_mm256_movemask_ps(nan) != 0) return false;
    for (size_t j = 0; j < Quads; ++j) {
      alignas(32) float m[8];
      _mm256_store_ps(m, peak[j]);
      for (size_t e = 0; e < 8; ++e) *peaks[j].side[e] = fxFinite(m[e]) ? m[e] : 0.0f;  // as the meter contains it
    }
  }
  return true;
}

template <size_t Quads>
bool runGroup(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n, float* const* meters,
              float decay) {
  if (meters == nullptr) return group<Quads, false>(dcs, thens, bufs, count, n, nullptr, decay);
  Peaks p[Quads];
  for (size_t k = 0; k < 4 * Quads; ++k) {
    Peaks& quad = p[k / 4];
    float* m = k < static_cast<size_t>(count) ? meters[k] : nullptr;
    for (size_t s = 0; s < 2; ++s) {
      const size_t e = 2 * (k % 4) + s;
      quad.spare[e] = 0.0f;
      quad.side[e] = m != nullptr ? m + s : &quad.spare[e];
    }
  }
  for (const Peaks& quad : p) {
    if (!peaksUsable(quad, 8)) {
      group<Quads, false>(dcs, thens, bufs, count, n, nullptr, decay);
      return false;
    }
  }
  return group<Quads, true>(dcs, thens, bufs, count, n, p, decay);
}

}  // namespace

bool dcRenderStereoManyTwiceAvx2(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n,
                                 float* const* meters, float decay) {
  if (meters != nullptr && count > 8) meters = nullptr;  // one group alone meters all or none
  bool metered = meters != nullptr;
  for (int k = 0; k < count; k += 8) {
    const int m = count - k < 8 ? count - k : 8;
    if (metered) {
      metered = m > 4 ? runGroup<2>(dcs, thens, bufs, m, n, meters, decay)
                      : runGroup<1>(dcs, thens, bufs, m, n, meters, decay);
    } else if (m > 6) {
      group<2, false>(dcs + k, thens + k, bufs + k, m, n, nullptr, decay);
    } else if (m > 4) {
      dcRenderStereoManyTwice(dcs + k, thens + k, bufs + k, m, n);  // three SSE2 pairs measure faster here
    } else {
      group<1, false>(dcs + k, thens + k, bufs + k, m, n, nullptr, decay);
    }
  }
  // The upper halves left dirty would slow every SSE instruction after this one: clear them
  // (the compiler's own clearing misses the exits of the helpers that take the registers).
  _mm256_zeroupper();
  return metered;
}

}  // namespace ember
