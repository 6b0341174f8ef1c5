// The embedded song: the numbers the program's song is known by, and its round trip through
// the source form.
#include <gtest/gtest.h>

#include "data/embedded_song.h"
#include "player/song.h"
#include "songlib/song_model.h"
#include "songlib/song_source.h"

namespace ember::songlib {
namespace {

std::vector<uint8_t> embedded() { return {embeddedSong, embeddedSong + embeddedSongSize}; }

TEST(EmbeddedSong, CarriesTheKnownNumbers) {
  const auto image = embedded();
  static SongIndex index;
  std::string error;
  ASSERT_TRUE(songParseChecked(index, image.data(), image.size(), error)) << error;
  EXPECT_EQ(image.size(), 21232u);  // the speech block, the last, ends here

  const SongModel m = decodeSong(image);
  EXPECT_EQ(m.division, 128u);
  EXPECT_EQ(m.songLength, 50689u);
  ASSERT_EQ(m.tempo.size(), 1u);
  EXPECT_EQ(m.tempo[0].tick, 0u);
  EXPECT_EQ(m.tempo[0].usPerQuarter, 371519u);
  EXPECT_EQ(m.tempo[0].numerator, 4);
  EXPECT_EQ(m.tempo[0].denominator, 4);
  EXPECT_EQ(m.tempo[0].third, 8);
  // Little-endian fields: 80 00 00 00 is the division 128, 01 C6 00 00 is the length 50689, and
  // after the single tempo entry's count and tick, 3F AB 05 00 is 371519 microseconds, followed by
  // 4, 4 and 8.
  const std::vector<uint8_t> head = {0x80, 0, 0, 0, 0x01, 0xC6, 0,    0,    1, 0, 0,
                                     0,    0, 0, 0, 0x3F, 0xAB, 0x05, 0x00, 4, 4, 8};
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 22), head);

  size_t notes = 0;
  for (int ch = 0; ch < 16; ++ch) {
    const Track& t = m.channels[ch];
    const bool playing = ch <= 5 || (ch >= 7 && ch <= 11);
    EXPECT_EQ(!t.empty(), playing) << "channel " << ch;
    notes += t.notes.size();
    if (!playing) continue;
    EXPECT_EQ(t.programs.size(), 3u) << ch;
    EXPECT_EQ(t.bends.size(), 2u) << ch;
    // The controllers are indexed by number minus one, so index 5 below is controller 6 and index
    // 6 is controller 7.
    for (int c = 1; c <= 5; ++c) EXPECT_TRUE(t.controllers[c - 1].empty()) << ch << " cc" << c;
    EXPECT_EQ(t.controllers[5].size(), 2u) << ch;
    EXPECT_EQ(t.controllers[6].size(), ch == 0 ? 1537u : 2u) << ch;
  }
  EXPECT_EQ(notes, 2524u);

  EXPECT_EQ(m.globals, (std::vector<uint8_t>{42,  112, 32, 63, 100, 80, 62, 66, 0,  0,  64, 0,
                                             121, 0,   0,  1,  2,   90, 32, 20, 64, 64, 0}));
  ASSERT_FALSE(m.patchMapRaw);
  const auto map = encodePatchMap(m);
  EXPECT_EQ(map.size(), 1514u);
  // The map opens with 14 four-byte offsets, hence the first patch at 56. Each patch takes 90
  // bytes plus 3 a route: 5 routes make 105, so the second starts at 161, and the last, with 6,
  // ends at 1406 + 108 = 1514.
  const uint32_t offsets[14] = {56, 161, 266, 371, 476, 578, 686, 794, 896, 998, 1100, 1202, 1304, 1406};
  const size_t routes[14] = {5, 5, 5, 5, 4, 6, 6, 4, 4, 4, 4, 4, 4, 6};
  ASSERT_EQ(m.patches.size(), 14u);
  for (int i = 0; i < 14; ++i) {
    // The top byte is widened before its shift because a promoted int would overflow from 128
    // upwards.
    const uint32_t at = map[4 * i] | map[4 * i + 1] << 8 | map[4 * i + 2] << 16 | uint32_t(map[4 * i + 3]) << 24;
    EXPECT_EQ(at, offsets[i]) << i;
    EXPECT_EQ(m.patches[i].routes.size(), routes[i]) << i;
    bool volume = false;
    for (const PatchRoute& r : m.patches[i].routes) volume = volume || (r.source == 7 && r.dest == 59 && r.amount > 64);
    EXPECT_TRUE(volume) << "patch " << i << " routes controller 7 to the channel volume";
  }
  ASSERT_FALSE(m.speechRaw);
  // The text starts 8 bytes in and takes 14 characters and a terminator: 8 + 15 = 23.
  EXPECT_EQ(encodeSpeechBlock(m).size(), 23u);
  ASSERT_EQ(m.speechTexts, std::vector<std::string>{"ready to rock!"});
  EXPECT_STREQ(index.speechSlots[0], "ready to rock!");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(index.speechSlots[0]) - index.speechTable, 8);
  EXPECT_GT(std::string(embeddedSongTitle).size(), 0u);
  EXPECT_GT(std::string(embeddedSongAuthor).size(), 0u);
}

TEST(EmbeddedSong, SourceAndDecompiledSourceGiveTheSameBytes) {
  std::vector<std::string> warnings;
  const SongModel fromSource = compileSongFile(EMBER_SOURCE_DIR "/songs/ember.toml", &warnings);
  // The streamed part of an expectation is evaluated only when it fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(encodeSong(fromSource), embedded());
  EXPECT_EQ(fromSource.title, embeddedSongTitle);
  EXPECT_EQ(fromSource.author, embeddedSongAuthor);
  const SongModel back = compileSongSource(decompileSong(decodeSong(embedded())), "decompiled.toml", &warnings);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(encodeSong(back), embedded());
}

}  // namespace
}  // namespace ember::songlib
