// Channel strip: link returns, DC blocker, compressor, bass boost, distortion and chorus in
// the patch's order, then the sends and the master mix.
#pragma once

#include "synth/synth.h"

namespace ember {

void channelInit(Channel& channel);
void channelSet(Channel& channel, const float* params);
// Processes state.channelBuf in place and adds into the master mix, the send buses and the link buses.
void channelRender(SynthState& state, Channel& channel, int n);

}  // namespace ember
