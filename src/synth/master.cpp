// Master bus (reverb and delay returns, DC blocker, low and high cut, compressor) and the
// peak or mean-square level meters.
#include "synth/master.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dsp/simd_sse2.h"
#include "fx/dcfilter_step.h"
#include "synth/voice_lanes.h"

namespace ember {

namespace {

constexpr uint32_t kBitsOne = 0x3F800000u;  // bit pattern of 1.0f: a high cut of exactly 1 is out
constexpr float kPeakDecay = 0.9999f;  // per sample: about 38.3 dB/s at 44.1 kHz

// The one-pole low cut h = x - s, s += c h, per side; with High then the one-pole high cut
// s2 += c2 (h - s2), whose state is the output (with the high cut out its state stays frozen).
// With Dc the master DC blocker runs first in the same pass, each sample's steps as in the
// blocker's own loop, so the three recursions overlap.
template <bool Dc, bool High>
void cuts(SynthState& state, float* buf, int n) {
  const float lc = state.lowCutCoef;
  const float hc = state.highCutCoef;
  const float r = engineConstants.dcCoef;
  DcFilter& dc = state.masterDc;
  float x1[2] = {dc.x1L, dc.x1R};
  float y1[2] = {dc.y1L, dc.y1R};
  float low[2] = {state.lowCutState[0], state.lowCutState[1]};
  float high[2] = {state.highCutState[0], state.highCutState[1]};
  for (int i = 0; i < n; ++i) {
    for (int s = 0; s < 2; ++s) {
      float x = buf[2 * i + s];
      if constexpr (Dc) x = dcStep(x, x1[s], y1[s], r);
      float h = x - low[s];
      low[s] = low[s] + lc * h;
      float y = h;
      if constexpr (High) {
        float d = h - high[s];
        high[s] = high[s] + hc * d;
        y = high[s];
      }
      buf[2 * i + s] = y;
    }
  }
  if constexpr (Dc) dcStoreSides(dc, x1, y1);
  state.lowCutState[0] = low[0];
  state.lowCutState[1] = low[1];
  if constexpr (High) {
    state.highCutState[0] = high[0];
    state.highCutState[1] = high[1];
  }
}

// A state that is no longer finite (an upstream unit diverged in this block) is cleared as
// synthInit leaves it; a finite state is never touched.
inline void contain(float& s) {
  if (!std::isfinite(s)) s = 0.0f;
}

#if !defined(EMBER_NO_LANES)
// One step of the peak recursion on the bit patterns, as updateMeter's peak loop takes it: the
// higher of |x| and peak compared as unsigned integers (with the sign bits flipped, the signed
// compare orders them so), times the decay.
inline __m128i peakStep(__m128i peak, __m128 x, VF decay) {
  const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF);
  const __m128i sign = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m128i a = _mm_and_si128(_mm_castps_si128(x), magnitude);
  const __m128i higher = _mm_cmpgt_epi32(_mm_or_si128(a, sign), _mm_xor_si128(peak, sign));
  const __m128i p = _mm_or_si128(_mm_and_si128(higher, a), _mm_andnot_si128(higher, peak));
  return _mm_castps_si128((VF(_mm_castsi128_ps(p)) * decay).v);
}

// cuts<true, High> with both sides in the low lanes of one register, and the master's peak meter
// on the output in the same pass, each side as updateMeter's peak loop takes it (on the bit
// patterns): for a block that the compressor leaves as it is. The meter's recursion overlaps the
// blocker's, which it would otherwise follow.
template <bool High>
void cutsMetered(SynthState& state, float* buf, int n) {
  DcFilter& dc = state.masterDc;
  const VF r(engineConstants.dcCoef);
  const VF lc(state.lowCutCoef);
  const VF hc(state.highCutCoef);
  const VF decay(kPeakDecay);
  VF x1 = _mm_setr_ps(dc.x1L, dc.x1R, 0.0f, 0.0f);
  VF y1 = _mm_setr_ps(dc.y1L, dc.y1R, 0.0f, 0.0f);
  VF low = _mm_setr_ps(state.lowCutState[0], state.lowCutState[1], 0.0f, 0.0f);
  VF high = _mm_setr_ps(state.highCutState[0], state.highCutState[1], 0.0f, 0.0f);
  __m128i peak = _mm_castps_si128(_mm_setr_ps(state.masterMeter[0], state.masterMeter[1], 0.0f, 0.0f));
  for (int i = 0; i < n; ++i) {
    double* frame = reinterpret_cast<double*>(buf + 2 * i);
    const VF x = dcStep(VF(_mm_castpd_ps(_mm_load_sd(frame))), x1, y1, r);
    const VF h = x - low;
    low = low + lc * h;
    VF y = h;
    if constexpr (High) {
      const VF d = h - high;
      high = high + hc * d;
      y = high;
    }
    _mm_store_sd(frame, _mm_castps_pd(y.v));
    peak = peakStep(peak, y.v, decay);
  }
  alignas(16) float v[4][4];
  vstore(v[0], x1);
  vstore(v[1], y1);
  vstore(v[2], low);
  vstore(v[3], high);
  dcStoreSides(dc, v[0], v[1]);
  alignas(16) float m[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(m), peak);
  for (int s = 0; s < 2; ++s) {
    state.lowCutState[s] = v[2][s];
    if constexpr (High) state.highCutState[s] = v[3][s];
    contain(m[s]);  // a non-finite peak would hold for ever
    state.masterMeter[s] = m[s];
  }
}
#endif

}  // namespace

