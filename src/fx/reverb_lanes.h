// The reverb's lane steps that its SSE2 and AVX2 networks share (reverb.cpp, reverb_avx2.cpp):
// the all-passes over a segment's samples, which wrap inside it, and the one-sample tail of
// both sides (comb sums, all-passes, high-pass) in the two low lanes of a register, whose
// upper two hold zeros (their products cannot underflow). Each lane takes its unit's own steps
// in the order of the one-by-one code.
#pragma once

#include <emmintrin.h>

#include "fx/reverb.h"

namespace ember {
namespace {

// The all-pass lines (left 1, left 2, right 1, right 2) with their positions.
struct ReverbAllpasses {
  float* line[4];
  int length[4];
  int pos[4];
};

inline int reverbAllpassLine(int a) { return (a / 2) * 6 + 4 + a % 2; }

inline ReverbAllpasses loadAllpasses(Reverb& rev) {
  ReverbAllpasses ap;
  for (int a = 0; a < 4; ++a) {
    const int line = reverbAllpassLine(a);
    ap.line[a] = rev.lines + REVERB_LINE_OFFSETS.at[line];
    ap.length[a] = REVERB_LINE_LENGTHS[line];
    ap.pos[a] = rev.linePos[line];
  }
  return ap;
}

inline void storeAllpasses(Reverb& rev, const ReverbAllpasses& ap) {
  for (int a = 0; a < 4; ++a) rev.linePos[reverbAllpassLine(a)] = ap.pos[a];
}

// The damping step of a comb in each lane, as the comb takes it after its input.
template <class Ops>
inline typename Ops::V dampLanes(typename Ops::V t, typename Ops::V damp, typename Ops::V& lp) {
  t = Ops::sub(t, lp);
  t = Ops::mul(damp, t);
  lp = Ops::add(lp, t);
  return lp;
}

// All-pass a over Ops::kWidth samples of its line, that many slots at a time unless they wrap.
template <class Ops>
[[gnu::always_inline]] inline typename Ops::V allpassLanes(ReverbAllpasses& ap, int a, typename Ops::V gain,
                                                           typename Ops::V u) {
  constexpr int kWidth = Ops::kWidth;
  static_assert(kWidth <= 8);
  float* line = ap.line[a];
  const int length = ap.length[a];
  int pos = ap.pos[a];
  typename Ops::V r;
  typename Ops::V w;
  if (pos <= length - kWidth) {
    r = Ops::loadu(line + pos);
    w = Ops::add(u, Ops::mul(gain, r));
    Ops::storeu(line + pos, w);
    pos += kWidth;
    if (pos == length) pos = 0;
  } else {
    int slot[8];
    alignas(32) float rs[8];
    for (int i = 0; i < kWidth; ++i) {
      slot[i] = pos + i < length ? pos + i : pos + i - length;
      rs[i] = line[slot[i]];
    }
    r = Ops::loadu(rs);
    w = Ops::add(u, Ops::mul(gain, r));
    alignas(32) float ws[8];
    Ops::storeu(ws, w);
    for (int i = 0; i < kWidth; ++i) line[slot[i]] = ws[i];
    pos += kWidth - length;
  }
  ap.pos[a] = pos;
  return Ops::sub(r, Ops::mul(gain, w));
}

// The high-pass of both sides (low lanes of q) for one sample; returns both outputs.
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

// All-pass a of both sides for one sample.
inline __m128 allpassPair(ReverbAllpasses& ap, int a, __m128 gain, __m128 u) {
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

// One sample of both sides after their combs (left and right combs 1..4), added into out's
// frame: ((c1 + c2) + c3) + c4 per side, the all-passes, the high-pass.
inline void sidesOne(ReverbAllpasses& ap, const __m128* apGain, __m128 hpCoef, __m128& hp, __m128 left, __m128 right,
                     float* out) {
  const __m128 c12 = _mm_unpacklo_ps(left, right);  // left 1, right 1, left 2, right 2
  const __m128 c34 = _mm_unpackhi_ps(left, right);  // left 3, right 3, left 4, right 4
  // Lanes 0 and 1 take the sums; lanes 2 and 3 add what no one reads, then hold zeros.
  __m128 s = _mm_add_ps(c12, _mm_movehl_ps(c12, c12));
  s = _mm_add_ps(s, c34);
  s = _mm_add_ps(s, _mm_movehl_ps(c34, c34));
  s = _mm_movelh_ps(s, _mm_setzero_ps());
  s = allpassPair(ap, 0, apGain[0], s);
  s = allpassPair(ap, 1, apGain[1], s);
  const __m128 o = highpassStep(s, hpCoef, hp);
  out[0] = out[0] + _mm_cvtss_f32(o);
  out[1] = out[1] + _mm_cvtss_f32(_mm_shuffle_ps(o, o, _MM_SHUFFLE(1, 1, 1, 1)));
}

}  // namespace
}  // namespace ember
