// Filter: two-pass state-variable filter and four-pole ladder with a soft-clipped last stage.
#include "dsp/vcf.h"

#include <algorithm>
#include <cmath>

#include "dsp/mathutil.h"

namespace ember {

namespace {

constexpr float kLadderShape = 0.800000011920929f;  // 0.8: bends the stage coefficient towards Nyquist
constexpr float kLadderResShape = 5.599999904632568f;  // 5.6: feedback compensation over the cutoff range
constexpr float kFreqMax = 1.0f;  // highest frequency coefficient: the filters' stable range
constexpr float kOneSixth = 0.1666666716337204f;  // 1/6, cubic soft clipper y - y^3/6

// Only the low three bits select the response: values 8..15 fold onto 0..7 in set and render.
inline int32_t responseOf(int32_t mode) { return mode & 7; }

void clearState(Vcf& f) {
  f.svfLow = 0.0f;
  f.svfBand = 0.0f;
  f.ladderPrevIn = 0.0f;
  f.ladderY1 = 0.0f;
  f.ladderY2 = 0.0f;
  f.ladderY3 = 0.0f;
  f.ladderY4 = 0.0f;
}

// One two-pass state-variable step per sample; both passes see the same offset input s.
// The offset enters at the input and leaves through the low-pass integrator, so a silent
// input settles at small normal values instead of decaying into the subnormal range.
template <VcfMode kMode>
void svfLoop(Vcf& f, const float* in, float* out, int count, int stride) {
  const float freq = f.svfFreq;
  const float damp = f.svfDamp;
  float low = f.svfLow;
  float band = f.svfBand;
  for (int i = 0; i < count; ++i) {
    float s = *in + antiDenormal;
    float fb = freq * band;
    fb = fb - antiDenormal;
    low = low + fb;
    float high = s - damp * band;
    high = high - low;
    band = band + freq * high;

    low = low + freq * band;
    high = s - damp * band;
    high = high - low;
    band = band + freq * high;

    float y;
    if constexpr (kMode == VcfMode::Low) {
      y = low;
    } else if constexpr (kMode == VcfMode::Band) {
      y = band;
    } else if constexpr (kMode == VcfMode::High) {
      y = high;
    } else if constexpr (kMode == VcfMode::Notch) {
      y = high + low;
    } else {
      y = high + band;
      y = y + low;
    }
    *out = y;
    in += stride;
    out += stride;
  }
  f.svfLow = low;
  f.svfBand = band;
}

// Two ladder passes per sample with the same raw input s. Each stage is a one-pole section
// with unity gain at DC: y = (u + u_prev) p + y_prev (1 - 2p). The feedback takes the last
// stage's clipped output of the previous pass; the first stage averages the fed-back input
// with the previous raw input.
template <bool kHigh>
void ladderLoop(Vcf& f, const float* in, float* out, int count, int stride) {
  const float k = f.ladderK;
  const float p = f.ladderP;
  const float res = f.ladderRes;
  float prevIn = f.ladderPrevIn;
  float y1 = f.ladderY1;
  float y2 = f.ladderY2;
  float y3 = f.ladderY3;
  float y4 = f.ladderY4;
  for (int i = 0; i < count; ++i) {
    const float s = *in;
    for (int pass = 0; pass < 2; ++pass) {
      float x = s + antiDenormal;
      x = x - res * y4;
      float n1 = x + prevIn;
      n1 = y1 * k + n1 * p;
      float n2 = y1 + n1;
      n2 = y2 * k + n2 * p;
      float n3 = y2 + n2;
      n3 = y3 * k + n3 * p;
      float n4 = y3 + n3;
      n4 = y4 * k + n4 * p;
      float cube = n4 * n4;
      cube = cube * n4;
      n4 = n4 - cube * kOneSixth;
      n4 = n4 - antiDenormal;
      y1 = n1;
      y2 = n2;
      y3 = n3;
      y4 = n4;
      prevIn = s;
    }
    if constexpr (kHigh) {
      *out = s - y4;
    } else {
      *out = y4;
    }
    in += stride;
    out += stride;
  }
  f.ladderPrevIn = prevIn;
  f.ladderY1 = y1;
  f.ladderY2 = y2;
  f.ladderY3 = y3;
  f.ladderY4 = y4;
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
  clearState(vcf);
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
  // A diverged state (the ladder's cubic is unbounded for loud input) would keep its NaN for
  // good; clear it as vcfInit does so the next block starts afresh. The stride is the caller's
  // buffer layout, not running state, and stays.
  if (!(std::isfinite(vcf.svfLow) && std::isfinite(vcf.svfBand) && std::isfinite(vcf.ladderPrevIn) &&
        std::isfinite(vcf.ladderY1) && std::isfinite(vcf.ladderY2) && std::isfinite(vcf.ladderY3) &&
        std::isfinite(vcf.ladderY4))) {
    clearState(vcf);
  }
}

}  // namespace ember