void masterRender(SynthState& state, int n) {
  float* buf = state.masterBuf;
#if defined(EMBER_NO_LANES)
  reverbRender(state.reverb, state.reverbBus, buf, n);
  modDelayRenderSend(state.globalDelay, state.delayBus, buf, n);
#else
  // Every path from AVX2 up has the eight-sample reverb and delay.
  if (lanePathFromAvx2()) {
    reverbRenderAvx2(state.reverb, state.reverbBus, buf, n);
    modDelayRenderSendAvx2(state.globalDelay, state.delayBus, buf, n);
  } else {
    reverbRender(state.reverb, state.reverbBus, buf, n);
    modDelayRenderSend(state.globalDelay, state.delayBus, buf, n);
  }
#endif
  const bool highOut = std::bit_cast<uint32_t>(state.highCutCoef) == kBitsOne;
#if defined(EMBER_NO_LANES)
  dcRenderStereo(state.masterDc, buf, buf, n);
  constexpr bool kDc = false;
#else
  constexpr bool kDc = true;  // the DC blocker in the cuts' pass
  if (state.meterMode == 0 && compPassesThrough(state.masterComp)) {
    // The cuts' output is the metered one: the peak meter in their pass too.
    if (highOut) {
      cutsMetered<false>(state, buf, n);
    } else {
      cutsMetered<true>(state, buf, n);
    }
    for (int s = 0; s < 2; ++s) {
      contain(state.lowCutState[s]);
      contain(state.highCutState[s]);
    }
    return;
  }
#endif
  if (highOut) {
    cuts<kDc, false>(state, buf, n);
  } else {
    cuts<kDc, true>(state, buf, n);
  }
  for (int s = 0; s < 2; ++s) {
    contain(state.lowCutState[s]);
    contain(state.highCutState[s]);
  }
  compRender(state.masterComp, buf, n, state.voiceBuf);  // voiceBuf + voiceBuf2: BLOCK_MAX stereo frames
  const float* meterBuf = buf;
  float* meter = state.masterMeter;
  updateMeters(state, &meterBuf, &meter, 1, n);  // both sides in one register
}

// Peak mode: per sample, meter = max(meter, |x|), then the decay, also right after a new peak.
// Mean-square mode: the block's mean of x^2 replaces the meter (no square root).
void updateMeter(const SynthState& state, const float* buffer, float* meter, int n) {
  if (state.meterMode == 0) {
    for (int s = 0; s < 2; ++s) {
      float m = meter[s];
      for (int i = 0; i < n; ++i) {
        // Non-negative floats order like their bit patterns as unsigned integers.
        uint32_t a = std::bit_cast<uint32_t>(buffer[2 * i + s]) & 0x7FFFFFFFu;
        if (a > std::bit_cast<uint32_t>(m)) m = std::bit_cast<float>(a);
        m = m * kPeakDecay;
      }
      // A non-finite peak would hold for ever; it is cleared like the cut states.
      contain(m);
      meter[s] = m;
    }
  } else {
    const float count = static_cast<float>(n);
    for (int s = 0; s < 2; ++s) {
      float sum = 0.0f;
      for (int i = 0; i < n; ++i) {
        float x = buffer[2 * i + s];
        sum = sum + x * x;
      }
      meter[s] = sum / count;
    }
  }
}

