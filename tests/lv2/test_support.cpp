// Song messages from the player's own sequencer, and reference renders from the ember tool.
#include "test_support.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "lilv_host.h"
#include "player/player.h"
#include "support/child_process.h"
#include "support/player_songs.h"

namespace ember::lv2test {

// Supplies both sides of a bit-exact comparison: a song's messages are taken from the sequencer
// and fed through a plugin host block by block, while the ember tool renders the reference to a
// temporary file. Both renders are interleaved stereo floats, so the comparison can walk them
// sample by sample. Collecting messages drives the shared player, so those calls must not overlap.
std::vector<TimedMessage> songMessages(const std::vector<uint8_t>& image, uint32_t rate, uint64_t limit) {
  std::string error;
  playerInit(1000);
  if (!playerLoadChecked(image.data(), image.size(), rate, error)) throw std::runtime_error(error);
  playerPlay(0);
  Player& p = thePlayer();
  std::vector<TimedMessage> out;
  uint64_t frame = 0;
  // The limit is tested before a step, so a step starting at limit - 1 is kept whole and one
  // starting at limit is never taken.
  while (p.playState.load() == PLAY_PLAYING && frame < limit) {
    sequencerStep();
    const uint8_t* s = p.sequencer.stream;
    uint8_t status = 0;
    for (size_t i = 0; s[i] != STREAM_END;) {
      if (s[i] >= 0x80) status = s[i++];
      // Program change and channel pressure carry one data byte: C3 masks to C0, so 1, while 93
      // masks to 90, so 2.
      const size_t data = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
      TimedMessage m{frame, {status}};
      m.bytes.insert(m.bytes.end(), s + i, s + i + data);
      out.push_back(std::move(m));
      i += data;
    }
    if (p.playState.load() != PLAY_PLAYING) break;
    frame += sequencerStepLength();
  }
  playerStop(0);
  return out;
}

std::vector<float> emberRender(const std::vector<std::string>& args, uint64_t frames) {
  const std::string out = testing::TempDir() + "ember_lv2_reference_" + std::to_string(::getpid()) + ".raw";
  std::vector<std::string> argv = {std::string(EMBER_BUILD_DIR) + "/ember", "render", "--raw", "--frames",
                                   std::to_string(frames)};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-o", out});
  const testsupport::RunResult run = testsupport::runProgram(argv);
  if (run.status != 0) throw std::runtime_error("ember render failed: " + run.err);
  std::vector<uint8_t> bytes = testsupport::readFile(out);
  std::remove(out.c_str());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Needs messages in frame order and a pattern that is not empty, with sizes from 1 to the host's
// largest block; a zero size would never advance start.
std::vector<float> renderMessages(PluginHost& host, const std::vector<TimedMessage>& messages, uint64_t frames,
                                  const std::vector<uint32_t>& pattern, bool atBlockStart) {
  std::vector<float> out(2 * frames);
  size_t next = 0;
  size_t turn = 0;
  for (uint64_t start = 0; start < frames;) {
    // The last block is cut to fit: 1000 frames with pattern {480} run as 480, 480 and 40.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(pattern[turn++ % pattern.size()], frames - start));
    // next carries over between blocks. In the block from 480 to 959, a message at 500 goes in at
    // offset 20 and one at 960 waits.
    for (; next < messages.size() && messages[next].frame < start + n; ++next) {
      host.midi(atBlockStart ? 0 : static_cast<uint32_t>(messages[next].frame - start), messages[next].bytes);
    }
    host.run(n);
    for (uint32_t i = 0; i < n; ++i) {
      out[2 * (start + i)] = host.left()[i];
      out[2 * (start + i) + 1] = host.right()[i];
    }
    start += n;
  }
  return out;
}

int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  // Renders of unequal length count as differing from frame 0, never as equal.
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Comparing bytes tells 0.0 from -0.0 and lets identical NaNs match. Samples 6 and 7 both
    // belong to frame 3.
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<int64_t>(i / 2);
  }
  return -1;
}

}  // namespace ember::lv2test
