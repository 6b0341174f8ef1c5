// The engine's own transcendentals (the same bits on every platform) against the C library's
// double functions rounded to float, as the engine computed them before: dense sweeps over the
// arguments the engine forms, which must give the same float everywhere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "dsp/mathutil.h"

namespace ember {
namespace {

float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

uint32_t toBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

float libmExp(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }
float libmExp2(float x) { return static_cast<float>(std::exp2(static_cast<double>(x))); }
float libmLog2(float x) { return static_cast<float>(std::log2(static_cast<double>(x))); }
float libmSin(float x) { return static_cast<float>(std::sin(static_cast<double>(x))); }
float libmCos(float x) { return static_cast<float>(std::cos(static_cast<double>(x))); }
float libmAtan(float x) { return static_cast<float>(std::atan(static_cast<double>(x))); }

bool sameFloat(float a, float b) { return toBits(a) == toBits(b) || (std::isnan(a) && std::isnan(b)); }

// Every float of [lo, hi] whose bit pattern, counted from the low end of each sign, is a multiple
// of stride, plus both ends.
template <typename Fn>
void sweep(Fn&& check, float lo, float hi, uint32_t stride) {
  auto walk = [&](uint32_t from, uint32_t to) {  // magnitudes, from <= to, with the sign applied
    for (uint64_t b = from; b <= to; b += stride) check(static_cast<uint32_t>(b));
    check(to);
  };
  if (lo < 0.0f) walk(0x80000000u, toBits(lo));  // -0 to lo
  if (hi >= 0.0f) walk(lo > 0.0f ? toBits(lo) : 0u, toBits(hi));  // 0 (or lo) to hi
}

struct UnaryCase {
  const char* name;
  float (*ours)(float);
  float (*libm)(float);
  float lo, hi;
  uint32_t stride;
};

// Ranges: pow2's arguments (curves, envelope and tuning exponents) lie well within [-160, 130];
// exp sees the formant bandwidths (negative, small); log2 and atan any positive or signed float;
// sin and cos the sample-rate angles and formant frequencies (0 to pi), swept much wider.
TEST(OwnTranscendentals, EqualTheLibraryRoundedOnceOverDenseSweeps) {
  const UnaryCase cases[] = {
      {"exp2", fexp2, libmExp2, -160.0f, 130.0f, 97},
      {"exp", fexp, libmExp, -110.0f, 90.0f, 97},
      {"log2", flog2, libmLog2, 0.0f, std::numeric_limits<float>::max(), 397},
      {"sin", fsin, libmSin, -2048.0f, 2048.0f, 193},
      {"cos", fcos, libmCos, -2048.0f, 2048.0f, 193},
      {"atan", fatan, libmAtan, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), 397},
  };
  for (const UnaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t checked = 0;
    int mismatches = 0;
    sweep(
        [&](uint32_t bits) {
          float x = fromBits(bits);
          ++checked;
          if (!sameFloat(c.ours(x), c.libm(x)) && ++mismatches <= 5) {
            ADD_FAILURE() << std::hexfloat << "x=" << x << " ours=" << c.ours(x) << " libm=" << c.libm(x);
          }
        },
        c.lo, c.hi, c.stride);
    EXPECT_EQ(mismatches, 0) << "of " << checked;
    EXPECT_GT(checked, 1000000u);
  }
}

// pow: the reverb's bases (0.95 to 0.999) to exponents up to 4096 x srFactor, the speech's
// fractions to ratios of durations; then random pairs over the whole positive plane.
TEST(OwnTranscendentals, PowEqualsTheLibraryOverEngineAndRandomArguments) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> base(0.9f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(0.0f, 8192.0f);
  std::uniform_real_distribution<float> ratio(0.0f, 16.0f);
  std::uniform_int_distribution<uint32_t> anyPositive(1u, 0x7F7FFFFFu);
  std::uniform_int_distribution<uint32_t> anyFinite(0u, 0xFF7FFFFFu);
  int mismatches = 0;
  auto check = [&](float x, float y) {
    float ours = fpow(x, y);
    float libm = static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y)));
    if (!sameFloat(ours, libm) && ++mismatches <= 5) {
      ADD_FAILURE() << std::hexfloat << "x=" << x << " y=" << y << " ours=" << ours << " libm=" << libm;
    }
  };
  for (int i = 0; i < 1000000; ++i) {
    check(base(rng), exponent(rng));
    check(unit(rng), ratio(rng));
    uint32_t yb = anyFinite(rng);
    if ((yb & 0x7FFFFFFFu) <= 0x7F7FFFFFu) check(fromBits(anyPositive(rng)), fromBits(yb));
  }
  EXPECT_EQ(mismatches, 0);
}

