// Voice render in eight AVX2 lanes. This file alone is built with -mavx2 (never -mfma: a fused
// multiply-add would change the sums), and only runs where the processor reports AVX2.
#include "dsp/simd_avx2.h"
#include "synth/voice_lanes.h"
#include "synth/voice_lanes_kernel.h"

namespace ember {

void voiceLanesAvx2(SynthState& state, Voice* const* voices, float* const* outs, int count, int n) {
  lanesRender(state, voices, outs, count, n);
}

void voiceLanesAvx2Pair(SynthState& state, Voice* const* voices, float* const* outs, int countA, int countB, int n) {
  lanesRenderPair(state, voices, outs, countA, voices + countA, outs + countA, countB, n);
}

void fastAtanLanesAvx2(const float* in, float* out, int count) {
  for (int i = 0; i + W <= count; i += W) vstore(out + i, fastAtan(vload(in + i)));
}

void fastSinLanesAvx2(const float* in, float* out, int count) {
  for (int i = 0; i + W <= count; i += W) vstore(out + i, fastSin(vload(in + i)));
}

}  // namespace ember
