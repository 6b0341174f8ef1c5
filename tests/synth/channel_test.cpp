// Channel strip: gains, the order of its units, sends and returns, and the link buses between
// channels within one block.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/mathutil.h"
#include "engine_fixture.h"
#include "synth/channel.h"
#include "synth/master.h"

namespace ember::test {
namespace {

std::vector<float> channelParams(const Bytes& patch) {
  return std::vector<float>(patch.begin() + VOICE_PARAM_COUNT, patch.begin() + VOICE_PARAM_COUNT + CHANNEL_PARAM_COUNT);
}

TEST(Channel, Gains) {
  Engine e;
  Channel& c = e->channels[0];
  Bytes patch = neutralPatch();
  patch[PATCH_CHAN_VOLUME] = 64;
  patch[PATCH_LINK_IN_A] = 64;
  patch[PATCH_LINK_IN_B] = 32;
  patch[PATCH_LINK_OUT_A] = 64;
  patch[PATCH_LINK_OUT_B] = 0;
  patch[PATCH_REVERB_SEND] = 64;
  patch[PATCH_DELAY_SEND] = 0;
  std::vector<float> v = channelParams(patch);
  v[7] = 0.5f;  // fxOrder rounds to even: 0
  channelSet(c, v.data());
  const float vol = 0.5f * kLevelScale;
  EXPECT_EQ(c.volGain, vol);
  EXPECT_EQ(c.linkInGainA, 0.5f);  // returns without the 0.6
  EXPECT_EQ(c.linkInGainB, 0.25f);
  EXPECT_EQ(c.linkOutGainA, vol);
  EXPECT_EQ(c.linkOutGainB, 0.0f);
  EXPECT_EQ(c.reverbGain, vol * vol);  // sends follow the volume
  EXPECT_EQ(c.delayGain, 0.0f);
  EXPECT_EQ(c.orderSwap, 0);
  v[7] = 1.5f;
  channelSet(c, v.data());
  EXPECT_EQ(c.orderSwap, 2);
}

// A strip with a distortion and a chorus, fed a fixed block.
struct Strip {
  Engine e;
  Channel* c;
  std::vector<float> input;
  explicit Strip(const Bytes& patch) : e({patch}) {
    c = &e->channels[0];
    std::vector<float> v = channelParams(patch);
    channelSet(*c, v.data());
    input.resize(2 * 128);
    for (int i = 0; i < 128; ++i) {
      input[2 * i] = std::sin(0.05f * static_cast<float>(i)) * 0.8f;
      input[2 * i + 1] = std::sin(0.031f * static_cast<float>(i)) * 0.6f;
    }
    std::memcpy(e->channelBuf, input.data(), input.size() * sizeof(float));
  }
};

Bytes colouredPatch(uint8_t fxOrder) {
  Bytes p = neutralPatch();
  p[PATCH_FX_ORDER] = fxOrder;
  p[PATCH_BOOST_AMOUNT] = 20;
  p[PATCH_CHAN_DIST] = 1;  // overdrive
  p[PATCH_CHAN_DIST + 1] = 100;
  p[PATCH_CHAN_DIST + 2] = 64;
  p[PATCH_CHAN_DIST + 3] = 64;
  const uint8_t chorus[7] = {96, 80, 3, 4, 60, 30, 32};
  for (int i = 0; i < 7; ++i) p[PATCH_CHAN_DELAY + i] = chorus[i];
  const uint8_t comp[9] = {1, 0, 0, 2, 40, 64, 10, 30, 64};
  for (int i = 0; i < 9; ++i) p[PATCH_CHAN_COMP + i] = comp[i];
  return p;
}

// The strip's unit order, checked against the units run by hand on copies of the records.
TEST(Channel, UnitOrder) {
  for (uint8_t order : {0, 1, 2}) {
    Strip s(colouredPatch(order));
    Channel ref = *s.c;
    std::vector<float> buf = s.input;
    std::vector<float> scratch(2 * BLOCK_MAX);
    dcRenderStereo(ref.dcIn, buf.data(), buf.data(), 128);
    compRender(ref.comp, buf.data(), 128, scratch.data());
    boostRender(ref.boost, buf.data(), 128);
    if (order == 0) {
      distRenderStereo(ref.dist, buf.data(), buf.data(), 128);
      dcRenderStereo(ref.dcOut, buf.data(), buf.data(), 128);
      modDelayRenderInsert(ref.chorus, buf.data(), 128);
    } else {
      modDelayRenderInsert(ref.chorus, buf.data(), 128);
      distRenderStereo(ref.dist, buf.data(), buf.data(), 128);
      dcRenderStereo(ref.dcOut, buf.data(), buf.data(), 128);
    }
    channelRender(*s.e, *s.c, 128);
    EXPECT_EQ(0, std::memcmp(s.e->channelBuf, buf.data(), buf.size() * sizeof(float))) << int(order);
    // The two orders really differ on this material.
    Strip other(colouredPatch(order == 0 ? 1 : 0));
    channelRender(*other.e, *other.c, 128);
    EXPECT_NE(0, std::memcmp(other.e->channelBuf, buf.data(), buf.size() * sizeof(float)));
  }
}

TEST(Channel, SendsAndMasterMix) {
  Bytes patch = colouredPatch(0);
  patch[PATCH_CHAN_VOLUME] = 90;
  patch[PATCH_REVERB_SEND] = 100;
  patch[PATCH_DELAY_SEND] = 50;
  patch[PATCH_LINK_OUT_A] = 127;
  patch[PATCH_LINK_OUT_B] = 30;
  Strip s(patch);
  for (int i = 0; i < 2 * 128; ++i) s.e->masterBuf[i] = 0.125f;  // the strip adds
  std::memset(s.e->reverbBus, 0, sizeof s.e->reverbBus);
  std::memset(s.e->delayBus, 0, sizeof s.e->delayBus);
  std::memset(s.e->linkBusA, 0, sizeof s.e->linkBusA);
  std::memset(s.e->linkBusB, 0, sizeof s.e->linkBusB);
  channelRender(*s.e, *s.c, 128);
  const float* out = s.e->channelBuf;  // the processed channel
  for (int i = 0; i < 128; ++i) {
    float l = out[2 * i], r = out[2 * i + 1];
    ASSERT_EQ(s.e->reverbBus[i], (l + r) * s.c->reverbGain) << i;  // the sum, not the mean
    ASSERT_EQ(s.e->delayBus[i], (l + r) * s.c->delayGain) << i;
    ASSERT_EQ(s.e->linkBusA[2 * i], l * s.c->linkOutGainA);
    ASSERT_EQ(s.e->linkBusB[2 * i + 1], r * s.c->linkOutGainB);
    ASSERT_EQ(s.e->masterBuf[2 * i], 0.125f + l * s.c->volGain);
    ASSERT_EQ(s.e->masterBuf[2 * i + 1], 0.125f + r * s.c->volGain);
  }
}

TEST(Channel, VolumeZeroSilencesMasterAndSendsButNotLinks) {
  Bytes patch = colouredPatch(0);
  patch[PATCH_CHAN_VOLUME] = 0;
  patch[PATCH_REVERB_SEND] = 127;
  patch[PATCH_DELAY_SEND] = 127;
  patch[PATCH_LINK_OUT_A] = 127;
  Strip s(patch);
  std::memset(s.e->masterBuf, 0, sizeof s.e->masterBuf);
  std::memset(s.e->linkBusA, 0, sizeof s.e->linkBusA);
  channelRender(*s.e, *s.c, 128);
  bool linked = false;
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(s.e->masterBuf[2 * i], 0.0f);
    ASSERT_EQ(s.e->reverbBus[i], 0.0f);
    ASSERT_EQ(s.e->delayBus[i], 0.0f);
    ASSERT_EQ(s.e->linkBusA[2 * i], s.e->channelBuf[2 * i] * s.c->linkOutGainA);
    linked = linked || s.e->linkBusA[2 * i] != 0.0f;
  }
  EXPECT_TRUE(linked);
}

TEST(Channel, LinkReturnsAreAddedBeforeProcessing) {
  Bytes patch = colouredPatch(1);
  patch[PATCH_LINK_IN_A] = 64;
  patch[PATCH_LINK_IN_B] = 128 - 1;
  Strip s(patch);
  for (int i = 0; i < 2 * 128; ++i) {
    s.e->linkBusA[i] = 0.01f * static_cast<float>(i % 17);
    s.e->linkBusB[i] = -0.02f * static_cast<float>(i % 5);
  }
  Strip ref(patch);
  for (int i = 0; i < 2 * 128; ++i) {
    float x = ref.e->channelBuf[i] + s.e->linkBusA[i] * s.c->linkInGainA;
    ref.e->channelBuf[i] = x + s.e->linkBusB[i] * s.c->linkInGainB;
  }
  std::memset(ref.e->linkBusA, 0, sizeof ref.e->linkBusA);
  std::memset(ref.e->linkBusB, 0, sizeof ref.e->linkBusB);
  channelRender(*s.e, *s.c, 128);
  channelRender(*ref.e, *ref.c, 128);
  EXPECT_EQ(0, std::memcmp(s.e->channelBuf, ref.e->channelBuf, 2 * 128 * sizeof(float)));
}

// A sender and a receiver on the link bus: the receiver hears the sender only when it is the
// higher channel, because channels render in ascending order and the buses start each block
// empty.
TEST(Channel, LinkBusReachesOnlyHigherChannels) {
  Bytes sender = neutralPatch();
  sender[PATCH_CHAN_VOLUME] = 0;
  sender[PATCH_LINK_OUT_A] = 127;
  Bytes mute = sender;
  mute[PATCH_LINK_OUT_A] = 0;
  Bytes receiver = neutralPatch();
  receiver[PATCH_OSC1 + 5] = 0;  // a silent voice keeps the strip running
  receiver[PATCH_CHAN_VOLUME] = 127;
  receiver[PATCH_LINK_IN_A] = 127;

  // programs: 0 sender, 1 receiver, 2 muted sender
  auto run = [&](uint8_t senderChannel, uint8_t receiverChannel, uint8_t senderProgram) {
    Engine e({sender, receiver, mute});
    send(*e,
         {static_cast<uint8_t>(0xC0 + senderChannel), senderProgram, static_cast<uint8_t>(0xC0 + receiverChannel), 1,
          static_cast<uint8_t>(0x90 + senderChannel), 60, 127, static_cast<uint8_t>(0x90 + receiverChannel), 60, 127});
    return e.render(4 * 128);
  };
  std::vector<float> up = run(2, 5, 0), upMuted = run(2, 5, 2);
  std::vector<float> down = run(5, 2, 0), downMuted = run(5, 2, 2);
  EXPECT_NE(0, std::memcmp(up.data(), upMuted.data(), up.size() * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(down.data(), downMuted.data(), down.size() * sizeof(float)));
  float peak = 0.0f;
  for (float x : up) peak = std::fmax(peak, std::fabs(x));
  EXPECT_GT(peak, 0.05f);
}

// The strips side by side equal channelRender and the meter on each strip in turn, block after
// block, for the strips of patches: both meter modes, and a NaN that the meters must see.
void expectStripsEqualOneByOne(const std::vector<Bytes>& patches) {
  const int count = static_cast<int>(patches.size());
  Engine side;
  Engine single;
  std::vector<int> channels(count);
  for (int k = 0; k < count; ++k) {
    channels[k] = k;
    std::vector<float> v = channelParams(patches[k]);
    channelSet(side->channels[k], v.data());
    channelSet(single->channels[k], v.data());
  }
  const int n = 128;
  for (int block = 0; block < 6; ++block) {
    // Peak meters, then mean-square ones; a NaN in the neutral strip's third block.
    for (SynthState* st : {&*side, &*single}) st->meterMode = block < 4 ? 0 : 1;
    for (SynthState* st : {&*side, &*single}) {
      std::memset(st->masterBuf, 0, sizeof(float) * 2 * n);
      std::memset(st->reverbBus, 0, sizeof(float) * n);
      std::memset(st->delayBus, 0, sizeof(float) * n);
    }
    std::vector<std::vector<float>> outs(count);
    for (int k = 0; k < count; ++k) {
      for (int i = 0; i < 2 * n; ++i) {
        const float t = static_cast<float>(block * 2 * n + i);
        side->stripBuf[k][i] = std::sin(0.013f * static_cast<float>(k + 1) * t) * 0.7f + 0.05f;
      }
      if (block == 2 && k == 0) side->stripBuf[k][77] = std::numeric_limits<float>::quiet_NaN();
      std::memcpy(single->channelBuf, side->stripBuf[k], sizeof(float) * 2 * n);
      channelRender(*single, single->channels[k], n);
      const float* buf = single->channelBuf;
      float* meter = single->channelMeter[k];
      updateMeters(*single, &buf, &meter, 1, n);
      outs[k].assign(buf, buf + 2 * n);
    }
    channelRenderStrips(*side, channels.data(), count, n);
    for (int k = 0; k < count; ++k) {
      EXPECT_EQ(0, std::memcmp(side->stripBuf[k], outs[k].data(), sizeof(float) * 2 * n)) << "strip " << k;
      EXPECT_EQ(side->channelMeter[k][0], single->channelMeter[k][0]) << "strip " << k;
      EXPECT_EQ(side->channelMeter[k][1], single->channelMeter[k][1]) << "strip " << k;
    }
    EXPECT_EQ(0, std::memcmp(side->masterBuf, single->masterBuf, sizeof(float) * 2 * n));
    EXPECT_EQ(0, std::memcmp(side->reverbBus, single->reverbBus, sizeof(float) * n));
    EXPECT_EQ(0, std::memcmp(side->delayBus, single->delayBus, sizeof(float) * n));
  }
}

// Strips with nothing between their DC blockers (whose blockers run in one pass, four or eight
// to a pass) among strips with one unit or several there, the chorus before the blocker or after
// it; as many strips as that, and every strip with more of the quiet ones.
TEST(Channel, StripsSideBySideEqualOneByOne) {
  const auto with = [](uint8_t fxOrder, int index, std::initializer_list<uint8_t> bytes) {
    Bytes p = neutralPatch();
    p[PATCH_FX_ORDER] = fxOrder;
    p[PATCH_REVERB_SEND] = 70;
    p[PATCH_DELAY_SEND] = 50;
    int i = index;
    for (uint8_t b : bytes) p[i++] = b;
    return p;
  };
  const std::initializer_list<uint8_t> chorus = {96, 80, 3, 4, 60, 30, 32};
  const std::vector<Bytes> patches = {
      neutralPatch(),
      with(1, PATCH_CHAN_DELAY, chorus),  // chorus before the output blocker
      colouredPatch(0),
      with(0, PATCH_CHAN_DELAY, chorus),  // after it
      with(0, PATCH_BOOST_AMOUNT, {20}),
      with(0, PATCH_CHAN_COMP, {1, 0, 0, 2, 40, 64, 10, 30, 64}),
      colouredPatch(1),
      with(0, PATCH_CHAN_DIST, {2, 90, 64, 70}),
      with(1, PATCH_CHAN_VOLUME, {100}),  // order 1, no chorus
  };
  expectStripsEqualOneByOne(patches);
  std::vector<Bytes> all(CHANNEL_COUNT);
  for (size_t k = 0; k < all.size(); ++k) all[k] = patches[(k % 3 == 2 ? 0 : k) % patches.size()];  // more quiet strips
  expectStripsEqualOneByOne(all);
}

}  // namespace
}  // namespace ember::test
