// Modulated delay: a stereo pair of fractional delay lines with feedback and one triangle LFO,
// phase-offset between the lines. The channel chorus/flanger and the master delay.
#pragma once

#include <cstdint>

namespace ember {

constexpr int MODDELAY_PARAM_COUNT = 7;  // mix, feedback, lengthL, lengthR, modRate, modDepth, modPhase

struct ModDelay {
  float* lineL;  // not owned: the engine points these into its line storage
  float* lineR;
  int32_t lineMask;  // line length - 1 (2047 or 32767)
  int32_t writePos;
  int32_t baseDelayL;  // samples
  int32_t baseDelayR;
  uint32_t lfoPhase;
  int32_t lfoInc;
  uint32_t lfoOffset;  // phase offset of the right line
  uint32_t depthSamples;
  float fbGain;
  float dryGain;
  float wetGain;
};

void modDelayInit(ModDelay& md);
void modDelaySet(ModDelay& md, const float* params);
// Channel chorus: n interleaved stereo frames in place, dry/wet mixed.
void modDelayRenderInsert(ModDelay& md, float* buf, int n);
// Master delay: mono bus (n samples) in, wet signal added into out (n stereo frames).
void modDelayRenderSend(ModDelay& md, const float* bus, float* out, int n);
#if !defined(EMBER_NO_LANES)
// The same eight steps at a time in AVX2 (the same results); only where the processor has AVX2.
void modDelayRenderInsertAvx2(ModDelay& md, float* buf, int n);
void modDelayRenderSendAvx2(ModDelay& md, const float* bus, float* out, int n);
#endif
// True when the renders leave everything as it is: an exactly centred mix freezes the lines and
// the LFO.
inline bool modDelayPassesThrough(const ModDelay& md) { return md.wetGain == 0.0f; }

}  // namespace ember
