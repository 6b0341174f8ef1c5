// Master bus: the low and high cut, the order of the chain, the meters, and the containment of
// a non-finite state.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine_fixture.h"
#include "fx/dcfilter.h"
#include "synth/master.h"

namespace ember::test {
namespace {

struct Master {
  Engine e;
  std::vector<float> input;
  explicit Master(uint8_t lowCut, uint8_t highCut) {
    Bytes g = transparentGlobals();
    g[11] = lowCut;
    g[12] = highCut;
    synthSetGlobals(*e, g.data());
    input.resize(2 * 128);
    for (int i = 0; i < 128; ++i) {
      input[2 * i] = std::sin(0.3f * static_cast<float>(i)) * 0.5f + 0.25f;
      input[2 * i + 1] = (i % 9 < 4) ? 0.4f : -0.3f;
    }
  }
  // The master's DC blocker output for the input, from a copy of its state.
  std::vector<float> afterDc() {
    DcFilter dc = e->masterDc;
    std::vector<float> buf = input;
    dcRenderStereo(dc, buf.data(), buf.data(), 128);
    return buf;
  }
  const float* run() {
    std::memcpy(e->masterBuf, input.data(), input.size() * sizeof(float));
    std::memset(e->reverbBus, 0, sizeof e->reverbBus);
    std::memset(e->delayBus, 0, sizeof e->delayBus);
    masterRender(*e, 128);
    return e->masterBuf;
  }
};

// Low-cut byte 127 (coefficient 1) outputs each sample minus the state s + (x - s) of the
// previous one, which is the previous sample up to one rounding; high-cut byte 127 (exactly
// 1.0) leaves the high cut out and its state frozen.
TEST(Master, HighCutOutAtExactlyOne) {
  Master m(127, 127);
  m.e->highCutState[0] = 0.75f;
  std::vector<float> d = m.afterDc();
  const float* out = m.run();
  float low[2] = {0.0f, 0.0f};
  for (int i = 0; i < 128; ++i) {
    for (int s = 0; s < 2; ++s) {
      float h = d[2 * i + s] - low[s];
      low[s] = low[s] + h;
      ASSERT_EQ(out[2 * i + s], h) << i;
      if (i > 0) {
        ASSERT_NEAR(out[2 * i + s], d[2 * i + s] - d[2 * i + s - 2], 1e-6f);
      }
    }
  }
  EXPECT_EQ(m.e->highCutState[0], 0.75f);
  EXPECT_EQ(m.e->lowCutState[0], low[0]);
}

TEST(Master, HighCutFiltersBelowOne) {
  Master m(127, 126);
  ASSERT_EQ(m.e->highCutCoef, 0.98443603515625f);
  std::vector<float> d = m.afterDc();
  const float* out = m.run();
  const float c = 0.98443603515625f;
  float low[2] = {0.0f, 0.0f};
  float high[2] = {0.0f, 0.0f};
  for (int i = 0; i < 128; ++i) {
    for (int s = 0; s < 2; ++s) {
      float h = d[2 * i + s] - low[s];
      low[s] = low[s] + h;
      high[s] = high[s] + c * (h - high[s]);
      ASSERT_EQ(out[2 * i + s], high[s]) << i;
      if (i > 0) {
        ASSERT_NE(out[2 * i + s], h) << i;
      }
    }
  }
  EXPECT_EQ(m.e->highCutState[1], high[1]);
}

TEST(Master, LowCutSettlesOnConstantInput) {
  Master m(0, 127);
  std::fill(m.input.begin(), m.input.end(), 1.0f);
  m.e->masterDc = DcFilter{};
  float last = 0.0f;
  // The DC blocker already removes most of it; the low cut keeps taking the rest away.
  for (int frame = 0; frame < 400; ++frame) last = m.run()[254];
  EXPECT_LT(std::fabs(last), 1e-3f);
}

TEST(Master, PeakMeter) {
  Engine e;
  std::vector<float> buf(2 * 128, 0.0f);
  buf[0] = 1.0f;
  buf[1] = -1.0f;  // magnitudes
  buf[2 * 5 + 1] = 0.5f;
  float meter[2] = {0.0f, 0.0f};
  updateMeter(*e, buf.data(), meter, 1);
  EXPECT_EQ(meter[0], 0.9999f);
  EXPECT_EQ(meter[1], 0.9999f);
  meter[0] = meter[1] = 0.0f;
  updateMeter(*e, buf.data(), meter, 128);
  float expected = 1.0f;
  for (int i = 0; i < 128; ++i) expected = expected * 0.9999f;
  EXPECT_EQ(meter[0], expected);
  EXPECT_EQ(meter[1], expected);  // the later 0.5 stays below the decayed peak
}

TEST(Master, MeanSquareMeter) {
  Engine e;
  synthSetMeterMode(*e, 1);
  std::vector<float> buf(2 * 128);
  for (int i = 0; i < 128; ++i) {
    buf[2 * i] = (i / 8) % 2 ? 0.5f : -0.5f;
    buf[2 * i + 1] = i < 64 ? 1.0f : 0.0f;
  }
  float meter[2] = {9.0f, 9.0f};  // replaced, not accumulated
  updateMeter(*e, buf.data(), meter, 128);
  EXPECT_EQ(meter[0], 0.25f);
  EXPECT_EQ(meter[1], 0.5f);
}

// Many meters at once against one call each, bit for bit, in both modes and for an odd count:
// loud and quiet buffers, a NaN and an infinity (held until the block ends, then cleared), and
// meters that start from a previous value, a NaN left by the other mode among them; then with
// finite starts, and then also without the NaN and the infinity, with a subnormal peak.
TEST(Master, ManyMetersEqualOneCallEach) {
  Engine e;
  constexpr int kBuffers = 5;
  constexpr int n = 128;
  for (int finite = 0; finite <= 2; ++finite) {
    std::vector<std::vector<float>> bufs(kBuffers, std::vector<float>(2 * n));
    for (int k = 0; k < kBuffers; ++k) {
      for (int i = 0; i < 2 * n; ++i)
        bufs[k][i] = std::sin(0.01f * static_cast<float>(i * (k + 1))) * (k == 1 ? 40.0f : 0.3f);
    }
    if (finite == 2) {
      bufs[3][0] = -1e-40f;
    } else {
      bufs[2][77] = std::numeric_limits<float>::quiet_NaN();
      bufs[3][40] = -std::numeric_limits<float>::infinity();
    }
    const float last = finite != 0 ? 0.9f : -std::nanf("");
    for (int mode = 0; mode <= 1; ++mode) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " finite " << finite);
      e->meterMode = mode;
      float start[kBuffers][2] = {{0.0f, 0.5f}, {1.0f, 0.0f}, {0.2f, 0.2f}, {0.0f, 0.0f}, {last, 0.9f}};
      float one[kBuffers][2];
      float many[kBuffers][2];
      std::memcpy(one, start, sizeof start);
      std::memcpy(many, start, sizeof start);
      const float* ptrs[kBuffers];
      float* meters[kBuffers];
      for (int k = 0; k < kBuffers; ++k) {
        updateMeter(*e, bufs[k].data(), one[k], n);
        ptrs[k] = bufs[k].data();
        meters[k] = many[k];
      }
      updateMeters(*e, ptrs, meters, kBuffers, n);
      EXPECT_EQ(std::memcmp(one, many, sizeof one), 0);
    }
  }
}

