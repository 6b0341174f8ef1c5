// Master reverb: mono in, two networks (one per side) of four damped feedback combs,
// two series all-passes and a one-pole high-pass.
#pragma once

#include <cstdint>

namespace ember {

constexpr int REVERB_PARAM_COUNT = 4;  // revSize, revBright, revLowCut, revGain
constexpr int REVERB_LINE_COUNT = 12;  // left combs 1..4, left all-passes 1..2, then the right ones
constexpr int REVERB_LINE_LENGTHS[REVERB_LINE_COUNT] = {1309, 1635, 1811, 1926, 220, 74,  // left
                                                        1327, 1631, 1833, 1901, 205, 77};  // right
// Where each line starts in Reverb::lines.
struct ReverbLineOffsets {
  int at[REVERB_LINE_COUNT];
  constexpr ReverbLineOffsets() : at() {
    for (int line = 1; line < REVERB_LINE_COUNT; ++line) at[line] = at[line - 1] + REVERB_LINE_LENGTHS[line - 1];
  }
};
constexpr ReverbLineOffsets REVERB_LINE_OFFSETS;
constexpr int REVERB_LINE_TOTAL = 1309 + 1635 + 1811 + 1926 + 220 + 74 + 1327 + 1631 + 1833 + 1901 + 205 + 77;

struct Reverb {
  // coefficients
  float combGain[4];
  float allpassGain[2];
  float revInGain;
  float dampCoef;
  float outHpCoef;
  // state
  int32_t linePos[REVERB_LINE_COUNT];  // in the order of REVERB_LINE_LENGTHS
  float combLp[8];  // left combs 1..4, right combs 1..4
  float outHp[2];  // left, right
  float lines[REVERB_LINE_TOTAL];  // the twelve lines back to back, in the same order
};

void reverbInit(Reverb& rev);
void reverbClear(Reverb& rev);
void reverbSet(Reverb& rev, const float* params);
// Reads n samples of bus and adds n stereo frames into out.
void reverbRender(Reverb& rev, const float* bus, float* out, int n);
#if !defined(EMBER_NO_LANES)
// The same bits with the networks in AVX2; only where the processor has AVX2.
void reverbRenderAvx2(Reverb& rev, const float* bus, float* out, int n);
// The two networks' samples alone (reverb_avx2.cpp), without the block's guards.
void reverbNetworksAvx2(Reverb& rev, const float* bus, float* out, int n);
#endif

}  // namespace ember
