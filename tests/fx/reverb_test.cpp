// Reverb: coefficients and decay times, the exact first returns of both networks, the
// denormal guard, the settled output with no input, and recovery from a non-finite block.
#include "fx/reverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"
#include "support/hash.h"

namespace ember {
namespace {

struct Params {
  float size = 42.0f;
  float bright = 64.0f;
  float lowCut = 0.0f;
  float gain = 128.0f;
  const float* data() const { return &size; }
};

std::unique_ptr<Reverb> make(const Params& p) {
  auto rev = std::make_unique<Reverb>();
  reverbInit(*rev);
  reverbSet(*rev, p.data());
  return rev;
}

bool linesClear(const Reverb& rev) {
  for (float v : rev.lines) {
    if (v != 0.0f) return false;
  }
  return true;
}

class ReverbTest : public ::testing::Test {
 protected:
  void SetUp() override { setSampleRate(44100); }

  // Renders bus in engine-sized blocks into a zeroed stereo output.
  std::vector<float> run(Reverb& rev, const std::vector<float>& bus) {
    const int n = static_cast<int>(bus.size());
    std::vector<float> out(2 * n, 0.0f);
    for (int start = 0; start < n; start += 128) {
      reverbRender(rev, bus.data() + start, out.data() + 2 * start, std::min(128, n - start));
    }
    return out;
  }

