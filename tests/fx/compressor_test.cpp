// Compressor: mode decoding and coefficients, bypass, look-ahead delay, the gain law, the four
// detectors, the reset on a mode change, and recovery from a non-finite block.
#include "fx/compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"

namespace ember {
namespace {

// The detectors add antiDenormal before squaring: -antiDenormal is an exact zero for them.
constexpr float kSilence = -antiDenormal;

struct Params {
  float mode = 2.0f;  // RMS
  float stereo = 0.0f;
  float autoGain = 0.0f;
  float lookahead = 0.0f;
  float threshold = 64.0f;  // T = 0.25
  float ratio = 128.0f;
  float attack = 0.0f;
  float release = 0.0f;
  float outGain = 64.0f;
  const float* data() const { return &mode; }
};

// As the engine holds it: a zeroed record, then init, then the first set.
std::unique_ptr<Compressor> make(const Params& p) {
  auto c = std::make_unique<Compressor>();
  compInit(*c);
  compSet(*c, p.data());
  return c;
}

class CompressorTest : public ::testing::Test {
 protected:
  void SetUp() override { setSampleRate(44100); }

  // Renders frames of a constant stereo input in engine-sized blocks; returns the output.
  std::vector<float> run(Compressor& c, const std::vector<float>& in) {
    std::vector<float> buf = in;
    const int frames = static_cast<int>(in.size() / 2);
    for (int start = 0; start < frames; start += 128) {
      int n = std::min(128, frames - start);
      compRender(c, buf.data() + 2 * start, n, scratch_);
    }
    return buf;
  }
  std::vector<float> constant(int frames, float l, float r) {
    std::vector<float> v(2 * frames);
    for (int i = 0; i < frames; ++i) {
      v[2 * i] = l;
      v[2 * i + 1] = r;
    }
    return v;
  }

