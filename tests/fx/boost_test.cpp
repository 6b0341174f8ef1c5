// Bass boost: bypass by rounding, shelf gains, frozen history across a bypass, stereo sides
// and containment.
#include "fx/boost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"
#include "support/tone.h"

namespace ember {
namespace {

class BoostTest : public ::testing::Test {
 protected:
  void SetUp() override { setSampleRate(44100); }
  FpModeScope fp;
};

Boost makeBoost(float amount) {
  Boost b{};  // the engine's state starts zeroed; boostInit keeps it so
  boostInit(b);
  boostSet(b, amount);
  return b;
}

// Gain of the left side at hz, the same tone on both sides.
double leftGain(Boost& b, double hz) {
  return test::toneGain(
      [&](float* x, int n) {
        float frames[256];
        for (int i = 0; i < n; ++i) frames[2 * i] = frames[2 * i + 1] = x[i];
        boostRender(b, frames, n);
        for (int i = 0; i < n; ++i) x[i] = frames[2 * i];
      },
      hz);
}

std::vector<float> stereoWave(int frames) {
  std::vector<float> b(2 * static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    b[2 * i] = 0.4f * std::sin(0.02f * static_cast<float>(i));
    b[2 * i + 1] = 0.3f * std::cos(0.005f * static_cast<float>(i));
  }
  return b;
}

TEST_F(BoostTest, AmountBelowOneHalfBypasses) {
  Boost b = makeBoost(64);
  std::vector<float> buf = stereoWave(128);
  boostRender(b, buf.data(), 128);
  const Boost before = b;
  boostSet(b, 0.4f);
  EXPECT_EQ(b.boostActive, 0);
  std::vector<float> x = stereoWave(128);
  const std::vector<float> orig = x;
  boostRender(b, x.data(), 128);
  EXPECT_EQ(x, orig);
  EXPECT_EQ(b.b0, before.b0);
  EXPECT_EQ(b.a1, before.a1);
  EXPECT_EQ(b.y1L, before.y1L);
  EXPECT_EQ(b.x2R, before.x2R);

  EXPECT_EQ(makeBoost(0.6f).boostActive, 1);
}

TEST_F(BoostTest, ShelfGainIsTwoToTheAmountOver64AtDc) {
  // The shelf follows the amount itself; rounding decides only the bypass, so 0.6 gives
  // 2^(0.6/64) = 1.0065, not the 1.0109 of amount 1. Single-precision coefficients near z = 1
  // (1 + a1 + a2 is about 4.6e-4) move the realised DC gain by up to 0.1 %; the offset 2^-18
  // leaves as 2^-18 A^2 on top, negligible here.
  auto dcGain = [](float amount) {
    Boost b = makeBoost(amount);
    std::vector<float> buf(256);
    for (int block = 0; block < 400; ++block) {
      std::fill(buf.begin(), buf.end(), 0.5f);
      boostRender(b, buf.data(), 128);
    }
    EXPECT_EQ(buf[254], buf[255]);
    return buf[254] / 0.5;
  };
  for (float amount : {0.6f, 1.0f, 64.0f, 127.0f, 128.0f}) {
    SCOPED_TRACE(amount);
    const double ideal = std::exp2(amount / 64.0);
    EXPECT_NEAR(dcGain(amount), ideal, 1e-3 * ideal);
  }
  EXPECT_LT(dcGain(0.6f), 1.0075);
}

TEST_F(BoostTest, ShelfAt64DoublesLowsAndLeavesHighs) {
  Boost b = makeBoost(64);
  EXPECT_NEAR(leftGain(b, 20), 2.0, 0.02);
  b = makeBoost(64);
  EXPECT_NEAR(leftGain(b, 150), std::sqrt(2.0), 0.02);
  b = makeBoost(64);
  EXPECT_NEAR(leftGain(b, 5000), 1.0, 0.001);
}

TEST_F(BoostTest, BypassFreezesHistoryAndResumesFromIt) {
  Boost a = makeBoost(90);
  Boost b = makeBoost(90);
  std::vector<float> first = stereoWave(128);
  std::vector<float> second = first;
  boostRender(a, first.data(), 128);
  boostRender(b, second.data(), 128);

  boostSet(b, 0.0f);
  std::vector<float> skipped = stereoWave(128);
  boostRender(b, skipped.data(), 128);
  boostSet(b, 90.0f);

  std::vector<float> x = stereoWave(128);
  std::vector<float> y = x;
  boostRender(a, x.data(), 128);
  boostRender(b, y.data(), 128);
  EXPECT_EQ(x, y);
}

TEST_F(BoostTest, SidesKeepTheirOwnHistory) {
  Boost a = makeBoost(100);
  Boost b = makeBoost(100);
  std::vector<float> x = stereoWave(129);
  std::vector<float> y = x;
  for (int i = 0; i < 128; ++i) y[2 * i + 1] = -y[2 * i + 1] * 3.0f;
  boostRender(a, x.data(), 128);
  boostRender(b, y.data(), 128);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(x[2 * i], y[2 * i]) << i;
  EXPECT_EQ(x[256], stereoWave(129)[256]);  // frame 128 untouched
  EXPECT_EQ(x[257], stereoWave(129)[257]);
}

TEST_F(BoostTest, NonFiniteSideIsClearedAfterTheBlock) {
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    Boost b = makeBoost(64);
    Boost rightRef = makeBoost(64);
    std::vector<float> buf = stereoWave(128);
    std::vector<float> ref = buf;
    buf[2 * 100] = bad;
    boostRender(b, buf.data(), 128);
    boostRender(rightRef, ref.data(), 128);
    EXPECT_EQ(b.x1L, 0.0f);
    EXPECT_EQ(b.x2L, 0.0f);
    EXPECT_EQ(b.y1L, 0.0f);
    EXPECT_EQ(b.y2L, 0.0f);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(buf[2 * i + 1], ref[2 * i + 1]) << i;

    // Next block: the left side is a fresh boost, the right side carries on.
    Boost fresh = makeBoost(64);
    std::vector<float> x = stereoWave(128);
    std::vector<float> y = x;
    std::vector<float> z = x;
    boostRender(b, x.data(), 128);
    boostRender(fresh, y.data(), 128);
    boostRender(rightRef, z.data(), 128);
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(x[2 * i], y[2 * i]) << i;
      ASSERT_EQ(x[2 * i + 1], z[2 * i + 1]) << i;
    }
  }
}

}  // namespace
}  // namespace ember