  FpModeScope fp_;  // the engine renders in its own floating-point mode
};

TEST_F(ReverbTest, SetConvertsParameters) {
  auto rev = make({63, 64, 64, 32});  // decay exponent (64/64)^2 = 1: the base gains themselves
  const float base[6] = {0.9663846f, 0.9581864f, 0.9537839f, 0.9509332f, 0.9942601f, 0.9980447f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rev->combGain[i], base[i]);
  for (int j = 0; j < 2; ++j) EXPECT_EQ(rev->allpassGain[j], base[4 + j]);
  EXPECT_EQ(rev->dampCoef, 0.5f);
  EXPECT_EQ(rev->outHpCoef, 0.0625f);
  EXPECT_EQ(rev->revInGain, 0.25f);

  rev = make({0, 128, 128, 0});  // exponent 4096: no tail
  for (int i = 0; i < 4; ++i) EXPECT_LT(rev->combGain[i], 1e-30f);
  for (int j = 0; j < 2; ++j) EXPECT_LT(rev->allpassGain[j], 1e-3f);
  EXPECT_EQ(rev->dampCoef, 1.0f);
  EXPECT_EQ(rev->outHpCoef, 1.0f);
  EXPECT_EQ(rev->revInGain, 0.0f);

  setSampleRate(48000);
  rev = make({63, 64, 64, 32});
  EXPECT_EQ(rev->dampCoef, 0.5f * engineConstants.srFactor);
  EXPECT_EQ(rev->outHpCoef, 0.0625f * engineConstants.srFactor);
}

// Undamped, every left comb falls by 60 dB in 6.0 s x ((revSize + 1)/64)^2 at every sample rate,
// to within 0.1 %: its gain per pass of its line, over the line's length in seconds.
TEST_F(ReverbTest, CombDecayTimesFollowTheSize) {
  for (int sampleRate : {44100, 48000, 22050}) {
    setSampleRate(sampleRate);
    for (float size : {16.0f, 42.0f, 64.0f, 127.0f}) {
      auto rev = make({size, 128, 0, 64});
      const double law = 6.0 * std::pow((size + 1.0) / 64.0, 2.0);
      for (int i = 0; i < 4; ++i) {
        double dbPerPass = -20.0 * std::log10(static_cast<double>(rev->combGain[i]));
        double seconds = 60.0 / dbPerPass * REVERB_LINE_LENGTHS[i] / sampleRate;
        EXPECT_NEAR(seconds / law, 1.0, 0.001) << "size " << size << " comb " << i << " at " << sampleRate;
      }
    }
  }
}

// From a cleared reverb the combs' direct contributions cancel in pairs (equal damping,
// opposite input signs), so an impulse gives exact silence until the shortest comb's feedback
// returns: 1309 samples on the left, 1327 on the right.
TEST_F(ReverbTest, ImpulseIsSilentUntilTheShortestCombReturns) {
  const Params cases[] = {{42, 64, 32, 128}, {127, 128, 0, 64}, {5, 1, 127, 1}, {90, 20, 100, 128}};
  for (const Params& p : cases) {
    auto rev = make(p);
    std::vector<float> bus(1400, 0.0f);
    bus[0] = 1.0f;
    std::vector<float> out = run(*rev, bus);
    for (int i = 0; i < 1309; ++i) ASSERT_EQ(out[2 * i], 0.0f) << "left sample " << i;
    for (int i = 0; i < 1327; ++i) ASSERT_EQ(out[2 * i + 1], 0.0f) << "right sample " << i;
    EXPECT_NE(out[2 * 1309], 0.0f) << "size " << p.size;
    EXPECT_NE(out[2 * 1327 + 1], 0.0f) << "size " << p.size;
  }
}

// Undamped (revBright 128) with an exact unit impulse, the combs hold +-1 in their first slot
// and nothing else, so the first returns through the all-passes follow by hand: the shortest
// comb's gain g arrives, all-pass 1 (gain a) passes it as -a g at once and gives back
// g - a (a g) one line later; all-pass 2 (gain b) turns u into -b u and gives back r - b (b r).
TEST_F(ReverbTest, FirstReturnsThroughTheAllpasses) {
  struct Side {
    int channel, comb, allpass1, allpass2;
  };
  const Side sides[] = {{0, 1309, 220, 74}, {1, 1327, 205, 77}};
  for (float lowCut : {0.0f, 64.0f}) {
    auto rev = make({50, 128, lowCut, 128});
    const float g = rev->combGain[0];
    const float a = rev->allpassGain[0];
    const float b = rev->allpassGain[1];
    const float c = rev->outHpCoef;
    std::vector<float> bus(1600, -antiDenormal);  // line input exactly 0 ...
    bus[0] = 1.0f - antiDenormal;  // ... and exactly 1
    std::vector<float> out = run(*rev, bus);
    for (const Side& s : sides) {
      auto at = [&](int i) { return out[2 * i + s.channel]; };
      float y1 = 0.0f - a * g;  // all-pass 1 at the comb's return
      float y = 0.0f - b * y1;  // all-pass 2
      float h = 0.0f + c * (y - 0.0f);
      EXPECT_EQ(at(s.comb), y - h) << "side " << s.channel << " low cut " << lowCut;
      if (lowCut != 0.0f) continue;  // the high-pass state moves on every sample from here
      float back1 = g - a * (0.0f + a * g);
      EXPECT_EQ(at(s.comb + s.allpass1), 0.0f - b * back1) << "side " << s.channel;
      float r2 = y1;
      EXPECT_EQ(at(s.comb + s.allpass2), r2 - b * (0.0f + b * r2)) << "side " << s.channel;
    }
  }
}

// Denormal guard: a block in which a result underflowed ends with the tail cut (lines and
// states cleared, coefficients kept); a flag raised before the block does not count.
TEST_F(ReverbTest, UnderflowInTheBlockCutsTheTail) {
  const Params p{42, 64, 10, 32};
  std::vector<float> impulse(128 * 10, 0.0f);
  impulse[0] = 1.0f;
  uint32_t tinyBits = 1;  // 2^-149; times revInGain 0.25 it underflows inexactly
  float tiny;
  std::memcpy(&tiny, &tinyBits, sizeof tiny);

  for (bool underflowInBlock : {true, false}) {
    auto rev = make(p);
    run(*rev, impulse);
    ASSERT_FALSE(linesClear(*rev));  // ordinary material never trips the guard
    std::vector<float> bus(128, 0.0f), out(256, 0.0f);
    if (underflowInBlock) {
      bus[5] = tiny;
    } else {
      volatile float small = 1e-30f;
      volatile float raised = small * 1e-10f;  // raises the flag before the block
      (void)raised;
      ASSERT_TRUE(fpUnderflowRaised());
    }
    reverbRender(*rev, bus.data(), out.data(), 128);
    bool heard = false;
    for (float v : out) heard = heard || v != 0.0f;
    EXPECT_TRUE(heard);  // the block itself still carries the tail
    EXPECT_EQ(linesClear(*rev), underflowInBlock);
    if (underflowInBlock) {
      auto fresh = make(p);
      EXPECT_EQ(0, std::memcmp(rev.get(), fresh.get(), sizeof(Reverb)));
    }
  }
}

// With revGain 0 the combs still receive antiDenormal every sample: once the tail has died the
// output settles at a small constant, about 3 D at revSize 42 with revLowCut 0. With a low cut
// the high-pass removes it down to where its own step rounds away: at revLowCut 64 it stalls
// at exactly 2^-37, constant from then on.
TEST_F(ReverbTest, NoInputSettlesToAConstant) {
  struct Case {
    float lowCut;
    float low, high;
  };
  const float settled64 = std::ldexp(1.0f, -37);
  const Case cases[] = {{0, 2.5f * antiDenormal, 3.5f * antiDenormal}, {64, settled64, settled64}};
  for (const Case& c : cases) {
    auto rev = make({42, 64, c.lowCut, 0});
    std::vector<float> bus(400000, 0.0f);
    std::vector<float> out = run(*rev, bus);
    const float last = out.back();
    EXPECT_GE(last, c.low) << "low cut " << c.lowCut;
    EXPECT_LE(last, c.high) << "low cut " << c.lowCut;
    for (size_t i = out.size() - 20000; i < out.size(); ++i) ASSERT_EQ(out[i], last) << "at " << i / 2;
  }
}

// A block with an infinity or NaN in leaves the reverb as reverbClear does (lines and states
// cleared, coefficients kept): exactly a freshly initialised and set one.
// Below 44.1 kHz the rate factor would push the damping past 1 and the combs would run away
// on nothing but the anti-denormal offset.
TEST_F(ReverbTest, StaysBoundedAtLowSampleRates) {
  for (int rate : {22050, 8000}) {
    setSampleRate(rate);
    Params p;
    p.size = 42.0f;
    p.bright = 112.0f;
    p.lowCut = 128.0f;
    auto rev = make(p);
    EXPECT_EQ(rev->dampCoef, 1.0f);
    EXPECT_EQ(rev->outHpCoef, 1.0f);
    std::vector<float> bus(rate * 10, 0.0f);
    bus[0] = 1.0f;
    auto out = run(*rev, bus);
    float peak = 0.0f;
    for (float v : out) {
      ASSERT_TRUE(std::isfinite(v));
      peak = std::max(peak, std::fabs(v));
    }
    EXPECT_LT(peak, 4.0f) << rate;
  }
}

TEST_F(ReverbTest, NonFiniteBlockClearsTheTail) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float x : bad) {
    const Params p{100, 90, 20, 128};
    auto rev = make(p);
    std::vector<float> bus(2000, 0.0f);
    bus[0] = 0.7f;
    run(*rev, bus);
    std::vector<float> block(128, 0.1f);
    block[30] = x;
    block[31] = x;
    block[32] = x;
    run(*rev, block);
    auto fresh = make(p);
    EXPECT_EQ(0, std::memcmp(rev.get(), fresh.get(), sizeof(Reverb))) << x;
  }
}

