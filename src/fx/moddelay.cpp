// Modulated delay: a stereo pair of fractional delay lines with feedback and one triangle LFO,
// phase-offset between the lines. The channel chorus/flanger and the master delay.
#include "fx/moddelay.h"

#include <cmath>
#include <cstring>

#include "dsp/mathutil.h"
#include "fx/finite.h"
#include "fx/moddelay_step.h"

// Four samples at a time where SSE2 is there (not in the build without lane paths).
#if defined(__SSE2__) && !defined(__EMSCRIPTEN__) && !defined(EMBER_NO_LANES)
#define EMBER_MODDELAY_LANES 1
#include <emmintrin.h>
#else
#define EMBER_MODDELAY_LANES 0
#endif

namespace ember {

namespace {

// LFO rate scale: calcFreq(v/128) x 1973915.5 phase steps per sample at 44.1 kHz, i.e.
// calcFreq(v/128) x 20.268 Hz (1973915.5 x 44100 / 2^32); srFactor keeps the rate in Hz.
constexpr float kLfoIncScale = 1973915.5f;
constexpr float kDepthScale = 1023.0f;  // full depth in samples

#if EMBER_MODDELAY_LANES
// The four lanes' slot r0 (back from the write slots w) and the fraction, from the unsigned
// 64-bit products of the triangles of the phases and the depth, as step takes them.
struct Reads {
  __m128i r0;
  __m128 frac;
};

[[gnu::always_inline]] inline Reads reads(__m128i phase, __m128i depth, __m128i w, uint32_t base, uint32_t mask) {
  const __m128i tri = _mm_xor_si128(_mm_slli_epi32(phase, 1), _mm_srai_epi32(phase, 31));
  const __m128i even = _mm_mul_epu32(tri, depth);  // lanes 0 and 2 as 64-bit products
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(tri, 32), depth);  // lanes 1 and 3
  const __m128i lo = _mm_unpacklo_epi32(even, odd);  // low 0, low 1, high 0, high 1
  const __m128i hi = _mm_unpackhi_epi32(even, odd);  // low 2, low 3, high 2, high 3
  const __m128i low = _mm_unpacklo_epi64(lo, hi);
  const __m128i back = _mm_unpackhi_epi64(lo, hi);
  Reads r;
  r.frac = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(low, 9)), _mm_set1_ps(kTwoPowMinus23));
  const __m128i slot = _mm_sub_epi32(_mm_sub_epi32(w, _mm_set1_epi32(static_cast<int32_t>(base))), back);
  r.r0 = _mm_and_si128(slot, _mm_set1_epi32(static_cast<int32_t>(mask)));
  return r;
}

// readLine in four lanes. Where no lane's r0 is the line's last slot, each lane's two slots
// load as one pair.
[[gnu::always_inline]] inline __m128 readLines(const float* line, uint32_t mask, const Reads& r) {
  alignas(16) uint32_t r0[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(r0), r.r0);
  __m128 a;
  __m128 b;
  const __m128i last = _mm_cmpeq_epi32(r.r0, _mm_set1_epi32(static_cast<int32_t>(mask)));
  if (_mm_movemask_epi8(last) == 0) {
    // Unaligned 8-byte loads: a slot pair starts on any float.
    const auto pair = [line](uint32_t s) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + s)); };
    const __m128 p01 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(r0[0]), pair(r0[1])));  // a0 b0 a1 b1
    const __m128 p23 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(r0[2]), pair(r0[3])));
    a = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0));
    b = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1));
  } else {
    a = _mm_setr_ps(line[r0[0]], line[r0[1]], line[r0[2]], line[r0[3]]);
    b = _mm_setr_ps(line[(r0[0] + 1u) & mask], line[(r0[1] + 1u) & mask], line[(r0[2] + 1u) & mask],
                    line[(r0[3] + 1u) & mask]);
  }
  const __m128 diff = _mm_sub_ps(b, a);
  const __m128 weight = _mm_sub_ps(_mm_set1_ps(1.0f), r.frac);
  return _mm_add_ps(a, _mm_mul_ps(weight, diff));
}