// The peak meters of one to four channels (the calls whose peaks run in groups of steps) against
// the plain recursion, bit for bit, over block lengths around the group and the frame: a peak
// that outlasts a quiet signal, an impulse past it, subnormals among zeros of both signs, the
// infinities, a NaN frame, and starts from +0, -0, a subnormal, +inf and NaN.
TEST(Master, GroupedPeaksEqualThePlainRecursion) {
  Engine e;
  e->meterMode = 0;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float starts[] = {0.9f, 0.0f, 1e-39f, 0.5f, -0.0f, kInf, nan};
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 127, 128, 280}) {
    for (int kind = 0; kind < 6; ++kind) {
      std::vector<float> signal(2 * static_cast<size_t>(n));
      for (int i = 0; i < 2 * n; ++i) {
        const float x = std::sin(0.05f * static_cast<float>(i + 1));
        const float quiet[] = {0.01f * x, x, (i % 3 == 0 ? 1e-40f : 0.0f) * (i % 2 == 0 ? 1.0f : -1.0f),
                               x,         x, i % 2 == 0 ? -0.0f : 0.0f};
        signal[static_cast<size_t>(i)] = quiet[kind];
      }
      const size_t last = signal.size() - 1;
      if (kind == 1) signal[last / 2] = 3.0f;
      if (kind == 3) signal[last] = n > 4 ? -kInf : kInf;
      if (kind == 3 && n > 4) signal[6] = kInf;
      if (kind == 4) signal[last] = nan;
      for (int count = 1; count <= 4; ++count) {
        for (int finite = 0; finite <= 1; ++finite) {
          SCOPED_TRACE(testing::Message() << "n " << n << " kind " << kind << " count " << count);
          std::vector<std::vector<float>> bufs(static_cast<size_t>(count), signal);
          float one[4][2];
          float many[4][2];
          const float* ptrs[4];
          float* meters[4];
          for (int k = 0; k < count; ++k) {
            std::rotate(bufs[k].begin(), bufs[k].begin() + 2 * (k % n), bufs[k].end());
            const int first = finite != 0 ? (kind + k) % 4 : (kind + k) % 7;
            one[k][0] = many[k][0] = starts[first];
            one[k][1] = many[k][1] = starts[(first + 1) % (finite != 0 ? 4 : 7)];
            updateMeter(*e, bufs[k].data(), one[k], n);
            ptrs[k] = bufs[k].data();
            meters[k] = many[k];
          }
          updateMeters(*e, ptrs, meters, count, n);
          EXPECT_EQ(std::memcmp(one, many, sizeof(float) * 2 * static_cast<size_t>(count)), 0);
        }
      }
    }
  }
}

