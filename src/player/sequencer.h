// Event stream generator: turns the planar, difference-coded lists into per-tick streams of
// channel messages with running status, and times the steps in samples.
#pragma once

#include <cstdint>

#include "player/song.h"

namespace ember {

constexpr int STREAM_BYTES = 4096;
constexpr uint8_t STREAM_END = 0xFD;

struct ListCursor {
  const uint8_t* position;
  uint32_t index;
  uint32_t nextTick;
  uint8_t value[2];  // running value bytes
};

struct ChannelCursor {
  ListCursor lists[TRACK_LIST_COUNT];  // in TrackList order
};

struct Sequencer {
  uint32_t currentTick;
  uint32_t nextTick;  // 0xFFFFFFFF when nothing is pending
  uint32_t tempoIndex;
  uint32_t tempoTick;
  uint32_t tempoFactor;  // sampleRate/100 x microseconds per quarter note
  ChannelCursor channels[16];
  uint8_t stream[STREAM_BYTES];
};

// Rewinds every list and initialises the engine afresh (when the sample rate is not 0).
void sequencerReset();
// Emits the next pending tick into the stream and hands it to the engine; only while playing.
// A tick whose messages would pass the 4096 bytes is cut before the first message that does not
// fit (its terminator included): the rest stays pending at the same tick and goes out in the
// next step, zero samples later. tempoFactor is a 32-bit product and wraps for tempos above
// about 9.7 s per quarter at 44.1 kHz.
void sequencerStep();
// Samples until the next pending tick, carrying the remainder in the player's stepRemainder.
uint32_t sequencerStepLength();

}  // namespace ember
