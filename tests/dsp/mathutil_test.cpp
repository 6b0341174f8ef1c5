// Shared math: the rate constants, the exponential curves, the fast sine and arctangent, the
// random step and the integer conversion, at the values the instrument's curves depend on.
#include "dsp/mathutil.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace ember {
namespace {

TEST(SetSampleRate, ConstantsAtCommonRates) {
  struct Case {
    int32_t rate;
    float baseFreq, srFactor;
    int32_t frameSize;
    float frameSizeInv, dcCoef;
  };
  // baseFreq and frameSize are exact; the other columns are the stored floats of the decimals.
  const Case cases[] = {
      {44100, 12740060.0f, 1.0f, 128, 0.0078125f, 0.99714285f},
      {48000, 11704930.0f, 0.91875f, 140, 0.0071428572f, 0.99737501f},
      {22050, 25480120.0f, 2.0f, 64, 0.015625f, 0.99428570f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    setSampleRate(c.rate);
    const EngineConstants& k = engineConstants;
    EXPECT_EQ(k.baseFreq, c.baseFreq);
    EXPECT_EQ(k.srFactor, c.srFactor);
    EXPECT_EQ(k.frameSize, c.frameSize);  // 128.5 and 64.5 round to even
    EXPECT_EQ(k.frameSizeInv, c.frameSizeInv);
    EXPECT_EQ(k.dcCoef, c.dcCoef);
    // The boost corner at 150 Hz: sin^2 + cos^2 stays 1 to float precision.
    EXPECT_NEAR(k.boostSin, std::sin(2.0 * M_PI * 150.0 / c.rate), 1e-7);
    EXPECT_NEAR(k.boostCos, std::cos(2.0 * M_PI * 150.0 / c.rate), 1e-7);
  }
}

TEST(ExponentialCurves, EndPointsAndHalfSteps) {
  EXPECT_EQ(calcFreq(0.0f), 0.0009765625f);  // 2^-10
  EXPECT_EQ(calcFreq(1.0f), 1.0f);
  EXPECT_EQ(calcFreq2(0.0f), 0.00048828125f);  // 2^-11
  EXPECT_EQ(pow2(-2.5f), 0.17677669f);  // sqrt(2)/8, correctly rounded
  EXPECT_EQ(pow2(3.0f), 8.0f);
  EXPECT_EQ(powXY(9.0f, 0.5f), 3.0f);
}

// The correctly rounded single-precision result: the double result rounded once.
TEST(ExponentialCurves, CorrectlyRoundedOverParameterRange) {
  for (int i = 0; i <= 128; ++i) {
    float x = static_cast<float>(i) * kInv128;
    float e = (x - 1.0f) * 10.0f;
    ASSERT_EQ(calcFreq(x), static_cast<float>(std::exp2(static_cast<double>(e)))) << i;
  }
}

TEST(FastSin, ListedValues) {
  EXPECT_EQ(fastSin(0.0f), 0.0f);
  EXPECT_NEAR(fastSin(kPi), 0.0f, 1e-7);
  EXPECT_NEAR(fastSin(-1.0f), -0.841469f, 5e-7);  // brought into [0, 2 pi) first
  EXPECT_NEAR(fastSin(10.0f), -0.544021f, 5e-7);
  EXPECT_NEAR(fastSin(kHalfPi), 0.999994f, 5e-7);
}

TEST(FastSin, ErrorOverOnePeriodAndPeriodic) {
  double worst = 0.0;
  for (int i = -2000; i <= 2000; ++i) {
    float x = static_cast<float>(i) * 0.00314159f;
    worst = std::max(worst, std::fabs(fastSin(x) - std::sin(static_cast<double>(x))));
  }
  EXPECT_LT(worst, 7e-6);
  EXPECT_EQ(fastSin(1.0f + kTwoPi), fastSin(std::fmod(1.0f + kTwoPi, kTwoPi)));
}

// The result depends on x only through its exact remainder by 2 pi (fmod's, sign and -0
// included), whichever way the remainder is found: bit for bit against fmod over a fine
// sweep, every float near the seams at 0, +-2 pi and +-4 pi, and random bit patterns.
TEST(FastSin, BitIdenticalToTheSineOfTheFmodRemainder) {
  auto check = [](float x) {
    const float viaFmod = fastSin(std::fmod(x, kTwoPi));
    const float direct = fastSin(x);
    if (std::isnan(x)) return std::isnan(direct);
    return std::bit_cast<uint32_t>(direct) == std::bit_cast<uint32_t>(viaFmod);
  };
  int bad = 0;
  for (int i = -3000000; i <= 3000000; ++i) bad += !check(static_cast<float>(i) * 1e-5f);
  for (float seam : {0.0f, kTwoPi, 2.0f * kTwoPi, -kTwoPi, -2.0f * kTwoPi}) {
    float up = seam;
    float down = seam;
    for (int k = 0; k < 4000; ++k) {
      bad += !check(up) + !check(down);
      up = std::nextafter(up, std::numeric_limits<float>::infinity());
      down = std::nextafter(down, -std::numeric_limits<float>::infinity());
    }
  }
  bad += !check(-0.0f);
  std::mt19937 rng(7);
  for (int i = 0; i < 1000000; ++i) bad += !check(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(std::bit_cast<uint32_t>(fastSin(-kTwoPi)), 0x80000000u);  // fmod gives -0 there
}

TEST(FastAtan, ListedValues) {
  struct Case {
    float x, expect;
  };
  const Case cases[] = {{1.0f, 0.785395f},  {0.5f, 0.463649f},   {2.0f, 1.107145f},
                        {10.0f, 1.471127f}, {-3.0f, -1.249039f}, {1e6f, 1.570795f}};
  EXPECT_EQ(fastAtan(0.0f), 0.0f);
  for (const Case& c : cases) EXPECT_NEAR(fastAtan(c.x), c.expect, 5e-7) << c.x;
}

TEST(FastAtan, OddMonotonicAndSaturating) {
  float previous = -2.0f;
  for (int i = -4000; i <= 4000; ++i) {
    float x = static_cast<float>(i) * 0.005f;
    float y = fastAtan(x);
    ASSERT_GE(y, previous) << x;  // no step back at the branch change at 1
    ASSERT_EQ(fastAtan(-x), -y) << x;
    ASSERT_NEAR(y, std::atan(static_cast<double>(x)), 2e-5) << x;
    previous = y;
  }
  EXPECT_EQ(fastAtan(4e12f), 1.57079637f);  // x^2 squared overflows to infinity: the quotient is -0
  // Where the numerator overflows too, the quotient is still -0, not inf/inf.
  for (float x : {1e13f, 3e38f, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(fastAtan(x), 1.57079637f) << x;
    EXPECT_EQ(fastAtan(-x), -1.57079637f) << x;
  }
  EXPECT_TRUE(std::isnan(fastAtan(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::signbit(fastAtan(-0.0f)));
}

TEST(RandomAndBits, StepAndFraction) {
  uint32_t s = 0;
  EXPECT_EQ(nextRandom(s), 0x3619636Bu);
  EXPECT_EQ(s, 0x3619636Bu);
  EXPECT_EQ(nextRandom(s), 0x3619636Bu * 0x0BB38435u + 0x3619636Bu);
  EXPECT_EQ(unitFromBits(0xFFFFFFFFu), 0.99999988f);
  EXPECT_EQ(unitFromBits(0x80000000u), 0.5f);
  EXPECT_EQ(unitFromBits(0x000001FFu), 0.0f);  // the low 9 bits are not read
}

TEST(RoundToInt, NearestTiesToEvenAndIndefinite) {
  struct Case {
    float x;
    int32_t expect;
  };
  const Case cases[] = {{0.5f, 0},         {1.5f, 2},         {2.5f, 2},        {-0.5f, 0},
                        {-2.5f, -2},       {128.5f, 128},     {1.49999988f, 1}, {2147483520.0f, 2147483520},
                        {3e9f, INT32_MIN}, {-3e9f, INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(roundToInt(c.x), c.expect) << c.x;
  EXPECT_EQ(roundToInt(std::numeric_limits<float>::quiet_NaN()), INT32_MIN);
  EXPECT_EQ(roundToInt(std::numeric_limits<float>::infinity()), INT32_MIN);
}

}  // namespace
}  // namespace ember
