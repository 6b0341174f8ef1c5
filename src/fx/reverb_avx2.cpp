// The reverb's two networks eight samples at a time in AVX2 (built with -mavx2 alone; chosen at
// run time): the eight combs in the lanes of one register, each line's eight slots loaded and
// stored at once between the combs' wraps, the all-passes eight samples at once. Every lane
// runs its comb's, all-pass's or high-pass's own steps in the order of the one-by-one code, and
// every product it takes is one that code takes (the high-pass's spare lanes hold zeros), so
// the underflow flag sees the same products. Empty in the builds without lane paths and
// wherever the file is not built for AVX2 (the web build).
#if !defined(EMBER_NO_LANES) && defined(__AVX2__)
#include <immintrin.h>

#include <algorithm>

#include "dsp/mathutil.h"
#include "dsp/simd_avx2.h"
#include "fx/reverb.h"
#include "fx/reverb_lanes.h"

namespace ember {

namespace {

struct Avx2 {
  using V = __m256;
  static constexpr int kWidth = 8;
  static V loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
};

// Lanes 0..7: left combs 1..4, right combs 1..4 (as in the record's states); the even combs
// add the input, the odd ones subtract it.
constexpr int kCombLine[8] = {0, 1, 2, 3, 6, 7, 8, 9};

struct Coefs8 {
  __m256 gain[8];  // each comb's gain in all lanes
  __m256 combGain;  // the eight combs' gains
  __m256 apGain[2];
  __m256 damp, inGain, offset;
  __m128 apGainPair[2];
  __m128 hpCoef;
};

// Eight samples from slot e of a segment: both sides before the high-pass, frames 0, 1 and
// 4, 5 in lo, 2, 3 and 6, 7 in hi.
[[gnu::always_inline]] inline void tankEight(const Coefs8& k, float* const* comb, ReverbAllpasses& ap, __m256& lp,
                                             const float* bus, int e, __m256& lo, __m256& hi) {
  const __m256 xv = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(bus + e), k.inGain), k.offset);
  VF v[8];
#pragma GCC unroll 8  // v stays in registers
  for (int l = 0; l < 8; ++l) {
    const __m256 t = _mm256_mul_ps(k.gain[l], _mm256_loadu_ps(comb[l] + e));
    v[l] = l % 2 == 0 ? _mm256_add_ps(t, xv) : _mm256_sub_ps(t, xv);
  }
  transposeTile(v);
#pragma GCC unroll 8
  for (int s = 0; s < 8; ++s) v[s] = dampLanes<Avx2>(v[s].v, k.damp, lp);
  transposeTile(v);
#pragma GCC unroll 8
  for (int l = 0; l < 8; ++l) _mm256_storeu_ps(comb[l] + e, v[l].v);
  __m256 yL = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(v[0].v, v[1].v), v[2].v), v[3].v);
  __m256 yR = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(v[4].v, v[5].v), v[6].v), v[7].v);
  yL = allpassLanes<Avx2>(ap, 0, k.apGain[0], yL);
  yL = allpassLanes<Avx2>(ap, 1, k.apGain[1], yL);
  yR = allpassLanes<Avx2>(ap, 2, k.apGain[0], yR);
  yR = allpassLanes<Avx2>(ap, 3, k.apGain[1], yR);
  lo = _mm256_unpacklo_ps(yL, yR);
  hi = _mm256_unpackhi_ps(yL, yR);
}

[[gnu::always_inline]] inline void highpassEight(const Coefs8& k, __m128& hp, __m256 lo, __m256 hi, float* out, int e) {
  float* o = out + 2 * e;
  highpassTwo(_mm256_castps256_ps128(lo), k.hpCoef, hp, o);
  highpassTwo(_mm256_castps256_ps128(hi), k.hpCoef, hp, o + 4);
  highpassTwo(_mm256_extractf128_ps(lo, 1), k.hpCoef, hp, o + 8);
  highpassTwo(_mm256_extractf128_ps(hi, 1), k.hpCoef, hp, o + 12);
}

