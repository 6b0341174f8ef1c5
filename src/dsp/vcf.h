// Filter: two-pass state-variable filter (low, band, high, notch, peak) and a four-pole ladder
// with a cubic soft clipper in its last stage (low-pass, and high-pass as input minus low).
#pragma once

#include <cstdint>

namespace ember {

enum class VcfMode : int32_t {
  Off = 0,
  Low = 1,
  Band = 2,
  High = 3,
  Notch = 4,
  Peak = 5,
  LadderLow = 6,
  LadderHigh = 7
};

constexpr int VCF_PARAM_COUNT = 3;  // mode, cutoff, resonance

// The kinds of filter whose responses share one state: 0 off, 1 the state-variable responses
// (Low .. Peak), 2 the ladder's two.
constexpr int vcfKind(int32_t mode) {
  const int32_t m = mode & 7;
  return m == 0 ? 0 : m <= 5 ? 1 : 2;
}

struct Vcf {
  int32_t mode;  // VcfMode
  // coefficients
  float svfFreq;
  float svfDamp;  // 1 - resonance/128
  float ladderK;  // 1 - 2 ladderP
  float ladderP;
  float ladderRes;  // resonance feedback gain
  // state
  float svfLow;
  float svfBand;
  float ladderPrevIn;  // previous raw input sample
  float ladderY1;
  float ladderY2;
  float ladderY3;
  float ladderY4;
  int32_t stride;  // 1: mono buffer; 2: one side of an interleaved stereo buffer
};

void vcfInit(Vcf& vcf);
void vcfSet(Vcf& vcf, const float* params);
// Replaces output[i*stride] with the filtered input[i*stride]; may run in place.
void vcfRender(Vcf& vcf, const float* input, float* output, int count);

}  // namespace ember