// The exact output and state of both networks over a long noise input, in blocks of uneven
// lengths so that blocks end on every side of the lines' wrap points: the combs' four lanes
// side by side must give each comb's own scalar result, bit for bit.
TEST_F(ReverbTest, NoiseThroughUnevenBlocksIsExact) {
  struct Case {
    Params p;
    uint64_t out, state;
  };
  const Case cases[] = {
      {{42, 64, 0, 128}, 0xabcda622aff5ddd3ull, 0xc344857ab9704b16ull},
      {{100, 128, 20, 90}, 0x229030cf27ddcb01ull, 0x3cac421fd75049aull},
      {{7, 3, 128, 128}, 0x3107f8b1dd05a1f2ull, 0xd80954fc0b5b32b2ull},
  };
  for (const Case& c : cases) {
    auto rev = make(c.p);
    uint32_t seed = 12345u;
    std::vector<float> bus(9000);
    for (float& v : bus) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<float>(static_cast<int32_t>(seed)) * 0x1p-31f;
    }
    std::vector<float> out(2 * bus.size(), 0.0f);
    for (size_t start = 0, len = 1; start < bus.size(); start += len, len = len % 128 + 37) {
      len = std::min(len, bus.size() - start);
      reverbRender(*rev, bus.data() + start, out.data() + 2 * start, static_cast<int>(len));
    }
    testsupport::Fnv1a state;
    state.add(rev->linePos, sizeof rev->linePos);
    state.add(rev->combLp, sizeof rev->combLp);
    state.add(rev->outHp, sizeof rev->outHp);
    state.add(rev->lines, sizeof rev->lines);
    EXPECT_EQ(testsupport::fnv1a(out), c.out) << std::hex << testsupport::fnv1a(out) << " size " << c.p.size;
    EXPECT_EQ(state.value(), c.state) << std::hex << state.value() << " size " << c.p.size;
  }
}

}  // namespace
}  // namespace ember

