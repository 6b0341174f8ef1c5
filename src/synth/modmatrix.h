// Modulation matrix: rebuilds a voice's or a channel's parameters from its patch plus the
// patch's routes, once per frame, clamping after every route.
#pragma once

#include "synth/synth.h"

namespace ember {

void voiceModTick(SynthState& state, int v);
void channelModTick(SynthState& state, int ch);
// Every voice's matrix and tick, then every channel's matrix, at a frame boundary. A voice's
// matrix sees the envelope and LFO outputs of the previous frame (it runs before the voice's
// tick); the channel matrices run after every voice tick and see the current ones. A voice
// whose amplitude envelope has ended is freed.
void controlTick(SynthState& state);

}  // namespace ember
