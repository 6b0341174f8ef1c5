// Four float lanes (VF) and four 32-bit word lanes (VI) in SSE2, with the operations of the
// step vocabulary (see step.h) and the few the lane loops add (blends, unsigned compares,
// loads and stores). Internal linkage: for translation units built for SSE2 only.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace ember {
namespace {

constexpr int W = 4;
constexpr size_t kVecAlign = 16;  // bytes: what vload and vstore need

struct VF {
  __m128 v;
  VF() = default;
  VF(__m128 x) : v(x) {}  // NOLINT(google-explicit-constructor): the intrinsics' own type
  explicit VF(float x) : v(_mm_set1_ps(x)) {}
};
using VM = VF;  // a lane mask: all-ones or all-zero lanes
struct VI {
  __m128i v;
  VI() = default;
  VI(__m128i x) : v(x) {}  // NOLINT(google-explicit-constructor)
  explicit VI(uint32_t x) : v(_mm_set1_epi32(static_cast<int32_t>(x))) {}
};

inline VF operator+(VF a, VF b) { return _mm_add_ps(a.v, b.v); }
inline VF operator-(VF a, VF b) { return _mm_sub_ps(a.v, b.v); }
inline VF operator*(VF a, VF b) { return _mm_mul_ps(a.v, b.v); }
inline VF operator/(VF a, VF b) { return _mm_div_ps(a.v, b.v); }
inline VF operator-(VF a) { return _mm_xor_ps(a.v, _mm_set1_ps(-0.0f)); }
inline VF operator<(VF a, VF b) { return _mm_cmplt_ps(a.v, b.v); }
inline VF operator<=(VF a, VF b) { return _mm_cmple_ps(a.v, b.v); }
inline VF vload(const float* p) { return _mm_load_ps(p); }
inline void vstore(float* p, VF a) { _mm_store_ps(p, a.v); }
inline VF vand(VF a, VF b) { return _mm_and_ps(a.v, b.v); }
inline VF vxor(VF a, VF b) { return _mm_xor_ps(a.v, b.v); }
inline VF signBits(VF a) { return _mm_and_ps(a.v, _mm_set1_ps(-0.0f)); }
inline VF vabs(VF a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a.v); }
inline VF isInf(VF a) { return _mm_cmpeq_ps(vabs(a).v, _mm_set1_ps(__builtin_inff())); }
// mask ? a : b, lane by lane; the mask lanes are all ones or all zeros.
inline VF select(VF mask, VF a, VF b) { return _mm_or_ps(_mm_and_ps(mask.v, a.v), _mm_andnot_ps(mask.v, b.v)); }
inline bool anyLane(VF mask) { return _mm_movemask_ps(mask.v) != 0; }
inline bool allLanes(VF mask) { return _mm_movemask_ps(mask.v) == 0xF; }

