// Distortion: mode wrapping, shaper curves, bit crusher steps and xor, sample-and-hold timing,
// the filter modes, stereo handling and containment of non-finite held samples.
#include "fx/dist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"

namespace ember {
namespace {

class DistTest : public ::testing::Test {
 protected:
  void SetUp() override { setSampleRate(44100); }
  FpModeScope fp;
};

Dist makeDist(float mode, float drive, float a, float b) {
  Dist d{};
  distInit(d);
  const float p[DIST_PARAM_COUNT] = {mode, drive, a, b};
  distSet(d, p);
  return d;
}

std::vector<float> wave(int n, float scale = 1.0f) {
  std::vector<float> b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[i] = scale * std::sin(0.07f * static_cast<float>(i) + 0.3f);
  return b;
}

float monoOf(Dist& d, float x) {
  float y = 0.0f;
  distRenderMono(d, &x, &y, 1);
  return y;
}

TEST_F(DistTest, ModeRoundsThenWrapsModulo16) {
  struct Case {
    float param;
    int32_t mode;
  };
  const Case cases[] = {{20, 4}, {16, 0}, {31, 15}, {128, 0}, {36.5f, 4}, {37.5f, 6}, {4.4f, 4}, {-1, 15}};
  for (const Case& c : cases) {
    EXPECT_EQ(makeDist(c.param, 32, 64, 64).modeNum, c.mode) << c.param;
  }
  // 20 acts exactly as 4.
  Dist a = makeDist(20, 32, 40, 64);
  Dist b = makeDist(4, 32, 40, 64);
  std::vector<float> x = wave(3000);
  std::vector<float> y = x;
  distRenderMono(a, x.data(), x.data(), 3000);
  distRenderMono(b, y.data(), y.data(), 3000);
  EXPECT_EQ(x, y);
}

TEST_F(DistTest, DriveGainIsTwoToTheSixteenthSteps) {
  EXPECT_EQ(makeDist(1, 0, 64, 64).driveGain, 0.25f);
  EXPECT_EQ(makeDist(1, 32, 64, 64).driveGain, 1.0f);
  EXPECT_EQ(makeDist(1, 48, 64, 64).driveGain, 2.0f);
  EXPECT_NEAR(makeDist(1, 127, 64, 64).driveGain, 61.3f, 0.05f);
}

TEST_F(DistTest, OverdriveMapsUnityInputToItsLevel) {
  // outScale divides by the exact arctangent, the render uses the fast one (within 2e-5).
  for (float drive : {0.0f, 32.0f, 90.0f, 127.0f}) {
    for (float level : {32.0f, 128.0f}) {
      SCOPED_TRACE(testing::Message() << "drive " << drive << " level " << level);
      Dist d = makeDist(1, drive, level, 64);
      EXPECT_NEAR(monoOf(d, 1.0f), level / 128.0f, 4e-5f);
      EXPECT_EQ(monoOf(d, -1.0f), -monoOf(d, 1.0f));
      EXPECT_EQ(monoOf(d, 0.0f), 0.0f);
    }
  }
  // The bias enters before the curve: 96 shifts the input by half the drive gain.
  Dist d = makeDist(1, 48, 128, 96);
  EXPECT_EQ(d.bias, 1.0f);
  EXPECT_NEAR(monoOf(d, 0.0f), std::atan(1.0f) / std::atan(2.0f), 2e-5f);
  EXPECT_NE(monoOf(d, 0.25f), -monoOf(d, -0.25f));
}

TEST_F(DistTest, ClipPassesTheUnitRangeAndClampsBeyond) {
  Dist d = makeDist(2, 32, 128, 64);
  const std::vector<float> in = {0.0f, 0.123456f, -0.999999f, 1.0f, -1.0f, 1.0000001f, 3.0f, -7.5f};
  const std::vector<float> want = {0.0f, 0.123456f, -0.999999f, 1.0f, -1.0f, 1.0f, 1.0f, -1.0f};
  std::vector<float> out(in.size());
  distRenderMono(d, in.data(), out.data(), static_cast<int>(in.size()));
  EXPECT_EQ(out, want);
  // Level 64 halves; drive 48 doubles the input and bias 80 adds 0.5, both before the clamp.
  d = makeDist(2, 48, 64, 80);
  EXPECT_EQ(monoOf(d, 0.25f), 0.5f * (0.5f + 0.5f));
  EXPECT_EQ(monoOf(d, -0.5f), 0.5f * (-1.0f + 0.5f));
}

TEST_F(DistTest, BitCrusherStepsAndXorPattern) {
  EXPECT_EQ(makeDist(3, 32, 0, 0).crushStep, 1);
  EXPECT_EQ(makeDist(3, 32, 127, 0).crushStep, 32513);
  struct Case {
    float a, b, x, y;
  };
  constexpr float q = 1.0f / 32768.0f;
  const Case cases[] = {
      // Step 1: multiples of 1/32768 (ties to even), clamped at +-32767/32768.
      {0, 0, 0.5f, 0.5f},
      {0, 0, 1.5f * q, 2 * q},
      {0, 0, 2.5f * q, 2 * q},
      {0, 0, 0.3f * q, 0.0f},
      {0, 0, 1.0f, 32767 * q},
      {0, 0, -1.0f, -32767 * q},
      // Step 32513: one level per polarity.
      {127, 0, 0.5f, 32513 * q},
      {127, 0, 0.49f, 0.0f},
      {127, 0, -1.0f, -32513 * q},
      {127, 0, 1.6f, 32767 * q},
      // The scale divides by the unrounded 1.256 levels; the step is still 1.
      {0.001f, 0, 0.5f, 13045 * q},
      // The xor flips bits 9 and up of the clamped two's-complement value.
      {0, 1, 0.0f, 512 * q},
      {0, 1, 512 * q, 0.0f},
      {0, 127, 0.0f, 65024 * q},  // 0xFE00: close to +2
      {0, 127, -q, -65025 * q},  // 0xFFFFFFFF ^ 0xFE00
      {0, 127, 1.0f, 33279 * q},  // 0x7FFF ^ 0xFE00
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a " << c.a << " b " << c.b << " x " << c.x);
    Dist d = makeDist(3, 32, c.a, c.b);
    EXPECT_EQ(monoOf(d, c.x), c.y);
  }
  // Drive folds into the scale: drive 48 doubles the input before quantising.
  Dist d = makeDist(3, 48, 0, 0);
  EXPECT_EQ(monoOf(d, 0.25f), 0.5f);
}

TEST_F(DistTest, SampleAndHoldRenewsEvery1024SamplesAtRateZero) {
  Dist d = makeDist(4, 32, 0, 0);
  EXPECT_EQ(d.holdInc, 1u << 22);
  constexpr int n = 4096;
  std::vector<float> buf(n);
  for (int i = 0; i < n; ++i) buf[i] = static_cast<float>(i);
  for (int i = 0; i < n; i += 128) distRenderMono(d, buf.data() + i, buf.data() + i, 128);
  for (int i = 0; i < n; ++i) {
    const int last = (i + 1) / 1024 * 1024 - 1;  // the phase wraps on samples 1023, 2047, ...
    ASSERT_EQ(buf[i], last < 0 ? 0.0f : static_cast<float>(last)) << i;
  }
  // Rate 128: the increment is 0 and the held value never renews.
  d = makeDist(4, 32, 128, 0);
  EXPECT_EQ(d.holdInc, 0u);
  d.heldL = 0.5f;
  std::vector<float> x = wave(5000);
  distRenderMono(d, x.data(), x.data(), 5000);
  EXPECT_EQ(x, std::vector<float>(5000, 0.5f));
}

TEST_F(DistTest, StereoHoldSamplesBothSidesTogether) {
  Dist d = makeDist(4, 32, 0, 0);
  constexpr int frames = 2100;
  std::vector<float> buf(2 * frames);
  for (int i = 0; i < frames; ++i) {
    buf[2 * i] = static_cast<float>(i);
    buf[2 * i + 1] = -static_cast<float>(i);
  }
  distRenderStereo(d, buf.data(), buf.data(), frames);
  for (int i : {0, 1022, 1023, 2046, 2047, 2099}) {
    const float held = i < 1023 ? 0.0f : (i < 2047 ? 1023.0f : 2047.0f);
    EXPECT_EQ(buf[2 * i], held) << i;
    EXPECT_EQ(buf[2 * i + 1], -held) << i;
  }
}

TEST_F(DistTest, StereoShapersTreatEverySampleAlike) {
  for (float mode : {1.0f, 2.0f, 3.0f}) {
    SCOPED_TRACE(mode);
    Dist mono = makeDist(mode, 70, 100, 50);
    Dist stereo = makeDist(mode, 70, 100, 50);
    std::vector<float> a = wave(512, 0.8f);
    std::vector<float> b = a;
    distRenderMono(mono, a.data(), a.data(), 512);
    distRenderStereo(stereo, b.data(), b.data(), 256);
    EXPECT_EQ(a, b);
  }
}

TEST_F(DistTest, OffCopiesOrLeavesInPlace) {
  Dist d = makeDist(0, 90, 10, 10);
  const std::vector<float> in = wave(64);
  std::vector<float> out(64, 5.0f);
  distRenderMono(d, in.data(), out.data(), 20);
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 20, out.begin()));
  EXPECT_EQ(out[20], 5.0f);
  std::fill(out.begin(), out.end(), 5.0f);
  distRenderStereo(d, in.data(), out.data(), 20);
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 40, out.begin()));
  EXPECT_EQ(out[40], 5.0f);
  std::vector<float> same = in;
  distRenderStereo(d, same.data(), same.data(), 32);
  EXPECT_EQ(same, in);
}

