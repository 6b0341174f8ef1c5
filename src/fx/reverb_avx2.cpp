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
#include "fx/reverb.h"

namespace ember {

namespace {

constexpr int kLinesPerSide = 6;  // combs 1..4, all-passes 1..2

struct LineOffsets {
  int at[REVERB_LINE_COUNT];
  constexpr LineOffsets() : at() {
    for (int line = 1; line < REVERB_LINE_COUNT; ++line) at[line] = at[line - 1] + REVERB_LINE_LENGTHS[line - 1];
  }
};
constexpr LineOffsets kLineOffset;

// Lanes 0..7: left combs 1..4, right combs 1..4; the even combs add the input, the odd ones
// subtract it.
constexpr int kCombLine[8] = {0, 1, 2, 3, 6, 7, 8, 9};

struct Coefs8 {
  __m256 gain[8];  // each comb's gain in all lanes
  __m256 combGain;  // the eight combs' gains
  __m256 apGain[2];
  __m256 damp, inGain, offset;
  __m128 hpCoef;
};

// The all-pass lines (left 1, left 2, right 1, right 2) with their positions.
struct Allpasses {
  float* line[4];
  int length[4];
  int pos[4];
};

inline __m256 dampStep(__m256 t, __m256 damp, __m256& lp) {
  t = _mm256_sub_ps(t, lp);
  t = _mm256_mul_ps(damp, t);
  lp = _mm256_add_ps(lp, t);
  return lp;
}

// Transposes eight rows of eight in place.
inline void transpose8(__m256* r) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// One all-pass over eight samples of its line, eight slots at a time unless they wrap.
[[gnu::always_inline]] inline __m256 allpassEight(Allpasses& ap, int a, __m256 gain, __m256 u) {
  float* line = ap.line[a];
  const int length = ap.length[a];
  int pos = ap.pos[a];
  __m256 r;
  __m256 w;
  if (pos <= length - 8) {
    r = _mm256_loadu_ps(line + pos);
    w = _mm256_add_ps(u, _mm256_mul_ps(gain, r));
    _mm256_storeu_ps(line + pos, w);
    pos += 8;
    if (pos == length) pos = 0;
  } else {
    int slot[8];
    alignas(32) float rs[8];
    for (int i = 0; i < 8; ++i) {
      slot[i] = pos + i < length ? pos + i : pos + i - length;
      rs[i] = line[slot[i]];
    }
    r = _mm256_load_ps(rs);
    w = _mm256_add_ps(u, _mm256_mul_ps(gain, r));
    alignas(32) float ws[8];
    _mm256_store_ps(ws, w);
    for (int i = 0; i < 8; ++i) line[slot[i]] = ws[i];
    pos += 8 - length;
  }
  ap.pos[a] = pos;
  return _mm256_sub_ps(r, _mm256_mul_ps(gain, w));
}

inline __m128 highpassStep(__m128 q, __m128 coef, __m128& hp) {
  __m128 d = _mm_sub_ps(q, hp);
  d = _mm_mul_ps(coef, d);
  hp = _mm_add_ps(hp, d);
  return _mm_sub_ps(q, hp);
}

// The high-pass over two frames (left, right, left, right), added into out.
inline void highpassTwo(__m128 frames, __m128 coef, __m128& hp, float* out) {
  const __m128 zero = _mm_setzero_ps();
  const __m128 o0 = highpassStep(_mm_movelh_ps(frames, zero), coef, hp);
  const __m128 o1 = highpassStep(_mm_movehl_ps(zero, frames), coef, hp);
  _mm_storeu_ps(out, _mm_add_ps(_mm_loadu_ps(out), _mm_movelh_ps(o0, o1)));
}

// Eight samples from slot e of a segment: both sides before the high-pass, frames 0, 1 and
// 4, 5 in lo, 2, 3 and 6, 7 in hi.
[[gnu::always_inline]] inline void tankEight(const Coefs8& k, float* const* comb, Allpasses& ap, __m256& lp,
                                             const float* bus, int e, __m256& lo, __m256& hi) {
  const __m256 xv = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(bus + e), k.inGain), k.offset);
  __m256 v[8];
#pragma GCC unroll 8  // v stays in registers
  for (int l = 0; l < 8; ++l) {
    const __m256 t = _mm256_mul_ps(k.gain[l], _mm256_loadu_ps(comb[l] + e));
    v[l] = l % 2 == 0 ? _mm256_add_ps(t, xv) : _mm256_sub_ps(t, xv);
  }
  transpose8(v);
#pragma GCC unroll 8
  for (int s = 0; s < 8; ++s) v[s] = dampStep(v[s], k.damp, lp);
  transpose8(v);
#pragma GCC unroll 8
  for (int l = 0; l < 8; ++l) _mm256_storeu_ps(comb[l] + e, v[l]);
  __m256 yL = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), v[2]), v[3]);
  __m256 yR = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(v[4], v[5]), v[6]), v[7]);
  yL = allpassEight(ap, 0, k.apGain[0], yL);
  yL = allpassEight(ap, 1, k.apGain[1], yL);
  yR = allpassEight(ap, 2, k.apGain[0], yR);
  yR = allpassEight(ap, 3, k.apGain[1], yR);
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

