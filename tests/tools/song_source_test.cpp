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
  // 60000000 us per minute / 120 bpm = 500000.
  EXPECT_EQ(m.tempo[0].usPerQuarter, 500000u);
  ASSERT_EQ(m.patches.size(), 2u);
  const Patch& bass = m.patches[0];
  EXPECT_EQ(bass.bytes[2], 2);  // osc1 pulse
  EXPECT_EQ(bass.bytes[6], 32);  // its color
  EXPECT_EQ(bass.bytes[20], 6);  // vcf1 ladder low-pass
  EXPECT_EQ(bass.bytes[21], 40);
  EXPECT_EQ(bass.bytes[26], 2);  // parallel
  EXPECT_EQ(bass.bytes[56], 2);  // lfo2 polarity
  EXPECT_EQ(bass.bytes[72], 80);  // chorus mix
  EXPECT_EQ(bass.bytes[7], defaultPatch().bytes[7]);  // unnamed fields keep the neutral patch
  ASSERT_EQ(bass.routes.size(), 3u);
  // A destination is the number of the patch byte it controls: vcf1.cutoff is 21 here, the byte
  // checked above. A source or destination given as a plain number, as in the third route, is
  // taken as it is.
  EXPECT_EQ(bass.routes[0].source, 10);
  EXPECT_EQ(bass.routes[0].dest, 21);
  EXPECT_EQ(bass.routes[1].source, 7);
  EXPECT_EQ(bass.routes[1].dest, 59);
  EXPECT_EQ(bass.routes[2].dest, 99);

  const Track& t = m.channels[3];
  // A bar is 384 ticks, a step 96; gate 50 halves each sounding length.
  const std::vector<std::tuple<uint64_t, int, int>> notes = {
      {0, 100, 1},     {0, 36, 100},   {1, 100, 0},    {96, 36, 0},    {192, 40, 90}, {192, 43, 90}, {240, 40, 0},
      {240, 43, 0},    {384, 36, 100}, {480, 36, 0},   {576, 40, 90},  {576, 43, 90}, {624, 40, 0},  {624, 43, 0},
      {1152, 48, 100}, {1248, 48, 0},  {1344, 52, 90}, {1344, 55, 90}, {1392, 52, 0}, {1392, 55, 0}};
  // The sizes must match before the loop, which indexes both lists by the expected count.
  ASSERT_EQ(t.notes.size(), notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(t.notes[i].tick, std::get<0>(notes[i])) << i;
    EXPECT_EQ(t.notes[i].note, std::get<1>(notes[i])) << i;
    EXPECT_EQ(t.notes[i].velocity, std::get<2>(notes[i])) << i;
  }
  ASSERT_EQ(t.programs.size(), 2u);
  // Patch names become program numbers by their order in the source: bass is 0 and lead is 1.
  EXPECT_EQ(t.programs[0].value, 1);
  EXPECT_EQ(t.programs[1].tick, 384u);
  EXPECT_EQ(t.programs[1].value, 0);
  // In "1:3:5" bars and beats count from 1 but ticks from 0: two whole beats of 96 ticks, then 5
  // more.
  EXPECT_EQ(t.bends[0].tick, 192u + 5);
  // Controller lists count from 0, so cc6 is at index 5. Its two values, on steps 0 and 3, play in
  // bars 1, 2 and 4, which makes six events.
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
        "bad.toml:2:1: ",   "bad.toml:4:17: ",  "bad.toml:5:1: ",   "bad.toml:6:21: ",
        "bad.toml:6:38: ",  "bad.toml:6:48: ",  "bad.toml:8:9: ",   "bad.toml:8:9: ",
        "bad.toml:10:10: ", "bad.toml:14:13: ", "bad.toml:15:37: ", "bad.toml:15:22: "};
    // Channel 2 lost its play entry to an error: no follow-on message that it has no notes.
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
    // rfind with position 0 tests for a prefix. The column is left open here, while the line must
    // be 2.
    EXPECT_EQ(e.messages[0].rfind("syntax.toml:2:", 0), 0u) << e.messages[0];
  }
}