// x + d fb into slots w .. w + 3 of a line.
inline void writeLines(float* line, uint32_t mask, uint32_t w, __m128 v) {
  if (w + 4u <= mask + 1u) {
    _mm_storeu_ps(line + w, v);
    return;
  }
  alignas(16) float s[4];
  _mm_store_ps(s, v);
  for (uint32_t q = 0; q < 4; ++q) line[(w + q) & mask] = s[q];
}

// The per-lane constants of four steps.
struct Lanes {
  __m128i phaseStep;  // 0, inc, 2 inc, 3 inc
  __m128i wStep;  // 0, 1, 2, 3
  __m128i depth;
  __m128 fb, dry, wet;
};

// Four steps of both lines for the inputs xL, xR (four samples each): the outputs in yL, yR.
// The lanes run step's operations; the lines are read before any of the four writes.
[[gnu::always_inline]] inline void stepFour(const StepCoefs& k, const Lanes& v, uint32_t& w, uint32_t& phase, __m128 xL,
                                            __m128 xR, __m128& yL, __m128& yR) {
  const __m128i wv = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(w)), v.wStep);
  const __m128i pv = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(phase)), v.phaseStep);
  const __m128i one = _mm_set1_epi32(1);
  const Reads rR = reads(_mm_add_epi32(pv, _mm_set1_epi32(static_cast<int32_t>(k.offset))), v.depth,
                         _mm_sub_epi32(wv, one), k.baseR, k.mask);
  const Reads rL = reads(pv, v.depth, wv, k.baseL, k.mask);
  const __m128 dR = readLines(k.lineR, k.mask, rR);
  const __m128 dL = readLines(k.lineL, k.mask, rL);
  yR = _mm_add_ps(_mm_mul_ps(xR, v.dry), _mm_mul_ps(dR, v.wet));
  yL = _mm_add_ps(_mm_mul_ps(xL, v.dry), _mm_mul_ps(dL, v.wet));
  writeLines(k.lineR, k.mask, w, _mm_add_ps(xR, _mm_mul_ps(dR, v.fb)));
  writeLines(k.lineL, k.mask, w, _mm_add_ps(xL, _mm_mul_ps(dL, v.fb)));
  phase += 4u * k.inc;
  w = (w + 4u) & k.mask;
}

Lanes loadLanes(const StepCoefs& k) {
  Lanes v;
  v.phaseStep = _mm_setr_epi32(0, static_cast<int32_t>(k.inc), static_cast<int32_t>(2u * k.inc),
                               static_cast<int32_t>(3u * k.inc));
  v.wStep = _mm_setr_epi32(0, 1, 2, 3);
  v.depth = _mm_set1_epi32(static_cast<int32_t>(k.depth));
  v.fb = _mm_set1_ps(k.fbGain);
  v.dry = _mm_set1_ps(k.dryGain);
  v.wet = _mm_set1_ps(k.wetGain);
  return v;
}
#endif

}  // namespace

void modDelayInit(ModDelay& md) {
  md.writePos = 0;
  md.lfoPhase = 0;
  size_t bytes = static_cast<size_t>(md.lineMask + 1) * sizeof(float);
  std::memset(md.lineL, 0, bytes);
  std::memset(md.lineR, 0, bytes);
}

void modDelaySet(ModDelay& md, const float* params) {
  float mix = params[0] - 64.0f;
  mix = mix * kInv128;
  md.wetGain = mix * 2.0f;
  md.dryGain = 1.0f - std::fabs(md.wetGain);

  float fb = params[1] - 64.0f;
  fb = fb * kInv128;
  md.fbGain = fb * 2.0f;

  // (lineMask - 1023) / 128 samples per step: 8 on the 2048-sample lines, 248 on the 32768-sample
  // ones. Both factors are exact, so v x factor rounds once like v x (lineMask - 1023) / 128.
  float lengthScale = static_cast<float>(md.lineMask - 1023);
  lengthScale = lengthScale * kInv128;
  md.baseDelayL = roundToInt(params[2] * lengthScale);
  md.baseDelayR = roundToInt(params[3] * lengthScale);

  float rate = calcFreq(params[4] * kInv128);
  rate = rate * kLfoIncScale;
  rate = rate * engineConstants.srFactor;
  md.lfoInc = roundToInt(rate);

  float depth = params[5] * kInv128;
  depth = depth * kDepthScale;
  md.depthSamples = static_cast<uint32_t>(roundToInt(depth));

  // (v - 64)/128 of a cycle: rounded on the 2^31 scale, doubled onto the 2^32 cycle.
  float offset = params[6] - 64.0f;
  offset = offset * kInv128;
  offset = offset * kTwoPow31;
  md.lfoOffset = static_cast<uint32_t>(roundToInt(offset)) * 2u;
}

