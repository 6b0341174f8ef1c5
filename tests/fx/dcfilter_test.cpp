// DC blocker: decay by the pole, the corner at every rate, the quantised floor, stereo sides
// and containment.
#include "fx/dcfilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"
#include "support/tone.h"

namespace ember {
namespace {

class DcFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { setSampleRate(44100); }
  FpModeScope fp;
};

TEST_F(DcFilterTest, PoleFollowsTheSampleRate) {
  setSampleRate(48000);
  EXPECT_NEAR(engineConstants.dcCoef, 0.997375f, 5e-7f);
  // The -3 dB corner sits at 126/(2 pi) = 20.05 Hz whatever the rate.
  for (int rate : {44100, 48000, 22050}) {
    SCOPED_TRACE(rate);
    setSampleRate(rate);
    DcFilter dc{};
    dcInit(dc);
    const auto render = [&](float* b, int n) { dcRenderMono(dc, b, b, n); };
    EXPECT_NEAR(test::toneGain(render, 20.05, 0.25, 1.0, rate), std::sqrt(0.5), 0.005);
    dcInit(dc);
    // Above the corner the gain tends to 1/sqrt(R), a little over 1.
    EXPECT_NEAR(test::toneGain(render, 1000, 0.25, 1.0, rate), 1.0, 0.003);
  }
}

TEST_F(DcFilterTest, ConstantInputDecaysByThePolePerSample) {
  DcFilter dc{};
  dcInit(dc);
  const double r = engineConstants.dcCoef;
  std::vector<float> buf(600, 1.0f);
  dcRenderMono(dc, buf.data(), buf.data(), 600);
  EXPECT_EQ(buf[0], 1.0f);
  for (int i = 1; i < 600; ++i) ASSERT_NEAR(buf[i], std::pow(r, i), 5e-5) << i;
}

TEST_F(DcFilterTest, DecayStallsOnTheQuantisedGridNeverSubnormal) {
  // The offset grid stops the decay where one step of R no longer moves the value by half a
  // grid step: near 1e-5 while a constant 1.0 holds (grid of numbers near 1), near 4e-11 or
  // 8e-11 once the input returns to 0 (grids 2^-42 below and 2^-41 above the offset).
  struct Case {
    float held;
    float stallHeld;
    float stallAfter;
  };
  const Case cases[] = {
      {1.0f, 0x1.5cp-17f, -0x1.5cp-35f},
      {-1.0f, -0x1.5cp-17f, 0x1.5cp-34f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    DcFilter dc{};
    dcInit(dc);
    std::vector<float> buf(128);
    bool subnormal = false;
    for (int block = 0; block < 100; ++block) {
      std::fill(buf.begin(), buf.end(), c.held);
      dcRenderMono(dc, buf.data(), buf.data(), 128);
      for (float y : buf) subnormal |= std::fpclassify(y) == FP_SUBNORMAL;
    }
    EXPECT_EQ(buf[0], c.stallHeld);
    EXPECT_EQ(buf[127], c.stallHeld);
    for (int block = 0; block < 200; ++block) {
      std::fill(buf.begin(), buf.end(), 0.0f);
      dcRenderMono(dc, buf.data(), buf.data(), 128);
      for (float y : buf) subnormal |= std::fpclassify(y) == FP_SUBNORMAL;
    }
    EXPECT_EQ(buf[0], c.stallAfter);
    EXPECT_EQ(buf[127], c.stallAfter);
    EXPECT_FALSE(subnormal);
  }
}

TEST_F(DcFilterTest, StereoSidesAreIndependentMonoFilters) {
  constexpr int n = 400;
  DcFilter stereo{};
  DcFilter left{};
  DcFilter right{};
  dcInit(stereo);
  dcInit(left);
  dcInit(right);
  std::vector<float> l(n);
  std::vector<float> r(n);
  std::vector<float> buf(2 * n);
  for (int i = 0; i < n; ++i) {
    l[i] = 0.5f + 0.3f * std::sin(0.01f * static_cast<float>(i));
    r[i] = -0.2f * std::cos(0.03f * static_cast<float>(i));
    buf[2 * i] = l[i];
    buf[2 * i + 1] = r[i];
  }
  std::vector<float> out(2 * n);
  dcRenderStereo(stereo, buf.data(), out.data(), n);
  dcRenderMono(left, l.data(), l.data(), n);
  dcRenderMono(right, r.data(), r.data(), n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(out[2 * i], l[i]) << i;
    ASSERT_EQ(out[2 * i + 1], r[i]) << i;
  }
}

TEST_F(DcFilterTest, NonFiniteSideIsClearedAfterTheBlock) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf}) {
    SCOPED_TRACE(bad);
    DcFilter mono{};
    dcInit(mono);
    std::vector<float> buf(64, 0.25f);
    buf[10] = bad;
    dcRenderMono(mono, buf.data(), buf.data(), 64);
    EXPECT_EQ(mono.x1L, 0.0f);
    EXPECT_EQ(mono.y1L, 0.0f);

    // Stereo: the poisoned left side restarts; the right side goes on untouched.
    DcFilter stereo{};
    DcFilter rightRef{};
    dcInit(stereo);
    dcInit(rightRef);
    std::vector<float> frames(128, 0.25f);
    frames[20] = bad;
    std::vector<float> right(64, 0.25f);
    dcRenderStereo(stereo, frames.data(), frames.data(), 64);
    dcRenderMono(rightRef, right.data(), right.data(), 64);
    EXPECT_EQ(stereo.x1L, 0.0f);
    EXPECT_EQ(stereo.y1L, 0.0f);
    EXPECT_EQ(stereo.x1R, rightRef.x1L);
    EXPECT_EQ(stereo.y1R, rightRef.y1L);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(frames[2 * i + 1], right[i]) << i;
  }
}

