// Filter unit: coefficients, responses, stride, mode folding, denormal safety, containment.
#include "dsp/vcf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"
#include "support/tone.h"

namespace ember {
namespace {

class VcfTest : public ::testing::Test {
 protected:
  void SetUp() override { setSampleRate(44100); }
  FpModeScope fp;
};

Vcf makeVcf(float mode, float cutoff, float resonance) {
  Vcf v{};
  vcfInit(v);
  const float p[VCF_PARAM_COUNT] = {mode, cutoff, resonance};
  vcfSet(v, p);
  return v;
}

bool stateIsZero(const Vcf& v) {
  return v.svfLow == 0.0f && v.svfBand == 0.0f && v.ladderPrevIn == 0.0f && v.ladderY1 == 0.0f && v.ladderY2 == 0.0f &&
         v.ladderY3 == 0.0f && v.ladderY4 == 0.0f;
}

std::vector<float> ramp(int n) {
  std::vector<float> b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[i] = std::sin(0.05f * static_cast<float>(i)) * 0.5f;
  return b;
}

TEST_F(VcfTest, StateVariableCoefficients) {
  // 2^(10 (c/128 - 1)): exactly 2^-5 at 64; 0.94729 at 127; damping 1 - r/128.
  Vcf v = makeVcf(1, 64, 32);
  EXPECT_EQ(v.svfFreq, 0.03125f);
  EXPECT_EQ(v.svfDamp, 0.75f);
  v = makeVcf(1, 127, 0);
  EXPECT_EQ(v.svfFreq, 0.947287977f);
  EXPECT_NEAR(v.svfFreq, 0.94729f, 5e-6f);
  EXPECT_EQ(v.svfDamp, 1.0f);
}

TEST_F(VcfTest, LadderCoefficients) {
  // x = f/4; p = x + 0.8 x (1 - x); k = 1 - 2p; res = r/128 (1 + 0.5 (1-x)(5.6 (1-x)^2 + x)) 4.
  // In double at cutoff 64: p 0.0140136719, k 0.971972656, res(127) 14.8382121;
  // at 127: p 0.381411869, k 0.237176262, res(127) 9.26697249. Single precision as stored:
  struct Case {
    float cutoff, resonance, p, k, res;
  };
  const Case cases[] = {
      {64, 127, 0.0140136722f, 0.971972644f, 14.838212f},
      {127, 127, 0.38141185f, 0.237176299f, 9.26697254f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cutoff);
    const Vcf v = makeVcf(6, c.cutoff, c.resonance);
    EXPECT_EQ(v.ladderP, c.p);
    EXPECT_EQ(v.ladderK, c.k);
    EXPECT_EQ(v.ladderRes, c.res);
  }
  // Largest feedback, resonance 128: 15.19 at cutoff 0 down to 9.34 at 127.
  EXPECT_NEAR(makeVcf(6, 0, 128).ladderRes, 15.19f, 0.005f);
  EXPECT_NEAR(makeVcf(7, 127, 128).ladderRes, 9.34f, 0.005f);
}

TEST_F(VcfTest, SetWritesOnlyItsFamilyAndFoldsModesModuloEight) {
  struct Case {
    float mode;
    int32_t stored;
    bool ladder;
  };
  const Case cases[] = {{0, 0, false},  {5, 5, false},  {6, 6, true},  {7, 7, true},    {8, 0, false},
                        {10, 2, false}, {11, 3, false}, {14, 6, true}, {6.5f, 6, true}, {1.5f, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Vcf v = makeVcf(1, 10, 10);
    v.ladderP = v.ladderK = v.ladderRes = -1.0f;
    const float p[VCF_PARAM_COUNT] = {c.mode, 64, 64};
    vcfSet(v, p);
    EXPECT_EQ(v.mode, c.stored);
    if (c.ladder) {
      EXPECT_NE(v.ladderP, -1.0f);
      EXPECT_EQ(v.svfFreq, makeVcf(1, 10, 10).svfFreq);
    } else {
      EXPECT_EQ(v.svfFreq, 0.03125f);
      EXPECT_EQ(v.svfDamp, 0.5f);
      EXPECT_EQ(v.ladderP, -1.0f);
    }
  }
}

TEST_F(VcfTest, FoldedModeRendersAsItsLowBits) {
  // 11 renders exactly as High: set and render both fold.
  Vcf a = makeVcf(11, 80, 40);
  Vcf b = makeVcf(3, 80, 40);
  std::vector<float> x = ramp(300);
  std::vector<float> y = x;
  vcfRender(a, x.data(), x.data(), 300);
  vcfRender(b, y.data(), y.data(), 300);
  EXPECT_EQ(x, y);
}

TEST_F(VcfTest, LadderWithoutPoleOrFeedbackIsABinomialAverage) {
  // With p = 1/2 (k = 0) and no feedback every stage is (u + u_prev)/2 at the twice-rate of
  // the two passes, and the clipper acts on the last stage alone: out = v - v^3/6 - 2^-18, where
  // v averages the held input [s, s] through four two-tap stages (the input offset rides along).
  const std::vector<float> in = {1.0f, 0.5f, -0.25f, 0.0f, 0.0f, 0.0f, 0.75f, 0.0f, 0.0f, 0.0f};
  const int n = static_cast<int>(in.size());
  const double d = antiDenormal;
  std::vector<double> expected(in.size());
  double s1 = 0, s2 = 0, s3 = 0, prev = 0;  // previous pass's stage 1..3 outputs and raw input
  for (int m = 0; m < 2 * n; ++m) {
    const double u = in[m / 2];
    const double y1 = (u + d + prev) / 2;
    const double y2 = (s1 + y1) / 2;
    const double y3 = (s2 + y2) / 2;
    const double v = (s3 + y3) / 2;
    s1 = y1;
    s2 = y2;
    s3 = y3;
    prev = u;
    if (m % 2 == 1) expected[m / 2] = v - v * v * v / 6 - d;
  }
  for (VcfMode mode : {VcfMode::LadderLow, VcfMode::LadderHigh}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Vcf v{};
    vcfInit(v);
    v.mode = static_cast<int32_t>(mode);
    v.ladderP = 0.5f;
    v.ladderK = 0.0f;
    v.ladderRes = 0.0f;
    std::vector<float> out(in.size());
    vcfRender(v, in.data(), out.data(), n);
    for (int i = 0; i < n; ++i) {
      const double want = mode == VcfMode::LadderLow ? expected[i] : in[i] - expected[i];
      EXPECT_NEAR(out[i], want, 1.2e-7) << i;
    }
  }
}

TEST_F(VcfTest, ResponsesAtCutoff64) {
  // Cutoff 64 sits near 439 Hz. Gains of a sine, resonance 0 (SVF damping 1).
  struct Case {
    VcfMode mode;
    double hz, gain, tol;
  };
  const Case cases[] = {
      {VcfMode::Low, 20, 1.0, 0.01},           {VcfMode::Low, 10000, 0.0, 0.005},
      {VcfMode::High, 20, 0.0, 0.005},         {VcfMode::High, 10000, 1.0, 0.01},
      {VcfMode::Band, 439, 1.0, 0.01},         {VcfMode::Band, 20, 0.0456, 0.002},
      {VcfMode::Notch, 439, 0.0, 0.02},        {VcfMode::Notch, 20, 1.0, 0.01},
      {VcfMode::Notch, 10000, 1.0, 0.01},      {VcfMode::Peak, 20, 1.0, 0.01},
      {VcfMode::Peak, 439, 1.0, 0.01},         {VcfMode::LadderLow, 10000, 0.0, 0.001},
      {VcfMode::LadderHigh, 10000, 1.0, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " at " << c.hz << " Hz");
    Vcf v = makeVcf(static_cast<float>(c.mode), 64, 0);
    const double g = test::toneGain([&](float* b, int n) { vcfRender(v, b, b, n); }, c.hz);
    EXPECT_NEAR(g, c.gain, c.tol);
  }
}

TEST_F(VcfTest, ResonantBandPeaksAtTheCutoffFrequency) {
  // With damping 1/16 the band-pass peaks at about 16 at 439 Hz (cutoff 64) and 14.1 kHz (127).
  struct Case {
    float cutoff;
    double hz;
  };
  for (const Case c : {Case{64, 439}, Case{127, 14100}}) {
    SCOPED_TRACE(c.cutoff);
    auto gainAt = [&](double hz) {
      Vcf v = makeVcf(2, c.cutoff, 120);
      return test::toneGain([&](float* b, int n) { vcfRender(v, b, b, n); }, hz, 0.01);
    };
    const double peak = gainAt(c.hz);
    EXPECT_NEAR(peak, 16.0, 0.5);
    EXPECT_LT(gainAt(c.hz * 0.97), peak);
    EXPECT_LT(gainAt(c.hz * 1.03), peak);
  }
}

TEST_F(VcfTest, OffCopiesBetweenBuffersAndLeavesInPlaceUntouched) {
  Vcf v = makeVcf(0, 64, 64);
  const std::vector<float> in = ramp(20);
  std::vector<float> out(20, 9.0f);
  vcfRender(v, in.data(), out.data(), 16);
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 16, out.begin()));
  EXPECT_EQ(out[16], 9.0f);

