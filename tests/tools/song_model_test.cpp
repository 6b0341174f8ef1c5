// Song model: the exact image bytes the encoder writes, and decode/encode round trips.
#include "songlib/song_model.h"

#include <gtest/gtest.h>

#include <numeric>

namespace ember::songlib {
namespace {

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  const auto from = v.begin() + static_cast<std::ptrdiff_t>(at);
  return {from, from + static_cast<std::ptrdiff_t>(n)};
}

TEST(SongModelEncode, HeaderAndTempoPlanes) {
  SongModel m = makeSong(128, 371519);
  m.songLength = 50689;
  const auto img = encodeSong(m);
  const std::vector<uint8_t> head = {0x80, 0, 0, 0, 0x01, 0xC6, 0,    0,    1, 0, 0,
                                     0,    0, 0, 0, 0x3F, 0xAB, 0x05, 0x00, 4, 4, 8};
  EXPECT_EQ(slice(img, 0, head.size()), head);
  // 16 empty channels are 16 zero counts, then the three blocks.
  EXPECT_EQ(slice(img, 22, 64), std::vector<uint8_t>(64, 0));
  EXPECT_EQ(slice(img, 86, 4), (std::vector<uint8_t>{23, 0, 0, 0}));
  EXPECT_EQ(img.size(), 22u + 64 + (4 + 23) + (4 + 4 + 90) + 4);  // one patch, no speech table
}

TEST(SongModelEncode, PlanarDifferenceCodedLists) {
  SongModel m = makeSong();
  m.addNote(2, 0x010203, 60, 100, 0x20000);  // on at 0x010203, off at 0x030203
  m.addNote(2, 0x030203, 58, 90, 1);  // the earlier note's off comes first at this tick
  m.addProgram(2, 5, 0);
  m.addBend(2, 7, 0x00, 0x40);
  m.addController(2, 300, 7, 10);
  m.addController(2, 300, 7, 4);  // same tick: value difference 4 - 10 = 250 modulo 256
  m.addTempo(0x1000000, 400000, 3, 8, 24);  // a second tempo entry 2^24 ticks later: too far
  EXPECT_THROW(encodeSong(m), SongError);
  m.tempo.pop_back();
  const auto img = encodeSong(m);
  const size_t ch2 = 22 + 8;
  const std::vector<uint8_t> expect = {
      4,    0,    0,    0,  // four note events
      0x03, 0x00, 0x00, 0x01,  // tick bits 0-7 of the differences 0x010203, 0x20000, 0, 1
      0x02, 0x00, 0x00, 0x00,  // bits 8-15
      0x01, 0x02, 0x00, 0x00,  // bits 16-23
      60,   0,    254,  0,  // notes 60, 60, 58, 58
      100,  156,  90,   166,  // velocities 100, 0, 90, 0
      1,    0,    0,    0,    5,    0, 0,    0,  // program
      1,    0,    0,    0,    7,    0, 0,    0x00, 0x40,  // bend
      0,    0,    0,    0,    0,    0, 0,    0,    0,    0, 0,  0,
      0,    0,    0,    0,    0,    0, 0,    0,    0,    0, 0,  0,  // controllers 1-6
      2,    0,    0,    0,    0x2C, 0, 0x01, 0,    0,    0, 10, 250,  // controller 7: ticks 300, 300
      0,    0,    0,    0,  // channel 3 is empty
  };
  EXPECT_EQ(slice(img, ch2, expect.size()), expect);
  EXPECT_EQ(decodeSong(img).channels[2].notes.size(), 4u);
}

TEST(SongModelEncode, RejectsWhatNoImageHolds) {
  struct Case {
    const char* name;
    void (*edit)(SongModel&);
  };
  const Case cases[] = {
      {"events without notes", [](SongModel& m) { m.addProgram(1, 0, 0); }},
      {"tick goes back",
       [](SongModel& m) {
         m.channels[0].notes = {{10, 60, 1}, {9, 60, 0}};
       }},
      {"step over 24 bits",
       [](SongModel& m) {
         m.channels[0].notes = {{0, 60, 1}, {0x1000000, 60, 0}};
       }},
      {"global block too big", [](SongModel& m) { m.globals.resize(16385); }},
      {"speech too big", [](SongModel& m) { m.speechTexts = {std::string(8200, 'a')}; }},
      {"zero in a text", [](SongModel& m) { m.speechTexts = {std::string("a\0b", 3)}; }},
  };
  for (const auto& c : cases) {
    SongModel m = makeSong();
    c.edit(m);
    EXPECT_THROW(encodeSong(m), SongError) << c.name;
  }
  SongModel edge = makeSong();
  edge.globals.resize(16384);
  edge.channels[0].notes = {{0, 60, 1}, {0xFFFFFF, 60, 0}};
  EXPECT_NO_THROW(encodeSong(edge));
}

SongModel richSong() {
  SongModel m = makeSong(96, 454545);
  m.songLength = 4000;
  m.addTempo(384, 300000, 3, 4, 8);
  for (int i = 0; i < 40; ++i) m.addNote(i % 3, 48 * i, 40 + i, 1 + 3 * i, 47);
  m.addProgram(0, 0, 1);
  m.addBend(1, 100, 0x7F, 0x7F);
  m.addController(2, 200, 1, 127);
  m.addController(2, 200, 6, 0);
  Patch p = defaultPatch();
  p.routes = {{7, 127, 59}, {10, 72, 21}};
  m.patches.push_back(p);
  m.speechTexts = {"ready to rock!", "", "dah"};
  return m;
}

TEST(SongModelDecode, RoundTripsModelsAndBytes) {
  const SongModel m = richSong();
  const auto img = encodeSong(m);
  const SongModel back = decodeSong(img);
  EXPECT_FALSE(back.patchMapRaw);
  EXPECT_FALSE(back.speechRaw);
  ASSERT_EQ(back.patches.size(), 2u);
  EXPECT_EQ(back.patches[1].routes.size(), 2u);
  EXPECT_EQ(back.patches[1].routes[1].amount, 72);
  EXPECT_EQ(back.speechTexts, m.speechTexts);
  EXPECT_EQ(back.tempo[1].tick, 384u);
  EXPECT_EQ(back.tempo[1].numerator, 3);
  EXPECT_EQ(back.channels[0].notes[1].tick, 47u);
  EXPECT_EQ(back.channels[0].notes[1].velocity, 0);
  EXPECT_EQ(back.channels[2].controllers[0][0].value, 127);
  EXPECT_EQ(encodeSong(back), img);
}

TEST(SongModelDecode, OddBlocksComeBackRaw) {
  // Blocks the encoder would not lay out this way: shared patch offsets, a table of zero texts,
  // a speech block the loader ignores, bytes after the last block.
  SongModel m = richSong();
  auto map = encodePatchMap(m);
  map[4] = map[0];  // program 1 shares program 0's patch; program 1's bytes become a gap
  const std::vector<std::vector<uint8_t>> speeches = {
      {0, 0, 0, 0}, std::vector<uint8_t>(9000, 1), {1, 0, 0, 0, 8, 0, 0, 0, 'a', 0, 'b', 0}};
  for (const auto& speech : speeches) {
    SongModel odd = m;
    odd.patchMapRaw = map;
    odd.speechRaw = speech;
    odd.trailing = {1, 2, 3};
    const auto img = encodeSong(odd);
    const SongModel back = decodeSong(img);
    ASSERT_TRUE(back.patchMapRaw);
    ASSERT_TRUE(back.speechRaw);
    EXPECT_EQ(back.trailing, odd.trailing);
    EXPECT_EQ(encodeSong(back), img);
  }
}

TEST(SongModelDecode, EveryTruncationIsAnErrorNotACrash) {
  const auto img = encodeSong(richSong());
  size_t lastBlockEnd = img.size();
  for (size_t n = 0; n < lastBlockEnd; ++n) {
    EXPECT_THROW(decodeSong(img.data(), n), SongError) << n;
  }
  // Blocks over the loader's limits are rejected even when the bytes are there.
  std::vector<uint8_t> big = encodeSong(makeSong());
  const size_t globalsAt = 12 + 10 + 64;
  big[globalsAt] = 0x01;
  big[globalsAt + 1] = 0x40;  // 16385 bytes
  big.resize(big.size() + 16385, 0);
  EXPECT_THROW(decodeSong(big), SongError);
}

}  // namespace
}  // namespace ember::songlib
