// Song image loader: where the trusted walk puts every list and block, the block limits, the
// speech slots, and what the checked walk rejects (with the byte offset it names).
#include "player/song.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "songlib/song_model.h"
#include "support/player_songs.h"

namespace ember {
namespace {

using Bytes = std::vector<uint8_t>;

void putU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void setU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Header (division 96, length 1000, one tempo entry), channels as given by their note counts
// (a channel with notes gets one event in every list), then globals, a one-patch map and the
// speech block.
struct ImageSpec {
  uint32_t noteCounts[16] = {};
  uint32_t globalSize = 23;
  uint32_t patchSize = 94;
  Bytes speech;  // the speech block's content; its size field is written from it
};

Bytes buildImage(const ImageSpec& s) {
  Bytes b;
  putU32(b, 96);
  putU32(b, 1000);
  putU32(b, 1);
  const uint8_t tempo[10] = {0, 0, 0, 0x20, 0xA1, 0x07, 0x00, 4, 4, 8};  // 500000 us
  b.insert(b.end(), tempo, tempo + 10);
  for (int ch = 0; ch < 16; ++ch) {
    uint32_t n = s.noteCounts[ch];
    putU32(b, n);
    if (n == 0) continue;
    b.insert(b.end(), 5 * n, 1);
    putU32(b, 1);
    b.insert(b.end(), {0, 0, 0, 0});  // program 0 at tick 0
    putU32(b, 1);
    b.insert(b.end(), 5, 2);
    for (int m = 0; m < 7; ++m) {
      putU32(b, 1);
      b.insert(b.end(), 4, 3);
    }
  }
  putU32(b, s.globalSize);
  b.insert(b.end(), s.globalSize, 64);
  putU32(b, s.patchSize);
  size_t map = b.size();
  b.insert(b.end(), s.patchSize, 0);
  if (s.patchSize >= 94) setU32(b, map, 4);  // one patch at offset 4, no routes
  putU32(b, static_cast<uint32_t>(s.speech.size()));
  b.insert(b.end(), s.speech.begin(), s.speech.end());
  return b;
}

// A table of texts in the layout count, offsets, then the zero-terminated texts.
Bytes speechTable(const std::vector<std::string>& texts) {
  Bytes b;
  putU32(b, static_cast<uint32_t>(texts.size()));
  uint32_t at = 4 + 4 * static_cast<uint32_t>(texts.size());
  for (const auto& t : texts) {
    putU32(b, at);
    at += static_cast<uint32_t>(t.size()) + 1;
  }
  for (const auto& t : texts) {
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
  }
  return b;
}

std::unique_ptr<SongIndex> freshIndex() { return std::make_unique<SongIndex>(); }

TEST(SongParse, HeaderTracksAndBlocks) {
  ImageSpec s;
  s.noteCounts[0] = 3;
  s.noteCounts[2] = 1;
  const Bytes img = buildImage(s);
  auto idx = freshIndex();
  ASSERT_EQ(songParse(*idx, img.data()), 1);
  EXPECT_EQ(idx->division, 96u);
  EXPECT_EQ(idx->divisionScaled, 960000u);
  EXPECT_EQ(idx->songLength, 1000u);
  EXPECT_EQ(idx->tempoCount, 1u);
  EXPECT_EQ(idx->tempoMap, img.data() + 12);

  // Channel 0: notes at 26 (5 x 3 bytes), program count at 41, bend at 49, controllers from 58
  // in steps of 8, ending at 114; channel 1 is its count alone, so channel 2 starts 4 bytes after channel 0 ends.
  const TrackIndex& t0 = idx->tracks[0];
  EXPECT_EQ(t0.count[LIST_NOTES], 3u);
  EXPECT_EQ(t0.list[LIST_NOTES], img.data() + 26);
  EXPECT_EQ(t0.list[LIST_PROGRAM], img.data() + 45);
  EXPECT_EQ(t0.list[LIST_BEND], img.data() + 53);
  for (int m = 0; m < 7; ++m) EXPECT_EQ(t0.list[LIST_CONTROLLER1 + m], img.data() + 62 + 8 * m);
  const size_t ch0End = 58 + 7 * 8;
  EXPECT_EQ(idx->tracks[1].count[LIST_NOTES], 0u);
  EXPECT_EQ(idx->tracks[2].list[LIST_NOTES], img.data() + ch0End + 4 + 4);

  const size_t tracksEnd = img.size() - (4 + 23 + 4 + 94 + 4);
  EXPECT_EQ(idx->globalParamsData, img.data() + tracksEnd + 4);
  EXPECT_EQ(idx->patchMapData, img.data() + tracksEnd + 4 + 23 + 4);
}

TEST(SongParse, AllChannelsEmpty) {
  const Bytes img = buildImage(ImageSpec{});
  auto idx = freshIndex();
  ASSERT_EQ(songParse(*idx, img.data()), 1);
  EXPECT_EQ(idx->globalParamsData, img.data() + 12 + 10 + 64 + 4);
  std::string error;
  EXPECT_TRUE(songParseChecked(*idx, img.data(), img.size(), error)) << error;
}

TEST(SongParse, BlockLimitsAreInclusive) {
  struct Case {
    uint32_t globalSize, patchSize;
    int accepted;
  };
  const Case cases[] = {{16384, 94, 1}, {16385, 94, 0}, {23, 1048576, 1}, {23, 1048577, 0}};
  for (const Case& c : cases) {
    ImageSpec s;
    s.globalSize = c.globalSize;
    s.patchSize = c.patchSize;
    const Bytes img = buildImage(s);
    auto idx = freshIndex();
    SCOPED_TRACE(::testing::Message() << c.globalSize << " " << c.patchSize);
    EXPECT_EQ(songParse(*idx, img.data()), c.accepted);
    std::string error;
    EXPECT_EQ(songParseChecked(*idx, img.data(), img.size(), error), c.accepted == 1) << error;
    if (!c.accepted) {
      EXPECT_NE(error.find("over its limit"), std::string::npos) << error;
    }
  }
}

TEST(SongParse, SpeechTableOrDefaultText) {
  // 8191 bytes is a table; 8192 or 0 gives the one-blank text in every slot.
  Bytes table = speechTable({"ready to rock!", "la"});
  Bytes big = table;
  big.resize(8191, 0);
  for (const Bytes& speech : {table, big}) {
    ImageSpec s;
    s.speech = speech;
    const Bytes img = buildImage(s);
    auto idx = freshIndex();
    ASSERT_EQ(songParse(*idx, img.data()), 1);
    EXPECT_STREQ(idx->speechSlots[0], "ready to rock!");
    EXPECT_STREQ(idx->speechSlots[1], "la");
    EXPECT_EQ(idx->speechSlots[2], nullptr);
    EXPECT_EQ(idx->speechTable, img.data() + img.size() - speech.size());
  }
  Bytes tooBig = table;
  tooBig.resize(8192, 0);
  for (const Bytes& speech : {Bytes{}, tooBig}) {
    ImageSpec s;
    s.speech = speech;
    const Bytes img = buildImage(s);
    auto idx = freshIndex();
    ASSERT_EQ(songParse(*idx, img.data()), 1);
    for (int i = 0; i < SONG_SPEECH_SLOTS; ++i) ASSERT_EQ(idx->speechSlots[i], defaultSpeechText) << i;
    EXPECT_STREQ(defaultSpeechText, " ");
  }
}

TEST(SongParse, SlotsNotFilledAreClearedOnEveryLoad) {
  auto idx = freshIndex();
  ImageSpec many;
  many.speech = speechTable({"a", "b", "c"});
  const Bytes first = buildImage(many);
  ASSERT_EQ(songParse(*idx, first.data()), 1);
  ImageSpec one;
  one.speech = speechTable({"z"});
  const Bytes second = buildImage(one);
  ASSERT_EQ(songParse(*idx, second.data()), 1);
  EXPECT_STREQ(idx->speechSlots[0], "z");
  EXPECT_EQ(idx->speechSlots[1], nullptr);
  EXPECT_EQ(idx->speechSlots[2], nullptr);
}

TEST(SongParse, TrustedWalkCapsTextCount) {
  ImageSpec s;
  s.speech = speechTable(std::vector<std::string>(300, "x"));
  const Bytes img = buildImage(s);
  auto idx = freshIndex();
  ASSERT_EQ(songParse(*idx, img.data()), 1);
  EXPECT_STREQ(idx->speechSlots[255], "x");
}

TEST(SongParseChecked, SameIndexAsTheTrustedWalk) {
  std::vector<uint8_t> img = songlib::encodeSong(testsupport::shortMusicSong());
  auto a = freshIndex();
  auto b = freshIndex();
  ASSERT_EQ(songParse(*a, img.data()), 1);
  std::string error;
  ASSERT_TRUE(songParseChecked(*b, img.data(), img.size(), error)) << error;
  EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof(SongIndex)), 0);
  EXPECT_TRUE(error.empty());
}