  std::vector<float> buf = in;
  vcfRender(v, buf.data(), buf.data(), 20);
  EXPECT_EQ(buf, in);
  EXPECT_TRUE(stateIsZero(v));

  // With stride 2 a copy moves one side only, like every other response.
  v.stride = 2;
  std::vector<float> side(8, 9.0f);
  vcfRender(v, in.data(), side.data(), 4);
  EXPECT_EQ(side, (std::vector<float>{in[0], 9, in[2], 9, in[4], 9, in[6], 9}));
}

TEST_F(VcfTest, StrideTwoFiltersExactlyOneSide) {
  constexpr int n = 50;
  for (float mode : {1.0f, 5.0f, 6.0f, 7.0f}) {
    SCOPED_TRACE(mode);
    Vcf mono = makeVcf(mode, 90, 100);
    Vcf side = makeVcf(mode, 90, 100);
    side.stride = 2;
    const std::vector<float> left = ramp(n);
    std::vector<float> stereo(2 * n + 4, 7.0f);
    for (int i = 0; i < n; ++i) stereo[2 * i] = left[i];
    std::vector<float> expected = left;
    vcfRender(mono, expected.data(), expected.data(), n);
    vcfRender(side, stereo.data(), stereo.data(), n);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(stereo[2 * i], expected[i]) << i;
      EXPECT_EQ(stereo[2 * i + 1], 7.0f) << i;
    }
    EXPECT_EQ(stereo[2 * n], 7.0f);
    EXPECT_EQ(stereo[2 * n + 1], 7.0f);
  }
}