// Where glibc's functions rounded to float differ from ours, found by exhaustive runs (exp2 over
// [-160, 130], atan over every float; none for exp, log2, sin, cos): the true value lies within
// 10^-9 of a float's ulp from halfway, the double result rounds onto the halfway point and the
// second rounding goes the wrong way. Ours is the correctly rounded float (checked against
// 200-bit arithmetic).
TEST(OwnTranscendentals, CorrectlyRoundedWhereDoubleRoundingIsNot) {
  struct Case {
    float (*fn)(float);
    float x, expect;
  };
  const Case cases[] = {{fexp2, -0x1.e7526ep-6f, 0x1.f58d62p-1f},
                        {fexp2, 0x1.853a6ep-9f, 0x1.00870ap+0f},
                        {fatan, 0x1.1ad646p-4f, 0x1.1a6386p-4f},
                        {fatan, -0x1.1ad646p-4f, -0x1.1a6386p-4f}};
  for (const Case& c : cases) EXPECT_EQ(toBits(c.fn(c.x)), toBits(c.expect)) << std::hexfloat << c.x;
}

// exp2 takes a plain double path inside (-125, 127) and the dd path outside it and where the
// double result lies too near a halfway point: the arguments on both sides of each edge.
TEST(OwnTranscendentals, Exp2EqualsTheLibraryAtTheEdgesOfItsFastRange) {
  const float inf = std::numeric_limits<float>::infinity();
  for (float edge : {-125.0f, 127.0f}) {
    float x = std::nextafter(std::nextafter(edge, -inf), -inf);
    for (int i = 0; i < 5; ++i, x = std::nextafter(x, inf)) {
      EXPECT_EQ(toBits(fexp2(x)), toBits(libmExp2(x))) << std::hexfloat << x;
    }
  }
}

TEST(OwnTranscendentals, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(fexp2(inf), inf);
  EXPECT_EQ(fexp2(-inf), 0.0f);
  EXPECT_EQ(fexp2(200.0f), inf);
  EXPECT_EQ(fexp(-200.0f), 0.0f);
  EXPECT_EQ(flog2(0.0f), -inf);
  EXPECT_EQ(flog2(inf), inf);
  EXPECT_TRUE(std::isnan(flog2(-1.0f)));
  EXPECT_TRUE(std::isnan(fexp(nan)));
  EXPECT_EQ(fatan(inf), libmAtan(inf));
  EXPECT_EQ(fatan(-inf), libmAtan(-inf));
  EXPECT_TRUE(std::signbit(fatan(-0.0f)));
  EXPECT_TRUE(std::isnan(fsin(inf)));
  struct PowCase {
    float x, y;
  };
  const PowCase pows[] = {{0.0f, 2.0f},  {0.0f, -2.0f},        {2.0f, 0.0f}, {1.0f, nan},  {-2.0f, 3.0f},
                          {-2.0f, 2.0f}, {-8.0f, 1.0f / 3.0f}, {0.5f, inf},  {2.0f, -inf}, {inf, -1.0f}};
  for (const PowCase& p : pows) {
    SCOPED_TRACE(testing::Message() << p.x << "^" << p.y);
    EXPECT_TRUE(
        sameFloat(fpow(p.x, p.y), static_cast<float>(std::pow(static_cast<double>(p.x), static_cast<double>(p.y)))));
  }
}

}  // namespace
}  // namespace ember