TEST(SongParseChecked, EveryTruncationIsRejected) {
  ImageSpec s;
  s.noteCounts[0] = 2;
  s.noteCounts[5] = 1;
  s.speech = speechTable({"ready", "set"});
  const Bytes img = buildImage(s);
  auto idx = freshIndex();
  for (size_t n = 0; n < img.size(); ++n) {
    // An exact-size copy, so that a read past the end is caught by the address sanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    std::memcpy(copy.get(), img.data(), n);
    std::string error;
    ASSERT_FALSE(songParseChecked(*idx, copy.get(), n, error)) << n;
    ASSERT_NE(error.find("past the end"), std::string::npos) << n << ": " << error;
  }
  std::string error;
  EXPECT_TRUE(songParseChecked(*idx, img.data(), img.size(), error)) << error;
  // Bytes after the speech block are never read.
  Bytes longer = img;
  longer.push_back(0xEE);
  EXPECT_TRUE(songParseChecked(*idx, longer.data(), longer.size(), error)) << error;
}

// Offsets of the blocks in an image built from ImageSpec{} with a speech table.
struct Layout {
  size_t globals = 12 + 10 + 64;  // the globals' size field
  size_t map = globals + 4 + 23 + 4;  // the patch map's first byte
  size_t speech = map + 94;  // the speech size field
};

