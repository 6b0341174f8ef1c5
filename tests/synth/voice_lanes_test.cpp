// The lane renders (SSE2, and AVX2 and AVX-512 where the processor has them) against the voice-by-voice
// chain: byte-identical output over songs that reach every oscillator mode and color, every
// filter mode and routing, every distortion mode and every retrigger mode, with chords large
// enough for full and partial lane groups, with lanes whose modes differ, and with passes that
// span channels.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dsp/mathutil.h"
#include "dsp/vcf.h"
#include "engine_fixture.h"
#include "fx/dist.h"
#include "synth/voice.h"
#include "synth/voice_lanes.h"

namespace ember::test {
namespace {

struct Song {
  std::string name;
  std::vector<Bytes> patches;
  int sampleRate = 44100;
  bool linkBus = false;  // channel 0 sends to both link buses, channel 1 plays them
  bool spread = false;  // the notes go round channels 0..3: lane passes span channels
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

// Songs whose voices' modes differ across the lanes of one pass.
void addModeMixes(std::vector<Song>& list) {
  // Velocity moves the modes, so lanes of one group differ: oscillator, filter, routing and
  // distortion each fall back for those lanes.
  Bytes p = busyVoice();
  addRoute(p, 0, 68, 8);  // osc 2 mode
  addRoute(p, 0, 69, 20);  // filter 1 mode
  addRoute(p, 0, 66, 26);  // routing
  addRoute(p, 0, 70, 28);  // distortion mode
  addRoute(p, 0, 66, 9);  // osc 2 ring
  list.push_back({"modes differ across lanes", {p}});
  // Over four channels: runs of equal modes interleave within a channel, and the channels
  // then render one after the other.
  list.push_back({"modes differ across lanes and channels", {p}, 44100, false, true});
  // Channel 1 reads the link buses, so each channel renders alone and its passes hold voices
  // of different modes.
  Bytes reader = p;
  reader[PATCH_LINK_IN_A] = 50;
  list.push_back({"modes differ across lanes, channels linked", {p, reader}, 44100, true});
  // Velocity moves filter 1 from LadderLow to LadderHigh and past it to Off: the ladder lanes
  // of both responses run as one state, beside lanes that take no filter.
  Bytes ladder = busyVoice();
  ladder[PATCH_VCF1] = 6;
  addRoute(ladder, 0, 65, 20);  // velocity / 64 onto the mode
  list.push_back({"ladder responses differ across lanes", {ladder}});
  // Filter 1 alone and no distortion, so the filter and the DC blocker run in one loop:
  // velocity spreads the state-variable responses (Low .. Peak) over the lanes, or the
  // ladder's two.
  for (uint8_t base : {1, 6}) {
    Bytes alone = busyVoice();
    alone[PATCH_FILTER_ROUTING] = 0;
    alone[PATCH_DIST] = 0;
    alone[PATCH_VCF1] = base;
    addRoute(alone, 0, base == 1 ? 66 : 65, 20);  // velocity / 32 or / 64 onto the mode
    list.push_back({"filter 1 alone, responses differ, mode " + std::to_string(base), {alone}});
  }
  // Velocity spreads filter 1 over all three kinds (7 + velocity / 32: LadderHigh, Off, Low,
  // Band) and filter 2 over both (4 + velocity / 32: Notch .. LadderHigh) in each routing, so
  // one pass runs the state-variable and the ladder code side by side; filter 1 alone also
  // without a distortion.
  for (uint8_t routing : {0, 1, 2}) {
    Bytes kinds = busyVoice();
    kinds[PATCH_VCF1] = 7;
    kinds[PATCH_VCF2] = 4;
    kinds[PATCH_FILTER_ROUTING] = routing;
    addRoute(kinds, 0, 66, PATCH_VCF1);
    addRoute(kinds, 0, 66, PATCH_VCF2);
    list.push_back({"filter kinds differ across lanes, routing " + std::to_string(routing), {kinds}});
    if (routing == 0) {
      kinds[PATCH_DIST] = 0;
      list.push_back({"filter kinds differ across lanes, no distortion", {kinds}});
    }
  }
  // Velocity spreads the distortion: Off and overdrive, overdrive and clip (velocity / 64),
  // Off .. the bit crusher, and the filter modes of both kinds (8 + velocity / 32: responses
  // 4 .. 7); after filter 1 alone (whose loop takes the shapers) and after both in series.
  const uint8_t distMixes[][2] = {{0, 65}, {1, 65}, {0, 66}, {8, 66}};
  for (uint8_t routing : {0, 1}) {
    for (const auto& mix : distMixes) {
      Bytes p = busyVoice();
      p[PATCH_DIST] = mix[0];
      p[PATCH_FILTER_ROUTING] = routing;
      addRoute(p, 0, mix[1], PATCH_DIST);
      list.push_back({"distortion modes differ across lanes from " + std::to_string(mix[0]) + " by " +
                          std::to_string(mix[1]) + ", routing " + std::to_string(routing),
                      {p}});
    }
  }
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
  addModeMixes(list);
  {
    Bytes p = busyVoice();
    p[PATCH_MAX_POLY] = 4;  // steals within a channel reorder its voices among the others
    list.push_back({"one patch across channels", {p}, 44100, false, true});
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

// Chords of 1, 3, 6, 11 and 17 voices (full and partial passes of every width, and a steal past
// the sixteen a channel holds) with varied velocities, releases and re-strikes.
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
  const int sizes[] = {1, 3, 6, 11, 17};
  int base = 36;
  for (int chord : sizes) {
    for (int v = 0; v < chord; ++v) {
      const uint8_t note = static_cast<uint8_t>(base + 5 * v);
      const uint8_t vel = static_cast<uint8_t>(10 + (v * 37) % 118);
      send(*e, {static_cast<uint8_t>(0x90 + (song.spread ? v % 4 : 0)), note, vel});
      if (song.linkBus) send(*e, {0x91, static_cast<uint8_t>(note + 7), vel});
      run(61);
    }
    run(9000);
    for (int v = 0; v < chord; v += 2) {
      send(*e, {static_cast<uint8_t>(0x90 + (song.spread ? v % 4 : 0)), static_cast<uint8_t>(base + 5 * v), 0});
    }
    run(3000);
    send(*e, {0x90, static_cast<uint8_t>(base + 5), 127});  // re-strike a held note
    run(4000);
    base += 3;
  }
  for (int ch = 0; ch < 4; ++ch) {
    for (int v = 0; v < 128; ++v) send(*e, {static_cast<uint8_t>(0x90 + ch), static_cast<uint8_t>(v), 0});
  }
  run(8000);
  return out;
}

class VoiceLanes : public ::testing::TestWithParam<LanePath> {
 protected:
  void TearDown() override { lanePathSet(lanePathBest()); }
};

TEST_P(VoiceLanes, RenderIsByteIdenticalToTheScalarChain) {
  const LanePath path = GetParam();
  if (!lanePathRuns(path)) GTEST_SKIP() << "no " << lanePathName(path) << " here";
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

INSTANTIATE_TEST_SUITE_P(Paths, VoiceLanes, ::testing::Values(LanePath::Sse2, LanePath::Avx2, LanePath::Avx512),
                         [](const auto& info) { return std::string(lanePathName(info.param)); });

// Passes across channels when a channel's voices fall into runs of different modes that
// interleave (modes A, B, A on one channel, over three channels): every channel buffer and
// every voice's state must come out as the voice-by-voice render leaves them, at block lengths
// around the widths (a pass adds its lanes into their buffers a tile, four or one sample at a time).
TEST_P(VoiceLanes, PassesAcrossChannelsKeepEachChannelsVoiceOrder) {
  const LanePath path = GetParam();
  if (!lanePathRuns(path)) GTEST_SKIP() << "no " << lanePathName(path) << " here";
  for (int block : {1, 7, 17, 128, 143})
    for (int pattern = 0; pattern < 2; ++pattern) {
      Engine e({busyVoice()});
      for (int v = 0; v < 12; ++v) {
        send(*e,
             {static_cast<uint8_t>(0x90 + v % 3), static_cast<uint8_t>(40 + 3 * v), static_cast<uint8_t>(30 + 7 * v)});
      }
      e.render(300);
      int voices[VOICE_COUNT];
      int count = 0;
      for (int v = 0; v < VOICE_COUNT; ++v) {
        if (e->voiceChannel[v] == -1) continue;
        // Pattern 0: every channel's voices alternate between two modes of oscillator 2 (runs
        // interleave); pattern 1: the mode follows the channel (one run per channel).
        const int which = pattern == 0 ? count / 3 : e->voiceChannel[v];
        e->voices[v].osc[1].mode = which % 2 == 0 ? 2 : 3;
        voices[count++] = v;
      }
      ASSERT_EQ(count, 12);
      std::unique_ptr<SynthState> byVoice = std::make_unique<SynthState>(*e.state);
      float* outs[VOICE_COUNT];
      float* voiceOuts[VOICE_COUNT];
      for (int i = 0; i < count; ++i) {
        const int ch = e->voiceChannel[voices[i]];
        outs[i] = e->stripBuf[ch];
        voiceOuts[i] = byVoice->stripBuf[ch];
      }
      std::memset(e->stripBuf, 0, sizeof e->stripBuf);
      std::memset(byVoice->stripBuf, 0, sizeof byVoice->stripBuf);
      lanePathSet(path);
      voiceRenderAcross(*e, voices, outs, count, block);
      for (int i = 0; i < count; ++i) voiceRenderInto(*byVoice, byVoice->voices[voices[i]], block, voiceOuts[i]);
      const std::string where = "pattern " + std::to_string(pattern) + " n " + std::to_string(block);
      EXPECT_EQ(std::memcmp(e->stripBuf, byVoice->stripBuf, sizeof e->stripBuf), 0) << where;
      for (int i = 0; i < count; ++i) {
        const Voice& a = e->voices[voices[i]];
        const Voice& b = byVoice->voices[voices[i]];
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(Voice)), 0) << where << " voice " << voices[i];
      }
    }
}

#if !defined(EMBER_NO_LANES)  // a build without the lane translation units has no entry points
// One pass straight through each path's entry point against the voice-by-voice chain, output
// and state: oscillator stages that mix modes and ring settings per lane (run along the samples,
// a tile of lanes by samples at a time), one mode with noise beside it, every block length
// around the widths and up to the longest block, phases that wrap inside a tile, increments
// near 0 and near 2^32, partial and full passes. (Below 512 the step's fraction is 0 and a
// wrap divides by it: lanes and scalar chain then part on NaN bits, on the lane loops as on
// the tiles; the set never tunes that low.)
TEST(VoiceLanes, OscillatorStagesOfMixedModesMatchTheScalarChainAtEveryBlockLength) {
  struct Modes {
    const char* name;
    int mode[3][6];  // per oscillator, lane j takes mode[o][j % 6]
    int ring[3][6];
    // Lane j's filter modes (filter 1, filter 2) and distortion mode, set with their
    // coefficients; -1 keeps the patch's. A routing of -1 keeps the patch's serial one.
    int vcf[2][6] = {{-1, -1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1, -1}};
    int dist[6] = {-1, -1, -1, -1, -1, -1};
    int routing = -1;
  };
  const Modes tables[] = {
      {"mixed modes",
       {{1, 2, 3, 5, 4, 1}, {2, 3, 1, 4, 5, 0}, {3, 3, 3, 3, 3, 3}},
       {{0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 1, 0}, {1, 0, 0, 1, 0, 0}}},
      {"one mode beside noise",
       {{3, 4, 3, 3, 4, 3}, {5, 5, 5, 4, 5, 5}, {1, 1, 4, 1, 1, 4}},
       {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 1, 1}, {0, 0, 1, 0, 0, 0}}},
      // Every filter kind and the shapers beside Off in one pass; each lane's state of the kind
      // it no longer runs (left from the patch's filters) must come back as it was.
      {"filter kinds and shapers differ",
       {{1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0}},
       {},
       {{7, 0, 1, 6, 3, 5}, {6, 4, 7, 2, 6, 1}},
       {0, 1, 2, 1, 0, 2},
       1},
      // Filter 1 alone: its kinds, the shapers and the DC blocker in one loop.
      {"filter 1 alone, kinds and shapers differ",
       {{2, 2, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},
       {},
       {{0, 6, 2, 7, 0, 1}, {-1, -1, -1, -1, -1, -1}},
       {2, 0, 1, 1, 2, 0},
       0},
      // In parallel, and the distortion's filters of both kinds beside a shaper and Off.
      {"parallel filter kinds, distortion filters differ",
       {{3, 3, 3, 3, 3, 3}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
       {},
       {{1, 6, 0, 7, 4, 6}, {6, 2, 7, 0, 1, 5}},
       {8, 10, 0, 11, 9, 1},
       2},
  };
  struct Path {
    LanePath path;
    void (*render)(SynthState&, Voice* const*, float* const*, int, int);
    int counts[3];
  };
  const Path paths[] = {{LanePath::Sse2, voiceLanesSse2, {2, 3, 4}},
                        {LanePath::Avx2, voiceLanesAvx2, {3, 5, 8}},
                        {LanePath::Avx512, voiceLanesAvx512, {5, 12, 16}}};
  Engine e({busyVoice()});
  for (int v = 0; v < 16; ++v) send(*e, {0x90, static_cast<uint8_t>(40 + 3 * v), static_cast<uint8_t>(30 + 6 * v)});
  e.render(300);
  int voices[16];
  int count = 0;
  for (int v = 0; v < VOICE_COUNT && count < 16; ++v) {
    if (e->voiceChannel[v] != -1) voices[count++] = v;
  }
  ASSERT_EQ(count, 16);
  for (const Modes& t : tables) {
    for (int j = 0; j < 16; ++j) {
      for (int o = 0; o < 3; ++o) {
        Osc& osc = e->voices[voices[j]].osc[o];
        osc.mode = t.mode[o][j % 6];
        osc.ringMod = t.ring[o][j % 6];
        osc.phase = 0xFFFFFFFFu - static_cast<uint32_t>(j) * 0x01000000u;  // wraps within the first samples
        if (j % 4 == 0) osc.phaseInc = 512u + static_cast<uint32_t>(o);  // the least step of a nonzero fraction
        if (j % 4 == 1) osc.phaseInc = 0xFFFFFF00u - static_cast<uint32_t>(o);
      }
      Voice& v = e->voices[voices[j]];
      for (int f = 0; f < 2; ++f) {
        if (t.vcf[f][j % 6] < 0) continue;
        const float params[VCF_PARAM_COUNT] = {static_cast<float>(t.vcf[f][j % 6]), static_cast<float>(50 + 4 * j),
                                               100.0f};
        vcfSet(v.vcf[f], params);
      }
      if (t.dist[j % 6] >= 0) {
        const float params[DIST_PARAM_COUNT] = {static_cast<float>(t.dist[j % 6]), 60.0f, 90.0f, 70.0f};
        distSet(v.dist, params);
      }
      if (t.routing >= 0) v.filterRouting = t.routing;
    }
    for (const Path& path : paths) {
      if (!lanePathRuns(path.path)) continue;
      for (int m : path.counts) {
        for (int n : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 127, 128, BLOCK_MAX}) {
          std::unique_ptr<SynthState> lanes = std::make_unique<SynthState>(*e.state);
          std::unique_ptr<SynthState> byVoice = std::make_unique<SynthState>(*e.state);
          Voice* group[16];
          float* outs[16];
          for (int j = 0; j < m; ++j) {
            group[j] = &lanes->voices[voices[j]];
            outs[j] = lanes->stripBuf[j];
          }
          std::memset(lanes->stripBuf, 0, sizeof lanes->stripBuf);
          std::memset(byVoice->stripBuf, 0, sizeof byVoice->stripBuf);
          path.render(*lanes, group, outs, m, n);
          for (int j = 0; j < m; ++j) voiceRenderInto(*byVoice, byVoice->voices[voices[j]], n, byVoice->stripBuf[j]);
          const std::string where = std::string(t.name) + " " + lanePathName(path.path) + " voices " +
                                    std::to_string(m) + " n " + std::to_string(n);
          EXPECT_EQ(std::memcmp(lanes->stripBuf, byVoice->stripBuf, sizeof lanes->stripBuf), 0) << where;
          for (int j = 0; j < m; ++j) {
            EXPECT_EQ(std::memcmp(&lanes->voices[voices[j]], &byVoice->voices[voices[j]], sizeof(Voice)), 0)
                << where << " voice " << j;
          }
        }
      }
    }
  }
}
#endif

// Twelve voices of one patch on three channels fill the lanes across channels: one pass of
// twelve on AVX-512, one of eight and one of four on AVX2, three of four on SSE2, twelve single
// voices on the scalar path, every frame; the engine counts them.
TEST(LaneStats, VoicesOfSeveralChannelsShareFullPasses) {
  struct Case {
    LanePath path;
    std::vector<std::pair<int, uint64_t>> passesPerFrame;  // pass size, passes of that size a frame
  };
  const Case cases[] = {{LanePath::Scalar, {{1, 12}}},
                        {LanePath::Sse2, {{4, 3}}},
                        {LanePath::Avx2, {{8, 1}, {4, 1}}},
                        {LanePath::Avx512, {{12, 1}}}};
  for (const Case& c : cases) {
    if (!lanePathRuns(c.path)) continue;
    lanePathSet(c.path);
    Bytes patch = busyVoice();
    patch[PATCH_ENV1 + 2] = 127;  // full sustain: the voices hold
    Engine e({patch});
    for (int v = 0; v < 12; ++v) send(*e, {static_cast<uint8_t>(0x90 + v % 3), static_cast<uint8_t>(40 + 2 * v), 100});
    e.render(128 * 10);
    const LaneStats& stats = e->laneStats;
    ASSERT_EQ(stats.frames, 10u);
    uint64_t want[17] = {};
    for (const auto& [size, count] : c.passesPerFrame) want[size] = count * stats.frames;
    for (int m = 1; m <= 16; ++m) EXPECT_EQ(stats.passes[m], want[m]) << lanePathName(c.path) << " size " << m;
  }
  lanePathSet(lanePathBest());
}

// Eight voices of two patches, a saw alone and a saw through a ladder, four of each on two
// channels apiece: one pass of eight runs both filter kinds cheaper than two passes of four
// would, on every path that has eight lanes (two of four on SSE2).
TEST(LaneStats, TwoPatchesThatFitOnePassOfEightTakeOne) {
  struct Case {
    LanePath path;
    int size;
    uint64_t passesPerFrame;
  };
  const Case cases[] = {
      {LanePath::Scalar, 1, 8}, {LanePath::Sse2, 4, 2}, {LanePath::Avx2, 8, 1}, {LanePath::Avx512, 8, 1}};
  Bytes saw = neutralPatch();
  saw[PATCH_OSC1 + PATCH_OSC_MODE] = 1;
  saw[PATCH_ENV1 + 2] = 127;  // full sustain: the voices hold
  Bytes ladder = saw;
  ladder[PATCH_VCF1 + PATCH_VCF_MODE] = 6;
  for (const Case& c : cases) {
    if (!lanePathRuns(c.path)) continue;
    lanePathSet(c.path);
    Engine e({saw, ladder});
    for (int ch = 0; ch < 4; ++ch) send(*e, {static_cast<uint8_t>(0xC0 + ch), static_cast<uint8_t>(ch / 2)});
    for (int v = 0; v < 8; ++v) send(*e, {static_cast<uint8_t>(0x90 + v / 2), static_cast<uint8_t>(40 + 2 * v), 100});
    e.render(128 * 10);
    const LaneStats& stats = e->laneStats;
    ASSERT_EQ(stats.frames, 10u);
    for (int m = 1; m <= 16; ++m) {
      EXPECT_EQ(stats.passes[m], m == c.size ? c.passesPerFrame * stats.frames : 0u)
          << lanePathName(c.path) << " size " << m;
    }
  }
  lanePathSet(lanePathBest());
}

// Every path is selectable where it runs, and one that does not falls back to the best; the
// names are the ones EMBER_SIMD takes.
TEST(LanePath, UnavailablePathsFallBackAndTheOthersStaySelectable) {
  EXPECT_TRUE(lanePathRuns(LanePath::Scalar));
  EXPECT_TRUE(lanePathRuns(lanePathBest()));
  const char* names[LANE_PATH_COUNT] = {"scalar", "sse2", "avx2", "avx512"};
  for (int p = 0; p < LANE_PATH_COUNT; ++p) {
    const LanePath path = static_cast<LanePath>(p);
    EXPECT_STREQ(lanePathName(path), names[p]);
    lanePathSet(path);
    EXPECT_EQ(lanePathCurrent(), lanePathRuns(path) ? path : lanePathBest()) << names[p];
  }
  if (lanePathRuns(LanePath::Avx512)) {
    EXPECT_TRUE(lanePathRuns(LanePath::Avx2));
  }
  lanePathSet(lanePathBest());
}

#if !defined(EMBER_NO_LANES)  // a build without the lane translation units has no lane math
using LaneFn = void (*)(const float*, float*, int);

// Each lane function against its scalar form, bit for bit (NaN for NaN), on every path here
// (lanes[0] SSE2, [1] AVX2, [2] AVX-512).
void expectLanesEqualScalar(float (*scalar)(float), const LaneFn (&lanes)[3], std::vector<float> xs) {
  while (xs.size() % 16 != 0) xs.push_back(0.5f);  // a multiple of every width
  alignas(64) static float in[16384];
  alignas(64) static float out[16384];
  ASSERT_LE(xs.size(), 16384u);
  std::copy(xs.begin(), xs.end(), in);
  const int count = static_cast<int>(xs.size());
  auto check = [&](const char* path) {
    for (int i = 0; i < count; ++i) {
      const float want = scalar(in[i]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(out[i])) << path << " x=" << in[i];
      } else {
        EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want)) << path << " x=" << in[i];
      }
    }
  };
  const LanePath paths[3] = {LanePath::Sse2, LanePath::Avx2, LanePath::Avx512};
  for (int k = 0; k < 3; ++k) {
    if (!lanePathRuns(paths[k])) continue;
    std::fill(out, out + count, 0.0f);
    lanes[k](in, out, count);
    check(lanePathName(paths[k]));
  }
}

