// Sixteen float lanes (VF) and sixteen 32-bit word lanes (VI) in one AVX-512 vector each, with
// the operations of the step vocabulary (see step.h) and the few the lane loops add. A compare
// gives a mask register (VM), which select, vand, anyLane and allLanes take as it stands; held
// as a VF it is a vector of all-ones or all-zero lanes, as on the narrower paths (the
// conversion is implicit), and select reads its sign bits back (as blendv does). Internal linkage: only for
// the translation unit built for AVX-512 F, BW, DQ and VL. That flag set lets the compiler use
// fused multiply-adds, which -ffp-contract=off keeps it from forming: every product is rounded
// before its sum, as on the other paths.
#pragma once

// GCC 12 takes the intrinsics' deliberately undefined pass-through operands for uninitialised
// reads once they are inlined. The lane kernel compiles with these warnings on in the other
// lane files.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace ember {
namespace {

constexpr int W = 16;
constexpr size_t kVecAlign = 64;  // bytes: what vload and vstore need

struct VF {
  __m512 v;
  VF() = default;
  VF(__m512 x) : v(x) {}  // NOLINT(google-explicit-constructor): the intrinsics' own type
  explicit VF(float x) : v(_mm512_set1_ps(x)) {}
};
struct VI {
  __m512i v;
  VI() = default;
  VI(__m512i x) : v(x) {}  // NOLINT(google-explicit-constructor)
  explicit VI(uint32_t x) : v(_mm512_set1_epi32(static_cast<int32_t>(x))) {}
};

inline VF fromMask(__mmask16 m) { return _mm512_castsi512_ps(_mm512_movm_epi32(m)); }
inline __mmask16 toMask(VF m) { return _mm512_movepi32_mask(_mm512_castps_si512(m.v)); }

inline VF operator+(VF a, VF b) { return _mm512_add_ps(a.v, b.v); }
inline VF operator-(VF a, VF b) { return _mm512_sub_ps(a.v, b.v); }
inline VF operator*(VF a, VF b) { return _mm512_mul_ps(a.v, b.v); }
inline VF operator/(VF a, VF b) { return _mm512_div_ps(a.v, b.v); }
inline VF operator-(VF a) { return _mm512_xor_ps(a.v, _mm512_set1_ps(-0.0f)); }
struct VM {
  __mmask16 k;
  operator VF() const { return fromMask(k); }  // NOLINT(google-explicit-constructor): a mask held as lanes
};
inline VM operator<(VF a, VF b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ)}; }
inline VM operator<=(VF a, VF b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LE_OQ)}; }
inline VF vload(const float* p) { return _mm512_load_ps(p); }
inline void vstore(float* p, VF a) { _mm512_store_ps(p, a.v); }
inline VF vand(VF a, VF b) { return _mm512_and_ps(a.v, b.v); }
inline VF vxor(VF a, VF b) { return _mm512_xor_ps(a.v, b.v); }
inline VF signBits(VF a) { return _mm512_and_ps(a.v, _mm512_set1_ps(-0.0f)); }
inline VF vabs(VF a) { return _mm512_andnot_ps(_mm512_set1_ps(-0.0f), a.v); }
inline VM isInf(VF a) { return {_mm512_cmp_ps_mask(vabs(a).v, _mm512_set1_ps(__builtin_inff()), _CMP_EQ_OQ)}; }
// mask ? a : b, lane by lane; the mask lanes are all ones or all zeros.
inline VF select(VF mask, VF a, VF b) { return _mm512_mask_blend_ps(toMask(mask), b.v, a.v); }
inline bool anyLane(VF mask) { return toMask(mask) != 0; }
inline bool allLanes(VF mask) { return toMask(mask) == 0xFFFF; }
inline VF select(VM mask, VF a, VF b) { return _mm512_mask_blend_ps(mask.k, b.v, a.v); }
inline VM vand(VM a, VM b) { return {static_cast<__mmask16>(a.k & b.k)}; }
inline bool anyLane(VM mask) { return mask.k != 0; }
inline bool allLanes(VM mask) { return mask.k == 0xFFFF; }

inline VI iload(const uint32_t* p) { return _mm512_load_si512(p); }
inline void istore(uint32_t* p, VI a) { _mm512_store_si512(p, a.v); }
inline VI operator+(VI a, VI b) { return _mm512_add_epi32(a.v, b.v); }
inline VI operator-(VI a, VI b) { return _mm512_sub_epi32(a.v, b.v); }
inline VI operator^(VI a, VI b) { return _mm512_xor_si512(a.v, b.v); }
inline VI operator>>(VI a, int bits) { return _mm512_srli_epi32(a.v, static_cast<unsigned>(bits)); }
inline VI operator*(VI a, VI b) { return _mm512_mullo_epi32(a.v, b.v); }
inline VI iandnot(VI a, VI b) { return _mm512_andnot_si512(a.v, b.v); }  // ~a & b
inline VI signFill(VI a) { return _mm512_srai_epi32(a.v, 31); }
// Unsigned a < b as a lane mask, in a mask register like the float compares' (VIM: the type an
// unsigned compare gives, a word vector on the narrower paths), and the mask logic on it.
inline VM ult(VI a, VI b) { return {_mm512_cmplt_epu32_mask(a.v, b.v)}; }
using VIM = VM;
inline VM operator^(VM a, VM b) { return {static_cast<__mmask16>(a.k ^ b.k)}; }
inline VM iandnot(VM a, VM b) { return {static_cast<__mmask16>(~a.k & b.k)}; }  // ~a & b
inline VF asF(VI a) { return _mm512_castsi512_ps(a.v); }
inline VM asF(VM a) { return a; }
inline VF toFloat(VI a) { return _mm512_cvtepi32_ps(a.v); }

