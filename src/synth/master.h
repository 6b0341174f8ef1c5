// Master bus (reverb and delay returns, DC blocker, low and high cut, compressor) and meters.
#pragma once

#include "synth/synth.h"

namespace ember {

void masterRender(SynthState& state, int n);
void updateMeter(const SynthState& state, const float* buffer, float* meter, int n);

}  // namespace ember