// One all-pass of both sides, the two sides in the low lanes.
inline __m128 allpassPair(Allpasses& ap, int a, __m128 gain, __m128 u) {
  float* left = ap.line[a] + ap.pos[a];
  float* right = ap.line[a + 2] + ap.pos[a + 2];
  const __m128 r = _mm_setr_ps(*left, *right, 0.0f, 0.0f);
  const __m128 w = _mm_add_ps(u, _mm_mul_ps(gain, r));
  *left = _mm_cvtss_f32(w);
  *right = _mm_cvtss_f32(_mm_shuffle_ps(w, w, _MM_SHUFFLE(1, 1, 1, 1)));
  for (int side : {a, a + 2}) {
    if (++ap.pos[side] == ap.length[side]) ap.pos[side] = 0;
  }
  return _mm_sub_ps(r, _mm_mul_ps(gain, w));
}

// One sample at slot e of a segment (the samples past its last group of eight).
void stepOne(const Coefs8& k, float* const* comb, Allpasses& ap, __m256& lp, __m128& hp, const float* bus, float* out,
             int e) {
  float x = bus[e] * _mm256_cvtss_f32(k.inGain);
  x = x + antiDenormal;
  const __m256 xv = _mm256_set1_ps(x);
  const __m256 r = _mm256_setr_ps(comb[0][e], comb[1][e], comb[2][e], comb[3][e], comb[4][e], comb[5][e], comb[6][e],
                                  comb[7][e]);
  const __m256 t = _mm256_mul_ps(k.combGain, r);
  // The odd lanes subtract the input; each lane keeps the one sum its comb takes.
  const __m256 signed_ = _mm256_blend_ps(_mm256_add_ps(t, xv), _mm256_sub_ps(t, xv), 0xAA);
  const __m256 v = dampStep(signed_, k.damp, lp);
  alignas(32) float vs[8];
  _mm256_store_ps(vs, v);
  for (int l = 0; l < 8; ++l) comb[l][e] = vs[l];
  const __m128 left = _mm256_castps256_ps128(v);  // left 1..4
  const __m128 right = _mm256_extractf128_ps(v, 1);  // right 1..4
  const __m128 c12 = _mm_unpacklo_ps(left, right);  // left 1, right 1, left 2, right 2
  const __m128 c34 = _mm_unpackhi_ps(left, right);  // left 3, right 3, left 4, right 4
  __m128 s = _mm_add_ps(c12, _mm_movehl_ps(c12, c12));
  s = _mm_add_ps(s, c34);
  s = _mm_add_ps(s, _mm_movehl_ps(c34, c34));
  s = _mm_movelh_ps(s, _mm_setzero_ps());
  s = allpassPair(ap, 0, _mm256_castps256_ps128(k.apGain[0]), s);
  s = allpassPair(ap, 1, _mm256_castps256_ps128(k.apGain[1]), s);
  const __m128 o = highpassStep(s, k.hpCoef, hp);
  out[2 * e] = out[2 * e] + _mm_cvtss_f32(o);
  out[2 * e + 1] = out[2 * e + 1] + _mm_cvtss_f32(_mm_shuffle_ps(o, o, _MM_SHUFFLE(1, 1, 1, 1)));
}

// seg samples of a segment; the high-pass of eight frames runs beside the next eight's combs.
void renderSegment(const Coefs8& k, float* const* comb, Allpasses& ap, __m256& lpState, __m128& hpState,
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
  for (int a = 0; a < 2; ++a) k.apGain[a] = _mm256_set1_ps(rev.allpassGain[a]);
  k.damp = _mm256_set1_ps(rev.dampCoef);
  k.inGain = _mm256_set1_ps(rev.revInGain);
  k.offset = _mm256_set1_ps(antiDenormal);
  k.hpCoef = _mm_set1_ps(rev.outHpCoef);
  return k;
}

}  // namespace

void reverbNetworksAvx2(Reverb& rev, const float* bus, float* out, int n) {
  const Coefs8 k = coefs8(rev);
  Allpasses ap;
  for (int side = 0; side < 2; ++side) {
    for (int a = 0; a < 2; ++a) {
      const int line = side * kLinesPerSide + 4 + a;
      ap.line[2 * side + a] = rev.lines + kLineOffset.at[line];
      ap.length[2 * side + a] = REVERB_LINE_LENGTHS[line];
      ap.pos[2 * side + a] = rev.linePos[line];
    }
  }
  __m256 lp = _mm256_loadu_ps(rev.combLp);
  __m128 hp = _mm_setr_ps(rev.outHp[0], rev.outHp[1], 0.0f, 0.0f);
  int32_t* pos = rev.linePos;
  for (int i = 0; i < n;) {
    int seg = n - i;
    float* comb[8];
    for (int l = 0; l < 8; ++l) {
      const int line = kCombLine[l];
      seg = std::min(seg, REVERB_LINE_LENGTHS[line] - pos[line]);
      comb[l] = rev.lines + kLineOffset.at[line] + pos[line];
    }
    renderSegment(k, comb, ap, lp, hp, bus + i, out + 2 * i, seg);
    i += seg;
    for (int line : kCombLine) {
      pos[line] += seg;
      if (pos[line] == REVERB_LINE_LENGTHS[line]) pos[line] = 0;
    }
  }
  for (int side = 0; side < 2; ++side) {
    for (int a = 0; a < 2; ++a) pos[side * kLinesPerSide + 4 + a] = ap.pos[2 * side + a];
  }
  _mm256_storeu_ps(rev.combLp, lp);
  alignas(16) float h[4];
  _mm_store_ps(h, hp);
  rev.outHp[0] = h[0];
  rev.outHp[1] = h[1];
  _mm256_zeroupper();
}

}  // namespace ember

#endif
