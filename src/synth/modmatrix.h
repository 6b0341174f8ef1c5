// Modulation matrix: rebuilds a voice's or a channel's parameters from its patch plus the
// patch's routes, once per frame, clamping after every route.
#pragma once

#include "synth/synth.h"

namespace ember {

void voiceModTick(SynthState& state, int v);
void channelModTick(SynthState& state, int ch);

}  // namespace ember
