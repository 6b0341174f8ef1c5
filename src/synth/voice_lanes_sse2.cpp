// Voice render in four SSE2 lanes.
#include "dsp/simd_sse2.h"
#include "synth/voice_lanes.h"
#include "synth/voice_lanes_kernel.h"

EMBER_LANE_ENTRY_POINTS(Sse2)
EMBER_LANE_PAIR_ENTRY_POINT(Sse2)
