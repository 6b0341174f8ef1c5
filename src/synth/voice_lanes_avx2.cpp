// Voice render in eight AVX2 lanes. This file alone is built with -mavx2 (never -mfma: a fused
// multiply-add would change the sums), and only runs where the processor reports AVX2.
#include "dsp/simd_avx2.h"
#include "synth/voice_lanes.h"
#include "synth/voice_lanes_kernel.h"

EMBER_LANE_ENTRY_POINTS(Avx2)
EMBER_LANE_PAIR_ENTRY_POINT(Avx2)
