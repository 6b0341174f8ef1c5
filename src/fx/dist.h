// Distortion: 16 modes: off, overdrive (arctangent), clip, bit crusher, sample-and-hold,
// and eleven modes that run the filter unit instead of a shaper.
#pragma once

#include <cstdint>

#include "dsp/vcf.h"

namespace ember {

constexpr int DIST_PARAM_COUNT = 4;  // distMode, distDrive, distParamA, distParamB

struct Dist {
  int32_t modeNum;  // 0..15
  float driveGain;
  float outScale;  // modes 1 and 2
  float bias;  // modes 1 and 2
  float crushScale;  // mode 3
  int32_t crushStep;  // mode 3
  int32_t crushXor;  // mode 3
  uint32_t holdPhase;  // mode 4
  uint32_t holdInc;  // mode 4
  float heldL;  // mode 4, left or mono
  float heldR;  // mode 4, right
  Vcf filterL;  // modes 5..15, mono or left
  Vcf filterR;  // modes 5..15, right
};

void distInit(Dist& dist);
void distSet(Dist& dist, const float* params);
// n mono samples, replacing out; may run in place.
void distRenderMono(Dist& dist, const float* in, float* out, int n);
// n interleaved stereo frames, replacing out; the filter modes run in place only.
void distRenderStereo(Dist& dist, const float* in, float* out, int n);
// True when a render in place leaves the buffer and the state as they are (mode off).
bool distPassesThrough(const Dist& dist);

}  // namespace ember
