// The vocabulary that the units' per-sample steps are written in, for the scalar path: the
// steps (osc_step.h, vcf_step.h, math_step.h, fx/dcfilter_step.h, fx/dist_step.h) are templates
// over the value type T (float here, a lane vector in simd_sse2.h / simd_avx2.h) and the phase
// word U (uint32_t here, a lane of 32-bit words there), so each unit's arithmetic is written
// once and every path runs the same operations in the same order.
//
// A value type provides + - * / and unary minus, an explicit T(float); mulD(T, double) and
// addD(T, double) (the product or sum formed in double and rounded once), mulAddD(T, double,
// double) (the one after the other); a < b and a <= b as masks,
// select(mask, a, b), isInf(T). A word type provides + * ^ and >> by a constant, an explicit
// U(uint32_t), signFill(U) (all ones where the top bit is set), toFloat(U) for values below
// 2^31 and unitFromBits(U).
//
// Everything in these headers has internal linkage (an unnamed namespace), on purpose: each
// instruction set's translation unit gets its own copy, so no step compiled for AVX2 can be
// chosen by the linker for the scalar path.
#pragma once

#include <cmath>
#include <cstdint>

namespace ember {
namespace {

inline float mulD(float a, double c) { return static_cast<float>(static_cast<double>(a) * c); }
inline float addD(float a, double c) { return static_cast<float>(static_cast<double>(a) + c); }
// addD(mulD(a, c), k): the product rounded to float, then the sum formed in double and rounded.
inline float mulAddD(float a, double c, double k) { return addD(mulD(a, c), k); }
inline float select(bool mask, float a, float b) { return mask ? a : b; }
inline bool isInf(float x) { return std::isinf(x); }

inline uint32_t signFill(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v) >> 31); }
// Exact for v < 2^31, where the signed conversion (one instruction) gives the same value.
inline float toFloat(uint32_t v) { return static_cast<float>(static_cast<int32_t>(v)); }

}  // namespace
}  // namespace ember