namespace ember {
namespace {

// The reverb one sample and one operation at a time, straight from its description: combs,
// all-passes and high-pass per side, with the block's guards as the render keeps them (a product
// that underflowed inexactly, or any line slot or state written infinite or NaN, cuts the tail
// after the block).
class PlainReverb {
 public:
  explicit PlainReverb(const Reverb& set) : k_(set) { clear(); }

  void render(const float* bus, float* out, int n) {
    cut_ = false;
    for (int i = 0; i < n; ++i) {
      const float x = mul(bus[i], k_.revInGain) + antiDenormal;
      for (int side = 0; side < 2; ++side) out[2 * i + side] = out[2 * i + side] + step(side, x);
    }
    for (float v : lp_) cut_ = cut_ || !std::isfinite(v);
    for (float v : hp_) cut_ = cut_ || !std::isfinite(v);
    if (cut_) clear();
  }

  // Lines, positions and states in the record's layout.
  void expectSameState(const Reverb& rev, const char* what) const {
    for (int line = 0, at = 0; line < REVERB_LINE_COUNT; at += REVERB_LINE_LENGTHS[line], ++line) {
      ASSERT_EQ(rev.linePos[line], pos_[line]) << what << " line " << line;
      ASSERT_EQ(0, std::memcmp(rev.lines + at, lines_[line].data(), lines_[line].size() * sizeof(float)))
          << what << " line " << line;
    }
    ASSERT_EQ(0, std::memcmp(rev.combLp, lp_, sizeof lp_)) << what;
    ASSERT_EQ(0, std::memcmp(rev.outHp, hp_, sizeof hp_)) << what;
  }

 private:
  float mul(float a, float b) {
    const float r = a * b;
    const bool tiny = std::fabs(r) < std::numeric_limits<float>::min();
    if (tiny && static_cast<double>(r) != static_cast<double>(a) * static_cast<double>(b)) cut_ = true;
    return r;
  }

  float& slot(int line) {
    float& v = lines_[line][static_cast<size_t>(pos_[line])];
    if (++pos_[line] == REVERB_LINE_LENGTHS[line]) pos_[line] = 0;
    return v;
  }

  void write(float& to, float v) {
    cut_ = cut_ || !std::isfinite(v);
    to = v;
  }

  float step(int side, float x) {
    float sum = 0.0f;
    for (int j = 0; j < 4; ++j) {
      float& s = slot(6 * side + j);
      float t = mul(k_.combGain[j], s);
      t = j % 2 == 0 ? t + x : t - x;
      float& lp = lp_[4 * side + j];
      t = mul(k_.dampCoef, t - lp);
      lp = lp + t;
      write(s, lp);
      sum = j == 0 ? lp : sum + lp;
    }
    for (int a = 0; a < 2; ++a) {
      float& s = slot(6 * side + 4 + a);
      const float r = s;
      const float w = sum + mul(k_.allpassGain[a], r);
      write(s, w);
      sum = r - mul(k_.allpassGain[a], w);
    }
    float& hp = hp_[side];
    hp = hp + mul(k_.outHpCoef, sum - hp);
    return sum - hp;
  }