inline VI iload(const uint32_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
inline void istore(uint32_t* p, VI a) { _mm_store_si128(reinterpret_cast<__m128i*>(p), a.v); }
inline VI operator+(VI a, VI b) { return _mm_add_epi32(a.v, b.v); }
inline VI operator-(VI a, VI b) { return _mm_sub_epi32(a.v, b.v); }
inline VI operator^(VI a, VI b) { return _mm_xor_si128(a.v, b.v); }
inline VI operator>>(VI a, int bits) { return _mm_srli_epi32(a.v, bits); }
// Low 32 bits of the lane products (SSE2 has only the even-lane 32x32->64 multiply).
inline VI operator*(VI a, VI b) {
  const __m128i even = _mm_mul_epu32(a.v, b.v);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a.v, 32), _mm_srli_epi64(b.v, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
inline VI iandnot(VI a, VI b) { return _mm_andnot_si128(a.v, b.v); }  // ~a & b
inline VI signFill(VI a) { return _mm_srai_epi32(a.v, 31); }
// Unsigned a < b as a lane mask: flip the sign bits and compare signed.
inline VI ult(VI a, VI b) {
  const __m128i s = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
  return _mm_cmplt_epi32(_mm_xor_si128(a.v, s), _mm_xor_si128(b.v, s));
}
using VIM = VI;  // what an unsigned compare gives: a lane mask of words
inline VF asF(VI a) { return _mm_castsi128_ps(a.v); }
inline VF toFloat(VI a) { return _mm_cvtepi32_ps(a.v); }

// The W x W tile r[0..W) transposed in place: element j of r[i] goes to element i of r[j].
[[gnu::always_inline]] inline void transposeTile(VF* r) { _MM_TRANSPOSE4_PS(r[0].v, r[1].v, r[2].v, r[3].v); }
// Unaligned loads and stores; W interleaved stereo frames (a: the first W / 2, b: the rest)
// split into their left and right samples, and joined back.
inline VF vloadu(const float* p) { return _mm_loadu_ps(p); }
inline void vstoreu(float* p, VF a) { _mm_storeu_ps(p, a.v); }
inline void splitStereo(VF a, VF b, VF& l, VF& r) {
  l = _mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(2, 0, 2, 0));
  r = _mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(3, 1, 3, 1));
}
inline void joinStereo(VF l, VF r, VF& a, VF& b) {
  a = _mm_unpacklo_ps(l.v, r.v);
  b = _mm_unpackhi_ps(l.v, r.v);
}
// 0, 1, .., W - 1.
inline VI laneIndex() { return _mm_set_epi32(3, 2, 1, 0); }

// The W lanes widened to double, in two halves of two: widen is exact, narrow rounds each lane
// to float once. A product or sum of widened lanes and a double constant, narrowed, is mulD or
// addD; several of them on one widening, blended by select before one narrowing, round each lane
// as its own step would.
struct VD {
  __m128d lo, hi;
  VD() = default;
  VD(__m128d l, __m128d h) : lo(l), hi(h) {}
  explicit VD(double c) : lo(_mm_set1_pd(c)), hi(lo) {}
};
inline VD widen(VF a) { return {_mm_cvtps_pd(a.v), _mm_cvtps_pd(_mm_movehl_ps(a.v, a.v))}; }
inline VF narrow(VD d) { return _mm_movelh_ps(_mm_cvtpd_ps(d.lo), _mm_cvtpd_ps(d.hi)); }
inline VD operator+(VD a, VD b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
inline VD operator*(VD a, VD b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
inline VD operator-(VD a) {
  const __m128d s = _mm_set1_pd(-0.0);
  return {_mm_xor_pd(a.lo, s), _mm_xor_pd(a.hi, s)};
}
// mask ? a : b on the lanes of the float mask, each lane doubled to cover its double.
inline VD select(VF mask, VD a, VD b) {
  const __m128d lo = _mm_castps_pd(_mm_unpacklo_ps(mask.v, mask.v));
  const __m128d hi = _mm_castps_pd(_mm_unpackhi_ps(mask.v, mask.v));
  return {_mm_or_pd(_mm_and_pd(lo, a.lo), _mm_andnot_pd(lo, b.lo)),
          _mm_or_pd(_mm_and_pd(hi, a.hi), _mm_andnot_pd(hi, b.hi))};
}

// a x c and a + c formed in double from the float lanes and rounded to float once.
inline VF mulD(VF a, double c) { return narrow(widen(a) * VD(c)); }
inline VF addD(VF a, double c) { return narrow(widen(a) + VD(c)); }
// addD(mulD(a, c), k), the product rounded to float and widened again half by half (without
// joining the halves into one vector and splitting them again).
inline VD roundToFloat(VD d) { return {_mm_cvtps_pd(_mm_cvtpd_ps(d.lo)), _mm_cvtps_pd(_mm_cvtpd_ps(d.hi))}; }
inline VF mulAddD(VF a, double c, double k) { return narrow(roundToFloat(widen(a) * VD(c)) + VD(k)); }

}  // namespace
}  // namespace ember