TEST_F(DistTest, FilterModesRunTheFilterWithModeMinusFour) {
  // 12..15 hand the filter 8..11, which it folds to Off, Low, Band, High.
  struct Case {
    float distMode;
    float vcfMode;
  };
  const Case cases[] = {{5, 1}, {9, 5}, {10, 6}, {11, 7}, {12, 0}, {14, 2}};
  constexpr int frames = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distMode);
    const float vp[VCF_PARAM_COUNT] = {c.vcfMode, 75, 90};
    Vcf ref{};
    vcfInit(ref);
    vcfSet(ref, vp);
    Vcf refL = ref;
    Vcf refR = ref;

    // Mono: the left filter with stride 1.
    Dist mono = makeDist(c.distMode, 32, 75, 90);
    std::vector<float> got = wave(frames);
    std::vector<float> want = got;
    distRenderMono(mono, got.data(), got.data(), frames);
    vcfRender(ref, want.data(), want.data(), frames);
    EXPECT_EQ(got, want);

    // Stereo: each side through its own filter and state.
    Dist stereo = makeDist(c.distMode, 32, 75, 90);
    std::vector<float> left = wave(frames);
    std::vector<float> right = wave(frames, -0.3f);
    std::vector<float> buf(2 * frames);
    for (int i = 0; i < frames; ++i) {
      buf[2 * i] = left[i];
      buf[2 * i + 1] = right[i];
    }
    distRenderStereo(stereo, buf.data(), buf.data(), frames);
    vcfRender(refL, left.data(), left.data(), frames);
    vcfRender(refR, right.data(), right.data(), frames);
    for (int i = 0; i < frames; ++i) {
      ASSERT_EQ(buf[2 * i], left[i]) << i;
      ASSERT_EQ(buf[2 * i + 1], right[i]) << i;
    }
  }
}

