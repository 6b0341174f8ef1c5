// The modulated delay eight steps at a time in AVX2 (built with -mavx2 alone; chosen at run
// time). Empty in the builds without lane paths and wherever the file is not built for AVX2 (the
// web build).
#if !defined(EMBER_NO_LANES) && defined(__AVX2__)
#include <immintrin.h>

#include <cstdint>

#include "dsp/mathutil.h"
#include "fx/finite.h"
#include "fx/moddelay.h"
#include "fx/moddelay_step.h"

namespace ember {

namespace {

constexpr uint32_t kSteps = 8;

// The lanes hold steps 0, 1, 4, 5, 2, 3, 6, 7: the order in which two registers of stereo frames
// split into left and right with one shuffle each and the unpacks interleave them again, and
// which one swap of the middle 64-bit quarters turns into step order and back (kSwapMiddle).
constexpr int kSwapMiddle = 0xD8;

inline __m256 swapMiddle(__m256 v) { return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), kSwapMiddle)); }

// The per-lane constants of eight steps.
struct Lanes {
  __m256i phaseStep;  // the lanes' steps x inc
  __m256i wStep;  // the lanes' steps
  __m256i depth;
  __m256i mask;
  __m256 fb, dry, wet;
};

Lanes loadLanes(const StepCoefs& k) {
  Lanes v;
  v.wStep = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  v.phaseStep = _mm256_mullo_epi32(v.wStep, _mm256_set1_epi32(static_cast<int32_t>(k.inc)));
  v.depth = _mm256_set1_epi32(static_cast<int32_t>(k.depth));
  v.mask = _mm256_set1_epi32(static_cast<int32_t>(k.mask));
  v.fb = _mm256_set1_ps(k.fbGain);
  v.dry = _mm256_set1_ps(k.dryGain);
  v.wet = _mm256_set1_ps(k.wetGain);
  return v;
}

// readLine in eight lanes, slot r0 back from the write slots w and the fraction from the unsigned
// 64-bit products of the triangles of the phases and the depth, as step takes them.
[[gnu::always_inline]] inline __m256 readLines(const float* line, const Lanes& v, __m256i phase, __m256i w,
                                               uint32_t base) {
  const __m256i tri = _mm256_xor_si256(_mm256_slli_epi32(phase, 1), _mm256_srai_epi32(phase, 31));
  const __m256i even = _mm256_mul_epu32(tri, v.depth);  // lanes 0, 2, 4, 6 as 64-bit products
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(tri, 32), v.depth);  // lanes 1, 3, 5, 7
  const __m256i low = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  const __m256i back = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
  const __m256 frac = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(low, 9)), _mm256_set1_ps(kTwoPowMinus23));
  const __m256i slot = _mm256_sub_epi32(_mm256_sub_epi32(w, _mm256_set1_epi32(static_cast<int32_t>(base))), back);
  const __m256i r0 = _mm256_and_si256(slot, v.mask);
  __m256 a;
  __m256 b;
  if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(r0, v.mask)) == 0) {
    // No lane's r0 is the line's last slot: each lane's two slots load as one 8-byte pair.
    alignas(32) uint32_t r[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(r), r0);
    const auto pair = [line](uint32_t q) {
      return _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + q)));
    };
    const __m128d q0 = _mm_loadh_pd(pair(r[0]), reinterpret_cast<const double*>(line + r[1]));
    const __m128d q1 = _mm_loadh_pd(pair(r[2]), reinterpret_cast<const double*>(line + r[3]));
    const __m128d q2 = _mm_loadh_pd(pair(r[4]), reinterpret_cast<const double*>(line + r[5]));
    const __m128d q3 = _mm_loadh_pd(pair(r[6]), reinterpret_cast<const double*>(line + r[7]));
    const __m256 p0 = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(q0), q2, 1));
    const __m256 p1 = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(q1), q3, 1));
    a = _mm256_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0));
    b = _mm256_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1));
  } else {
    a = _mm256_i32gather_ps(line, r0, 4);
    b = _mm256_i32gather_ps(line, _mm256_and_si256(_mm256_add_epi32(r0, _mm256_set1_epi32(1)), v.mask), 4);
  }
  const __m256 diff = _mm256_sub_ps(b, a);
  const __m256 weight = _mm256_sub_ps(_mm256_set1_ps(1.0f), frac);
  return _mm256_add_ps(a, _mm256_mul_ps(weight, diff));
}

// x + d fb into slots w .. w + 7 of a line (v in lane order); lanes with an infinity or NaN set
// their bits in bad.
[[gnu::always_inline]] inline void writeLines(float* line, uint32_t mask, uint32_t w, __m256 v, __m256i& bad) {
  const __m256 s = swapMiddle(v);
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(s), exponent), exponent));
  if (w + kSteps <= mask + 1u) {
    _mm256_storeu_ps(line + w, s);
    return;
  }
  alignas(32) float t[kSteps];
  _mm256_store_ps(t, s);
  for (uint32_t q = 0; q < kSteps; ++q) line[(w + q) & mask] = t[q];
}

