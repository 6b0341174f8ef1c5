// Modulated delay: parameter conversions, the exact read positions of both lines, the triangle
// modulation, feedback, the frozen centre mix and recovery from a non-finite block.
#include "fx/moddelay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"

namespace ember {
namespace {

constexpr int kChannelLine = 2048;
constexpr int kMasterLine = 32768;

// Every line input gets antiDenormal added; feeding -antiDenormal makes it exactly 0 and
// 1 - antiDenormal makes it exactly 1, so delayed impulses come out bit-exact.
constexpr float kSilence = -antiDenormal;
constexpr float kOne = 1.0f - antiDenormal;

struct Params {
  float mix = 128.0f;  // wet only
  float feedback = 64.0f;
  float lengthL = 0.0f;
  float lengthR = 0.0f;
  float rate = 0.0f;
  float depth = 0.0f;
  float phase = 64.0f;
  const float* data() const { return &mix; }
};

class ModDelayTest : public ::testing::Test {
 protected:
  void SetUp() override { setSampleRate(44100); }

  ModDelay& make(int lineLength, const Params& p) {
    lineL_.assign(lineLength, 123.0f);  // init must clear these
    lineR_.assign(lineLength, 123.0f);
    md_ = ModDelay{};
    md_.lineL = lineL_.data();
    md_.lineR = lineR_.data();
    md_.lineMask = lineLength - 1;
    modDelayInit(md_);
    modDelaySet(md_, p.data());
    return md_;
  }

