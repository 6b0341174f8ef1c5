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

// One register's recursions: both filters' states, each a variable of its own so that they stay
// in registers (arrays of them went through the stack at every sample).
struct Chains {
  VF x1a, y1a;  // the first filters
  VF x1b, y1b;  // the second ones
};

Chains loadChains(DcFilter* const* first, DcFilter* const* second) {
  Chains c;
  c.x1a = loadStates(first, false);
  c.y1a = loadStates(first, true);
  c.x1b = loadStates(second, false);
  c.y1b = loadStates(second, true);
  return c;
}

[[gnu::always_inline]] inline void stepQuad(const Quad& q, int i, Chains& c, VF r) {
  VF y = dcStep(VF(loadQuad(q, i)), c.x1a, c.y1a, r);
  y = dcStep(y, c.x1b, c.y1b, r);
  storeQuad(q, i, y.v);
}

// Buffers 4j .. 4j + 3 in register j (one or two); lanes past count repeat the last buffer
// through spare filters.
template <size_t Quads>
void group(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n) {
  static_assert(Quads == 1 || Quads == 2);
  DcFilter spare[2] = {};
  DcFilter* f[2][8];
  Quad q[2];
  const size_t real = static_cast<size_t>(count);
  for (size_t k = 0; k < 8; ++k) {
    f[0][k] = k < real ? dcs[k] : &spare[0];
    f[1][k] = k < real ? thens[k] : &spare[1];
    q[k / 4].frame[k % 4] = reinterpret_cast<double*>(k < real ? bufs[k] : bufs[real - 1]);
  }
  const VF r(engineConstants.dcCoef);
  Chains c0 = loadChains(f[0], f[1]);
  Chains c1 = Quads == 2 ? loadChains(f[0] + 4, f[1] + 4) : c0;
  const Quad q0 = q[0];
  const Quad q1 = q[1];
  for (int i = 0; i < n; ++i) {
    stepQuad(q0, i, c0, r);
    if constexpr (Quads == 2) stepQuad(q1, i, c1, r);
  }
  // The second register first: a spare's lanes before the buffer they repeat.
  if constexpr (Quads == 2) {
    storeStates(f[0] + 4, c1.x1a, c1.y1a);
    storeStates(f[1] + 4, c1.x1b, c1.y1b);
  }
  storeStates(f[0], c0.x1a, c0.y1a);
  storeStates(f[1], c0.x1b, c0.y1b);
}

}  // namespace

void dcRenderStereoManyTwiceAvx2(DcFilter* const* dcs, DcFilter* const* thens, float* const* bufs, int count, int n) {
  for (int k = 0; k < count; k += 8) {
    const int m = count - k < 8 ? count - k : 8;
    if (m > 4) {
      group<2>(dcs + k, thens + k, bufs + k, m, n);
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
