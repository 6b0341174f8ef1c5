// Master bus (reverb and delay returns, DC blocker, low and high cut, compressor) and meters.
#pragma once

#include "synth/synth.h"

namespace ember {

void masterRender(SynthState& state, int n);
void updateMeter(const SynthState& state, const float* buffer, float* meter, int n);
// updateMeter on count buffers at once (buffer k into meters[k]), the same values as one call each.
void updateMeters(const SynthState& state, const float* const* buffers, float* const* meters, int count, int n);

}  // namespace ember