// The W x W tile r[0..W) transposed in place: element j of r[i] goes to element i of r[j].
// Pairs of rows interleave by words, then fours by pairs of words; then the 128-bit blocks of
// column c of each group of four rows gather in two rounds.
[[gnu::always_inline]] inline void transposeTile(VF* r) {
  __m512 t[16];
#pragma GCC unroll 16
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_ps(r[2 * k].v, r[2 * k + 1].v);
    t[2 * k + 1] = _mm512_unpackhi_ps(r[2 * k].v, r[2 * k + 1].v);
  }
  __m512 u[16];  // u[4g + c]: block b holds column 4b + c of rows 4g .. 4g + 3
#pragma GCC unroll 16
  for (int g = 0; g < 4; ++g) {
    const __m512d a = _mm512_castps_pd(t[4 * g]);
    const __m512d b = _mm512_castps_pd(t[4 * g + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * g + 2]);
    const __m512d d = _mm512_castps_pd(t[4 * g + 3]);
    u[4 * g + 0] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    u[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    u[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    u[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
#pragma GCC unroll 16
  for (int c = 0; c < 4; ++c) {
    const __m512 even0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);  // blocks 0 and 2, groups 0, 1
    const __m512 even1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);  // groups 2, 3
    const __m512 odd0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);  // blocks 1 and 3
    const __m512 odd1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
    r[c] = _mm512_shuffle_f32x4(even0, even1, 0x88);
    r[8 + c] = _mm512_shuffle_f32x4(even0, even1, 0xDD);
    r[4 + c] = _mm512_shuffle_f32x4(odd0, odd1, 0x88);
    r[12 + c] = _mm512_shuffle_f32x4(odd0, odd1, 0xDD);
  }
}
// Unaligned loads and stores; W interleaved stereo frames (a: the first W / 2, b: the rest)
// split into their left and right samples, and joined back.
inline VF vloadu(const float* p) { return _mm512_loadu_ps(p); }
inline void vstoreu(float* p, VF a) { _mm512_storeu_ps(p, a.v); }
inline void splitStereo(VF a, VF b, VF& l, VF& r) {
  const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
  l = _mm512_permutex2var_ps(a.v, even, b.v);
  r = _mm512_permutex2var_ps(a.v, odd, b.v);
}
inline void joinStereo(VF l, VF r, VF& a, VF& b) {
  const __m512i lo = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  const __m512i hi = _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
  a = _mm512_permutex2var_ps(l.v, lo, r.v);
  b = _mm512_permutex2var_ps(l.v, hi, r.v);
}
// 0, 1, .., W - 1.
inline VI laneIndex() { return _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0); }

// The W lanes widened to double, in two halves of eight: widen is exact, narrow rounds each lane
// to float once. A product or sum of widened lanes and a double constant, narrowed, is mulD or
// addD; several of them on one widening, blended by select before one narrowing, round each lane
// as its own step would.
struct VD {
  __m512d lo, hi;
  VD() = default;
  VD(__m512d l, __m512d h) : lo(l), hi(h) {}
  explicit VD(double c) : lo(_mm512_set1_pd(c)), hi(lo) {}
};
inline VD widen(VF a) {
  return {_mm512_cvtps_pd(_mm512_castps512_ps256(a.v)), _mm512_cvtps_pd(_mm512_extractf32x8_ps(a.v, 1))};
}
inline VF narrow(VD d) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(d.lo)), _mm512_cvtpd_ps(d.hi), 1);
}
inline VD operator+(VD a, VD b) { return {_mm512_add_pd(a.lo, b.lo), _mm512_add_pd(a.hi, b.hi)}; }
inline VD operator*(VD a, VD b) { return {_mm512_mul_pd(a.lo, b.lo), _mm512_mul_pd(a.hi, b.hi)}; }
inline VD operator-(VD a) {
  const __m512d s = _mm512_set1_pd(-0.0);
  return {_mm512_xor_pd(a.lo, s), _mm512_xor_pd(a.hi, s)};
}
// mask ? a : b on the lanes of the float mask.
inline VD select(VM mask, VD a, VD b) {
  const __mmask16 m = mask.k;
  return {_mm512_mask_blend_pd(static_cast<__mmask8>(m), b.lo, a.lo),
          _mm512_mask_blend_pd(static_cast<__mmask8>(m >> 8), b.hi, a.hi)};
}

// a x c and a + c formed in double from the float lanes and rounded to float once.
inline VF mulD(VF a, double c) { return narrow(widen(a) * VD(c)); }
inline VF addD(VF a, double c) { return narrow(widen(a) + VD(c)); }
// addD(mulD(a, c), k), the product rounded to float and widened again half by half (without
// joining the halves into one vector and splitting them again).
inline VD roundToFloat(VD d) {
  return {_mm512_cvtps_pd(_mm512_cvtpd_ps(d.lo)), _mm512_cvtps_pd(_mm512_cvtpd_ps(d.hi))};
}
inline VF mulAddD(VF a, double c, double k) { return narrow(roundToFloat(widen(a) * VD(c)) + VD(k)); }

}  // namespace
}  // namespace ember
