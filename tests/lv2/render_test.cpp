// The plugin in a host on lilv renders the embedded song bit for bit as `ember render` does,
// whatever the host's block sizes, when each event arrives at its own frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "data/embedded_song.h"
#include "lilv_host.h"
#include "test_support.h"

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

std::vector<float> renderThroughHost(uint32_t rate, uint64_t frames, const std::vector<uint32_t>& pattern,
                                     bool atBlockStart = false) {
  PluginHost host(rate, 4096);
  EXPECT_TRUE(host.ok());
  return renderMessages(host, songMessages(embeddedImage(), rate, frames), frames, pattern, atBlockStart);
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

INSTANTIATE_TEST_SUITE_P(
    Host, BlockSizes,
    testing::Values(BlockCase{"one", {1}, std::min<uint64_t>(kSeconds, 12)}, BlockCase{"sixty_three", {63}, kSeconds},
                    BlockCase{"two_fifty_six", {256}, kSeconds}, BlockCase{"four_k", {4096}, kSeconds},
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

namespace ember::lv2test {
namespace {

// Rates whose control frame the engine's blocks hold instantiate; others are refused with a
// line in the host's log.
TEST(HostRender, RatesBeyondTheEnginesBlocksAreRefused) {
  for (double rate : {22050.0, 96000.0}) {
    PluginHost host(rate, 256);
    ASSERT_TRUE(host.ok()) << rate;
    host.midi(0, {0x90, 60, 100});
    host.run(256);
    host.run(256);
    float peak = 0;
    for (int i = 0; i < 256; ++i) peak = std::max(peak, std::fabs(host.left()[i]));
    EXPECT_GT(peak, 0.0f) << rate;
  }
  for (double rate : {192000.0, 44100.5, 0.0}) {
    PluginHost host(rate, 256);
    EXPECT_FALSE(host.ok()) << rate;
    const std::vector<std::string> log = host.takeLog();
    ASSERT_EQ(log.size(), 1u) << rate;
    EXPECT_NE(log[0].find("is not supported"), std::string::npos) << log[0];
  }
}

// The engine's rate constants are the process's: while an instance lives, one at another rate
// is refused (it would retune the first), one at the same rate is not, and once the first is
// gone the other rate is free.
TEST(HostRender, InstancesInOneProcessRunAtOneRate) {
  auto play = [](PluginHost& host) {
    std::vector<float> out;
    for (int i = 0; i < 200; ++i) {
      if (i % 40 == 0) host.midi(0, {0x90, 48, 100});
      if (i % 40 == 30) host.midi(0, {0x80, 48, 0});
      host.run(128);
      out.insert(out.end(), host.left(), host.left() + 128);
    }
    return out;
  };
  std::vector<float> alone;
  {
    PluginHost first(44100, 128);
    alone = play(first);
  }
  EXPECT_GT(*std::max_element(alone.begin(), alone.end()), 0.0f);
  {
    PluginHost first(44100, 128);
    PluginHost same(44100, 128);
    EXPECT_TRUE(same.ok());
    PluginHost other(48000, 128);
    EXPECT_FALSE(other.ok());
    EXPECT_EQ(play(first), alone);
    const std::vector<std::string> log = other.takeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("runs at 44100 Hz"), std::string::npos) << log[0];
  }
  PluginHost later(48000, 128);
  EXPECT_TRUE(later.ok());
}

}  // namespace
}  // namespace ember::lv2test