// Eight steps of both lines for the inputs xL, xR (lane order): the outputs in yL, yR. The lanes
// run step's operations; the lines are read before any of the eight writes.
[[gnu::always_inline]] inline void stepEight(const StepCoefs& k, const Lanes& v, uint32_t& w, uint32_t& phase,
                                             __m256 xL, __m256 xR, __m256& yL, __m256& yR, __m256i& bad) {
  const __m256i wv = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(w)), v.wStep);
  const __m256i pv = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(phase)), v.phaseStep);
  const __m256i pR = _mm256_add_epi32(pv, _mm256_set1_epi32(static_cast<int32_t>(k.offset)));
  const __m256 dR = readLines(k.lineR, v, pR, _mm256_sub_epi32(wv, _mm256_set1_epi32(1)), k.baseR);
  const __m256 dL = readLines(k.lineL, v, pv, wv, k.baseL);
  yR = _mm256_add_ps(_mm256_mul_ps(xR, v.dry), _mm256_mul_ps(dR, v.wet));
  yL = _mm256_add_ps(_mm256_mul_ps(xL, v.dry), _mm256_mul_ps(dL, v.wet));
  writeLines(k.lineR, k.mask, w, _mm256_add_ps(xR, _mm256_mul_ps(dR, v.fb)), bad);
  writeLines(k.lineL, k.mask, w, _mm256_add_ps(xL, _mm256_mul_ps(dL, v.fb)), bad);
  phase += kSteps * k.inc;
  w = (w + kSteps) & k.mask;
}

// The scalar step for the samples after the last eight, with the finite test of what it wrote.
inline bool stepChecked(const StepCoefs& k, uint32_t& w, uint32_t& phase, float xL, float xR, float& yL, float& yR) {
  const uint32_t at = w;
  step(k, w, phase, xL, xR, yL, yR);
  return fxFinite(k.lineL[at]) && fxFinite(k.lineR[at]);
}

// containLines from the tests made as the slots were written: they are the block's slots as it
// left them unless the block is longer than the line.
void containEight(ModDelay& md, uint32_t start, int n, bool finite, __m256i bad) {
  if (n > md.lineMask + 1) {
    containLines(md, start, n);
  } else if (!finite || _mm256_movemask_epi8(bad) != 0) {
    modDelayInit(md);
  }
}

}  // namespace

void modDelayRenderInsertAvx2(ModDelay& md, float* buf, int n) {
  if (modDelayPassesThrough(md)) return;
  const StepCoefs k = loadCoefs(md, md.dryGain);
  if (!sideBySide(k, kSteps)) {
    modDelayRenderInsert(md, buf, n);
    return;
  }
  uint32_t w = static_cast<uint32_t>(md.writePos);
  uint32_t phase = md.lfoPhase;
  const uint32_t start = w;
  const Lanes v = loadLanes(k);
  const __m256 guard = _mm256_set1_ps(antiDenormal);
  __m256i bad = _mm256_setzero_si256();
  int i = 0;
  for (; i + static_cast<int>(kSteps) <= n; i += static_cast<int>(kSteps)) {
    const __m256 a = _mm256_add_ps(_mm256_loadu_ps(buf + 2 * i), guard);  // frames 0 .. 3
    const __m256 b = _mm256_add_ps(_mm256_loadu_ps(buf + 2 * i + 8), guard);  // frames 4 .. 7
    __m256 yL;
    __m256 yR;
    stepEight(k, v, w, phase, _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
              _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), yL, yR, bad);
    _mm256_storeu_ps(buf + 2 * i, _mm256_unpacklo_ps(yL, yR));
    _mm256_storeu_ps(buf + 2 * i + 8, _mm256_unpackhi_ps(yL, yR));
  }
  bool finite = true;
  for (; i < n; ++i) {
    float yL;
    float yR;
    finite = stepChecked(k, w, phase, buf[2 * i] + antiDenormal, buf[2 * i + 1] + antiDenormal, yL, yR) && finite;
    buf[2 * i] = yL;
    buf[2 * i + 1] = yR;
  }
  md.writePos = static_cast<int32_t>(w);
  md.lfoPhase = phase;
  containEight(md, start, n, finite, bad);
  _mm256_zeroupper();
}

void modDelayRenderSendAvx2(ModDelay& md, const float* bus, float* out, int n) {
  if (modDelayPassesThrough(md)) return;
  // The send carries no dry signal, whatever the mix says: the step runs with a dry gain of 0.
  const StepCoefs k = loadCoefs(md, 0.0f);
  if (!sideBySide(k, kSteps)) {
    modDelayRenderSend(md, bus, out, n);
    return;
  }
  uint32_t w = static_cast<uint32_t>(md.writePos);
  uint32_t phase = md.lfoPhase;
  const uint32_t start = w;
  const Lanes v = loadLanes(k);
  __m256i bad = _mm256_setzero_si256();
  int i = 0;
  for (; i + static_cast<int>(kSteps) <= n; i += static_cast<int>(kSteps)) {
    const __m256 x = swapMiddle(_mm256_add_ps(_mm256_loadu_ps(bus + i), _mm256_set1_ps(antiDenormal)));
    __m256 yL;
    __m256 yR;
    stepEight(k, v, w, phase, x, x, yL, yR, bad);
    float* o = out + 2 * i;
    _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), _mm256_unpacklo_ps(yL, yR)));
    _mm256_storeu_ps(o + 8, _mm256_add_ps(_mm256_loadu_ps(o + 8), _mm256_unpackhi_ps(yL, yR)));
  }
  bool finite = true;
  for (; i < n; ++i) {
    float yL;
    float yR;
    finite = stepChecked(k, w, phase, bus[i] + antiDenormal, bus[i] + antiDenormal, yL, yR) && finite;
    out[2 * i] = out[2 * i] + yL;
    out[2 * i + 1] = out[2 * i + 1] + yR;
  }
  md.writePos = static_cast<int32_t>(w);
  md.lfoPhase = phase;
  containEight(md, start, n, finite, bad);
  _mm256_zeroupper();
}

}  // namespace ember

#endif
