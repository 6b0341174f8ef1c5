// Voice setup and render: patch lookup, parameter conversion, note start and release,
// the control tick and the render chain into the channel buffer.
#pragma once

#include <cstdint>

#include "synth/synth.h"

namespace ember {

constexpr uint64_t kAllParamsChanged = ~uint64_t{0};

// The channel's current patch, or null when its program names no patch.
const uint8_t* channelPatch(const SynthState& state, int ch);

void voiceInit(Voice& voice);
// changed: the parameters that differ from those of the voice's last set at the same note and
// rate, as bits (bit i for params[i]); kAllParamsChanged where there was none.
void voiceSet(Voice& voice, const float* params, uint64_t changed = kAllParamsChanged);
void voiceKeyOn(Voice& voice, int note, int velocity);
void voiceKeyOff(Voice& voice);
void voiceControlTick(Voice& voice);
// Adds the voice's next n samples into state.channelBuf.
void voiceRender(SynthState& state, Voice& voice, int n);
// The same into out, n interleaved stereo frames.
void voiceRenderInto(SynthState& state, Voice& voice, int n, float* out);

}  // namespace ember
