// Voice render in four SSE2 lanes.
#include "dsp/simd_sse2.h"
#include "synth/voice_lanes.h"
#include "synth/voice_lanes_kernel.h"

namespace ember {

void voiceLanesSse2(SynthState& state, Voice* const* voices, float* const* outs, int count, int n) {
  lanesRender(state, voices, outs, count, n);
}

void voiceLanesSse2Pair(SynthState& state, Voice* const* voices, float* const* outs, int countA, int countB, int n) {
  lanesRenderPair(state, voices, outs, countA, voices + countA, outs + countA, countB, n);
}

void fastAtanLanesSse2(const float* in, float* out, int count) {
  for (int i = 0; i + W <= count; i += W) vstore(out + i, fastAtan(vload(in + i)));
}

void fastSinLanesSse2(const float* in, float* out, int count) {
  for (int i = 0; i + W <= count; i += W) vstore(out + i, fastSin(vload(in + i)));
}

}  // namespace ember
