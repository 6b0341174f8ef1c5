// Event input: the stream reader, running status, voice allocation, controllers, programs,
// the reset, and the guards against streams that name patches the map does not have.
#include <vector>

#include "engine_fixture.h"
#include "synth/synth.h"

namespace ember::test {
namespace {

int ownedBy(const SynthState& s, int ch) {
  int n = 0;
  for (int v = 0; v < VOICE_COUNT; ++v) n += s.voiceChannel[v] == ch;
  return n;
}

TEST(Events, EqualNotesTakeTwoVoicesAndReleaseInIndexOrder) {
  Engine e;
  send(*e, {0x90, 60, 100, 60, 90});
  EXPECT_EQ(e->voiceChannel[0], 0);
  EXPECT_EQ(e->voiceChannel[1], 0);
  EXPECT_EQ(e->voiceStamp[0], 0u);
  EXPECT_EQ(e->voiceStamp[1], 1u);
  EXPECT_EQ(e->channelLastVoice[0], 1);
  EXPECT_EQ(e->voices[1].velocity, 90.0f);
  send(*e, {0x80, 60, 0});
  EXPECT_EQ(e->voices[0].gate, 0);
  EXPECT_EQ(e->voices[1].gate, 1);
  send(*e, {0x90, 60, 0});  // velocity 0 is a note-off
  EXPECT_EQ(e->voices[1].gate, 0);
  EXPECT_EQ(ownedBy(*e, 0), 2);  // released voices stay owned until their envelope ends
  send(*e, {0x80, 61, 0});  // no match: nothing happens
}

TEST(Events, RunningStatusSurvivesStreams) {
  Engine e;
  send(*e, {0x93, 60, 100});
  send(*e, {62, 100, 64, 100});  // continues 0x93
  EXPECT_EQ(ownedBy(*e, 3), 3);
  EXPECT_EQ(e->runningStatus, 0x93);
}

TEST(Events, DataBeforeAnyStatusIsIgnored) {
  Engine e;
  send(*e, {60, 100, 0x90, 60, 100});
  EXPECT_EQ(ownedBy(*e, 0), 0);
}

TEST(Events, MonophonicStealKeepsTheVoiceState) {
  Bytes mono = neutralPatch();
  mono[PATCH_MAX_POLY] = 1;
  Engine e({mono});
  send(*e, {0x90, 60, 100});
  e.render(3 * 128);
  float amp = e->voices[0].amp;
  float level = e->voices[0].env[0].level;
  uint32_t phase = e->voices[0].osc[0].phase;
  ASSERT_GT(amp, 0.0f);
  send(*e, {0x90, 64, 80});
  EXPECT_EQ(ownedBy(*e, 0), 1);
  EXPECT_EQ(e->voiceChannel[1], -1);
  EXPECT_EQ(e->voices[0].note, 64);
  EXPECT_EQ(e->voices[0].amp, amp);
  EXPECT_EQ(e->voices[0].env[0].level, level);
  EXPECT_EQ(e->voices[0].osc[0].phase, phase);
  EXPECT_EQ(e->voiceStamp[0], 1u);
}

TEST(Events, MaxPolyPrefersTheOldestReleasedVoiceOfTheChannel) {
  Bytes duo = neutralPatch();
  duo[PATCH_MAX_POLY] = 2;
  Engine e({duo});
  send(*e, {0x91, 60, 100, 62, 100});  // voices 0, 1
  send(*e, {0x81, 62, 0});  // voice 1 released
  send(*e, {0x91, 64, 100});  // at the limit: the released one goes
  EXPECT_EQ(e->voices[1].note, 64);
  EXPECT_EQ(e->voices[0].note, 60);
  send(*e, {0x91, 65, 100});  // both held: the oldest goes
  EXPECT_EQ(e->voices[0].note, 65);
  EXPECT_EQ(ownedBy(*e, 1), 2);
}

TEST(Events, FullEngineStealsReleasedThenOldest) {
  Bytes many = neutralPatch();
  many[PATCH_MAX_POLY] = 127;
  Engine e({many});
  // 64 held voices over channels 0..3, voice v started v-th.
  for (int v = 0; v < VOICE_COUNT; ++v) {
    send(*e, {static_cast<uint8_t>(0x90 + v % 4), static_cast<uint8_t>(v), 100});
  }
  ASSERT_EQ(ownedBy(*e, 0) + ownedBy(*e, 1) + ownedBy(*e, 2) + ownedBy(*e, 3), 64);
  send(*e, {0x95, 100, 100});  // every voice held: voice 0, the first started, goes
  EXPECT_EQ(e->voiceChannel[0], 5);
  EXPECT_EQ(e->voices[0].note, 100);
  send(*e, {0x82, 10, 0, 0x81, 5, 0});  // voices 10 and 5 released; 5 started first
  send(*e, {0x96, 101, 100});
  EXPECT_EQ(e->voiceChannel[5], 6);
  send(*e, {0x96, 102, 100});
  EXPECT_EQ(e->voiceChannel[10], 6);
  send(*e, {0x96, 103, 100});  // none released: the oldest is now voice 1
  EXPECT_EQ(e->voiceChannel[1], 6);
}

TEST(Events, SpeechChannelHooks) {
  Engine e;
  SpeechSynth& s = e->speech;
  s.waitForNote = 1;
  send(*e, {0x9F, 60, 100});
  EXPECT_EQ(s.waitForNote, 0u);
  s.waitForRelease = 1;
  send(*e, {0x9F, 60, 0});
  EXPECT_EQ(s.waitForRelease, 0u);
  s.waitForRelease = 1;
  send(*e, {0x8F, 61, 0});  // a note-off reaches the speech even without a matching voice
  EXPECT_EQ(s.waitForRelease, 0u);
  s.waitForRelease = 1;
  send(*e, {0xBF, 123, 0});
  EXPECT_EQ(s.waitForRelease, 0u);
  // Other channels leave the speech alone.
  s.waitForNote = 1;
  s.waitForRelease = 1;
  send(*e, {0x9E, 60, 100, 0x8E, 60, 0, 0xBE, 127, 0});
  EXPECT_EQ(s.waitForNote, 1u);
  EXPECT_EQ(s.waitForRelease, 1u);
}

TEST(Events, Controllers) {
  Engine e;
  send(*e, {0xB4, 1, 11, 7, 77, 0, 5, 8, 9, 119, 9, 121, 0});
  EXPECT_EQ(e->channelControls[4].controller[1], 11);
  EXPECT_EQ(e->channelControls[4].controller[7], 77);
  EXPECT_EQ(e->channelControls[4].controller[0], 0);  // controller 0 does nothing

  send(*e, {0x94, 60, 100, 62, 100, 0x95, 60, 100});
  e.render(128);
  send(*e, {0xB4, 124, 0});  // all notes off: release only
  EXPECT_EQ(ownedBy(*e, 4), 2);
  EXPECT_EQ(e->voices[0].gate, 0);
  EXPECT_EQ(e->voices[1].gate, 0);
  EXPECT_EQ(e->voices[2].gate, 1);

  e->voices[0].osc[0].phase = 12345;
  send(*e, {0xB4, 120, 0});  // all sound off: reset and freed at once
  EXPECT_EQ(ownedBy(*e, 4), 0);
  EXPECT_EQ(e->voices[0].osc[0].phase, 0u);
  EXPECT_EQ(e->voices[0].env[0].stage, EnvStage::Off);
  EXPECT_EQ(ownedBy(*e, 5), 1);
}

TEST(Events, ProgramChange) {
  Engine e({neutralPatch(), neutralPatch()});
  send(*e, {0xB2, 1, 50, 6, 60, 7, 70, 0x92, 60, 100, 0xC2, 0});  // same program
  EXPECT_EQ(ownedBy(*e, 2), 1);
  EXPECT_EQ(e->channelControls[2].controller[1], 0);
  EXPECT_EQ(e->channelControls[2].controller[6], 0);
  EXPECT_EQ(e->channelControls[2].controller[7], 70);

  float amp = e->voices[0].amp;
  send(*e, {0xC2, 1});
  EXPECT_EQ(e->channelControls[2].program, 1);
  EXPECT_EQ(ownedBy(*e, 2), 0);
  EXPECT_EQ(e->voices[0].amp, amp);  // freed without reset

  // A program beyond the map is ignored entirely.
  send(*e, {0x92, 60, 100, 0xB2, 3, 33, 0xC2, 2});
  EXPECT_EQ(e->channelControls[2].program, 1);
  EXPECT_EQ(ownedBy(*e, 2), 1);
  EXPECT_EQ(e->channelControls[2].controller[3], 33);
}

TEST(Events, SkippedMessagesConsumeTheirData) {
  Engine e;
  // key pressure (2), channel pressure (1), pitch bend (2), then running status notes.
  send(*e, {0xA0, 60, 1, 0xD0, 60, 0xE0, 60, 61, 62, 63, 0x90, 60, 100});
  EXPECT_EQ(ownedBy(*e, 0), 1);
  EXPECT_EQ(e->voices[0].note, 60);
}

TEST(Events, SystemStatusSkipsItsData) {
  Engine e;
  send(*e, {0xF3, 60, 100, 0x90, 61, 100, 0xFE, 62, 100});
  EXPECT_EQ(ownedBy(*e, 0), 1);
  EXPECT_EQ(e->voices[0].note, 61);
  send(*e, {63, 100});  // running status is still 0xFE: still skipped
  EXPECT_EQ(ownedBy(*e, 0), 1);
}

// A message cut short by a status byte is dropped and the reader goes on from that byte, so
// it never reads past the end marker.
TEST(Events, IncompleteMessageIsDropped) {
  Engine e;
  Bytes s = {0x90, 60, 0xFD, 0x90, 61, 100, 0xFD};
  synthProcessEvents(*e, s.data());
  EXPECT_EQ(ownedBy(*e, 0), 0);
  send(*e, {0x90, 62, 0xB0, 7, 50});
  EXPECT_EQ(ownedBy(*e, 0), 0);
  EXPECT_EQ(e->channelControls[0].controller[7], 50);
}

TEST(Events, ResetReinitialisesTheEngine) {
  Engine e;
  send(*e, {0x90, 60, 100, 0xB3, 7, 10, 0xC3, 0});
  e.render(100);
  send(*e, {0xFF, 61, 100});  // the data byte after the reset ends the stream
  EXPECT_EQ(ownedBy(*e, 0), 0);
  EXPECT_EQ(e->runningStatus, 0);
  EXPECT_EQ(e->frameRemain, 0);
  EXPECT_EQ(e->channelControls[3].controller[7], 127);
  EXPECT_EQ(e->patchMap, e.map.data());
  EXPECT_EQ(e->sampleRate, 44100);
  EXPECT_EQ(e->highCutCoef, 0.0f);  // the global block is not reloaded: silent master
  std::vector<float> out = e.render(128);
  for (float x : out) ASSERT_EQ(x, 0.0f);
  send(*e, {0x90, 60, 100});
  EXPECT_EQ(ownedBy(*e, 0), 1);
}

TEST(Events, NoPatchForTheChannel) {
  struct Case {
    const char* name;
    bool nullMap;
  };
  for (Case c : {Case{"null map", true}, Case{"program beyond the map", false}}) {
    Engine e;
    if (c.nullMap) {
      synthInit(*e, nullptr, 44100);
      synthSetGlobals(*e, e.globals.data());
      EXPECT_EQ(e->patchCount, 0u) << c.name;
    } else {
      e->channelControls[1].program = 5;  // as if a host had forced it
    }
    send(*e, {0x91, 60, 100, 0xC1, 1});  // no program 1 either
    EXPECT_EQ(ownedBy(*e, 1), 0) << c.name;
    e.render(256);
    for (float x : e->channelParams[1]) EXPECT_EQ(x, 0.0f) << c.name;
  }
}

TEST(Events, MaxPolyZeroActsAsOne) {
  Bytes zero = neutralPatch();
  zero[PATCH_MAX_POLY] = 0;
  Engine e({zero});
  send(*e, {0x90, 60, 100, 62, 100, 64, 100});
  EXPECT_EQ(ownedBy(*e, 0), 1);
  EXPECT_EQ(e->voices[0].note, 64);
}

}  // namespace
}  // namespace ember::test
