// Eight float lanes (VF) and eight 32-bit word lanes (VI) in AVX2, with the operations of the
// step vocabulary (see step.h) and the few the lane loops add. Internal linkage: only for the
// translation unit built with -mavx2 (never -mfma: a fused multiply-add would change the sums).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace ember {
namespace {

constexpr int W = 8;
constexpr size_t kVecAlign = 32;  // bytes: what vload and vstore need

struct VF {
  __m256 v;
  VF() = default;
  VF(__m256 x) : v(x) {}  // NOLINT(google-explicit-constructor): the intrinsics' own type
  explicit VF(float x) : v(_mm256_set1_ps(x)) {}
};
using VM = VF;  // a lane mask: all-ones or all-zero lanes
struct VI {
  __m256i v;
  VI() = default;
  VI(__m256i x) : v(x) {}  // NOLINT(google-explicit-constructor)
  explicit VI(uint32_t x) : v(_mm256_set1_epi32(static_cast<int32_t>(x))) {}
};

inline VF operator+(VF a, VF b) { return _mm256_add_ps(a.v, b.v); }
inline VF operator-(VF a, VF b) { return _mm256_sub_ps(a.v, b.v); }
inline VF operator*(VF a, VF b) { return _mm256_mul_ps(a.v, b.v); }
inline VF operator/(VF a, VF b) { return _mm256_div_ps(a.v, b.v); }
inline VF operator-(VF a) { return _mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f)); }
inline VF operator<(VF a, VF b) { return _mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ); }
inline VF operator<=(VF a, VF b) { return _mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ); }
inline VF vload(const float* p) { return _mm256_load_ps(p); }
inline void vstore(float* p, VF a) { _mm256_store_ps(p, a.v); }
inline VF vand(VF a, VF b) { return _mm256_and_ps(a.v, b.v); }
inline VF vxor(VF a, VF b) { return _mm256_xor_ps(a.v, b.v); }
inline VF signBits(VF a) { return _mm256_and_ps(a.v, _mm256_set1_ps(-0.0f)); }
inline VF vabs(VF a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v); }
inline VF isInf(VF a) { return _mm256_cmp_ps(vabs(a).v, _mm256_set1_ps(__builtin_inff()), _CMP_EQ_OQ); }
// mask ? a : b, lane by lane; the mask lanes are all ones or all zeros.
inline VF select(VF mask, VF a, VF b) { return _mm256_blendv_ps(b.v, a.v, mask.v); }
inline bool anyLane(VF mask) { return _mm256_movemask_ps(mask.v) != 0; }
inline bool allLanes(VF mask) { return _mm256_movemask_ps(mask.v) == 0xFF; }

inline VI iload(const uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
inline void istore(uint32_t* p, VI a) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), a.v); }
inline VI operator+(VI a, VI b) { return _mm256_add_epi32(a.v, b.v); }
inline VI operator-(VI a, VI b) { return _mm256_sub_epi32(a.v, b.v); }
inline VI operator^(VI a, VI b) { return _mm256_xor_si256(a.v, b.v); }
inline VI operator>>(VI a, int bits) { return _mm256_srli_epi32(a.v, bits); }
inline VI operator*(VI a, VI b) { return _mm256_mullo_epi32(a.v, b.v); }
inline VI iandnot(VI a, VI b) { return _mm256_andnot_si256(a.v, b.v); }  // ~a & b
inline VI signFill(VI a) { return _mm256_srai_epi32(a.v, 31); }
// Unsigned a < b as a lane mask: flip the sign bits and compare signed.
inline VI ult(VI a, VI b) {
  const __m256i s = _mm256_set1_epi32(static_cast<int32_t>(0x80000000u));
  return _mm256_cmpgt_epi32(_mm256_xor_si256(b.v, s), _mm256_xor_si256(a.v, s));
}
using VIM = VI;  // what an unsigned compare gives: a lane mask of words
inline VF asF(VI a) { return _mm256_castsi256_ps(a.v); }
inline VF toFloat(VI a) { return _mm256_cvtepi32_ps(a.v); }

// The W x W tile r[0..W) transposed in place: element j of r[i] goes to element i of r[j].
[[gnu::always_inline]] inline void transposeTile(VF* r) {
  __m256 t[8];
#pragma GCC unroll 16
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm256_unpacklo_ps(r[2 * k].v, r[2 * k + 1].v);
    t[2 * k + 1] = _mm256_unpackhi_ps(r[2 * k].v, r[2 * k + 1].v);
  }
  __m256 s[8];