// One sample at slot e of a segment (the samples past its last group of eight).
void stepOne(const Coefs8& k, float* const* comb, ReverbAllpasses& ap, __m256& lp, __m128& hp, const float* bus,
             float* out, int e) {
  float x = bus[e] * _mm256_cvtss_f32(k.inGain);
  x = x + antiDenormal;
  const __m256 xv = _mm256_set1_ps(x);
  const __m256 r = _mm256_setr_ps(comb[0][e], comb[1][e], comb[2][e], comb[3][e], comb[4][e], comb[5][e], comb[6][e],
                                  comb[7][e]);
  const __m256 t = _mm256_mul_ps(k.combGain, r);
  // The odd lanes subtract the input; each lane keeps the one sum its comb takes.
  const __m256 signed_ = _mm256_blend_ps(_mm256_add_ps(t, xv), _mm256_sub_ps(t, xv), 0xAA);
  const __m256 v = dampLanes<Avx2>(signed_, k.damp, lp);
  alignas(32) float vs[8];
  _mm256_store_ps(vs, v);
  for (int l = 0; l < 8; ++l) comb[l][e] = vs[l];
  sidesOne(ap, k.apGainPair, k.hpCoef, hp, _mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1), out + 2 * e);
}

// seg samples of a segment; the high-pass of eight frames runs beside the next eight's combs.
void renderSegment(const Coefs8& k, float* const* comb, ReverbAllpasses& ap, __m256& lpState, __m128& hpState,
                   const float* bus, float* out, int seg) {
  __m256 lp = lpState;
  __m128 hp = hpState;
  int e = 0;
  if (seg >= 8) {
    __m256 lo;
    __m256 hi;
    tankEight(k, comb, ap, lp, bus, 0, lo, hi);
    for (e = 8; e + 8 <= seg; e += 8) {
      __m256 nextLo;
      __m256 nextHi;
      tankEight(k, comb, ap, lp, bus, e, nextLo, nextHi);
      highpassEight(k, hp, lo, hi, out, e - 8);
      lo = nextLo;
      hi = nextHi;
    }
    highpassEight(k, hp, lo, hi, out, e - 8);
  }
  for (; e < seg; ++e) stepOne(k, comb, ap, lp, hp, bus, out, e);
  lpState = lp;
  hpState = hp;
}

Coefs8 coefs8(const Reverb& rev) {
  Coefs8 k;
  alignas(32) float g[8];
  for (int l = 0; l < 8; ++l) {
    g[l] = rev.combGain[l % 4];
    k.gain[l] = _mm256_set1_ps(g[l]);
  }
  k.combGain = _mm256_load_ps(g);
  for (int a = 0; a < 2; ++a) {
    k.apGain[a] = _mm256_set1_ps(rev.allpassGain[a]);
    k.apGainPair[a] = _mm_set1_ps(rev.allpassGain[a]);
  }
  k.damp = _mm256_set1_ps(rev.dampCoef);
  k.inGain = _mm256_set1_ps(rev.revInGain);
  k.offset = _mm256_set1_ps(antiDenormal);
  k.hpCoef = _mm_set1_ps(rev.outHpCoef);
  return k;
}

}  // namespace

void reverbNetworksAvx2(Reverb& rev, const float* bus, float* out, int n) {
  const Coefs8 k = coefs8(rev);
  ReverbAllpasses ap = loadAllpasses(rev);
  __m256 lp = _mm256_loadu_ps(rev.combLp);
  __m128 hp = _mm_setr_ps(rev.outHp[0], rev.outHp[1], 0.0f, 0.0f);
  int32_t* pos = rev.linePos;
  for (int i = 0; i < n;) {
    int seg = n - i;
    float* comb[8];
    for (int l = 0; l < 8; ++l) {
      const int line = kCombLine[l];
      seg = std::min(seg, REVERB_LINE_LENGTHS[line] - pos[line]);
      comb[l] = rev.lines + REVERB_LINE_OFFSETS.at[line] + pos[line];
    }
    renderSegment(k, comb, ap, lp, hp, bus + i, out + 2 * i, seg);
    i += seg;
    for (int line : kCombLine) {
      pos[line] += seg;
      if (pos[line] == REVERB_LINE_LENGTHS[line]) pos[line] = 0;
    }
  }
  storeAllpasses(rev, ap);
  _mm256_storeu_ps(rev.combLp, lp);
  alignas(16) float h[4];
  _mm_store_ps(h, hp);
  rev.outHp[0] = h[0];
  rev.outHp[1] = h[1];
  _mm256_zeroupper();
}

}  // namespace ember

#endif
