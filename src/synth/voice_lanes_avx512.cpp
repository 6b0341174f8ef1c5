// Voice render in sixteen AVX-512 lanes. Built for AVX-512 F, BW, DQ and VL (contraction stays
// off, so no product is fused into a sum), and only runs where the processor reports all four.
#include "dsp/simd_avx512.h"
#include "synth/voice_lanes.h"
#include "synth/voice_lanes_kernel.h"

namespace ember {

void voiceLanesAvx512(SynthState& state, Voice* const* voices, float* const* outs, int count, int n) {
  lanesRender(state, voices, outs, count, n);
}

void voiceLanesAvx512Pair(SynthState& state, Voice* const* voices, float* const* outs, int countA, int countB, int n) {
  lanesRenderPair(state, voices, outs, countA, voices + countA, outs + countA, countB, n);
}

void fastAtanLanesAvx512(const float* in, float* out, int count) {
  for (int i = 0; i + W <= count; i += W) vstore(out + i, fastAtan(vload(in + i)));
}

void fastSinLanesAvx512(const float* in, float* out, int count) {
  for (int i = 0; i + W <= count; i += W) vstore(out + i, fastSin(vload(in + i)));
}

}  // namespace ember
