// Whole-render regression checks: hashes of seeded renders that must not move when the frame
// loop is reorganised for speed (set routines skipped on unchanged parameters, channel strips
// interleaved). The songs (bench/cases/song_cases.h; `ember bench` shows how full they keep the
// lanes) cover the strip's paths: every effect order, modulated voice and channel parameters,
// re-struck notes on a retriggering patch, link buses read by a later channel, and two engines
// at different rates rendering in turn.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "song_cases.h"
#include "support/hash.h"
#include "synth/voice_lanes.h"

namespace ember::test {
namespace {

using testsupport::fnv1a;

struct Case {
  std::string name;
  bool linkReader;
  uint64_t expected;
};

TEST(RenderHash, StripSongsKeepTheirHashOnEveryPath) {
  const Case cases[] = {
      {"independent strips", false, 409690207611763753ull},
      {"link bus readers", true, 13204910602007998160ull},
  };
  for (int p = 0; p < LANE_PATH_COUNT; ++p) {
    const LanePath path = static_cast<LanePath>(p);
    if (!lanePathRuns(path)) continue;
    lanePathSet(path);
    for (const Case& c : cases) {
      const std::vector<float> out = bench::stripSong(c.linkReader);
      float peak = 0.0f;
      for (float x : out) peak = x > peak ? x : peak;
      EXPECT_GT(peak, 0.05f) << c.name;
      EXPECT_EQ(fnv1a(out), c.expected) << c.name << " path " << lanePathName(path);
    }
  }
  lanePathSet(lanePathBest());
}

// The set routines read the rate's constants, which are shared: an engine that renders after
// another was started at a different rate recomputes with that rate's constants, every frame.
TEST(RenderHash, EnginesAtTwoRatesRenderingInTurn) {
  const std::vector<float> out = bench::twoRateSong();
  EXPECT_EQ(fnv1a(out), 9907335610937821406ull);
}

}  // namespace
}  // namespace ember::test