void modDelayRenderInsert(ModDelay& md, float* buf, int n) {
  if (modDelayPassesThrough(md)) return;
  const StepCoefs k = loadCoefs(md, md.dryGain);
  uint32_t w = static_cast<uint32_t>(md.writePos);
  uint32_t phase = md.lfoPhase;
  const uint32_t start = w;
  int i = 0;
#if EMBER_MODDELAY_LANES
  if (sideBySide(k, 4u)) {
    const Lanes v = loadLanes(k);
    const __m128 guard = _mm_set1_ps(antiDenormal);
    for (; i + 4 <= n; i += 4) {
      const __m128 a = _mm_add_ps(_mm_loadu_ps(buf + 2 * i), guard);  // L0 R0 L1 R1
      const __m128 b = _mm_add_ps(_mm_loadu_ps(buf + 2 * i + 4), guard);
      __m128 yL;
      __m128 yR;
      stepFour(k, v, w, phase, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
               _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), yL, yR);
      _mm_storeu_ps(buf + 2 * i, _mm_unpacklo_ps(yL, yR));
      _mm_storeu_ps(buf + 2 * i + 4, _mm_unpackhi_ps(yL, yR));
    }
  }
#endif
  for (; i < n; ++i) {
    float xL = buf[2 * i] + antiDenormal;
    float xR = buf[2 * i + 1] + antiDenormal;
    float yL;
    float yR;
    step(k, w, phase, xL, xR, yL, yR);
    buf[2 * i] = yL;
    buf[2 * i + 1] = yR;
  }
  md.writePos = static_cast<int32_t>(w);
  md.lfoPhase = phase;
  containLines(md, start, n);
}

void modDelayRenderSend(ModDelay& md, const float* bus, float* out, int n) {
  if (modDelayPassesThrough(md)) return;
  // The send carries no dry signal, whatever the mix says: the step runs with a dry gain of 0.
  const StepCoefs k = loadCoefs(md, 0.0f);
  uint32_t w = static_cast<uint32_t>(md.writePos);
  uint32_t phase = md.lfoPhase;
  const uint32_t start = w;
  int i = 0;
#if EMBER_MODDELAY_LANES
  if (sideBySide(k, 4u)) {
    const Lanes v = loadLanes(k);
    for (; i + 4 <= n; i += 4) {
      const __m128 x = _mm_add_ps(_mm_loadu_ps(bus + i), _mm_set1_ps(antiDenormal));
      __m128 yL;
      __m128 yR;
      stepFour(k, v, w, phase, x, x, yL, yR);
      _mm_storeu_ps(out + 2 * i, _mm_add_ps(_mm_loadu_ps(out + 2 * i), _mm_unpacklo_ps(yL, yR)));
      _mm_storeu_ps(out + 2 * i + 4, _mm_add_ps(_mm_loadu_ps(out + 2 * i + 4), _mm_unpackhi_ps(yL, yR)));
    }
  }
#endif
  for (; i < n; ++i) {
    float x = bus[i] + antiDenormal;
    float yL;
    float yR;
    step(k, w, phase, x, x, yL, yR);
    out[2 * i] = out[2 * i] + yL;
    out[2 * i + 1] = out[2 * i + 1] + yR;
  }
  md.writePos = static_cast<int32_t>(w);
  md.lfoPhase = phase;
  containLines(md, start, n);
}

}  // namespace ember