TEST(SongSource, DecompiledSourcesCompileToTheSameBytes) {
  std::vector<SongModel> songs;
  songs.push_back(compileSongSource(kSmall, "small.toml"));
  SongModel odd = makeSong(480, 123456);
  odd.addNote(0, 0, 60, 255, 10);  // bytes outside 0..127 and a note-on after a note-off
  odd.channels[0].notes.push_back({10, 61, 7});
  // The usual block is 23 bytes long; this one gets seven more, each with the value 7.
  odd.globals.resize(30, 7);  // not the usual global block
  // Both little-endian offsets are 8, the first byte after the table of two offsets itself.
  std::vector<uint8_t> shared = {8, 0, 0, 0, 8, 0, 0, 0};  // two programs, one patch
  const Patch patch = defaultPatch();
  shared.insert(shared.end(), patch.bytes.begin(), patch.bytes.end());
  shared.push_back(0);
  odd.patchMapRaw = shared;
  odd.speechTexts = {"quote \" back\\slash \t tab"};
  odd.trailing = {0xFF};
  songs.push_back(odd);
  SongModel nonText = makeSong();
  // C3 A9 is valid UTF-8, but the lone E9 at the end is not, and TOML text must be UTF-8.
  nonText.speechTexts = {"\xC3\xA9t\xE9"};  // bytes a TOML string cannot carry: written raw
  songs.push_back(nonText);
  SongModel bare;  // no tempo entries, no notes, no speech
  bare.globals = defaultGlobals();
  bare.patches = {defaultPatch()};
  songs.push_back(bare);
  // The compiler refuses these values in their named form: numerator 0, denominator 3, and 200 or
  // 255 where 127 is the limit. The round trip therefore works only if they are written in a raw
  // form.
  SongModel beyond = makeSong();  // bytes outside what a named field or a signature can say
  beyond.tempo[0].numerator = 0;
  beyond.tempo[0].denominator = 3;
  beyond.globals[3] = 200;
  beyond.patches[0].bytes[7] = 200;
  beyond.patches[0].routes.push_back({7, 255, 59});
  beyond.addNote(0, 0, 60, 100, 10);
  songs.push_back(beyond);
  for (const SongModel& m : songs) {
    const auto image = encodeSong(m);
    static SongIndex index;
    std::string error;
    // The player's own parser must accept the image first, so that the round trip is not tried on
    // bytes that songlib alone can read.
    ASSERT_TRUE(songParseChecked(index, image.data(), image.size(), error)) << error;  // a valid image
    const std::string text = decompileSong(decodeSong(image));
    SongModel back;
    ASSERT_NO_THROW(back = compileSongSource(text, "back.toml")) << text;
    // Images are compared, not models, because the same bytes may be held either as decoded
    // patches or as a raw block.
    EXPECT_EQ(encodeSong(back), image) << text;
  }
}

TEST(SongSource, DecompileNamesWhatStandsOutInEachPatchAndChannel) {
  SongModel m = makeSong();
  m.patches.push_back(defaultPatch());
  Patch& p = m.patches[1];
  // Value 2 means pulse here as it does for osc1 at byte 2; osc1 itself keeps the neutral patch's
  // trisaw, hence "trisaw + pulse" below.
  p.bytes[8] = 2;  // osc2 pulse
  p.bytes[20] = 6;  // vcf1 ladderlow
  p.bytes[72] = 90;  // chorus
  // Notes 45 and 69 are a2 and a4 in the naming where c2 is 36, and they give the range in the
  // channel's comment.
  m.addNote(3, 0, 45, 100, 10);
  m.addNote(3, 20, 69, 100, 10);
  m.addProgram(3, 0, 1);
  const std::string text = decompileSong(m);
  EXPECT_NE(text.find("[[patch]] # program 0: trisaw, no channel selects it\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[[patch]] # program 1: trisaw + pulse, ladderlow filter, chorus, channel 3\n"),
            std::string::npos);
  EXPECT_NE(text.find("[[channel]] # program 1; 2 notes, a2 to a4\n"), std::string::npos);
}

TEST(SongSource, TheStarterSongWiresVelocityAndVolumeThroughRoutes) {
  std::vector<std::string> warnings;
  const SongModel m = compileSongFile(EMBER_SOURCE_DIR "/songs/starter.toml", &warnings);
  EXPECT_TRUE(warnings.empty());
  ASSERT_EQ(m.patches.size(), 1u);
  const auto& routes = m.patches[0].routes;
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].source, 0);  // velocity
  // The destination is looked up by field name, so the check follows the patch layout instead of
  // repeating a byte number.
  EXPECT_EQ(routes[0].dest, findPatchField("env1.gain")->byte);
  EXPECT_EQ(routes[1].source, 7);  // cc7
  EXPECT_EQ(routes[1].dest, findPatchField("volume")->byte);
  // Index 6 is cc7: the volume route has controller events to act on.
  EXPECT_FALSE(m.channels[0].controllers[6].empty());
}

// A source around one table of a channel, a tempo entry or a patch.
std::string withPatch(const std::string& extra) { return "[[tempo]]\nbpm = 120\n[[patch]]\n" + extra; }

