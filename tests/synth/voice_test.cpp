// Voice setup and render chain: pan and balance gains, retrigger modes, the filter routings,
// the amplitude ramp and the mix into the channel buffer.
#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/mathutil.h"
#include "engine_fixture.h"
#include "fx/dcfilter.h"
#include "fx/dist.h"
#include "synth/voice.h"

namespace ember::test {
namespace {

std::vector<float> neutralParams() {
  Bytes p = neutralPatch();
  return std::vector<float>(p.begin(), p.begin() + VOICE_PARAM_COUNT);
}

// A set that skips the units whose parameters repeat leaves the voice as a full set does: every
// unit's slice in turn is changed alone (and the transpose, which the oscillators read), over
// blocks that reach the ladder and the distortion's filter modes.
TEST(Voice, SetSkippingRepeatedUnitsEqualsAFullSet) {
  setSampleRate(44100);
  std::vector<float> base(VOICE_PARAM_COUNT);
  for (int i = 0; i < VOICE_PARAM_COUNT; ++i) base[i] = static_cast<float>((i * 37 + 11) % 128);
  base[20] = 6;  // filter 1 a ladder
  base[28] = 9;  // distortion in a filter mode
  for (int changed = 0; changed < VOICE_PARAM_COUNT; ++changed) {
    std::vector<float> next = base;
    next[changed] = next[changed] + 1.5f;
    Voice full{};
    voiceInit(full);
    full.note = 60;
    voiceSet(full, base.data());
    Voice skipping = full;
    voiceSet(full, next.data());
    voiceSet(skipping, next.data(), changedBits(next.data(), base.data(), VOICE_PARAM_COUNT));
    EXPECT_EQ(std::memcmp(&full, &skipping, sizeof(Voice)), 0) << "parameter " << changed;
  }
}

TEST(Voice, PanGains) {
  struct Case {
    float pan, left, right, tolerance;
  };
  // 0, 128: exact; 64 and 127 as rounded decimals.
  for (Case c : {Case{0.0f, 1.0f, 0.0f, 0.0f}, Case{128.0f, 0.0f, 1.0f, 0.0f}, Case{64.0f, 0.7071f, 0.7071f, 5e-5f},
                 Case{127.0f, 0.0884f, 0.9961f, 5e-5f}}) {
    auto voice = std::make_unique<Voice>();
    std::vector<float> p = neutralParams();
    p[PATCH_PAN] = c.pan;
    voiceSet(*voice, p.data());
    EXPECT_NEAR(voice->panGainL, c.left, c.tolerance) << c.pan;
    EXPECT_NEAR(voice->panGainR, c.right, c.tolerance) << c.pan;
  }
}

TEST(Voice, BalanceAndRoundedSettings) {
  struct Case {
    float balance, gain1, gain2;
  };
  for (Case c : {Case{64.0f, 1.0f, 1.0f}, Case{0.0f, 1.0f, 0.0f}, Case{127.0f, 1.0f / 64.0f, 1.0f},
                 Case{32.0f, 1.0f, 0.5f}, Case{128.0f, 0.0f, 1.0f}}) {
    auto voice = std::make_unique<Voice>();
    std::vector<float> p = neutralParams();
    p[PATCH_FILTER_BALANCE] = c.balance;
    p[PATCH_FILTER_ROUTING] = 2.5f;  // ties to even: 2
    p[PATCH_RETRIG_MODE] = 1.5f;  // 2
    p[PATCH_TRANSPOSE] = 70.0f;
    voiceSet(*voice, p.data());
    EXPECT_EQ(voice->balanceGain1, c.gain1) << c.balance;
    EXPECT_EQ(voice->balanceGain2, c.gain2) << c.balance;
    EXPECT_EQ(voice->filterRouting, 2);
    EXPECT_EQ(voice->retrigMode, 2);
    EXPECT_EQ(voice->transpose, 6.0f);
  }
}

// What a note-on resets, by retrigger mode, on a voice that has been playing.
TEST(Voice, RetriggerModes) {
  struct Case {
    uint8_t mode;
    bool phases, everything;
  };
  for (Case c : {Case{0, false, false}, Case{1, true, false}, Case{5, true, false}, Case{2, true, true}}) {
    Bytes patch = neutralPatch();
    patch[PATCH_RETRIG_MODE] = c.mode;
    patch[PATCH_VCF1] = 1;  // low-pass, so the filter has state
    patch[PATCH_ENV1 + 4] = 64;
    patch[PATCH_MAX_POLY] = 1;  // the second note takes the same voice
    Engine e({patch});
    send(*e, {0x90, 60, 100});
    e.render(5 * 128);
    send(*e, {0x80, 60, 0});
    e.render(2 * 128);  // releasing
    Voice before = e->voices[0];
    ASSERT_GT(before.env[0].level, 0.0f);
    ASSERT_NE(before.osc[0].phase, 0u);
    send(*e, {0x90, 62, 100});
    const Voice& v = e->voices[0];
    EXPECT_EQ(v.note, 62);
    EXPECT_EQ(v.gate, 1);
    EXPECT_EQ(v.env[0].stage, EnvStage::Attack);
    EXPECT_EQ(v.osc[0].phase == 0u, c.phases) << int(c.mode);
    if (c.everything) {
      EXPECT_EQ(v.env[0].level, 0.0f);
      EXPECT_EQ(v.env[1].level, 0.0f);
      EXPECT_EQ(v.amp, 0.0f);
      EXPECT_EQ(v.vcf[0].svfLow, 0.0f);
      EXPECT_EQ(v.osc[0].noiseSeed, 0xDEADBEEFu);
    } else {
      // The attack continues from the released level: no click.
      EXPECT_EQ(v.env[0].level, before.env[0].level) << int(c.mode);
      EXPECT_EQ(v.amp, before.amp);
      EXPECT_EQ(v.vcf[0].svfLow, before.vcf[0].svfLow);
    }
  }
}

// A voice on a playing engine, and the same chain run by hand on copies of its units.
struct ChainFixture {
  Engine e;
  explicit ChainFixture(const Bytes& patch) : e({patch}) {
    send(*e, {0x90, 60, 100});
    e.render(2 * 128);
    std::memset(e->channelBuf, 0, sizeof e->channelBuf);
  }
  Voice& voice() { return e->voices[0]; }
};

Bytes twoFilterPatch(uint8_t routing, uint8_t balance) {
  Bytes p = neutralPatch();
  p[PATCH_OSC2] = 1;  // a saw beside the sine
  p[PATCH_OSC2 + 4] = 0;
  p[PATCH_OSC2 + 5] = 40;
  p[PATCH_VCF1] = 1;  // low-pass
  p[PATCH_VCF1 + 1] = 70;
  p[PATCH_VCF1 + 2] = 40;
  p[PATCH_VCF2] = 3;  // high-pass
  p[PATCH_VCF2 + 1] = 90;
  p[PATCH_FILTER_ROUTING] = routing;
  p[PATCH_FILTER_BALANCE] = balance;
  return p;
}

// The mono chain of a voice up to the DC blocker, computed on copies of its units.
std::vector<float> referenceChain(Voice v, const SynthState& s, int routing, int n, Voice* after = nullptr) {
  std::vector<float> buf(n, 0.0f), buf2(n, 0.0f);
  for (int i = 0; i < 3; ++i) oscRender(v.osc[i], buf.data(), n, s.linkBusA, s.linkBusB);
  if (routing == 0) {
    vcfRender(v.vcf[0], buf.data(), buf.data(), n);
  } else if (routing == 2) {
    vcfRender(v.vcf[1], buf.data(), buf2.data(), n);
    vcfRender(v.vcf[0], buf.data(), buf.data(), n);
    for (int i = 0; i < n; ++i) buf[i] = buf[i] * v.balanceGain1 + buf2[i] * v.balanceGain2;
  } else {
    vcfRender(v.vcf[0], buf.data(), buf.data(), n);
    vcfRender(v.vcf[1], buf.data(), buf.data(), n);
  }
  distRenderMono(v.dist, buf.data(), buf.data(), n);
  dcRenderMono(v.dc, buf.data(), buf.data(), n);
  if (after) *after = v;
  return buf;
}

TEST(Voice, FilterRoutings) {
  struct Case {
    uint8_t routing;
    int as;  // the routing it behaves like
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 1}, Case{127, 1}}) {
    ChainFixture f(twoFilterPatch(c.routing, 64));
    Voice after;
    std::vector<float> ref = referenceChain(f.voice(), *f.e, c.as, 128, &after);
    Voice before = f.voice();
    voiceRender(*f.e, f.voice(), 128);
    EXPECT_EQ(0, std::memcmp(f.e->voiceBuf, ref.data(), 128 * sizeof(float))) << int(c.routing);
    EXPECT_EQ(f.voice().vcf[1].svfBand, after.vcf[1].svfBand) << int(c.routing);
    if (c.routing == 0) {
      // Filter 2 is not run: its state does not advance.
      EXPECT_EQ(0, std::memcmp(&f.voice().vcf[1], &before.vcf[1], sizeof(Vcf)));
    } else {
      EXPECT_NE(f.voice().vcf[1].svfBand, before.vcf[1].svfBand) << int(c.routing);
    }
  }
}