TEST_F(DistTest, NonFiniteHeldSampleIsCleared) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf}) {
    SCOPED_TRACE(bad);
    // Rate 127 renews nearly every sample; the block ends holding the bad value.
    Dist d = makeDist(4, 32, 127, 0);
    std::vector<float> buf(256, bad);
    distRenderStereo(d, buf.data(), buf.data(), 128);
    EXPECT_EQ(d.holdPhase, 0u);
    EXPECT_EQ(d.heldL, 0.0f);
    EXPECT_EQ(d.heldR, 0.0f);

    Dist fresh = makeDist(4, 32, 127, 0);
    std::vector<float> a = wave(256);
    std::vector<float> b = a;
    distRenderStereo(d, a.data(), a.data(), 128);
    distRenderStereo(fresh, b.data(), b.data(), 128);
    EXPECT_EQ(a, b);
  }
}

TEST_F(DistTest, DivergedFiltersAreClearedAfterTheBlock) {
  // LadderLow (mode 10) overflows on a huge input; both sides recover for the next block.
  Dist d = makeDist(10, 32, 64, 100);
  std::vector<float> buf(256, 1e6f);
  distRenderStereo(d, buf.data(), buf.data(), 128);
  EXPECT_FALSE(std::isfinite(buf[254]));
  EXPECT_FALSE(std::isfinite(buf[255]));
  Dist fresh = makeDist(10, 32, 64, 100);
  std::vector<float> a = wave(256);
  std::vector<float> b = a;
  distRenderStereo(d, a.data(), a.data(), 128);
  distRenderStereo(fresh, b.data(), b.data(), 128);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace ember