  FpModeScope fp_;
  float scratch_[2 * 128];
};

TEST_F(CompressorTest, ModeValueFromModeAndStereo) {
  struct Case {
    float mode, stereo;
    int32_t value;
  };
  const Case cases[] = {{0, 0, 5}, {1, 0, 0}, {2, 0, 1}, {1, 1, 2},    {2, 1, 3},
                        {0, 1, 7}, {0, 2, 9}, {3, 0, 0}, {1.5f, 0, 1}, {2.5f, 1, 3}};
  for (const Case& c : cases) {
    Params p;
    p.mode = c.mode;
    p.stereo = c.stereo;
    EXPECT_EQ(make(p)->modeValue, c.value) << c.mode << "/" << c.stereo;
  }
}

TEST_F(CompressorTest, SetConvertsParameters) {
  struct Case {
    Params p;
    float inScale, ratio, out, attack, release;
    int32_t lookLen;
  };
  const Case cases[] = {
      {{2, 0, 0, 0, 64, 64, 64, 64, 64}, 4.0f, 0.5f, 0.25f, 1.0f / 64.0f, 1.0f / 256.0f, 0},
      {{2, 0, 1, 128, 0, 0, 0, 0, 80}, 128.0f, 0.0f, 2.0f, 1.0f, 1.0f, 5645},
      {{2, 0, 0, 1, 128, 128, 128, 128, 48}, 0.125f, 1.0f, 4.0f, 1.0f / 4096.0f, 1.0f / 65536.0f, 44},
      // The ring holds 5700 frames: 129 still fits, anything longer is held to the ring.
      {{2, 0, 1, 129, 64, 0, 0, 0, 64}, 4.0f, 0.0f, 1.0f, 1.0f, 1.0f, 5689},
      {{2, 0, 1, 130, 64, 0, 0, 0, 64}, 4.0f, 0.0f, 1.0f, 1.0f, 1.0f, 5699},
      {{2, 0, 1, 255, 64, 0, 0, 0, 64}, 4.0f, 0.0f, 1.0f, 1.0f, 1.0f, 5699},
  };
  for (const Case& c : cases) {
    auto comp = make(c.p);
    EXPECT_EQ(comp->inScale, c.inScale);
    EXPECT_EQ(comp->ratioCoef, c.ratio);
    EXPECT_EQ(comp->compOut, c.out);
    EXPECT_EQ(comp->attackCoef, c.attack);
    EXPECT_EQ(comp->releaseCoef, c.release);
    EXPECT_EQ(comp->lookLen, c.lookLen);
  }
}

TEST_F(CompressorTest, BypassLeavesBufferAndStateUntouched) {
  for (float stereo : {0.0f, 1.0f}) {
    Params p;
    p.mode = 2;
    p.stereo = stereo;
    auto c = make(p);
    run(*c, constant(300, 0.9f, -0.7f));  // some state to freeze
    p.mode = 0;
    compSet(*c, p.data());
    ASSERT_TRUE(c->modeValue & 4);
    auto before = std::make_unique<Compressor>(*c);
    std::vector<float> in(2 * 128);
    for (int i = 0; i < 256; ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
    std::vector<float> out = in;
    compRender(*c, out.data(), 128, scratch_);
    EXPECT_EQ(0, std::memcmp(out.data(), in.data(), in.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(before.get(), c.get(), sizeof(Compressor)));
  }
}

// Without gain change the output is the input delayed by lookLen + 1 frames: with threshold
// 0.25 the ring holds 4x and compOut is 0.25, so an impulse comes out exactly.
TEST_F(CompressorTest, LookaheadDelaysByLookLenPlusOne) {
  struct Case {
    float lookahead;
    int delay;
  };
  const Case cases[] = {{0, 1}, {1, 45}, {128, 5646}, {200, 5700}};
  for (const Case& c : cases) {
    Params p;
    p.lookahead = c.lookahead;
    p.ratio = 0;
    auto comp = make(p);
    std::vector<float> in(2 * 5900, 0.0f);
    in[0] = 1.0f;
    in[1] = -1.0f;
    std::vector<float> out = run(*comp, in);
    for (int i = 0; i < 5900; ++i) {
      float l = i == c.delay ? 1.0f : 0.0f;
      ASSERT_EQ(out[2 * i], l) << "lookahead " << c.lookahead << " frame " << i;
      ASSERT_EQ(out[2 * i + 1], -l) << "lookahead " << c.lookahead << " frame " << i;
    }
  }
}

// Ratio 0 keeps the gain at 1 (or moves it there) however loud, with every detector.
TEST_F(CompressorTest, RatioZeroLeavesUnitGain) {
  const float modes[][2] = {{1, 0}, {2, 0}, {1, 1}, {2, 1}};
  for (const auto& m : modes) {
    Params p;
    p.mode = m[0];
    p.stereo = m[1];
    p.ratio = 0;
    p.threshold = 0;  // 0.0078: everything is far above it
    auto c = make(p);
    run(*c, constant(1000, 5.0f, -3.0f));
    EXPECT_EQ(c->gainL, 1.0f) << m[0] << "/" << m[1];
    EXPECT_EQ(c->gainR, 1.0f) << m[0] << "/" << m[1];
  }
}

// A limiter with instant attack: a step to 4T on both sides comes out at T from its first
// output sample, the gain having dropped in the sample in which the detector saw the step,
// one sample before the delayed step reaches the output. Auto gain lifts it to 1.
TEST_F(CompressorTest, LimiterHoldsAStepAtTheThreshold) {
  const float threshold = 8.0f * calcFreq(96.0f / 128.0f);  // 2^0.5
  ASSERT_EQ(threshold, static_cast<float>(std::sqrt(2.0)));
  struct Case {
    float autoGain, level;
  };
  const Case cases[] = {{0, threshold}, {1, 1.0f}};
  for (const Case& c : cases) {
    Params p;
    p.mode = 1;
    p.stereo = 1;
    p.threshold = 96;
    p.autoGain = c.autoGain;
    auto comp = make(p);
    std::vector<float> in = constant(300, 4.0f * threshold, 4.0f * threshold);
    for (int i = 0; i < 3; ++i) in[2 * i] = in[2 * i + 1] = 0.0f;
    std::vector<float> out = run(*comp, in);
    for (int i = 0; i < 300; ++i) {
      float expect = i <= 3 ? 0.0f : c.level;
      ASSERT_EQ(out[2 * i], expect) << "frame " << i;
      ASSERT_EQ(out[2 * i + 1], expect) << "frame " << i;
    }
  }
}

// Linked detection steers both sides from (L + R)/2; independent detection each side alone.
TEST_F(CompressorTest, LinkedAndIndependentPeakDetection) {
  struct Case {
    float stereo, gainL, gainR;
  };
  // T = 0.25, ratio 1: linked level (1/2)/T = 2 gives 1/2; independent left 4 gives 1/4.
  const Case cases[] = {{0, 0.5f, 0.5f}, {1, 0.25f, 1.0f}};
  for (const Case& c : cases) {
    Params p;
    p.mode = 1;
    p.stereo = c.stereo;
    auto comp = make(p);
    run(*comp, constant(64, 1.0f, 0.0f));
    EXPECT_EQ(comp->gainL, c.gainL) << "stereo " << c.stereo;
    EXPECT_EQ(comp->gainR, c.gainR) << "stereo " << c.stereo;
  }
}

// The peak envelope decays by 0.9998 per sample plus antiDenormal, so even digital silence
// settles near 0.0191: a threshold below about 16.5 counts it as too loud.
TEST_F(CompressorTest, PeakFloorInSilence) {
  struct Case {
    float threshold;
    bool falls;
  };
  const Case cases[] = {{16, true}, {17, false}};
  for (const Case& c : cases) {
    Params p;
    p.mode = 1;
    p.stereo = 1;
    p.threshold = c.threshold;
    p.attack = 64;
    auto comp = make(p);
    run(*comp, constant(100000, 0.0f, 0.0f));
    EXPECT_NEAR(comp->peakL, 0.0191f, 0.00005f);
    EXPECT_EQ(comp->gainL < 1.0f, c.falls) << "threshold " << c.threshold;
    EXPECT_EQ(comp->gainR < 1.0f, c.falls) << "threshold " << c.threshold;
  }
}

// The RMS window is 8192 samples: the running sum rises for 8192 frames of a constant, holds,
// then falls to exactly 0 over 8192 frames of silence. Input 1 - D on the left and -D on the
// right square to exactly 1 and 0 (independent) or 1/4 (linked), so the sums are exact.
TEST_F(CompressorTest, RmsWindowIs8192Samples) {
  struct Case {
    float stereo;
    float perFrameL, perFrameR;
  };
  const Case cases[] = {{0, 0.25f, 0.0f}, {1, 1.0f, 0.0f}};
  const float loud = 1.0f - antiDenormal;
  for (const Case& c : cases) {
    Params p;
    p.mode = 2;
    p.stereo = c.stereo;
    auto comp = make(p);
    struct Step {
      int frames;
      float l;
      float windowsFull;  // the expected sum in frames' worth of one square
    };
    const Step steps[] = {{100, loud, 100},       {8092, loud, 8192},  {1808, loud, 8192},
                          {4096, kSilence, 4096}, {4096, kSilence, 0}, {100, kSilence, 0}};
    for (const Step& s : steps) {
      run(*comp, constant(s.frames, s.l, kSilence));
      EXPECT_EQ(comp->rmsSumL, s.windowsFull * c.perFrameL) << "stereo " << c.stereo;
      EXPECT_EQ(comp->rmsSumR, s.windowsFull * c.perFrameR) << "stereo " << c.stereo;
    }
  }
}

// A running sum left slightly negative by rounding is clamped where it meets the square root
// but kept as computed.
TEST_F(CompressorTest, NegativeRmsSumReadsAsSilence) {
  for (float stereo : {0.0f, 1.0f}) {
    Params p;
    p.mode = 2;
    p.stereo = stereo;
    auto comp = make(p);
    comp->rmsSumL = -1.0e-6f;
    comp->rmsSumR = -1.0e-6f;
    std::vector<float> out = run(*comp, constant(64, kSilence, kSilence));
    EXPECT_EQ(comp->rmsSumL, -1.0e-6f);
    EXPECT_EQ(comp->gainL, 1.0f);
    EXPECT_EQ(comp->gainR, 1.0f);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  }
}

// The first set resets the gains to 1 unless its mode value equals the initial 0 (peak,
// linked): then they start at 0 and rise at the release rate. A later mode change resets
// envelopes, sums, the RMS window and the gains; any other change resets nothing.
TEST_F(CompressorTest, ModeChangeResets) {
  Params p;
  p.mode = 1;
  p.release = 64;  // 1/256 per sample
  auto c = make(p);
  EXPECT_EQ(c->gainL, 0.0f);
  EXPECT_EQ(c->gainR, 0.0f);
  run(*c, constant(1, kSilence, kSilence));
  EXPECT_EQ(c->gainL, 1.0f / 256.0f);
  EXPECT_EQ(c->gainR, 1.0f / 256.0f);

  p.mode = 2;
  compSet(*c, p.data());
  EXPECT_EQ(c->gainL, 1.0f);
  run(*c, constant(1000, 2.0f, 2.0f));
  ASSERT_LT(c->gainL, 1.0f);
  ASSERT_GT(c->rmsSumL, 0.0f);
  const float gain = c->gainL;
  const float sum = c->rmsSumL;
  const int32_t lookPos = c->lookPos;
  const int32_t rmsPos = c->rmsPos;

  p.threshold = 70;
  p.release = 30;
  compSet(*c, p.data());
  EXPECT_EQ(c->gainL, gain);
  EXPECT_EQ(c->rmsSumL, sum);

  p.stereo = 1;
  compSet(*c, p.data());
  EXPECT_EQ(c->modeValue, 3);
  EXPECT_EQ(c->gainL, 1.0f);
  EXPECT_EQ(c->gainR, 1.0f);
  EXPECT_EQ(c->rmsSumL, 0.0f);
  EXPECT_EQ(c->peakL, 0.0f);
  for (float v : c->rmsBuf) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(c->lookPos, lookPos);
  EXPECT_EQ(c->rmsPos, rmsPos);
}

// A block with an infinity or NaN in leaves the unit exactly as a freshly initialised and set
// one. A NaN does not move a peak envelope, so the peak-linked case is caught in the ring.
TEST_F(CompressorTest, NonFiniteBlockRestartsTheUnit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float mode, stereo, bad;
  };
  const Case cases[] = {{1, 0, nan}, {1, 0, inf}, {2, 0, nan}, {1, 1, -inf}, {2, 1, inf}, {2, 1, nan}};
  for (const Case& c : cases) {
    Params p;
    p.mode = c.mode;
    p.stereo = c.stereo;
    p.lookahead = 5;
    p.attack = 40;
    p.release = 50;
    auto comp = make(p);
    run(*comp, constant(1000, 0.6f, -0.4f));
    std::vector<float> in = constant(128, 0.6f, -0.4f);
    in[2 * 70 + 1] = c.bad;
    run(*comp, in);
    auto fresh = make(p);
    EXPECT_EQ(0, std::memcmp(comp.get(), fresh.get(), sizeof(Compressor))) << c.mode << "/" << c.stereo << " " << c.bad;
  }
}

}  // namespace
}  // namespace ember