TEST_F(VcfTest, SilenceNeverLeavesSubnormals) {
  // Ten seconds of silence after a burst, in every response at the cutoff extremes.
  for (int mode = 1; mode <= 7; ++mode) {
    for (float cutoff : {0.0f, 127.0f}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " cutoff " << cutoff);
      Vcf v = makeVcf(static_cast<float>(mode), cutoff, 20);
      std::vector<float> buf = ramp(128);
      vcfRender(v, buf.data(), buf.data(), 128);
      bool subnormal = false;
      for (int block = 0; block < 3500; ++block) {
        std::fill(buf.begin(), buf.end(), 0.0f);
        vcfRender(v, buf.data(), buf.data(), 128);
        for (float y : buf) subnormal |= std::fpclassify(y) == FP_SUBNORMAL;
      }
      EXPECT_FALSE(subnormal);
      for (float s : {v.svfLow, v.svfBand, v.ladderPrevIn, v.ladderY1, v.ladderY2, v.ladderY3, v.ladderY4}) {
        EXPECT_NE(std::fpclassify(s), FP_SUBNORMAL);
      }
      if (mode <= 5 && cutoff == 0.0f) {
        EXPECT_NEAR(v.svfBand, 0.002f, 0.0002f);
      }
    }
  }
}

TEST_F(VcfTest, LadderSelfOscillatesBoundedOnSilence) {
  Vcf v = makeVcf(6, 64, 127);
  std::vector<float> buf(128, 0.0f);
  float peak = 0.0f;
  float stageMax = 0.0f;
  int crossings = 0;
  float prev = 0.0f;
  for (int block = 0; block < 2000; ++block) {
    std::fill(buf.begin(), buf.end(), 0.0f);
    vcfRender(v, buf.data(), buf.data(), 128);
    for (float y : {v.ladderY1, v.ladderY2, v.ladderY3, v.ladderY4}) stageMax = std::max(stageMax, std::fabs(y));
    if (block < 1000) continue;  // let it build up from the offset alone
    for (float y : buf) {
      peak = std::max(peak, std::fabs(y));
      crossings += (y < 0.0f) != (prev < 0.0f);
      prev = y;
    }
  }
  EXPECT_GT(peak, 0.1f);
  EXPECT_LT(stageMax, 4.0f);
  // Near the cutoff frequency (~440 Hz): some 880 sign changes a second over 1000 blocks.
  EXPECT_GT(crossings, 1000);
}

