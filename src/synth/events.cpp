// Event input: the channel-message stream reader with running status, and the handlers for
// notes, controllers, programs and the reset.
#include <cstdint>

#include "dsp/fpmode.h"
#include "synth/synth.h"

namespace ember {

namespace {

constexpr uint8_t kStreamEnd = 0xFD;
constexpr uint8_t kReset = 0xFF;

// Reads the count data bytes of a message at p. A message is complete only when all of them
// are data bytes: a status byte in their place (the end marker above all) is left for the
// reader, so an incomplete message is dropped and never reads past the end of the stream.
bool takeData(const uint8_t*& p, int count, uint8_t* data) {
  for (int i = 0; i < count; ++i) {
    if (p[i] & 0x80) {
      p += i;
      return false;
    }
    data[i] = p[i];
  }
  p += count;
  return true;
}

void controllerChange(SynthState& state, int ch, int number, int value) {
  if (number >= 1 && number <= 7) {
    state.channelControls[ch].controller[number] = static_cast<uint8_t>(value);
  }
}

void programChange(SynthState& state, int ch, int program) {
  ChannelControls& controls = state.channelControls[ch];
  if (program != controls.program) {
    controls.program = static_cast<uint8_t>(program);
    for (int v = 0; v < VOICE_COUNT; ++v) {
      if (state.voiceChannel[v] == ch) state.voiceChannel[v] = -1;
    }
  }
  for (int m = 1; m <= 6; ++m) controls.controller[m] = 0;
}

}  // namespace

void synthProcessEvents(SynthState& state, const uint8_t* stream) {
  FpModeScope mode;
  const uint8_t* p = stream;
  for (;;) {
    uint8_t b = *p;
    if (b & 0x80) {
      if (b == kStreamEnd) return;
      state.runningStatus = b;
      ++p;
    }
    if ((state.runningStatus & 0x80) == 0) return;
    int status = state.runningStatus;
    int ch = status & 0x0F;
    uint8_t d[2];
    switch (status >> 4) {
      case 0x8:
      case 0x9:
      case 0xA:
      case 0xE:
        takeData(p, 2, d);
        break;
      case 0xB:
        if (takeData(p, 2, d)) controllerChange(state, ch, d[0], d[1]);
        break;
      case 0xC:
        if (takeData(p, 1, d)) programChange(state, ch, d[0] & 0x7F);
        break;
      case 0xD:
        takeData(p, 1, d);
        break;
      default:
        if (status == kReset) {
          synthInit(state, state.patchMap, state.sampleRate);
        } else {
          // System statuses carry no data: whatever data bytes follow are skipped up to the
          // next status byte.
          while ((*p & 0x80) == 0) ++p;
        }
        break;
    }
  }
}

}  // namespace ember
