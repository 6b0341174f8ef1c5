// Voice render in sixteen AVX-512 lanes. Built for AVX-512 F, BW, DQ and VL (contraction stays
// off, so no product is fused into a sum), and only runs where the processor reports all four.
#include "dsp/simd_avx512.h"
#include "synth/voice_lanes.h"
#include "synth/voice_lanes_kernel.h"

EMBER_LANE_ENTRY_POINTS(Avx512)