#pragma GCC unroll 16
  for (int k = 0; k < 2; ++k) {
    s[4 * k + 0] = _mm256_shuffle_ps(t[4 * k], t[4 * k + 2], 0x44);
    s[4 * k + 1] = _mm256_shuffle_ps(t[4 * k], t[4 * k + 2], 0xEE);
    s[4 * k + 2] = _mm256_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0x44);
    s[4 * k + 3] = _mm256_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0xEE);
  }
#pragma GCC unroll 16
  for (int c = 0; c < 4; ++c) {
    r[c] = _mm256_permute2f128_ps(s[c], s[4 + c], 0x20);
    r[4 + c] = _mm256_permute2f128_ps(s[c], s[4 + c], 0x31);
  }
}
// Unaligned loads and stores; W interleaved stereo frames (a: the first W / 2, b: the rest)
// split into their left and right samples, and joined back.
inline VF vloadu(const float* p) { return _mm256_loadu_ps(p); }
inline void vstoreu(float* p, VF a) { _mm256_storeu_ps(p, a.v); }
inline void splitStereo(VF a, VF b, VF& l, VF& r) {
  // Within each 128-bit half: frames 0 1 4 5 | 2 3 6 7, then the middle quarters swapped.
  l = _mm256_castpd_ps(
      _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a.v, b.v, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8));
  r = _mm256_castpd_ps(
      _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a.v, b.v, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8));
}
inline void joinStereo(VF l, VF r, VF& a, VF& b) {
  const __m256 lo = _mm256_unpacklo_ps(l.v, r.v);  // frames 0 1 | 4 5
  const __m256 hi = _mm256_unpackhi_ps(l.v, r.v);  // frames 2 3 | 6 7
  a = _mm256_permute2f128_ps(lo, hi, 0x20);
  b = _mm256_permute2f128_ps(lo, hi, 0x31);
}
// 0, 1, .., W - 1.
inline VI laneIndex() { return _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0); }

// The W lanes widened to double, in two halves of four: widen is exact, narrow rounds each lane
// to float once. A product or sum of widened lanes and a double constant, narrowed, is mulD or
// addD; several of them on one widening, blended by select before one narrowing, round each lane
// as its own step would.
struct VD {
  __m256d lo, hi;
  VD() = default;
  VD(__m256d l, __m256d h) : lo(l), hi(h) {}
  explicit VD(double c) : lo(_mm256_set1_pd(c)), hi(lo) {}
};
inline VD widen(VF a) {
  return {_mm256_cvtps_pd(_mm256_castps256_ps128(a.v)), _mm256_cvtps_pd(_mm256_extractf128_ps(a.v, 1))};
}
inline VF narrow(VD d) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(d.lo)), _mm256_cvtpd_ps(d.hi), 1);
}
inline VD operator+(VD a, VD b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
inline VD operator*(VD a, VD b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
inline VD operator-(VD a) {
  const __m256d s = _mm256_set1_pd(-0.0);
  return {_mm256_xor_pd(a.lo, s), _mm256_xor_pd(a.hi, s)};
}
// mask ? a : b on the lanes of the float mask, its lanes sign-extended to the double halves.
inline VD select(VF mask, VD a, VD b) {
  const __m256i m = _mm256_castps_si256(mask.v);
  const __m256d lo = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(m)));
  const __m256d hi = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1)));
  return {_mm256_blendv_pd(b.lo, a.lo, lo), _mm256_blendv_pd(b.hi, a.hi, hi)};
}

// a x c and a + c formed in double from the float lanes and rounded to float once.
inline VF mulD(VF a, double c) { return narrow(widen(a) * VD(c)); }
inline VF addD(VF a, double c) { return narrow(widen(a) + VD(c)); }
// addD(mulD(a, c), k), the product rounded to float and widened again half by half (without
// joining the halves into one vector and splitting them again).
inline VD roundToFloat(VD d) {
  return {_mm256_cvtps_pd(_mm256_cvtpd_ps(d.lo)), _mm256_cvtps_pd(_mm256_cvtpd_ps(d.hi))};
}
inline VF mulAddD(VF a, double c, double k) { return narrow(roundToFloat(widen(a) * VD(c)) + VD(k)); }

}  // namespace
}  // namespace ember
