// Modulation matrix: sources, scaling, the clamp after every route, destinations, and which
// voice a channel's routes read.
#include <cstddef>
#include <cstring>
#include <vector>

#include "engine_fixture.h"
#include "synth/modmatrix.h"
#include "synth/voice.h"

namespace ember::test {
namespace {

constexpr uint8_t SRC_VELOCITY = 0, SRC_CTRL1 = 1, SRC_ENV1 = 8, SRC_NOTE = 12;

// One voice playing note 60 at velocity 100 on channel 0, one frame in: the frame boundary
// has applied the patch's routes with this note's values.
struct Matrix {
  Engine e;
  explicit Matrix(const Bytes& patch, uint8_t controller1 = 0) : e({patch}) {
    send(*e, {0xB0, 1, controller1, 0x90, 60, 100});
    e.render(1);
  }
  const float* voice() { return e->voiceParams[0]; }
  const float* channel() { return e->channelParams[0]; }
};

TEST(ModMatrix, ScalingAndClamp) {
  struct Case {
    const char* name;
    uint8_t base;  // patch byte of the destination
    std::vector<std::array<uint8_t, 2>> routes;  // (source, amount), all to the same destination
    uint8_t controller1;
    float expected;
  };
  const Case cases[] = {
      {"velocity 100 x 63/64", 0, {{SRC_VELOCITY, 127}}, 0, 98.4375f},
      {"amount 64 adds nothing", 50, {{SRC_VELOCITY, 64}}, 0, 50.0f},
      {"amount 0 subtracts", 120, {{SRC_CTRL1, 0}}, 20, 100.0f},
      {"clamp after every route: 120 + 20 - 20", 120, {{SRC_CTRL1, 80}, {SRC_CTRL1, 48}}, 80, 108.0f},
      {"upper bound 128", 127, {{SRC_VELOCITY, 127}}, 0, 128.0f},
      {"negative gives exactly 0", 10, {{SRC_VELOCITY, 0}}, 0, 0.0f},
      {"negative, then back up", 10, {{SRC_VELOCITY, 0}, {SRC_CTRL1, 96}}, 40, 20.0f},
      {"note 60 gives 24", 0, {{SRC_NOTE, 96}}, 0, 12.0f},
      {"source 13 reads the note", 0, {{13, 96}}, 0, 12.0f},
      {"source 200 reads the note", 0, {{200, 96}}, 0, 12.0f},
  };
  for (const Case& c : cases) {
    for (int dest : {PATCH_OSC2 + 4, PATCH_CHAN_VOLUME + 5}) {  // a voice parameter and a channel parameter
      Bytes patch = neutralPatch();
      patch[dest] = c.base;
      for (auto r : c.routes) addRoute(patch, r[0], r[1], static_cast<uint8_t>(dest));
      Matrix m(patch, c.controller1);
      float got = dest < VOICE_PARAM_COUNT ? m.voice()[dest] : m.channel()[dest - VOICE_PARAM_COUNT];
      EXPECT_EQ(got, c.expected) << c.name << ", dest " << dest;
    }
  }
}

// Every source by its number, through a voice route and a channel route: controllers 1..7
// each hold a value of their own.
TEST(ModMatrix, EachSourceReadsItsOwnValue) {
  struct Case {
    uint8_t source;
    float value;
  };
  const Case cases[] = {{SRC_VELOCITY, 100}, {1, 12},  {2, 21},  {3, 30}, {4, 39}, {5, 48}, {6, 57}, {7, 66},
                        {SRC_NOTE, 24},      {13, 24}, {255, 24}};
  for (const Case& c : cases) {
    Bytes patch = neutralPatch();
    patch[PATCH_OSC2 + 4] = 0;
    patch[PATCH_CHAN_VOLUME + 5] = 0;
    addRoute(patch, c.source, 127, PATCH_OSC2 + 4);
    addRoute(patch, c.source, 127, PATCH_CHAN_VOLUME + 5);
    Engine e({patch});
    for (uint8_t n = 1; n <= 7; ++n) send(*e, {0xB0, n, static_cast<uint8_t>(9 * n + 3)});
    send(*e, {0x90, 60, 100});
    e.render(1);
    EXPECT_EQ(e->voiceParams[0][PATCH_OSC2 + 4], c.value * (63.0f / 64.0f)) << "source " << int{c.source};
    EXPECT_EQ(e->channelParams[0][5], c.value * (63.0f / 64.0f)) << "source " << int{c.source};
  }
}

TEST(ModMatrix, DestinationsBeyondTheChannelParametersAreIgnored) {
  Bytes patch = neutralPatch();
  for (uint8_t dest : {88, 89, 90, 200, 255}) addRoute(patch, SRC_VELOCITY, 127, dest);
  Matrix m(patch);
  for (int i = 0; i < VOICE_PARAM_COUNT; ++i) EXPECT_EQ(m.voice()[i], patch[i]) << i;
  for (int i = 0; i < CHANNEL_PARAM_COUNT; ++i) EXPECT_EQ(m.channel()[i], patch[VOICE_PARAM_COUNT + i]) << i;
}

// The note-on's own matrix pass still sees the voice's previous note (here the zeroed voice
// after init); the next frame boundary recomputes with the new one.
TEST(ModMatrix, NoteOnSeesThePreviousNote) {
  Bytes patch = neutralPatch();
  addRoute(patch, SRC_VELOCITY, 127, PATCH_OSC2 + 4);
  addRoute(patch, SRC_NOTE, 127, PATCH_OSC3 + 4);
  patch[PATCH_OSC2 + 4] = 0;
  patch[PATCH_OSC3 + 4] = 100;
  Engine e({patch});
  send(*e, {0x90, 60, 100});
  EXPECT_EQ(e->voiceParams[0][PATCH_OSC2 + 4], 0.0f);
  EXPECT_EQ(e->voiceParams[0][PATCH_OSC3 + 4], 100.0f - 96.0f * (63.0f / 64.0f));
  e.render(1);
  EXPECT_EQ(e->voiceParams[0][PATCH_OSC2 + 4], 98.4375f);
  EXPECT_EQ(e->voiceParams[0][PATCH_OSC3 + 4], 100.0f + 24.0f * (63.0f / 64.0f));
}

// The voice matrix reads the envelope of the previous frame; the channel matrix, run after
// every voice tick, reads the current one.
TEST(ModMatrix, EnvelopeTiming) {
  Bytes patch = neutralPatch();
  patch[PATCH_ENV1] = 64;  // slow attack: the level moves every frame
  patch[PATCH_OSC2 + 4] = 0;
  addRoute(patch, SRC_ENV1, 127, PATCH_OSC2 + 4);
  addRoute(patch, SRC_ENV1, 127, PATCH_CHAN_VOLUME + 5);
  Engine e({patch});
  send(*e, {0x90, 60, 100});
  e.render(128);
  float first = e->voices[0].env[0].out;
  ASSERT_GT(first, 0.0f);
  EXPECT_EQ(e->voiceParams[0][PATCH_OSC2 + 4], 0.0f);  // the frame's voice tick saw the envelope before its tick
  EXPECT_EQ(e->channelParams[0][5], first * (63.0f / 64.0f));
  e.render(128);
  EXPECT_EQ(e->voiceParams[0][PATCH_OSC2 + 4], first * (63.0f / 64.0f));
}

TEST(ModMatrix, ChannelRoutesReadTheLastStartedVoice) {
  Bytes patch = neutralPatch();
  addRoute(patch, SRC_NOTE, 96, PATCH_CHAN_VOLUME + 5);  // reverb send += note offset / 2
  patch[PATCH_MAX_POLY] = 127;
  Engine e({patch, patch});
  // Before any note the channel reads voice 0 (note 0 after init): -48 / 2, clamped to 0.
  e.render(128);
  EXPECT_EQ(e->channelParams[1][5], 0.0f);
  send(*e, {0x91, 60, 100, 72, 100});  // voices 0 and 1; the last is voice 1
  e.render(128);
  EXPECT_EQ(e->channelLastVoice[1], 1);
  EXPECT_EQ(e->channelParams[1][5], 24.0f);
  // Voice 1 released and then taken by another channel: channel 1 follows its new note.
  send(*e, {0x81, 72, 0});
  for (int v = 2; v < VOICE_COUNT; ++v) send(*e, {0x92, static_cast<uint8_t>(v), 100});
  send(*e, {0x93, 84, 100});  // no free voice: the oldest released one, voice 1
  EXPECT_EQ(e->voiceChannel[1], 3);
  e.render(128);
  EXPECT_EQ(e->channelParams[1][5], 36.0f);
}

TEST(ModMatrix, ChannelRoutesActWithoutVoices) {
  Bytes patch = neutralPatch();
  patch[PATCH_CHAN_VOLUME] = 0;
  addRoute(patch, SRC_CTRL1 + 6, 127, PATCH_CHAN_VOLUME);  // controller 7 drives the volume
  Engine e({patch});
  e.render(128);
  EXPECT_EQ(e->channelParams[4][0], 127.0f * (63.0f / 64.0f));
  send(*e, {0xB4, 7, 64});
  e.render(128);
  EXPECT_EQ(e->channelParams[4][0], 63.0f);
}

// The set caches follow every change of a frame's block: patch bytes edited between frames (a
// routed parameter's and an unrouted one's), a route retargeted, dropped and added again, a
// controller that moves a route, a channel route's every byte, a new note for the channel's
// routes to read, and as many routes as a channel keeps to compare and more. A second engine
// takes the same edits with its caches cleared before every frame (every byte differs from the
// cache's, so each parameter is built again, and every unit is set): both give the same blocks,
// voices (up to their caches) and sound.
TEST(ModMatrix, SetCachesFollowEditsOfBytesAndRoutes) {
  constexpr uint8_t kOsc2Gain = PATCH_OSC2 + PATCH_OSC_GAIN;
  Bytes patch = neutralPatch();
  patch[PATCH_OSC2 + PATCH_OSC_MODE] = 1;
  addRoute(patch, SRC_ENV1, 100, PATCH_VCF1 + PATCH_VCF_CUTOFF);  // moves while the envelope does
  addRoute(patch, SRC_CTRL1, 90, PATCH_REVERB_SEND);
  addRoute(patch, SRC_CTRL1, 90, kOsc2Gain);
  for (int r = 3; r < 20; ++r) addRoute(patch, SRC_NOTE, 100, 200);  // beyond the count until it grows
  patch[PATCH_ROUTE_COUNT] = 3;
  Engine cached({patch});
  Engine fresh({patch});
  auto routeByte = [](int route, int field) { return PATCH_ROUTES + route * PATCH_ROUTE_BYTES + field; };
  const int lastDest = routeByte(2, PATCH_ROUTE_DEST);
  for (Engine* e : {&cached, &fresh}) send(**e, {0xB0, 1, 30, 0x90, 60, 100});
  struct Edit {
    const char* name;
    int at;  // a patch byte, or -1: controller 1 takes value, -2: note value starts
    uint8_t value;
  };
  const Edit edits[] = {
      {"nothing", PATCH_PAN, 64},
      {"an unrouted voice byte", PATCH_VCF2 + PATCH_VCF_CUTOFF, 77},
      {"a routed voice byte", kOsc2Gain, 20},
      {"the controller", -1, 50},
      {"a route retargeted", lastDest, PATCH_OSC3 + PATCH_OSC_COLOR},
      {"and back", lastDest, kOsc2Gain},
      {"a route dropped", PATCH_ROUTE_COUNT, 2},
      {"its byte again", kOsc2Gain, 21},
      {"added again", PATCH_ROUTE_COUNT, 3},
      {"an unrouted channel byte", PATCH_CHAN_VOLUME, 50},
      {"a routed channel byte", PATCH_REVERB_SEND, 10},
      {"the transpose", PATCH_TRANSPOSE, 70},
      {"the controller to 0", -1, 0},
      {"a channel route's amount", routeByte(1, PATCH_ROUTE_AMOUNT), 120},
      {"a channel route's source: the note", routeByte(1, PATCH_ROUTE_SOURCE), SRC_NOTE},
      {"a new note", -2, 72},
      {"a channel route retargeted", routeByte(1, PATCH_ROUTE_DEST), PATCH_CHAN_VOLUME},
      {"a channel route from the envelope", routeByte(1, PATCH_ROUTE_SOURCE), SRC_ENV1},
      {"the envelope moves on", PATCH_PAN, 64},
      {"twenty routes", PATCH_ROUTE_COUNT, 20},
      {"the twentieth to a channel byte", routeByte(19, PATCH_ROUTE_DEST), PATCH_DELAY_SEND},
      {"and its amount", routeByte(19, PATCH_ROUTE_AMOUNT), 20},
      {"sixteen routes, all that are kept", PATCH_ROUTE_COUNT, 16},
      {"a channel route from the controller", routeByte(1, PATCH_ROUTE_SOURCE), SRC_CTRL1},
      {"the controller moves", -1, 90},
      {"a channel route's amount among sixteen", routeByte(1, PATCH_ROUTE_AMOUNT), 50},
      {"the last of sixteen to a channel byte", routeByte(15, PATCH_ROUTE_DEST), PATCH_DELAY_SEND},
      {"back to three", PATCH_ROUTE_COUNT, 3},
      {"a channel route's amount again", routeByte(1, PATCH_ROUTE_AMOUNT), 30},
  };
  for (const Edit& edit : edits) {
    for (Engine* e : {&cached, &fresh}) {
      if (edit.at >= 0) {
        e->map[e->map[0] + static_cast<size_t>(edit.at)] = edit.value;  // the one patch
      } else if (edit.at == -1) {
        send(**e, {0xB0, 1, edit.value});
      } else {
        send(**e, {0x90, edit.value, 90});
      }
    }
    const uint8_t* bytes = fresh.map.data() + fresh.map[0];
    for (Voice& voice : fresh->voices) {
      voice.setValid = 0;
      for (int i = 0; i < VOICE_PARAM_COUNT; ++i) voice.setBytes[i] = static_cast<uint8_t>(~bytes[i]);
    }
    for (Channel& channel : fresh->channels) {
      channel.setValid = 0;
      for (int i = 0; i < CHANNEL_PARAM_COUNT; ++i) {
        channel.setBytes[i] = static_cast<uint8_t>(~bytes[PATCH_CHANNEL_FIRST + i]);
      }
    }
    const std::vector<float> got = cached.render(synthFrameSize(*cached));
    const std::vector<float> want = fresh.render(synthFrameSize(*fresh));
    EXPECT_EQ(std::memcmp(cached->voiceParams[0], fresh->voiceParams[0], sizeof cached->voiceParams[0]), 0)
        << edit.name;
    EXPECT_EQ(std::memcmp(cached->channelParams[0], fresh->channelParams[0], sizeof cached->channelParams[0]), 0)
        << edit.name;
    EXPECT_EQ(std::memcmp(&cached->voices[0], &fresh->voices[0], offsetof(Voice, setBytes)), 0) << edit.name;
    EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * got.size()), 0) << edit.name;
  }
}

}  // namespace
}  // namespace ember::test
