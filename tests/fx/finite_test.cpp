// The per-block finite check over ring slots: a bad value is found wherever it sits in the
// written range (vector body, tail, either side of the wrap) and ignored outside it.
#include "fx/finite.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace ember {
namespace {

TEST(FiniteCheck, FindsBadSlotsOnlyInTheWrittenRange) {
  struct Case {
    int start, count, badSlot;
    bool finite;
  };
  // Ring of 23 slots.
  const Case cases[] = {
      {0, 23, -1, true}, {0, 23, 0, false}, {0, 23, 22, false}, {5, 9, 5, false},   {5, 9, 13, false},
      {5, 9, 14, true},  {5, 9, 4, true},   {20, 7, 21, false}, {20, 7, 3, false},  {20, 7, 4, true},
      {20, 7, 19, true}, {7, 0, 7, true},   {7, 40, 6, false},  {22, 1, 22, false}, {22, 1, 0, true},
  };
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float b : bad) {
    for (const Case& c : cases) {
      std::vector<float> ring(23, 1.0e38f);
      ring[4] = -0.0f;
      if (c.badSlot >= 0) ring[c.badSlot] = b;
      EXPECT_EQ(fxRingFinite(ring.data(), 23, c.start, c.count), c.finite)
          << "start " << c.start << " count " << c.count << " bad at " << c.badSlot;
    }
  }
  EXPECT_TRUE(fxFinite(std::numeric_limits<float>::max()));
  EXPECT_TRUE(fxFinite(std::numeric_limits<float>::denorm_min()));
  EXPECT_FALSE(fxFinite(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(fxFinite(-std::numeric_limits<float>::infinity()));
}

}  // namespace
}  // namespace ember
