// Stereo feed-forward compressor/limiter: peak or RMS detection, linked or independent sides,
// look-ahead, linear-domain gain law, one-pole smoothed gain, optional make-up gain.
#pragma once

#include <cstdint>

namespace ember {

constexpr int COMP_PARAM_COUNT = 9;
constexpr int COMP_LOOK_FRAMES = 5700;  // covers compLookahead up to 129
constexpr int COMP_RMS_FRAMES = 8192;

struct Compressor {
  int32_t modeValue;
  int32_t prevModeValue;  // mode value at the last reset
  // coefficients
  float inScale;  // 1 / threshold
  float ratioCoef;
  float compOut;
  float attackCoef;
  float releaseCoef;
  // state
  int32_t lookLen;  // the ring uses indices 0..lookLen
  int32_t lookPos;
  float gainL;
  float gainR;
  float peakL;
  float peakR;
  int32_t rmsPos;
  float rmsSumL;
  float rmsSumR;
  float lookBuf[COMP_LOOK_FRAMES * 2];  // scaled, delayed input, interleaved
  float rmsBuf[COMP_RMS_FRAMES * 2];  // squared samples; linked RMS uses it as 8192 single values
};

void compInit(Compressor& comp);
void compSet(Compressor& comp, const float* params);
// n interleaved stereo frames in place; scratch holds at least 2n floats (the level pairs).
void compRender(Compressor& comp, float* buf, int n, float* scratch);
// True when compRender leaves the buffer and the state as they are (bypassed).
bool compPassesThrough(const Compressor& comp);

}  // namespace ember
