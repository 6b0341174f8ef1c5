// Voice render in SIMD lanes: four (SSE2), eight (AVX2) or sixteen (AVX-512) voices per pass, each lane running exactly
// the scalar chain's operations in the same order, so the channel buffer is bit-identical to rendering the voices one
// by one.
#pragma once

#include <cstdint>

#include "synth/synth.h"

namespace ember {

// The widest pass each path runs: Scalar 1, Sse2 4, Avx2 8, Avx512 16. A path's narrower
// passes take the narrower instruction sets (a pass of three voices runs in SSE2 on every path).
enum class LanePath : int32_t { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };
constexpr int LANE_PATH_COUNT = 4;

// The name EMBER_SIMD takes for each path: "scalar", "sse2", "avx2", "avx512".
const char* lanePathName(LanePath path);
// Whether this build on this processor runs the path (__builtin_cpu_supports decides the AVX
// ones; a build without the lane translation units runs Scalar alone).
bool lanePathRuns(LanePath path);
// The path this processor runs fastest.
LanePath lanePathBest();
// The path renders use. Until set, the environment variable EMBER_SIMD (a path's name) picks it
// at the first render, else the best one. A path the processor cannot run falls back to the
// best one it can. Not thread-safe against a render in progress.
void lanePathSet(LanePath path);
LanePath lanePathCurrent();
// Whether renders use a path from AVX2 up, where the effects take their AVX2 units (the reverb,
// the delays, the DC blockers' eight-buffer pass).
inline bool lanePathFromAvx2() {
  return static_cast<int32_t>(lanePathCurrent()) >= static_cast<int32_t>(LanePath::Avx2);
}

// Adds the next n samples of the count voices listed in voices (indices into state.voices,
// ascending) into state.channelBuf, in list order: the same sums as voiceRender per voice.
void voiceRenderGroup(SynthState& state, const int* voices, int count, int n);
// The voices of any channels at once: voice voices[i] adds into outs[i] (n interleaved stereo
// frames, its channel's buffer). Voices whose units run the same modes share lane passes
// across channels; every buffer still receives its voices in list order, so each sum is the
// one voiceRender gives voice by voice. No voice may read the link buses (AuxA, AuxB): those
// render with their channel.
void voiceRenderAcross(SynthState& state, const int* voices, float* const* outs, int count, int n);

// One lane pass over up to 4 (Sse2), 8 (Avx2) or 16 (Avx512) voices, lane j into outs[j];
// count >= 1.
void voiceLanesSse2(SynthState& state, Voice* const* voices, float* const* outs, int count, int n);
void voiceLanesAvx2(SynthState& state, Voice* const* voices, float* const* outs, int count, int n);
void voiceLanesAvx512(SynthState& state, Voice* const* voices, float* const* outs, int count, int n);
// Two lane passes of up to 4 (Sse2) or 8 (Avx2) voices each, as the two calls one after the
// other give them (the first countA voices and buffers, then the next countB), with the two
// passes' filter and DC blocker loops run as one where both can.
void voiceLanesSse2Pair(SynthState& state, Voice* const* voices, float* const* outs, int countA, int countB, int n);
void voiceLanesAvx2Pair(SynthState& state, Voice* const* voices, float* const* outs, int countA, int countB, int n);
// The lanes' arctangent and sine over count floats (a multiple of the lane width), for tests
// that hold them to the scalar fastAtan and fastSin bit for bit.
void fastAtanLanesSse2(const float* in, float* out, int count);
void fastAtanLanesAvx2(const float* in, float* out, int count);
void fastAtanLanesAvx512(const float* in, float* out, int count);
void fastSinLanesSse2(const float* in, float* out, int count);
void fastSinLanesAvx2(const float* in, float* out, int count);
void fastSinLanesAvx512(const float* in, float* out, int count);

}  // namespace ember
