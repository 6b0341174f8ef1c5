// Filter: two-pass state-variable filter and four-pole ladder with a soft-clipped last stage.
#include "dsp/vcf.h"

#include <algorithm>
#include <cmath>

#include "dsp/mathutil.h"
#include "dsp/vcf_step.h"

namespace ember {

namespace {

constexpr float kLadderShape = 0.800000011920929f;  // 0.8: bends the stage coefficient towards Nyquist
constexpr float kLadderResShape = 5.599999904632568f;  // 5.6: feedback compensation over the cutoff range
constexpr float kFreqMax = 1.0f;  // highest frequency coefficient: the filters' stable range

// Only the low three bits select the response: values 8..15 fold onto 0..7 in set and render.
inline int32_t responseOf(int32_t mode) { return mode & 7; }

template <VcfMode kMode>
void svfLoop(Vcf& f, const float* in, float* out, int count, int stride) {
  const float freq = f.svfFreq;
  const float damp = f.svfDamp;
  float low = f.svfLow;
  float band = f.svfBand;
  for (int i = 0; i < count; ++i) {
    *out = svfStep<kMode>(*in, freq, damp, low, band);
    in += stride;
    out += stride;
  }
  f.svfLow = low;
  f.svfBand = band;
}

template <bool kHigh>
void ladderLoop(Vcf& f, const float* in, float* out, int count, int stride) {
  const float k = f.ladderK;
  const float p = f.ladderP;
  const float res = f.ladderRes;
  LadderState<float> st = {f.ladderPrevIn, f.ladderY1, f.ladderY2, f.ladderY3, f.ladderY4};
  for (int i = 0; i < count; ++i) {
    *out = ladderStep<kHigh>(*in, k, p, res, st);
    in += stride;
    out += stride;
  }
  f.ladderPrevIn = st.prevIn;
  f.ladderY1 = st.y1;
  f.ladderY2 = st.y2;
  f.ladderY3 = st.y3;
  f.ladderY4 = st.y4;
}

void offLoop(const float* in, float* out, int count, int stride) {
  if (in == out) return;
  for (int i = 0; i < count; ++i) {
    *out = *in;
    in += stride;
    out += stride;
  }
}

}  // namespace

void vcfInit(Vcf& vcf) {
  clearFilterState(vcf);
  vcf.stride = 1;
}

void vcfSet(Vcf& vcf, const float* params) {
  vcf.mode = responseOf(roundToInt(params[0]));
  // 2^(10 (cutoff/128 - 1)) rescaled from 44.1 kHz: 0.03125 at cutoff 64, 0.94729 at 127.
  float f = calcFreq(params[1] * kInv128);
  f = f * engineConstants.srFactor;
  // Held at 1, the top of the range at 44.1 kHz and above (cutoff 128): the rate factor of a
  // lower rate would carry both filters past it, where they diverge.
  f = std::min(f, kFreqMax);
  const float res = params[2] * kInv128;
  if (vcf.mode >= static_cast<int32_t>(VcfMode::LadderLow)) {
    float x = f * 0.5f;
    x = x * 0.5f;
    const float oneMinusX = 1.0f - x;
    float bend = kLadderShape * x;
    bend = bend * oneMinusX;
    vcf.ladderP = x + bend;
    vcf.ladderK = 1.0f - 2.0f * vcf.ladderP;
    // Feedback gain: 15.19 at cutoff 0 falling to 9.34 at cutoff 127 (resonance 128).
    float comp = oneMinusX * oneMinusX;
    comp = kLadderResShape * comp;
    comp = comp + x;
    float half = 0.5f * oneMinusX;
    half = half * comp;
    half = 1.0f + half;
    float gain = res * half;
    vcf.ladderRes = gain * 4.0f;
  } else {
    vcf.svfFreq = f;
    vcf.svfDamp = 1.0f - res;
  }
}

void vcfRender(Vcf& vcf, const float* input, float* output, int count) {
  const int stride = vcf.stride;
  switch (static_cast<VcfMode>(responseOf(vcf.mode))) {
    case VcfMode::Off:
      offLoop(input, output, count, stride);
      return;
    case VcfMode::Low:
      svfLoop<VcfMode::Low>(vcf, input, output, count, stride);
      break;
    case VcfMode::Band:
      svfLoop<VcfMode::Band>(vcf, input, output, count, stride);
      break;
    case VcfMode::High:
      svfLoop<VcfMode::High>(vcf, input, output, count, stride);
      break;
    case VcfMode::Notch:
      svfLoop<VcfMode::Notch>(vcf, input, output, count, stride);
      break;
    case VcfMode::Peak:
      svfLoop<VcfMode::Peak>(vcf, input, output, count, stride);
      break;
    case VcfMode::LadderLow:
      ladderLoop<false>(vcf, input, output, count, stride);
      break;
    case VcfMode::LadderHigh:
      ladderLoop<true>(vcf, input, output, count, stride);
      break;
  }
  containFilter(vcf);
}

}  // namespace ember
