// Voice setup and render: patch lookup, parameter conversion, note start and release,
// the control tick and the render chain into the channel buffer.
#pragma once

#include <cstdint>

#include "synth/synth.h"

namespace ember {

constexpr uint64_t kAllParamsChanged = ~uint64_t{0};

// The channel's current patch, or null when its program names no patch. Programs at or beyond
// patchCount name no patch: the map does not store its length, so the engine takes it from the
// offset table (its first offset / 4) and never indexes past it.
inline const uint8_t* channelPatch(const SynthState& state, int ch) {
  const uint32_t program = state.channelControls[ch].program;
  if (state.patchMap == nullptr || program >= state.patchCount) return nullptr;
  const uint8_t* entry = state.patchMap + 4 * program;
  const uint32_t offset = static_cast<uint32_t>(entry[0]) | static_cast<uint32_t>(entry[1]) << 8 |
                          static_cast<uint32_t>(entry[2]) << 16 | static_cast<uint32_t>(entry[3]) << 24;
  return state.patchMap + offset;
}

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