TEST(Master, MetersThroughTheEngine) {
  Engine e({neutralPatch(), neutralPatch()});
  synthSetMeterMode(*e, 1);
  send(*e, {0x93, 60, 127});
  e.render(3 * 128);
  float l, r;
  synthGetChannelMeter(*e, 3, &l, &r);
  EXPECT_GT(l, 1e-3f);
  EXPECT_GT(r, 1e-3f);
  synthGetMasterMeter(*e, &l, &r);
  EXPECT_GT(l, 1e-4f);
  synthGetChannelMeter(*e, 4, &l, &r);
  EXPECT_EQ(l, 0.0f);
  // A channel that loses its last voice reads (0, 0) from the next frame on, without decay.
  synthSetMeterMode(*e, 0);
  e.render(128);
  send(*e, {0xC3, 1});
  e.render(128);
  synthGetChannelMeter(*e, 3, &l, &r);
  EXPECT_EQ(l, 0.0f);
  EXPECT_EQ(r, 0.0f);
}

// The master meter reads what the chain put out, peak or mean square, with the high cut out or
// in, from a meter already up, and through a NaN (cleared after the block) or an infinity.
TEST(Master, MeterReadsTheOutput) {
  struct Case {
    int mode;
    uint8_t highCut;
    int bad;  // sample index of a non-finite input, or -1
    float value;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {{0, 127, -1, 0.0f},  {0, 100, -1, 0.0f}, {0, 100, 77, nan},
                        {0, 127, 130, -inf}, {1, 100, -1, 0.0f}, {1, 127, 77, nan}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " high cut " << int{c.highCut} << " bad " << c.bad);
    Master m(10, c.highCut);
    ASSERT_TRUE(compPassesThrough(m.e->masterComp));  // the output is the cuts' output
    m.e->meterMode = c.mode;
    if (c.bad >= 0) m.input[static_cast<size_t>(c.bad)] = c.value;
    for (int block = 0; block < 3; ++block) {
      m.e->masterMeter[0] = 0.75f;
      m.e->masterMeter[1] = 1e-3f;
      float want[2] = {0.75f, 1e-3f};
      const float* out = m.run();
      updateMeter(*m.e, out, want, 128);
      EXPECT_EQ(std::memcmp(m.e->masterMeter, want, sizeof want), 0) << m.e->masterMeter[0] << " " << want[0];
    }
  }
}

// Before the global block is loaded the high-cut coefficient is 0: the master stays silent.
TEST(Master, SilentBeforeTheGlobalBlock) {
  auto state = std::make_unique<SynthState>();
  Bytes map = buildPatchMap({neutralPatch()});
  synthInit(*state, map.data(), 44100);
  Bytes s = stream({0x90, 60, 127});
  synthProcessEvents(*state, s.data());
  std::vector<float> out(2 * 512);
  synthRender(*state, out.data(), 512, nullptr, 0);
  for (float x : out) ASSERT_EQ(x, 0.0f);
}

// A non-finite cut state is cleared at the end of its block; finite states are left alone.
TEST(Master, NonFiniteCutStateIsCleared) {
  Master m(10, 100);
  m.e->lowCutState[0] = std::numeric_limits<float>::infinity();
  m.e->highCutState[1] = std::numeric_limits<float>::quiet_NaN();
  m.e->highCutState[0] = 0.5f;
  m.run();
  EXPECT_EQ(m.e->lowCutState[0], 0.0f);
  EXPECT_EQ(m.e->highCutState[1], 0.0f);
  EXPECT_TRUE(std::isfinite(m.e->lowCutState[1]));
  EXPECT_NE(m.e->lowCutState[1], 0.0f);
  const float* out = m.run();
  for (int i = 0; i < 2 * 128; ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;

  Engine e;
  float meter[2] = {std::numeric_limits<float>::infinity(), 0.5f};
  std::vector<float> buf(2 * 128, 0.0f);
  updateMeter(*e, buf.data(), meter, 128);
  EXPECT_EQ(meter[0], 0.0f);
  EXPECT_GT(meter[1], 0.0f);
}

}  // namespace
}  // namespace ember::test
