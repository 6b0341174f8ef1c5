// Support for the plugin's tests: a song's messages at the sample positions the player's
// sequencer gives them, and renders through the test host and through the ember tool.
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

class PluginHost;
// messages rendered through host (interleaved stereo frames) in blocks whose sizes cycle through
// pattern; each message at its frame in the block, or at the block's first frame when
// atBlockStart (what a plugin that ignored event frames would hear).
std::vector<float> renderMessages(PluginHost& host, const std::vector<TimedMessage>& messages, uint64_t frames,
                                  const std::vector<uint32_t>& pattern, bool atBlockStart = false);

// The first stereo frame at which two renders differ in any bit, or -1.
int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace ember::lv2test