// Many buffers at once equal one dcRenderStereo call each, bit for bit, over two blocks (the
// state carries over), for counts that leave a buffer without a partner or span two groups;
// one side of one buffer goes non-finite and only that side is cleared. Through two filters per
// buffer in one pass (four buffers to a register, or eight in two AVX2 registers where the
// processor has them), they equal two calls each.
TEST_F(DcFilterTest, ManyBuffersAtOnceEqualOneCallEach) {
  FpModeScope mode;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
#if defined(EMBER_NO_LANES)
  const int variants = 1;  // the build without lane paths has the one-filter pass alone
#else
  __builtin_cpu_init();
  const int variants = __builtin_cpu_supports("avx2") ? 3 : 2;
#endif
  for (int variant = 0; variant < variants; ++variant) {
    const bool twice = variant > 0;
    [[maybe_unused]] const bool wide = variant == 2;  // eight buffers in two AVX2 registers
    for (int count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16}) {
      const int n = 128;
      std::vector<std::vector<float>> many(count, std::vector<float>(2 * n));
      std::vector<DcFilter> manyDc(count), manyThen(count);
      std::vector<DcFilter> oneDc(count), oneThen(count);
      for (int k = 0; k < count; ++k) {
        dcInit(manyDc[k]);
        manyDc[k].y1L = 0.25f * static_cast<float>(k);
        manyDc[k].x1R = -0.125f * static_cast<float>(k);
        oneDc[k] = manyDc[k];
        dcInit(manyThen[k]);
        manyThen[k].x1L = 0.5f;
        manyThen[k].y1R = -0.0625f * static_cast<float>(k);
        oneThen[k] = manyThen[k];
      }
      for (int block = 0; block < 2; ++block) {
        for (auto& buf : many) {
          for (float& x : buf) x = dist(rng);
        }
        if (block == 0 && count > 2) many[2][2 * 40 + 1] = std::numeric_limits<float>::infinity();
        std::vector<std::vector<float>> one = many;
        std::vector<DcFilter*> dcs(count), thens(count);
        std::vector<float*> bufs(count);
        for (int k = 0; k < count; ++k) {
          dcs[k] = &manyDc[k];
          thens[k] = &manyThen[k];
          bufs[k] = many[k].data();
          dcRenderStereo(oneDc[k], one[k].data(), one[k].data(), n);
          if (twice) dcRenderStereo(oneThen[k], one[k].data(), one[k].data(), n);
        }
        if (!twice) {
          dcRenderStereoMany(dcs.data(), bufs.data(), count, n);
#if !defined(EMBER_NO_LANES)
        } else if (wide) {
          dcRenderStereoManyTwiceAvx2(dcs.data(), thens.data(), bufs.data(), count, n);
        } else {
          dcRenderStereoManyTwice(dcs.data(), thens.data(), bufs.data(), count, n);
#endif
        }
        for (int k = 0; k < count; ++k) {
          SCOPED_TRACE(testing::Message() << "count " << count << " buffer " << k << " variant " << variant);
          EXPECT_EQ(0, std::memcmp(many[k].data(), one[k].data(), sizeof(float) * 2 * n));
          EXPECT_EQ(0, std::memcmp(&manyDc[k], &oneDc[k], sizeof(DcFilter)));
          EXPECT_EQ(0, std::memcmp(&manyThen[k], &oneThen[k], sizeof(DcFilter)));
        }
        if (block == 0 && count > 2) {
          EXPECT_EQ(manyDc[2].y1R, 0.0f);  // the side that saw the infinity was cleared...
          EXPECT_NE(manyDc[2].y1L, 0.0f);  // ...its other side was not
        }
      }
    }
  }
}

}  // namespace
}  // namespace ember
