// The lane renders (SSE2, and AVX2 where the processor has it) against the voice-by-voice
// chain: byte-identical output over songs that reach every oscillator mode and color, every
// filter mode and routing, every distortion mode and every retrigger mode, with chords large
// enough for full and partial lane groups and with lanes whose modes differ.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "dsp/mathutil.h"
#include "synth/voice_lanes.h"

namespace ember::test {
namespace {

struct Song {
  std::string name;
  std::vector<Bytes> patches;
  int sampleRate = 44100;
  bool linkBus = false;  // channel 0 sends to both link buses, channel 1 plays them
};

// A lead with every stage busy: saw, pulse and sine, a ladder after a low-pass, overdrive.
Bytes busyVoice() {
  Bytes p = neutralPatch();
  const uint8_t o1[6] = {1, 0, 64, 70, 30, 60};
  const uint8_t o2[6] = {2, 0, 76, 58, 40, 50};
  const uint8_t o3[6] = {3, 0, 52, 64, 64, 40};
  for (int i = 0; i < 6; ++i) {
    p[PATCH_OSC1 + i] = o1[i];
    p[PATCH_OSC2 + i] = o2[i];
    p[PATCH_OSC3 + i] = o3[i];
  }
  const uint8_t v1[3] = {1, 90, 60};
  const uint8_t v2[3] = {6, 80, 100};
  for (int i = 0; i < 3; ++i) {
    p[PATCH_VCF1 + i] = v1[i];
    p[PATCH_VCF2 + i] = v2[i];
  }
  p[PATCH_FILTER_ROUTING] = 1;
  const uint8_t dist[4] = {1, 60, 64, 70};
  for (int i = 0; i < 4; ++i) p[PATCH_DIST + i] = dist[i];
  p[PATCH_ENV1 + 0] = 20;  // a ramp in, so amp moves inside frames
  p[PATCH_MAX_POLY] = 16;
  addRoute(p, 0, 90, 21);  // velocity -> cutoff 1: lanes differ in their coefficients
  return p;
}

std::vector<Song> songs() {
  std::vector<Song> list;
  // Oscillator 2 in every mode and ring setting over a saw; oscillator 3 follows with the
  // next mode and the colors 0, 64, 127.
  for (int mode = 1; mode <= 5; ++mode) {
    for (int ring = 0; ring <= 1; ++ring) {
      Bytes p = busyVoice();
      p[PATCH_OSC2] = static_cast<uint8_t>(mode);
      p[PATCH_OSC2 + 1] = static_cast<uint8_t>(ring);
      p[PATCH_OSC3] = static_cast<uint8_t>(mode % 5 + 1);
      p[PATCH_OSC3 + 4] = static_cast<uint8_t>((mode * 64) % 191 > 127 ? 127 : (mode * 64) % 191);
      p[PATCH_OSC1 + 4] = static_cast<uint8_t>(ring ? 0 : 127);
      list.push_back({"osc mode " + std::to_string(mode) + " ring " + std::to_string(ring), {p}});
    }
  }
  {
    // Color 128 through modulation (the threshold folds to 0), noise at full color.
    Bytes p = busyVoice();
    p[PATCH_OSC1 + 4] = 127;
    p[PATCH_OSC3] = 4;
    p[PATCH_OSC3 + 4] = 127;
    addRoute(p, 0, 127, 6);  // velocity -> osc 1 color, clamped at 128
    list.push_back({"color 128", {p}});
  }
  // Filter modes in pairs, every routing (3 is serial like 1).
  for (int mode = 0; mode <= 7; ++mode) {
    for (int routing : {0, 2, 3}) {
      Bytes p = busyVoice();
      p[PATCH_VCF1] = static_cast<uint8_t>(mode);
      p[PATCH_VCF2] = static_cast<uint8_t>(7 - mode);
      p[PATCH_VCF1 + 2] = static_cast<uint8_t>(mode * 18);
      p[PATCH_FILTER_ROUTING] = static_cast<uint8_t>(routing);
      p[PATCH_FILTER_BALANCE] = static_cast<uint8_t>(routing == 2 ? 40 + mode * 8 : 64);
      list.push_back({"filter " + std::to_string(mode) + " routing " + std::to_string(routing), {p}});
    }
  }
  for (int mode = 0; mode <= 15; ++mode) {
    Bytes p = busyVoice();
    p[PATCH_DIST] = static_cast<uint8_t>(mode);
    p[PATCH_DIST + 1] = 50;
    p[PATCH_DIST + 2] = static_cast<uint8_t>(mode == 4 ? 100 : 70);
    p[PATCH_DIST + 3] = static_cast<uint8_t>(mode == 3 ? 3 : 80);
    list.push_back({"dist " + std::to_string(mode), {p}});
  }
  for (int retrig = 0; retrig <= 2; ++retrig) {
    Bytes p = busyVoice();
    p[PATCH_RETRIG_MODE] = static_cast<uint8_t>(retrig);
    p[PATCH_MAX_POLY] = 4;  // notes steal voices of their channel, so the retrigger acts on live state
    list.push_back({"retrig " + std::to_string(retrig), {p}});
  }
  {
    // Velocity moves the modes, so lanes of one group differ: oscillator, filter, routing and
    // distortion each fall back for those lanes.
    Bytes p = busyVoice();
    addRoute(p, 0, 68, 8);    // osc 2 mode
    addRoute(p, 0, 69, 20);   // filter 1 mode
    addRoute(p, 0, 66, 26);   // routing
    addRoute(p, 0, 70, 28);   // distortion mode
    addRoute(p, 0, 66, 9);    // osc 2 ring
    list.push_back({"modes differ across lanes", {p}});
  }
  {
    Bytes send = busyVoice();
    send[PATCH_LINK_OUT_A] = 100;
    send[PATCH_LINK_OUT_B] = 90;
    Bytes aux = busyVoice();
    aux[PATCH_OSC2] = 6;
    aux[PATCH_OSC3] = 7;
    aux[PATCH_OSC3 + 1] = 1;
    aux[PATCH_OSC1] = 5;  // FM over a cleared buffer
    list.push_back({"link buses and fm", {send, aux}, 44100, true});
  }
  for (int rate : {48000, 96000, 22050}) {
    list.push_back({"rate " + std::to_string(rate), {busyVoice()}, rate});
  }
  return list;
}

// Chords of 1, 3, 6 and 11 voices with varied velocities, releases, re-strikes and stolen
// voices; about two seconds.
std::vector<float> play(const Song& song, LanePath path) {
  lanePathSet(path);
  Bytes globals = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 1, 0, 1, 2, 90, 32, 20, 64, 64, 0};
  Engine e(song.patches, globals);
  synthInit(*e, e.map.data(), song.sampleRate);
  synthSetGlobals(*e, e.globals.data());
  std::vector<float> out;
  auto run = [&](int frames) {
    std::vector<float> part = e.render(frames);
    out.insert(out.end(), part.begin(), part.end());
  };
  if (song.linkBus) send(*e, {0xC1, 1});
  const int sizes[] = {1, 3, 6, 11};
  int base = 36;
  for (int chord : sizes) {
    for (int v = 0; v < chord; ++v) {
      const uint8_t note = static_cast<uint8_t>(base + 5 * v);
      const uint8_t vel = static_cast<uint8_t>(10 + (v * 37) % 118);
      send(*e, {0x90, note, vel});
      if (song.linkBus) send(*e, {0x91, static_cast<uint8_t>(note + 7), vel});
      run(61);
    }
    run(9000);
    for (int v = 0; v < chord; v += 2) send(*e, {0x90, static_cast<uint8_t>(base + 5 * v), 0});
    run(3000);
    send(*e, {0x90, static_cast<uint8_t>(base + 5), 127});  // re-strike a held note
    run(4000);
    base += 3;
  }
  for (int v = 0; v < 128; ++v) send(*e, {0x90, static_cast<uint8_t>(v), 0});
  run(8000);
  return out;
}

class VoiceLanes : public ::testing::TestWithParam<LanePath> {
 protected:
  void TearDown() override { lanePathSet(lanePathBest()); }
};

TEST_P(VoiceLanes, RenderIsByteIdenticalToTheScalarChain) {
  const LanePath path = GetParam();
  if (path == LanePath::Avx2 && lanePathBest() != LanePath::Avx2) GTEST_SKIP() << "no AVX2 here";
  for (const Song& song : songs()) {
    const std::vector<float> scalar = play(song, LanePath::Scalar);
    const std::vector<float> lanes = play(song, path);
    ASSERT_EQ(scalar.size(), lanes.size()) << song.name;
    size_t first = scalar.size();
    for (size_t i = 0; i < scalar.size() && first == scalar.size(); ++i) {
      if (std::memcmp(&scalar[i], &lanes[i], sizeof(float)) != 0) first = i;
    }
    EXPECT_EQ(first, scalar.size()) << song.name << ": first differing sample " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, VoiceLanes, ::testing::Values(LanePath::Sse2, LanePath::Avx2),
                         [](const auto& info) { return info.param == LanePath::Sse2 ? "Sse2" : "Avx2"; });

TEST(LanePath, UnavailableAvx2FallsBackAndScalarStaysSelectable) {
  lanePathSet(LanePath::Scalar);
  EXPECT_EQ(lanePathCurrent(), LanePath::Scalar);
  lanePathSet(LanePath::Avx2);
  EXPECT_EQ(lanePathCurrent(), lanePathBest());
  lanePathSet(lanePathBest());
}

// The overdrive's arctangent on every lane, against the scalar one bit for bit: across the
// branch change at 1, and out where x^4 and the numerator overflow (the quotient is -0 there).
TEST(LaneArctangent, EqualsTheScalarOneBitForBit) {
  std::vector<float> xs = {0.0f, -0.0f, 1.0f, -1.0f, std::nextafter(1.0f, 0.0f), 4e12f, 1e13f, -1e13f, 3e38f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
  for (int i = -3000; i <= 3000; ++i) xs.push_back(static_cast<float>(i) * 0.0137f);
  for (int e = -40; e <= 38; ++e) xs.push_back(std::pow(10.0f, static_cast<float>(e)) * 1.7f);
  while (xs.size() % 8 != 0) xs.push_back(0.5f);
  alignas(32) static float in[8192];
  alignas(32) static float out[8192];
  ASSERT_LE(xs.size(), 8192u);
  std::copy(xs.begin(), xs.end(), in);
  const int count = static_cast<int>(xs.size());
  auto check = [&](const char* path) {
    for (int i = 0; i < count; ++i) {
      const float want = fastAtan(in[i]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(out[i])) << path << " x=" << in[i];
      } else {
        EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want)) << path << " x=" << in[i];
      }
    }
  };
  fastAtanLanesSse2(in, out, count);
  check("sse2");
  if (lanePathBest() == LanePath::Avx2) {
    fastAtanLanesAvx2(in, out, count);
    check("avx2");
  }
}

}  // namespace
}  // namespace ember::test