TEST_F(VcfTest, SwitchingFamiliesResumesTheOtherState) {
  Vcf v = makeVcf(6, 70, 30);
  std::vector<float> buf = ramp(64);
  vcfRender(v, buf.data(), buf.data(), 64);
  const Vcf afterLadder = v;
  const float low[VCF_PARAM_COUNT] = {1, 70, 30};
  vcfSet(v, low);
  buf = ramp(64);
  vcfRender(v, buf.data(), buf.data(), 64);
  EXPECT_EQ(v.ladderY4, afterLadder.ladderY4);
  EXPECT_EQ(v.ladderPrevIn, afterLadder.ladderPrevIn);
  EXPECT_NE(v.svfLow, 0.0f);
  const float svfLow = v.svfLow;
  const float svfBand = v.svfBand;

  // Back to the ladder: it continues from its own state, the SVF state waits.
  const float ladder[VCF_PARAM_COUNT] = {6, 70, 30};
  vcfSet(v, ladder);
  Vcf resumed = afterLadder;
  std::vector<float> a = ramp(64);
  std::vector<float> b = a;
  vcfRender(v, a.data(), a.data(), 64);
  vcfRender(resumed, b.data(), b.data(), 64);
  EXPECT_EQ(a, b);
  EXPECT_EQ(v.svfLow, svfLow);
  EXPECT_EQ(v.svfBand, svfBand);
}

TEST_F(VcfTest, DivergedStateIsClearedAfterTheBlock) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float mode;
    float input;
  };
  // A huge input makes the ladder's cubic overflow; infinities and NaN poison either family.
  const Case cases[] = {{6, 1e5f}, {7, 1e5f}, {6, nan}, {1, inf}, {5, nan}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " input " << c.input);
    Vcf v = makeVcf(c.mode, 64, 64);
    v.stride = 2;
    std::vector<float> buf(256, c.input);
    vcfRender(v, buf.data(), buf.data(), 128);
    EXPECT_FALSE(std::isfinite(buf[254]));
    EXPECT_TRUE(stateIsZero(v));
    EXPECT_EQ(v.stride, 2);

    // The next block is what a fresh filter gives.
    Vcf fresh = makeVcf(c.mode, 64, 64);
    fresh.stride = 2;
    std::vector<float> a(256);
    for (int i = 0; i < 256; ++i) a[i] = std::sin(0.1f * static_cast<float>(i));
    std::vector<float> b = a;
    vcfRender(v, a.data(), a.data(), 128);
    vcfRender(fresh, b.data(), b.data(), 128);
    EXPECT_EQ(a, b);
  }
}

TEST_F(VcfTest, LoudFiniteLadderIsNotReset) {
  // Well past the clipper's peak but finite: the state is kept as it is.
  Vcf v = makeVcf(6, 64, 64);
  std::vector<float> buf(128, 100.0f);
  vcfRender(v, buf.data(), buf.data(), 128);
  EXPECT_TRUE(std::isfinite(v.ladderY4));
  EXPECT_FALSE(stateIsZero(v));
}

}  // namespace
}  // namespace ember