TEST(SongSource, RefusesWhatTheFormatCannotHoldAtTheLineAtFault) {
  struct Case {
    std::string text;
    std::string at;  // "line:column"
    std::string says;  // part of the message
  };
  const std::string bigText(8200, 'a');
  std::string bigGlobals = "[globals]\nbytes = [";
  // 16385 values are one more than the player takes. The comma after the last one is allowed in a
  // TOML array.
  for (int i = 0; i < 16385; ++i) bigGlobals += "0,";
  bigGlobals += "]\n";
  // Cases with a fault in the tempo or globals write out the whole source, since withPatch would
  // put its own lines first. Limits are tried just outside the range where that is possible: tick
  // 128 of a 128-tick beat, tick 16777216 = 2^24, amount 128.
  const Case cases[] = {
      {"[[tempo]]\nbpm = nan\n[[patch]]\n", "2:7", "bpm must be a number 1..10000"},
      {"[[tempo]]\nbpm = 0\n[[patch]]\n", "2:7", "bpm must be a number 1..10000"},
      {"[[tempo]]\nus_per_quarter = 500000\nbpm = 90\n[[patch]]\n", "3:7", "not both"},
      {"[[tempo]]\nbpm = 120\nnumerator = 0\n[[patch]]\n", "3:13", "numerator 0 is not 1..255"},
      {"[[tempo]]\nbpm = 120\ndenominator = 3\n[[patch]]\n", "3:15", "denominator 3 is not a note value"},
      {"[[tempo]]\nbpm = 120\n[[tempo]]\nat = 16777216\nbpm = 120\n[[patch]]\n", "3:1", "more than 2^24-1 ticks"},
      {withPatch("[[channel]]\nnumber = 0\nnotes = [[\"1:9\", 60, 100]]\n"), "6:11", "beat 9 is past the 4 beats"},
      {withPatch("[[channel]]\nnumber = 0\nnotes = [[\"1:1:128\", 60, 100]]\n"), "6:11",
       "tick 128 is past the 128 ticks"},
      {withPatch("[[channel]]\nnumber = 0\nnotes = [[0, 60, 100], [16777216, 60, 0]]\n"), "6:9",
       "more than 2^24-1 ticks after"},
      {withPatch("osc1 = { gain = 200 }\n"), "4:17", "osc1.gain 200 is not 0..127"},
      {withPatch("dist = { mode = 16 }\n"), "4:17", "dist.mode 16 is not 0..15"},
      {withPatch("lfo1 = { polarity = 3 }\n"), "4:21", "lfo1.polarity 3 is not 0..2"},
      {withPatch("max_poly = 0\n"), "4:12", "max_poly 0 is not 1..127"},
      {withPatch("routes = [{ from = 0, amount = 128, to = 0 }]\n"), "4:32", "route amount 128 is not 0..127"},
      {"[globals]\nhigh_cut = 128\n[[patch]]\n", "2:12", "high_cut 128 is not 0..127"},
      {withPatch("[speech]\ntexts = [\"" + bigText + "\"]\n"), "5:9", "8192 bytes or more"},
      {bigGlobals + "[[patch]]\n", "2:9", "the player takes at most 16384"},
      {"", "1:1", "no patches"},
  };
  for (const Case& c : cases) {
    // The text is cut to 120 characters because two of the sources run to thousands.
    SCOPED_TRACE(c.text.substr(0, 120));
    try {
      compileSongSource(c.text, "s.toml");
      // ADD_FAILURE records the failure and lets the loop go on to the remaining cases, where FAIL
      // would leave the test.
      ADD_FAILURE() << "compiled";
    } catch (const SourceError& e) {
      ASSERT_EQ(e.messages.size(), 1u) << e.what();
      EXPECT_EQ(e.messages[0].rfind("s.toml:" + c.at + ": ", 0), 0u) << e.messages[0];
      EXPECT_NE(e.messages[0].find(c.says), std::string::npos) << e.messages[0];
    }
  }
}

TEST(SongSource, WarnsOnceForWhatCompilesButIsLikelyAMistake) {
  std::vector<std::string> warnings;
  const SongModel m = compileSongSource(
      withPatch("[song]\nlength = 10\n[[channel]]\nnumber = 0\nnotes = [[0, 60, 100], [96, 60, 0]]\n"
                "[[channel]]\nnumber = 3\nprograms = [[0, 0]]\ncc7 = [[0, 100]]\n"),
      "w.toml", &warnings);
  // Exactly two are expected, so the three events of channel 3 and its missing notes must be
  // covered by a single message.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("w.toml:9:1: channel 3 has program, bend or controller events but no notes", 0), 0u)
      << warnings[0];
  EXPECT_EQ(warnings[1].rfind("w.toml:5:10: length 10 ends before the last event (tick 96)", 0), 0u) << warnings[1];
  // The short length is kept as written; the warning does not stretch it to tick 96.
  EXPECT_EQ(m.songLength, 10u);
  EXPECT_TRUE(m.channels[3].programs.empty());  // dropped, so the image can hold the song
  // The encoder throws for a channel that has events but no notes, so this also shows that the cc7
  // event of channel 3 went with the program.
  EXPECT_NO_THROW(encodeSong(m));
}

}  // namespace
}  // namespace ember::songlib