// The overdrive's arctangent: across the branch change at 1 (lanes on both sides of it and all
// on one), and out where x^4 and the numerator overflow (the quotient is -0 there).
TEST(LaneMath, ArctangentEqualsTheScalarOneBitForBit) {
  std::vector<float> xs = {0.0f,
                           -0.0f,
                           1.0f,
                           -1.0f,
                           std::nextafter(1.0f, 0.0f),
                           4e12f,
                           1e13f,
                           -1e13f,
                           3e38f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
  for (int i = -3000; i <= 3000; ++i) xs.push_back(static_cast<float>(i) * 0.0137f);
  for (int e = -40; e <= 38; ++e) xs.push_back(std::pow(10.0f, static_cast<float>(e)) * 1.7f);
  // Each value among lanes of both branches (a vector of every width holds |x| < 1 and |x| >= 1
  // beside it), then among its own kind: the branch edge, signed zeros, denormals, where x^4
  // (4.3e9), the numerator (7e12) and x^2 (1.8e19) overflow, infinities and NaN.
  const float inf = std::numeric_limits<float>::infinity();
  const float edges[] = {1.0f,
                         std::nextafter(1.0f, 0.0f),
                         std::nextafter(1.0f, 2.0f),
                         0.0f,
                         1e-45f,
                         1e-39f,
                         1.2e-38f,
                         4.2e9f,
                         4.4e9f,
                         6.9e12f,
                         7.1e12f,
                         1.8e19f,
                         1.9e19f,
                         3.4e38f,
                         inf,
                         std::numeric_limits<float>::quiet_NaN()};
  for (float sign : {1.0f, -1.0f}) {
    for (float edge : edges) {
      for (float x : {sign * edge, 0.5f, sign * edge, -2.0f}) xs.push_back(x);
    }
  }
  for (float sign : {1.0f, -1.0f}) {
    for (float edge : edges) xs.push_back(sign * edge);
  }
  expectLanesEqualScalar(fastAtan, {fastAtanLanesSse2, fastAtanLanesAvx2, fastAtanLanesAvx512}, xs);
}

// The FM oscillator's sine: the exact remainders up to 8 pi, each edge of the reduction and of
// the fold and the neighbours of those edges, and arguments outside (-2 pi, 8 pi) that leave the
// sample to the scalar form, alone in a vector and among others.
TEST(LaneMath, SineEqualsTheScalarOneBitForBit) {
  std::vector<float> xs;
  for (int k = -2; k <= 8; ++k) {
    const float edge = static_cast<float>(k) * kHalfPi;
    for (float x : {edge, std::nextafter(edge, -1e9f), std::nextafter(edge, 1e9f)}) xs.push_back(x);
    const float pi = static_cast<float>(k) * kPi;
    for (float x : {pi, std::nextafter(pi, -1e9f), std::nextafter(pi, 1e9f)}) xs.push_back(x);
  }
  for (float x : {kTwoPi, 2.0f * kTwoPi, 3.0f * kTwoPi, 4.0f * kTwoPi, -kTwoPi}) {
    xs.push_back(std::nextafter(x, -1e9f));
    xs.push_back(x);
    xs.push_back(std::nextafter(x, 1e9f));
  }
  for (int i = -1500; i <= 9000; ++i) xs.push_back(static_cast<float>(i) * 0.00419f);  // to 12 pi
  for (float x : {0.0f, -0.0f, 1e-45f, -1e-40f, 1.2e-38f}) xs.push_back(x);  // signed zeros, denormals
  for (float x :
       {-100.0f, 1e6f, -1e30f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    xs.push_back(x);
  }
  expectLanesEqualScalar(fastSin, {fastSinLanesSse2, fastSinLanesAvx2, fastSinLanesAvx512}, xs);
}
#endif

}  // namespace
}  // namespace ember::test
