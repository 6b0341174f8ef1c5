// The channel messages of a song at the sample positions the player's sequencer gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ember::lv2test {

struct TimedMessage {
  uint64_t frame;
  std::vector<uint8_t> bytes;  // one message with its status byte
};

// Every message the sequencer emits for image at rate, up to (not including) frame limit.
std::vector<TimedMessage> songMessages(const std::vector<uint8_t>& image, uint32_t rate, uint64_t limit);

// The song rendered by `ember render --raw` (frames interleaved stereo frames).
std::vector<float> emberRender(const std::vector<std::string>& args, uint64_t frames);

}  // namespace ember::lv2test
