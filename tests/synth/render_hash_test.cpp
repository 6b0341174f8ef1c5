// Whole-render regression checks: hashes of seeded renders that must not move when the frame
// loop is reorganised for speed (set routines skipped on unchanged parameters, channel strips
// interleaved). The songs cover the strip's paths: every effect order, modulated voice and
// channel parameters, re-struck notes on a retriggering patch, link buses read by a later
// channel, and two engines at different rates rendering in turn.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "support/hash.h"
#include "synth/voice_lanes.h"

namespace ember::test {
namespace {

using testsupport::fnv1a;

// A saw through a resonant ladder with LFO 1 on the cutoff (it moves every frame) and key
// tracking on the pan; the strip gets its own distortion, boost, chorus, compressor and sends.
Bytes stripPatch(int variant) {
  Bytes p = neutralPatch();
  p[PATCH_OSC1] = 1;
  p[PATCH_OSC1 + 4] = static_cast<uint8_t>(20 + 13 * variant);
  p[PATCH_OSC2] = static_cast<uint8_t>(2 + variant % 3);
  p[PATCH_OSC2 + 5] = 40;
  p[PATCH_VCF1] = 6;
  p[PATCH_VCF1 + 1] = 70;
  p[PATCH_VCF1 + 2] = 90;
  p[PATCH_LFO1 + 3] = static_cast<uint8_t>(70 + 9 * variant);
  p[PATCH_LFO1 + 6] = 40;
  p[PATCH_RETRIG_MODE] = static_cast<uint8_t>(variant % 3);
  p[PATCH_MAX_POLY] = 4;
  addRoute(p, 10, 100, 21);  // LFO 1 -> cutoff 1
  addRoute(p, 12, 90, 0);  // note -> pan
  p[PATCH_FX_ORDER] = static_cast<uint8_t>(variant & 1);
  p[PATCH_BOOST_AMOUNT] = static_cast<uint8_t>(variant % 2 ? 50 : 0);
  p[PATCH_CHAN_DIST] = static_cast<uint8_t>(variant % 4 == 0 ? 1 : 5 + variant);
  p[PATCH_CHAN_DIST + 1] = 40;
  p[PATCH_CHAN_DIST + 2] = 70;
  p[PATCH_CHAN_DIST + 3] = 60;
  const uint8_t chorus[7] = {90, 70, 20, 30, 50, 40, 80};
  for (int i = 0; i < 7; ++i) p[PATCH_CHAN_DELAY + i] = chorus[i];
  const uint8_t comp[9] = {
      static_cast<uint8_t>(1 + variant % 3), static_cast<uint8_t>(variant % 2), 1, 20, 40, 100, 30, 50, 70};
  for (int i = 0; i < 9; ++i) p[PATCH_CHAN_COMP + i] = comp[i];
  p[PATCH_REVERB_SEND] = 60;
  p[PATCH_DELAY_SEND] = static_cast<uint8_t>(30 * (variant % 2));
  addRoute(p, 11, 90, static_cast<uint8_t>(PATCH_CHAN_VOLUME));  // LFO 2 -> channel volume
  p[PATCH_LFO2 + 3] = 90;
  p[PATCH_LFO2 + 6] = 30;
  return p;
}

struct Case {
  std::string name;
  bool linkReader;
  uint64_t expected;
};

// Five strips at once with chords, re-strikes and releases; with linkReader channel 4 plays
// what channels 0 and 1 send into the link buses (through its returns and an AuxA oscillator).
std::vector<float> playStrips(bool linkReader) {
  std::vector<Bytes> patches;
  patches.reserve(6);
  for (int v = 0; v < 5; ++v) patches.push_back(stripPatch(v));
  if (linkReader) {
    patches[0][PATCH_LINK_OUT_A] = 100;
    patches[1][PATCH_LINK_OUT_B] = 80;
    patches[4][PATCH_LINK_IN_A] = 70;
    patches[4][PATCH_LINK_IN_B] = 60;
    patches[4][PATCH_OSC3] = 6;
    patches[4][PATCH_OSC3 + 5] = 50;
  }
  Bytes globals = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 1, 0, 1, 2, 90, 32, 20, 64, 64, 0};
  Engine e(patches, globals);
  std::vector<float> out;
  auto run = [&](int frames) {
    std::vector<float> part = e.render(frames);
    out.insert(out.end(), part.begin(), part.end());
  };
  for (int ch = 0; ch < 5; ++ch) send(*e, {static_cast<uint8_t>(0xC0 + ch), static_cast<uint8_t>(ch)});
  for (int step = 0; step < 12; ++step) {
    for (int ch = 0; ch < 5; ++ch) {
      if ((step + ch) % 3 == 0) continue;
      const uint8_t note = static_cast<uint8_t>(40 + 7 * ch + 5 * (step % 4));
      send(*e, {static_cast<uint8_t>(0x90 + ch), note, static_cast<uint8_t>(30 + 8 * step)});
    }
    run(1500 + 77 * step);
    send(*e, {0x92, static_cast<uint8_t>(54 + 5 * (step % 4)), 0});
    run(400);
  }
  for (int ch = 0; ch < 5; ++ch) send(*e, {static_cast<uint8_t>(0xB0 + ch), 123, 0});
  run(20000);
  return out;
}

TEST(RenderHash, StripSongsKeepTheirHashOnEveryPath) {
  const Case cases[] = {
      {"independent strips", false, 409690207611763753ull},
      {"link bus readers", true, 13204910602007998160ull},
  };
  for (LanePath path : {LanePath::Scalar, LanePath::Sse2, lanePathBest()}) {
    lanePathSet(path);
    for (const Case& c : cases) {
      const std::vector<float> out = playStrips(c.linkReader);
      float peak = 0.0f;
      for (float x : out) peak = x > peak ? x : peak;
      EXPECT_GT(peak, 0.05f) << c.name;
      EXPECT_EQ(fnv1a(out), c.expected) << c.name << " path " << static_cast<int>(path);
    }
  }
  lanePathSet(lanePathBest());
}

// The set routines read the rate's constants, which are shared: an engine that renders after
// another was started at a different rate recomputes with that rate's constants, every frame.
TEST(RenderHash, EnginesAtTwoRatesRenderingInTurn) {
  Engine a({stripPatch(1)});
  Engine b({stripPatch(2)});
  synthInit(*b, b.map.data(), 48000);
  synthSetGlobals(*b, b.globals.data());
  send(*a, {0x90, 60, 100});
  send(*b, {0x90, 64, 100});
  std::vector<float> out;
  for (int i = 0; i < 20; ++i) {
    std::vector<float> pa = a.render(700);
    std::vector<float> pb = b.render(700);
    out.insert(out.end(), pa.begin(), pa.end());
    out.insert(out.end(), pb.begin(), pb.end());
    if (i == 10) synthInit(*a, a.map.data(), 44100);  // a's rate is the shared one again
    if (i == 10) synthSetGlobals(*a, a.globals.data());
    if (i == 10) send(*a, {0x90, 62, 90});
  }
  EXPECT_EQ(fnv1a(out), 9907335610937821406ull);
}

}  // namespace
}  // namespace ember::test