  FpModeScope fp_;
  std::vector<float> lineL_, lineR_;
  ModDelay md_{};
};

TEST_F(ModDelayTest, SetConvertsParameters) {
  struct Case {
    int line;
    Params p;
    float wet, dry, fb;
    int32_t baseL, baseR, inc;
    uint32_t depth, offset;
  };
  const Case cases[] = {
      {kChannelLine, {0, 64, 0, 0, 0, 0, 64}, -1.0f, 0.0f, 0.0f, 0, 0, 1928, 0, 0},
      // depth (64/128) x 1023 = 511.5 rounds to even; modPhase 0 is half a cycle.
      {kChannelLine, {128, 0, 1, 128, 64, 64, 0}, 1.0f, 0.0f, -1.0f, 8, 1024, 61685, 512, 0x80000000u},
      {kMasterLine, {96, 96, 128, 1, 0, 128, 96}, 0.5f, 0.5f, 0.5f, 31744, 248, 1928, 1023, 0x40000000u},
      {kMasterLine, {32, 127, 3, 0, 0, 1, 127}, -0.5f, 0.5f, 0.984375f, 744, 0, 1928, 8, 0x7E000000u},
  };
  for (const Case& c : cases) {
    ModDelay& md = make(c.line, c.p);
    EXPECT_EQ(md.wetGain, c.wet);
    EXPECT_EQ(md.dryGain, c.dry);
    EXPECT_EQ(md.fbGain, c.fb);
    EXPECT_EQ(md.baseDelayL, c.baseL);
    EXPECT_EQ(md.baseDelayR, c.baseR);
    EXPECT_EQ(md.lfoInc, c.inc);
    EXPECT_EQ(md.depthSamples, c.depth);
    EXPECT_EQ(md.lfoOffset, c.offset);
  }
}

// The LFO runs at calcFreq(v/128) x 20.268 Hz at every sample rate.
TEST_F(ModDelayTest, LfoRateInHertzFollowsTheSampleRate) {
  struct Case {
    float rate;
    double hz, tolerance;
  };
  const Case cases[] = {{0, 0.0198, 0.00005}, {64, 0.633, 0.0005}, {127, 19.2, 0.05}};
  for (int sampleRate : {44100, 48000, 22050}) {
    setSampleRate(sampleRate);
    for (const Case& c : cases) {
      Params p;
      p.rate = c.rate;
      ModDelay& md = make(kChannelLine, p);
      double hz = static_cast<double>(md.lfoInc) * sampleRate / 4294967296.0;
      EXPECT_NEAR(hz, c.hz, c.tolerance) << "rate " << c.rate << " at " << sampleRate;
    }
  }
}

// Frames at which a unit impulse fed at frame 0 comes out, per side.
struct Arrivals {
  std::vector<int> left, right;
};

Arrivals runImpulse(ModDelay& md, bool send, int frames) {
  Arrivals a;
  const int block = 256;
  std::vector<float> buf(2 * block), bus(block);
  for (int start = 0; start < frames; start += block) {
    for (int i = 0; i < block; ++i) {
      float x = start + i == 0 ? kOne : kSilence;
      bus[i] = x;
      buf[2 * i] = send ? 0.0f : x;
      buf[2 * i + 1] = send ? 0.0f : x;
    }
    if (send) {
      modDelayRenderSend(md, bus.data(), buf.data(), block);
    } else {
      modDelayRenderInsert(md, buf.data(), block);
    }
    for (int i = 0; i < block; ++i) {
      if (buf[2 * i] != 0.0f) {
        EXPECT_EQ(buf[2 * i], 1.0f);
        a.left.push_back(start + i);
      }
      if (buf[2 * i + 1] != 0.0f) {
        EXPECT_EQ(buf[2 * i + 1], 1.0f);
        a.right.push_back(start + i);
      }
    }
  }
  return a;
}

// The right line reads base + 1 slots behind the write position, the left line one nearer:
// with zero length a whole line (and one less), with lengths 1 on a channel line 8 and 7.
TEST_F(ModDelayTest, DelayLengthsOfBothLines) {
  struct Case {
    int line;
    float length;
    bool send;
    int right, left;
  };
  const Case cases[] = {
      {kChannelLine, 0, false, 2048, 2047}, {kChannelLine, 1, false, 8, 7},   {kChannelLine, 128, false, 1024, 1023},
      {kMasterLine, 0, true, 32768, 32767}, {kMasterLine, 1, true, 248, 247},
  };
  for (const Case& c : cases) {
    Params p;
    p.lengthL = c.length;
    p.lengthR = c.length;
    ModDelay& md = make(c.line, p);
    Arrivals a = runImpulse(md, c.send, c.right + 300);
    EXPECT_EQ(a.right, std::vector<int>{c.right}) << "line " << c.line << " length " << c.length;
    EXPECT_EQ(a.left, std::vector<int>{c.left}) << "line " << c.line << " length " << c.length;
  }
}

// Feedback takes the interpolated line output; dry and wet gains mix the input and the line.
// The send carries the wet signal only, whatever the mix says, and adds it to its output
// (here prefilled with 0.25 on both sides; the left line, 2047 samples long, stays silent).
TEST_F(ModDelayTest, FeedbackAndMix) {
  struct Case {
    float mix, feedback;
    bool send;
    float expect[4];  // right side at frames 0, 8, 16, 24
  };
  const Case cases[] = {
      {128, 96, false, {0.0f, 1.0f, 0.5f, 0.25f}},  {128, 32, false, {0.0f, 1.0f, -0.5f, 0.25f}},
      {96, 96, false, {0.5f, 0.5f, 0.25f, 0.125f}}, {0, 64, false, {0.0f, -1.0f, 0.0f, 0.0f}},
      {96, 96, true, {0.0f, 0.5f, 0.25f, 0.125f}},  {32, 64, true, {0.0f, -0.5f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    Params p;
    p.mix = c.mix;
    p.feedback = c.feedback;
    p.lengthR = 1;  // 8 samples
    ModDelay& md = make(kChannelLine, p);
    std::vector<float> buf(2 * 32, kSilence);
    buf[1] = kOne;
    if (c.send) {
      std::vector<float> bus(32, kSilence);
      bus[0] = kOne;
      buf.assign(2 * 32, 0.25f);
      modDelayRenderSend(md, bus.data(), buf.data(), 32);
    } else {
      modDelayRenderInsert(md, buf.data(), 32);
    }
    const float base = c.send ? 0.25f : 0.0f;
    for (int k = 0; k < 32; ++k) {
      float expect = k % 8 == 0 ? c.expect[k / 8] : 0.0f;
      EXPECT_EQ(buf[2 * k + 1], base + expect) << "mix " << c.mix << " fb " << c.feedback << " frame " << k;
      if (c.send) {
        EXPECT_EQ(buf[2 * k], base) << "mix " << c.mix << " frame " << k;
      }
    }
  }
}

// The modulation of one line: m = tri(phase) x depth as an unsigned 64-bit product, whole
// samples in the high word and the fraction in the top 23 bits of the low word. The right line
// runs at phase + offset (here half a cycle) and reads one slot further back.
TEST_F(ModDelayTest, TriangleModulationReadPositions) {
  struct Case {
    float phaseParam;  // 0: right line half a cycle ahead, 96: a quarter
    uint32_t phase;
    uint32_t backL, lowL, backR, lowR;
  };
  // depth 1023. tri(0) = 0; tri(2^30) = 2^31; tri(2^31 - 1) = 2^32 - 2; tri(2^31) = 2^32 - 1;
  // tri(3 2^30) = 2^31 - 1; tri(2^32 - 1) = 1.
  const Case cases[] = {
      {0, 0x00000000u, 0, 0x00000000u, 1022, 0xFFFFFC01u},  {0, 0x40000000u, 511, 0x80000000u, 511, 0x7FFFFC01u},
      {0, 0x7FFFFFFFu, 1022, 0xFFFFF802u, 0, 0x000003FFu},  {0, 0x80000000u, 1022, 0xFFFFFC01u, 0, 0x00000000u},
      {0, 0xC0000000u, 511, 0x7FFFFC01u, 511, 0x80000000u}, {96, 0x00000000u, 0, 0x00000000u, 511, 0x80000000u},
      {96, 0xC0000000u, 511, 0x7FFFFC01u, 0, 0x00000000u},
  };
  const int w = 1500;
  for (const Case& c : cases) {
    Params p;
    p.depth = 128;  // 1023 samples
    p.phase = c.phaseParam;
    p.rate = 64;
    ModDelay& md = make(kChannelLine, p);
    for (int k = 0; k < kChannelLine; ++k) {
      lineL_[k] = static_cast<float>(k) * 0.25f;
      lineR_[k] = static_cast<float>(k) * -0.5f;
    }
    auto expected = [](const std::vector<float>& line, int r0, uint32_t low) {
      float f = unitFromBits(low);
      float a = line[r0];
      float b = line[r0 + 1];
      return a + (1.0f - f) * (b - a);
    };
    // Read before the step overwrites the slot at the write position.
    const float expectL = expected(lineL_, w - static_cast<int>(c.backL), c.lowL);
    const float expectR = expected(lineR_, w - static_cast<int>(c.backR) - 1, c.lowR);
    md.writePos = w;
    md.lfoPhase = c.phase;
    float buf[2] = {kSilence, kSilence};
    modDelayRenderInsert(md, buf, 1);
    EXPECT_EQ(buf[0], expectL) << std::hex << c.phase;
    EXPECT_EQ(buf[1], expectR) << std::hex << c.phase;
    EXPECT_EQ(md.lfoPhase, c.phase + static_cast<uint32_t>(md.lfoInc));
    EXPECT_EQ(md.writePos, w + 1);
  }
}

// A centred mix freezes the unit: buffer, lines, write position and LFO phase stay as they are.
TEST_F(ModDelayTest, CentredMixFreezesTheUnit) {
  for (bool send : {false, true}) {
    Params p;
    p.rate = 100;
    p.depth = 50;
    p.feedback = 100;
    ModDelay& md = make(kChannelLine, p);
    std::vector<float> buf(2 * 64), bus(64);
    for (int i = 0; i < 64; ++i) {
      buf[2 * i] = std::sin(0.1f * static_cast<float>(i));
      buf[2 * i + 1] = -buf[2 * i];
      bus[i] = buf[2 * i];
    }
    modDelayRenderInsert(md, buf.data(), 64);  // some state to freeze
    p.mix = 64;
    modDelaySet(md, p.data());
    const ModDelay before = md;
    const std::vector<float> linesL = lineL_, linesR = lineR_, bufBefore = buf;
    if (send) {
      modDelayRenderSend(md, bus.data(), buf.data(), 64);
    } else {
      modDelayRenderInsert(md, buf.data(), 64);
    }
    EXPECT_EQ(buf, bufBefore);
    EXPECT_EQ(lineL_, linesL);
    EXPECT_EQ(lineR_, linesR);
    EXPECT_EQ(md.writePos, before.writePos);
    EXPECT_EQ(md.lfoPhase, before.lfoPhase);
  }
}

// Feedback near 1 rings for a long time but stays finite and is never cut.
TEST_F(ModDelayTest, StrongFeedbackRingsWithoutBeingCleared) {
  Params p;
  p.feedback = 127;  // 0.984375
  p.lengthL = 128;  // 1024 samples
  p.lengthR = 128;
  ModDelay& md = make(kChannelLine, p);
  std::vector<float> buf(2 * 128);
  float last = 0.0f;
  for (int block = 0; block < 400; ++block) {
    for (int i = 0; i < 128; ++i) {
      float x = block == 0 && i == 0 ? 1.0f : 0.0f;
      buf[2 * i] = x;
      buf[2 * i + 1] = x;
    }
    modDelayRenderInsert(md, buf.data(), 128);
    last = 0.0f;
    for (float v : buf) last = std::fmax(last, std::fabs(v));
  }
  EXPECT_GT(last, 0.4f);  // still ringing after 50 passes through the line: 0.984375^50 = 0.455
  EXPECT_EQ(md.writePos, (400 * 128) & 2047);
}

// The renders a test runs through: SSE2 (four steps at a time) and, where the processor has it,
// AVX2 (eight).
struct Render {
  void (*insert)(ModDelay&, float*, int);
  void (*send)(ModDelay&, const float*, float*, int);
  const char* name;
};

std::vector<Render> renders() {
  std::vector<Render> r = {{modDelayRenderInsert, modDelayRenderSend, "sse2"}};
#if !defined(EMBER_NO_LANES)
  if (__builtin_cpu_supports("avx2")) r.push_back({modDelayRenderInsertAvx2, modDelayRenderSendAvx2, "avx2"});
#endif
  return r;
}

// A block of n samples with the value bad at sample at (on the left when left, else on the right
// for the insert; the send's bus is mono) leaves the unit as freshly initialised: it then renders
// exactly what a fresh unit renders.
void expectRestart(ModDelay& md, const Params& p, const Render& path, bool send, int n, int at, float bad, bool left) {
  std::vector<float> buf(2 * n, 0.25f), bus(n, 0.25f);
  bus[at] = bad;
  buf[2 * at + (left ? 0 : 1)] = bad;
  auto render = [&](ModDelay& unit, std::vector<float>& b) {
    if (send) {
      path.send(unit, bus.data(), b.data(), n);
    } else {
      path.insert(unit, b.data(), n);
    }
  };
  render(md, buf);
  EXPECT_EQ(md.writePos, 0);
  EXPECT_EQ(md.lfoPhase, 0u);
  for (int k = 0; k <= md.lineMask; ++k) {
    ASSERT_EQ(md.lineL[k], 0.0f);
    ASSERT_EQ(md.lineR[k], 0.0f);
  }
  // Against a fresh unit on its own lines.
  std::vector<float> freshL(md.lineMask + 1, 0.0f), freshR(md.lineMask + 1, 0.0f);
  ModDelay fresh{};
  fresh.lineL = freshL.data();
  fresh.lineR = freshR.data();
  fresh.lineMask = md.lineMask;
  modDelayInit(fresh);
  modDelaySet(fresh, p.data());
  bus.assign(n, 0.25f);
  std::vector<float> a(2 * n, 0.25f), b(2 * n, 0.25f);
  for (int block = 0; block < 20; ++block) {
    render(md, a);
    render(fresh, b);
    ASSERT_EQ(a, b);
  }
}

// An infinity or NaN in either line, from the steps side by side or from the ones after them.
TEST_F(ModDelayTest, NonFiniteBlockRestartsTheUnit) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  struct Where {
    int n;  // block length
    int at;  // the bad sample
  };
  const Where wheres[] = {{128, 40}, {131, 129}};
  Params p;
  p.mix = 100;
  p.feedback = 110;
  p.lengthL = 3;
  p.lengthR = 5;
  p.depth = 40;
  p.rate = 80;
  for (const Render& path : renders()) {
    for (const Where& where : wheres) {
      for (bool send : {false, true}) {
        for (size_t e = 0; e < std::size(bad); ++e) {
          SCOPED_TRACE(testing::Message() << path.name << " n " << where.n << " at " << where.at << " bad " << bad[e]
                                          << (send ? " send" : " insert"));
          expectRestart(make(kChannelLine, p), p, path, send, where.n, where.at, bad[e], e % 2 == 0);
        }
      }
    }
  }
}

// Long blocks run four (or eight) steps at a time where no read of the four (eight) meets one of
// their writes; blocks of one to three samples always step one by one. All must give the same
// bits, outputs and lines, on both line lengths, with the nearest reads on either side of those
// bounds (set directly), a base beyond the line length, through the write position's wrap, and
// in blocks of lengths around the widths.
TEST_F(ModDelayTest, LongBlocksMatchStepByStep) {
  struct Case {
    int line;
    Params p;
    int baseL = -1;  // >= 0: overrides the converted base delays
    int baseR = -1;
  };
  const Case cases[] = {
      {kChannelLine, {96, 90, 20, 24, 60, 40, 32}},
      {kChannelLine, {128, 120, 1, 1, 128, 128, 0}},  // base 8, the deepest and fastest sweep
      {kChannelLine, {10, 0, 50, 60, 90, 20, 64}},
      {kChannelLine, {90, 100, 0, 0, 110, 30, 80}, 5, 4},  // the nearest reads four steps allow
      {kChannelLine, {90, 100, 0, 0, 110, 30, 80}, 4, 4},  // one nearer on the left: step by step
      {kChannelLine, {90, 100, 0, 0, 110, 30, 80}, 5, 3},  // on the right
      {kChannelLine, {90, 100, 0, 0, 110, 30, 80}, 9, 8},  // the nearest reads eight steps allow
      {kChannelLine, {90, 100, 0, 0, 110, 30, 80}, 8, 8},  // one nearer on the left: four at a time
      {kChannelLine, {90, 100, 0, 0, 110, 30, 80}, 9, 7},  // on the right
      {kChannelLine, {90, 100, 0, 0, 110, 0, 80}, 5, 4},  // no depth
      {kChannelLine, {90, 100, 0, 0, 110, 128, 80}, 2048 + 6, 2048 + 1030},  // bases past the line
      {kChannelLine, {90, 100, 0, 0, 110, 128, 80}, 1026, 1025},  // the farthest reads (depth 1023)
      {kChannelLine, {90, 100, 0, 0, 110, 128, 80}, 1027, 1025},  // one farther on the left
      {kChannelLine, {90, 100, 0, 0, 110, 128, 80}, 1026, 1026},  // on the right
      {kMasterLine, {100, 100, 128, 100, 50, 128, 96}},
      {kMasterLine, {70, 30, 2, 1, 20, 90, 40}},
  };
  const int total = 34000;  // past both lines' lengths
  std::vector<float> input(2 * total);
  uint32_t seed = 99u;
  for (float& v : input) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int32_t>(seed)) * 0x1p-31f;
  }
  // Unit 0 in blocks of at most 3 (step by step), the others in lengths around the widths and
  // uneven ones, each through one render.
  const int lengths[] = {128, 1, 3, 4, 5, 7, 8, 9, 127, 280, 41, 82, 123};
  const std::vector<Render> paths = renders();
  const size_t count = paths.size() + 1;
  for (const Case& c : cases) {
    for (bool send : {false, true}) {
      std::vector<std::vector<float>> lines(2 * count);
      std::vector<ModDelay> units(count);
      std::vector<std::vector<float>> outs(count);
      for (size_t u = 0; u < count; ++u) {
        lines[2 * u].assign(c.line, 0.0f);
        lines[2 * u + 1].assign(c.line, 0.0f);
        units[u] = ModDelay{};
        units[u].lineL = lines[2 * u].data();
        units[u].lineR = lines[2 * u + 1].data();
        units[u].lineMask = c.line - 1;
        modDelayInit(units[u]);
        modDelaySet(units[u], c.p.data());
        if (c.baseL >= 0) {
          units[u].baseDelayL = c.baseL;
          units[u].baseDelayR = c.baseR;
        }
        outs[u] = send ? std::vector<float>(2 * total, 0.0f) : input;
        const Render& path = paths[u == 0 ? 0 : u - 1];
        for (int start = 0, b = 0; start < total; ++b) {
          int len = u == 0 ? b % 3 + 1 : lengths[b % std::size(lengths)];
          len = std::min(len, total - start);
          if (send) {
            path.send(units[u], input.data() + start, outs[u].data() + 2 * start, len);
          } else {
            path.insert(units[u], outs[u].data() + 2 * start, len);
          }
          start += len;
        }
      }
      for (size_t u = 1; u < count; ++u) {
        SCOPED_TRACE(testing::Message() << paths[u - 1].name << " line " << c.line << " lengths " << c.p.lengthL << "/"
                                        << c.p.lengthR << " depth " << c.p.depth << " bases " << c.baseL << "/"
                                        << c.baseR << (send ? " send" : " insert"));
        EXPECT_EQ(std::memcmp(outs[0].data(), outs[u].data(), outs[0].size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(lines[0].data(), lines[2 * u].data(), lines[0].size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(lines[1].data(), lines[2 * u + 1].data(), lines[1].size() * sizeof(float)), 0);
        EXPECT_EQ(units[0].writePos, units[u].writePos);
        EXPECT_EQ(units[0].lfoPhase, units[u].lfoPhase);
      }
    }
  }
}

}  // namespace
}  // namespace ember