TEST(Voice, ParallelWithFilterTwoMutedIsFilterOneAlone) {
  ChainFixture f(twoFilterPatch(2, 0));
  ASSERT_EQ(f.voice().balanceGain2, 0.0f);
  Voice before = f.voice();
  std::vector<float> ref = referenceChain(f.voice(), *f.e, 0, 128);
  voiceRender(*f.e, f.voice(), 128);
  EXPECT_EQ(0, std::memcmp(f.e->voiceBuf, ref.data(), 128 * sizeof(float)));
  EXPECT_NE(f.voice().vcf[1].svfBand, before.vcf[1].svfBand);  // filter 2 still runs
}

// amp 0 rising to an envelope output of 64 over a 128-sample frame: sample i is scaled by
// i/256, and every sample gains 2^-18 on both sides.
TEST(Voice, AmplitudeRampAndPan) {
  Bytes patch = neutralPatch();
  patch[PATCH_PAN] = 32;
  ChainFixture f(patch);
  Voice& v = f.voice();
  v.amp = 0.0f;
  v.env[0].out = 64.0f;
  v.env[0].level = 64.0f;
  v.env[0].stage = EnvStage::Sustain;
  v.env[0].sustainFactor = 1.0f;
  v.env[0].gain = 1.0f;
  voiceControlTick(v);
  ASSERT_EQ(v.ampStep, 0.5f / 128.0f);
  voiceRender(*f.e, v, 128);
  const float* mono = f.e->voiceBuf;
  for (int i = 0; i < 128; ++i) {
    float y = mono[i] * (static_cast<float>(i) / 256.0f);
    ASSERT_EQ(f.e->channelBuf[2 * i], y * v.panGainL + antiDenormal) << i;
    ASSERT_EQ(f.e->channelBuf[2 * i + 1], y * v.panGainR + antiDenormal) << i;
  }
  EXPECT_EQ(v.amp, 0.5f);
}

TEST(Voice, SilentVoiceStillAddsTheOffset) {
  ChainFixture f(neutralPatch());
  Voice& v = f.voice();
  v.amp = 0.0f;
  v.ampStep = 0.0f;
  for (int i = 0; i < 2 * 128; ++i) f.e->channelBuf[i] = 0.0f;
  voiceRender(*f.e, v, 128);
  for (int i = 0; i < 2 * 128; ++i) ASSERT_EQ(f.e->channelBuf[i], antiDenormal) << i;
}

TEST(Voice, ControlTickFreesTheVoiceWhenItsEnvelopeEnds) {
  Bytes patch = neutralPatch();
  patch[PATCH_ENV1 + 4] = 0;  // release 0: ends in one tick
  Engine e({patch});
  send(*e, {0x90, 60, 100});
  e.render(128);
  send(*e, {0x80, 60, 0});
  EXPECT_EQ(e->voiceChannel[0], 0);
  e.render(128);
  EXPECT_EQ(e->voiceChannel[0], -1);
}

}  // namespace
}  // namespace ember::test