TEST(SongParseChecked, RejectsCorruptBlocksNamingTheByte) {
  const Layout at;
  struct Case {
    const char* name;
    void (*edit)(Bytes&, const Layout&);
    const char* message;
  };
  const Case cases[] = {
      {"division 0", [](Bytes& b, const Layout&) { setU32(b, 0, 0); }, "division 0 at byte 0"},
      {"division wraps to 0", [](Bytes& b, const Layout&) { setU32(b, 0, 1u << 28); }, "division 268435456"},
      {"tempo map past the end", [](Bytes& b, const Layout&) { setU32(b, 8, 0x10000000); }, "tempo map of"},
      {"note count past the end", [](Bytes& b, const Layout&) { setU32(b, 22, 0xFFFFFFFF); },
       "channel 0 note list of 21474836475 bytes at byte 26"},
      {"globals shorter than read", [](Bytes& b, const Layout& l) { setU32(b, l.globals, 21); },
       "shorter than the 22 bytes"},
      {"patch map table empty", [](Bytes& b, const Layout& l) { setU32(b, l.map, 0); }, "first offset 0"},
      {"patch table offset not aligned", [](Bytes& b, const Layout& l) { setU32(b, l.map, 6); }, "first offset 6"},
      {"patch table past the map", [](Bytes& b, const Layout& l) { setU32(b, l.map, 96); }, "first offset 96"},
      {"patch record past the map",
       [](Bytes& b, const Layout& l) {
         b[l.map + 4 + PATCH_ROUTE_COUNT] = 1;
       },  // one route needs 93 bytes from offset 4
       "patch 0 at byte 121: 1 routes run past the end of the patch map"},
      {"speech count above the slots", [](Bytes& b, const Layout& l) { setU32(b, l.speech + 4, 257); }, "257 texts"},
      {"speech offsets past the table", [](Bytes& b, const Layout& l) { setU32(b, l.speech + 4, 4); },
       "offsets of 4 texts"},
      {"speech text offset past the table", [](Bytes& b, const Layout& l) { setU32(b, l.speech + 8, 40); },
       "speech text 0: offset 40 at byte 219"},
      {"speech text without its zero", [](Bytes& b, const Layout&) { b.back() = 'x'; }, "no terminating zero"},
  };
  ImageSpec s;
  s.speech = speechTable({"ab", "c"});
  const Bytes good = buildImage(s);
  ASSERT_EQ(good.size(), at.speech + 4 + 17);
  auto idx = freshIndex();
  for (const Case& c : cases) {
    Bytes img = good;
    c.edit(img, at);
    std::string error;
    EXPECT_FALSE(songParseChecked(*idx, img.data(), img.size(), error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}

TEST(SongParseChecked, SecondPatchOffsetsOutsideTheRecords) {
  // Two patches: offsets into the table or past the map are rejected; a shared record is not.
  songlib::SongModel m = songlib::makeSong();
  m.patches.push_back(songlib::defaultPatch());
  Bytes map = songlib::encodePatchMap(m);
  struct Case {
    uint32_t secondOffset;
    bool accepted;
  };
  const Case cases[] = {{8, true}, {98, true}, {4, false}, {static_cast<uint32_t>(map.size()) - 89, false}};
  for (const Case& c : cases) {
    songlib::SongModel odd = m;
    Bytes raw = map;
    setU32(raw, 4, c.secondOffset);
    odd.patchMapRaw = raw;
    const Bytes img = songlib::encodeSong(odd);
    auto idx = freshIndex();
    std::string error;
    EXPECT_EQ(songParseChecked(*idx, img.data(), img.size(), error), c.accepted) << c.secondOffset << " " << error;
    if (!c.accepted) {
      EXPECT_NE(error.find("patch 1: offset"), std::string::npos) << error;
    }
  }
}

TEST(SongParseChecked, ProgramsAsTheEngineReadsThem) {
  // Two patches. The engine takes the running program AND 0x7F: 0x81 is program 1, 0x82 is 2.
  struct Case {
    std::vector<int> programs;
    bool accepted;
  };
  const Case cases[] = {{{0, 1}, true}, {{1, 0x81, 0x80}, true}, {{0, 2}, false}, {{0x82}, false}};
  for (const Case& c : cases) {
    songlib::SongModel m = songlib::makeSong();
    m.patches.push_back(songlib::defaultPatch());
    m.addNote(3, 0, 60, 100, 10);
    for (size_t i = 0; i < c.programs.size(); ++i) m.addProgram(3, i, c.programs[i]);
    const Bytes img = songlib::encodeSong(m);
    auto idx = freshIndex();
    std::string error;
    EXPECT_EQ(songParseChecked(*idx, img.data(), img.size(), error), c.accepted) << error;
    if (!c.accepted) {
      EXPECT_NE(error.find("channel 3: program 2"), std::string::npos) << error;
    }
  }
}

// The fuzzer's seed images (encodings of songlib::makeSong(), testsupport::shortMusicSong() and a
// song touching every fourth channel) must stay images the checked loader accepts.
TEST(SongParseChecked, FuzzSeedCorpusIsAccepted) {
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(EMBER_SOURCE_DIR "/fuzz/corpus/song_parse")) {
    // The written seeds (*.bin); what the fuzzer kept beside them may well be rejected.
    if (e.path().extension() != ".bin") continue;
    const Bytes img = testsupport::readFile(e.path().string());
    auto idx = freshIndex();
    std::string error;
    EXPECT_TRUE(songParseChecked(*idx, img.data(), img.size(), error)) << e.path() << ": " << error;
    ++seen;
  }
  EXPECT_GE(seen, 3);
}

}  // namespace
}  // namespace ember