  void clear() {
    for (int line = 0; line < REVERB_LINE_COUNT; ++line) {
      lines_[line].assign(static_cast<size_t>(REVERB_LINE_LENGTHS[line]), 0.0f);
      pos_[line] = 0;
    }
    std::fill(std::begin(lp_), std::end(lp_), 0.0f);
    std::fill(std::begin(hp_), std::end(hp_), 0.0f);
  }

  const Reverb& k_;
  std::vector<float> lines_[REVERB_LINE_COUNT];
  int pos_[REVERB_LINE_COUNT];
  float lp_[8];
  float hp_[2];
  bool cut_ = false;
};

// Every block length, and blocks that end exactly at a line's wrap or one sample either side
// of it (all-pass 2 of each side, the shortest comb), render what the plain reverb renders, bit
// for bit, sample for sample and in every line slot: on noise, on noise that fades into
// denormals (the tail cut in the same blocks), and on noise with an infinity or NaN in it,
// also as the last sample of a block.
TEST_F(ReverbTest, EveryBlockingMatchesThePlainReverb) {
  const std::vector<std::vector<int>> blockings = {
      {1}, {3}, {4}, {5}, {127}, {128}, {280}, {74}, {73}, {75}, {77, 76, 78}, {1309}, {1308, 1, 3}, {1310, 127},
  };
  enum class Input { Noise, Fading, NaN, Infinity };
  const Params params[] = {{42, 64, 0, 128}, {100, 128, 20, 90}, {7, 3, 128, 128}};
  using Render = void (*)(Reverb&, const float*, float*, int);
  std::vector<std::pair<Render, const char*>> renders = {{reverbRender, "sse2"}};
#if !defined(EMBER_NO_LANES)
  if (__builtin_cpu_supports("avx2")) renders.emplace_back(reverbRenderAvx2, "avx2");
#endif
  for (Input input : {Input::Noise, Input::Fading, Input::NaN, Input::Infinity}) {
    std::vector<float> bus(6000);
    uint32_t seed = 777u;
    for (size_t i = 0; i < bus.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      bus[i] = static_cast<float>(static_cast<int32_t>(seed)) * 0x1p-31f;
      if (input == Input::Fading) bus[i] = std::ldexp(bus[i], -static_cast<int>(i / 16));
    }
    if (input == Input::NaN || input == Input::Infinity) {
      const float bad = input == Input::NaN ? std::numeric_limits<float>::quiet_NaN()
                                            : -std::numeric_limits<float>::infinity();
      for (size_t at : {1023u, 1309u, 4100u}) bus[at] = bad;  // 1023 ends a 128-sample block
    }
    for (const Params& p : params) {
      for (const auto& [render, path] : renders) {
        for (const std::vector<int>& blocking : blockings) {
          auto rev = make(p);
          PlainReverb plain(*rev);
          std::vector<float> out(2 * bus.size(), 0.25f);
          std::vector<float> want = out;
          size_t next = 0;
          for (size_t start = 0; start < bus.size(); ++next) {
            const int n = std::min(blocking[next % blocking.size()], static_cast<int>(bus.size() - start));
            render(*rev, bus.data() + start, out.data() + 2 * start, n);
            plain.render(bus.data() + start, want.data() + 2 * start, n);
            start += static_cast<size_t>(n);
          }
          const std::string what = std::string(path) + " input " + std::to_string(static_cast<int>(input)) + " size " +
                                   std::to_string(p.size) + " blocks of " + std::to_string(blocking[0]);
          ASSERT_EQ(0, std::memcmp(out.data(), want.data(), out.size() * sizeof(float))) << what;
          plain.expectSameState(*rev, what.c_str());
        }
      }
    }
  }
}

}  // namespace
}  // namespace ember
