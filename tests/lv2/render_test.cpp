// The plugin in a host on lilv renders the embedded song bit for bit as `ember render` does,
// whatever the host's block sizes, when each event arrives at its own frame.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "data/embedded_song.h"
#include "lilv_host.h"
#include "song_events.h"

namespace ember::lv2test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kSeconds = 20;  // sanitizer builds: the first 20 s
#else
constexpr uint64_t kSeconds = 160;  // the whole song and its tail
#endif

std::vector<uint8_t> embeddedImage() { return {embeddedSong, embeddedSong + embeddedSongSize}; }

const std::vector<float>& reference(uint32_t rate, uint64_t frames) {
  static std::map<std::pair<uint32_t, uint64_t>, std::vector<float>> cache;
  auto& r = cache[{rate, frames}];
  if (r.empty()) r = emberRender({"--rate", std::to_string(rate)}, frames);
  return r;
}

// Block sizes cycle through pattern; events go in at their frame in the block, or at the
// block's first frame when atBlockStart (what a plugin that ignored event frames would hear).
std::vector<float> renderThroughHost(uint32_t rate, uint64_t frames, const std::vector<uint32_t>& pattern,
                                     bool atBlockStart = false) {
  const std::vector<TimedMessage> messages = songMessages(embeddedImage(), rate, frames);
  PluginHost host(rate, 4096);
  EXPECT_TRUE(host.ok());
  std::vector<float> out(2 * frames);
  size_t next = 0;
  size_t turn = 0;
  for (uint64_t start = 0; start < frames;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(pattern[turn++ % pattern.size()], frames - start));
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

// The first stereo frame at which two renders differ in any bit, or -1.
int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<int64_t>(i / 2);
  }
  return -1;
}

struct BlockCase {
  const char* name;
  std::vector<uint32_t> pattern;
  uint64_t seconds;  // of the song fed through
};

class BlockSizes : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockSizes, EmbeddedSongIsBitIdenticalToEmberRender) {
  const uint32_t rate = 44100;
  const uint64_t frames = GetParam().seconds * rate;
  const std::vector<float> rendered = renderThroughHost(rate, frames, GetParam().pattern);
  EXPECT_EQ(firstDifference(rendered, reference(rate, frames)), -1);
}

INSTANTIATE_TEST_SUITE_P(Host, BlockSizes,
                         testing::Values(BlockCase{"one", {1}, std::min<uint64_t>(kSeconds, 12)},
                                         BlockCase{"sixty_three", {63}, kSeconds},
                                         BlockCase{"two_fifty_six", {256}, kSeconds},
                                         BlockCase{"four_k", {4096}, kSeconds},
                                         BlockCase{"varying", {1, 4096, 127, 128, 129, 3000, 2, 511, 64, 17}, kSeconds}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(HostRender, AnotherRateIsBitIdenticalToo) {
  const uint32_t rate = 48000;
  const uint64_t frames = 20 * rate;
  EXPECT_EQ(firstDifference(renderThroughHost(rate, frames, {480, 1000, 7}), reference(rate, frames)), -1);
}

// The comparison sees event timing: events moved to the start of their block do not pass.
TEST(HostRender, EventsAtTheirBlockStartWouldFail) {
  const uint32_t rate = 44100;
  const uint64_t frames = 20 * rate;
  for (uint32_t block : {256u, 4096u}) {
    EXPECT_NE(firstDifference(renderThroughHost(rate, frames, {block}, true), reference(rate, frames)), -1)
        << "block " << block;
  }
}

}  // namespace
}  // namespace ember::lv2test
