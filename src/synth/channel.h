// Channel strip: link returns, DC blocker, compressor, bass boost, distortion and chorus in
// the patch's order, then the sends and the master mix.
#pragma once

#include "synth/synth.h"

namespace ember {

void channelInit(Channel& channel);
void channelSet(Channel& channel, const float* params);
// Processes state.channelBuf in place and adds into the master mix, the send buses and the link buses.
void channelRender(SynthState& state, Channel& channel, int n);
// The strips of count channels (ascending) whose blocks are in state.stripBuf[0..count), for
// a block in which no channel reads a link bus (no link return, no AuxA/AuxB oscillator): as
// channelRender and updateMeter on each in turn, with the DC blockers of all strips run side
// by side. Processes the strip buffers in place.
void channelRenderStrips(SynthState& state, const int* channels, int count, int n);

}  // namespace ember
