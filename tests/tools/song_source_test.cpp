// Song source: patterns and arrangement to events, named fields to patch bytes, every error
// located, and decompiled sources that compile back to the same image.
#include "songlib/song_source.h"

#include <gtest/gtest.h>

#include "player/song.h"

namespace ember::songlib {
namespace {

const char* kSmall = R"(
[song]
title = "small"
division = 96

[[tempo]]
bpm = 120

[[patch]]
name = "bass"
osc1 = { mode = "pulse", color = 32 }
vcf1 = { mode = "ladderlow", cutoff = 40 }
filter_routing = "parallel"
lfo2 = { polarity = "bipolar" }
chorus = { mix = 80 }
routes = [
  { from = "lfo1", amount = 72, to = "vcf1.cutoff" },
  { from = "cc7", amount = 127, to = "volume" },
  { from = 200, amount = 0, to = 99 },
]

[[patch]]
name = "lead"

[patterns.riff]
grid = 4
gate = 50
notes = "c2 - e2+g2:90 ."
cc6 = "10 . . 20"

[[channel]]
number = 3
programs = [[0, "lead"], ["2:1", "bass"]]
bends = [["1:3:5", 0, 64]]
play = [ { pattern = "riff", bars = "1-2" }, { pattern = "riff", bars = 4, transpose = 12 } ]
notes = [[0, 100, 1], [1, 100, 0]]
)";

TEST(SongSource, PatternsArrangementAndNamedFields) {
  const SongModel m = compileSongSource(kSmall, "small.toml");
  EXPECT_EQ(m.title, "small");
  EXPECT_EQ(m.tempo[0].usPerQuarter, 500000u);
  ASSERT_EQ(m.patches.size(), 2u);
  const Patch& bass = m.patches[0];
  EXPECT_EQ(bass.bytes[2], 2);    // osc1 pulse
  EXPECT_EQ(bass.bytes[6], 32);   // its color
  EXPECT_EQ(bass.bytes[20], 6);   // vcf1 ladder low-pass
  EXPECT_EQ(bass.bytes[21], 40);
  EXPECT_EQ(bass.bytes[26], 2);   // parallel
  EXPECT_EQ(bass.bytes[56], 2);   // lfo2 polarity
  EXPECT_EQ(bass.bytes[72], 80);  // chorus mix
  EXPECT_EQ(bass.bytes[7], defaultPatch().bytes[7]);  // unnamed fields keep the neutral patch
  ASSERT_EQ(bass.routes.size(), 3u);
  EXPECT_EQ(bass.routes[0].source, 10);
  EXPECT_EQ(bass.routes[0].dest, 21);
  EXPECT_EQ(bass.routes[1].source, 7);
  EXPECT_EQ(bass.routes[1].dest, 59);
  EXPECT_EQ(bass.routes[2].dest, 99);

  const Track& t = m.channels[3];
  // A bar is 384 ticks, a step 96; gate 50 halves each sounding length.
  const std::vector<std::tuple<uint64_t, int, int>> notes = {
      {0, 100, 1}, {0, 36, 100}, {1, 100, 0}, {96, 36, 0},  {192, 40, 90}, {192, 43, 90}, {240, 40, 0}, {240, 43, 0},
      {384, 36, 100}, {480, 36, 0}, {576, 40, 90}, {576, 43, 90}, {624, 40, 0}, {624, 43, 0},
      {1152, 48, 100}, {1248, 48, 0}, {1344, 52, 90}, {1344, 55, 90}, {1392, 52, 0}, {1392, 55, 0}};
  ASSERT_EQ(t.notes.size(), notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(t.notes[i].tick, std::get<0>(notes[i])) << i;
    EXPECT_EQ(t.notes[i].note, std::get<1>(notes[i])) << i;
    EXPECT_EQ(t.notes[i].velocity, std::get<2>(notes[i])) << i;
  }
  ASSERT_EQ(t.programs.size(), 2u);
  EXPECT_EQ(t.programs[0].value, 1);
  EXPECT_EQ(t.programs[1].tick, 384u);
  EXPECT_EQ(t.programs[1].value, 0);
  EXPECT_EQ(t.bends[0].tick, 192u + 5);
  const auto& cc6 = t.controllers[5];
  ASSERT_EQ(cc6.size(), 6u);
  EXPECT_EQ(cc6[1].tick, 288u);
  EXPECT_EQ(cc6[1].value, 20);
  EXPECT_EQ(m.songLength, 1440u);  // the last event (cc6 in bar 4), when no length is given
}

TEST(SongSource, EveryErrorHasFileLineAndColumn) {
  const char* bad = R"([song]
divisoin = 96
[[patch]]
osc1 = { mode = "squarish" }
vcf9 = 3
routes = [ { from = "lfo3", amount = 300, to = "vcf1.cutof" } ]
[patterns.p]
notes = "c4 x9 ."
[[channel]]
number = 16
[[channel]]
number = 2
cc7 = [[0, 100]]
programs = [[0, 1]]
play = [ { pattern = "nope", bars = "3-1" } ]
)";
  try {
    compileSongSource(bad, "bad.toml");
    FAIL() << "no error";
  } catch (const SourceError& e) {
    const std::vector<std::string> expectStart = {
        "bad.toml:2:1: ", "bad.toml:4:17: ", "bad.toml:5:1: ", "bad.toml:6:21: ", "bad.toml:6:38: ", "bad.toml:6:48: ",
        "bad.toml:8:9: ", "bad.toml:8:9: ", "bad.toml:10:10: ", "bad.toml:14:13: ", "bad.toml:15:37: ", "bad.toml:15:22: ",
        "bad.toml:11:1: "};
    ASSERT_EQ(e.messages.size(), expectStart.size()) << e.what();
    for (size_t i = 0; i < expectStart.size(); ++i) {
      EXPECT_EQ(e.messages[i].substr(0, expectStart[i].size()), expectStart[i]) << e.messages[i];
    }
  }
  // A syntax error is located too.
  try {
    compileSongSource("[song]\ndivision = = 3\n", "syntax.toml");
    FAIL();
  } catch (const SourceError& e) {
    ASSERT_EQ(e.messages.size(), 1u);
    EXPECT_EQ(e.messages[0].rfind("syntax.toml:2:", 0), 0u) << e.messages[0];
  }
}