#if defined(EMBER_NO_LANES)
// A build without the lane paths meters one buffer after the other (the same bits).
void updateMeters(const SynthState& state, const float* const* buffers, float* const* meters, int count, int n) {
  for (int e = 0; e < count; ++e) updateMeter(state, buffers[e], meters[e], n);
}
#else
namespace {

// Two channels' stereo frame i side by side: left and right of a, then of b.
inline __m128 framePair(const float* a, const float* b, int i) {
  const __m128d lo = _mm_load_sd(reinterpret_cast<const double*>(a + 2 * i));
  return _mm_castpd_ps(_mm_loadh_pd(lo, reinterpret_cast<const double*>(b + 2 * i)));
}

// The peak recursion on the bit patterns (peakStep), pair by pair.
template <size_t Pairs>
void intPeaks(const float* const* a, const float* const* b, float (*m)[4], int n) {
  const VF decay(kPeakDecay);
  __m128i peak[Pairs];
#pragma GCC unroll 4  // the arrays become registers
  for (size_t j = 0; j < Pairs; ++j) peak[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(m[j]));
  for (int i = 0; i < n; ++i) {
#pragma GCC unroll 4
    for (size_t j = 0; j < Pairs; ++j) peak[j] = peakStep(peak[j], framePair(a[j], b[j], i), decay);
  }
#pragma GCC unroll 4  // the arrays become registers
  for (size_t j = 0; j < Pairs; ++j) _mm_store_si128(reinterpret_cast<__m128i*>(m[j]), peak[j]);
}

// Steps per group where few pairs leave the peak chains short of work (see floatPeaks).
constexpr int kSplit = 8;
constexpr size_t kSplitPairs = 2;

// The same recursion as float maxima where it gives the same bits: between non-negative floats
// that are not NaN, max(x, peak) (x where x > peak, else peak) picks what the unsigned compare
// of their patterns picks. Returns false, m untouched, when a peak starts negative or NaN or a
// frame holds a NaN; then the block runs on the patterns.
template <size_t Pairs>
bool floatPeaks(const float* const* a, const float* const* b, float (*m)[4], int n) {
  const __m128i limit = _mm_set1_epi32(0x7F800000);  // +inf: patterns above are NaN, negative ones below 0
  __m128i outside = _mm_setzero_si128();
  VF peak[Pairs];
#pragma GCC unroll 4  // the arrays become registers
  for (size_t j = 0; j < Pairs; ++j) {
    peak[j] = vload(m[j]);
    outside = _mm_or_si128(outside, _mm_cmpgt_epi32(_mm_castps_si128(peak[j].v), limit));
    outside = _mm_or_si128(outside, _mm_castps_si128(peak[j].v));  // only the sign bit is kept below
  }
  if (_mm_movemask_ps(_mm_castsi128_ps(outside)) != 0) return false;
  const VF decay(kPeakDecay);
  // The sum of the magnitudes is NaN exactly when one of them is (no inf - inf among values
  // that are not negative).
  __m128 sum[Pairs];
#pragma GCC unroll 4  // the arrays become registers
  for (size_t j = 0; j < Pairs; ++j) sum[j] = _mm_setzero_ps();
  int i = 0;
  if constexpr (Pairs <= kSplitPairs) {
    // With f(y) = y * decay rounded, f(max(y, z)) = max(f(y), f(z)) for y, z >= +0 (rounding
    // is monotone, and no -0 or NaN is among them), so kSplit steps from peak give
    // max(f^kSplit(peak), the same steps from +0): the peak's own chain only multiplies, and
    // the steps from +0 of successive groups overlap.
    for (; i + kSplit <= n; i += kSplit) {
#pragma GCC unroll 4
      for (size_t j = 0; j < Pairs; ++j) {
        VF fresh(0.0f);
        VF held = peak[j];
#pragma GCC unroll 8
        for (int k = 0; k < kSplit; ++k) {
          const VF x = vabs(framePair(a[j], b[j], i + k));
          // All ones (a NaN pattern) where x is NaN, else 0: the sum stays as it was, with no
          // chain of adds beside the peak's own.
          sum[j] = _mm_or_ps(sum[j], _mm_cmpunord_ps(x.v, x.v));
          fresh = VF(_mm_max_ps(x.v, fresh.v)) * decay;
          held = held * decay;
        }
        peak[j] = VF(_mm_max_ps(fresh.v, held.v));
      }
    }
  }
  for (; i < n; ++i) {
#pragma GCC unroll 4  // the peaks stay in registers
    for (size_t j = 0; j < Pairs; ++j) {
      const VF x = vabs(framePair(a[j], b[j], i));
      sum[j] = _mm_add_ps(sum[j], x.v);
      peak[j] = VF(_mm_max_ps(x.v, peak[j].v)) * decay;
    }
  }
#pragma GCC unroll 4  // the arrays become registers
  for (size_t j = 0; j < Pairs; ++j) {
    if (_mm_movemask_ps(_mm_cmpunord_ps(sum[j], sum[j])) != 0) return false;
  }
#pragma GCC unroll 4  // the arrays become registers
  for (size_t j = 0; j < Pairs; ++j) vstore(m[j], peak[j]);
  return true;
}

// updateMeter over the pairs of channels (a[j], b[j]) at once (b[j] may be a[j] again): the four
// sides of a pair run in the lanes of one register, the pairs side by side so their
// recursions overlap, each side with the operations of the one-side loop.
template <size_t Pairs>
void meterPairs(const SynthState& state, const float* const* a, const float* const* b, float* const* meterA,
                float* const* meterB, int n) {
  alignas(16) float m[Pairs][4];
  for (size_t j = 0; j < Pairs; ++j) {
    m[j][0] = meterA[j][0];
    m[j][1] = meterA[j][1];
    m[j][2] = meterB[j][0];
    m[j][3] = meterB[j][1];
  }
  if (state.meterMode == 0) {
    if (!floatPeaks<Pairs>(a, b, m, n)) intPeaks<Pairs>(a, b, m, n);
    for (size_t j = 0; j < Pairs; ++j) {
      for (float& side : m[j]) contain(side);
    }
  } else {
    VF sum[Pairs];
#pragma GCC unroll 4  // the arrays become registers
    for (size_t j = 0; j < Pairs; ++j) sum[j] = VF(0.0f);
    for (int i = 0; i < n; ++i) {
#pragma GCC unroll 4
      for (size_t j = 0; j < Pairs; ++j) {
        const VF x = framePair(a[j], b[j], i);
        sum[j] = sum[j] + x * x;
      }
    }
    const float count = static_cast<float>(n);
#pragma GCC unroll 4  // the arrays become registers
    for (size_t j = 0; j < Pairs; ++j) {
      vstore(m[j], sum[j]);
      for (float& side : m[j]) side = side / count;
    }
  }
  for (size_t j = 0; j < Pairs; ++j) {
    meterB[j][0] = m[j][2];
    meterB[j][1] = m[j][3];
    meterA[j][0] = m[j][0];  // when b is a, a's own result is what stays
    meterA[j][1] = m[j][1];
  }
}

}  // namespace

void updateMeters(const SynthState& state, const float* const* buffers, float* const* meters, int count, int n) {
  constexpr int kPairsMax = 4;
  for (int k = 0; k < count; k += 2 * kPairsMax) {
    const float* a[kPairsMax] = {};
    const float* b[kPairsMax] = {};
    float* ma[kPairsMax] = {};
    float* mb[kPairsMax] = {};
    int pairs = 0;
    for (int e = k; e < count && e < k + 2 * kPairsMax; e += 2) {
      const int other = e + 1 < count ? e + 1 : e;
      a[pairs] = buffers[e];
      b[pairs] = buffers[other];
      ma[pairs] = meters[e];
      mb[pairs] = meters[other];
      ++pairs;
    }
    switch (pairs) {
      case 1:
        meterPairs<1>(state, a, b, ma, mb, n);
        break;
      case 2:
        meterPairs<2>(state, a, b, ma, mb, n);
        break;
      case 3:
        meterPairs<3>(state, a, b, ma, mb, n);
        break;
      default:
        meterPairs<4>(state, a, b, ma, mb, n);
        break;
    }
  }
}

#endif

}  // namespace ember