TEST(SongSource, DecompiledSourcesCompileToTheSameBytes) {
  std::vector<SongModel> songs;
  songs.push_back(compileSongSource(kSmall, "small.toml"));
  SongModel odd = makeSong(480, 123456);
  odd.addNote(0, 0, 60, 255, 10);      // bytes outside 0..127 and a note-on after a note-off
  odd.channels[0].notes.push_back({10, 61, 7});
  odd.globals.resize(30, 7);           // not the usual global block
  std::vector<uint8_t> shared = {8, 0, 0, 0, 8, 0, 0, 0};  // two programs, one patch
  const Patch patch = defaultPatch();
  shared.insert(shared.end(), patch.bytes.begin(), patch.bytes.end());
  shared.push_back(0);
  odd.patchMapRaw = shared;
  odd.speechTexts = {"quote \" back\\slash \t tab"};
  odd.trailing = {0xFF};
  songs.push_back(odd);
  SongModel nonText = makeSong();
  nonText.speechTexts = {"\xC3\xA9t\xE9"};  // bytes a TOML string cannot carry: written raw
  songs.push_back(nonText);
  SongModel bare;                           // no tempo entries, no notes, no speech
  bare.globals = defaultGlobals();
  bare.patches = {defaultPatch()};
  songs.push_back(bare);
  for (const SongModel& m : songs) {
    const auto image = encodeSong(m);
    static SongIndex index;
    std::string error;
    ASSERT_TRUE(songParseChecked(index, image.data(), image.size(), error)) << error;  // a valid image
    const std::string text = decompileSong(decodeSong(image));
    SongModel back;
    ASSERT_NO_THROW(back = compileSongSource(text, "back.toml")) << text;
    EXPECT_EQ(encodeSong(back), image) << text;
  }
}

}  // namespace
}  // namespace ember::songlib
