// ember render and ember info, run as the built tool on songs written by the test: output that
// does not depend on the chunk size, the formats, the end rule, and rejected input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "audio/soundout.h"
#include "support/child_process.h"
#include "support/player_songs.h"

namespace ember {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The parts of a WAV file the tests look at, found by walking its chunks.
struct Wav {
  // Zeros mean that no fmt chunk was found, so a file without one fails the comparisons against
  // the expected format, rate and channels.
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  Bytes data;
};

// The top byte is cast before its shift because a uint8_t promotes to int, where 0x80 << 24 would
// run into the sign bit. Bytes 44 AC 00 00 give 0xAC44 = 44100.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Failed checks are recorded without stopping, so the caller still gets a Wav, with zeros and
// empty data for whatever was not found.
Wav readWav(const Bytes& b) {
  Wav w;
  EXPECT_GE(b.size(), 12u);
  // EXPECT_GE does not return, so this guard keeps the two memcmp calls from reading past a short
  // file.
  if (b.size() < 12) return w;
  EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
  EXPECT_EQ(std::memcmp(b.data() + 8, "WAVE", 4), 0);
  // The first chunk follows the 12 bytes of "RIFF", size and "WAVE". The loop needs a whole 8-byte
  // chunk header to go on.
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size = le32(b.data() + at + 4);
    const uint8_t* body = b.data() + at + 8;
    // A chunk that claims more bytes than the file has ends the walk. A cut data chunk therefore
    // leaves data empty, which the size checks in the tests notice.
    if (at + 8 + size > b.size()) break;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0) {
      w.format = le16(body);
      w.channels = le16(body + 2);
      w.rate = le32(body + 4);
      // Offset 14 skips the byte rate at 8 and the block align at 12, which the tests do not look
      // at.
      w.bits = le16(body + 14);
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      w.data.assign(body, body + size);
    }
    // RIFF pads a chunk of odd size with one byte that the size does not count: a 5-byte body
    // moves the walk on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return w;
}

struct ToolRun {
  int status;
  std::string out, err;
};

class ToolTest : public ::testing::Test {
 protected:
  // The process id and the test name together keep tests that run at the same time out of each
  // other's directories. Removing the directory first matters too, as one test checks that no
  // output exists and looks through all that is left there.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("ember_tool_" + std::to_string(::getpid()) + "_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Returns the full path so that it can go straight into a command line. A second song in the
  // same test needs its own name, or it overwrites the first.
  std::string writeSong(const songlib::SongModel& m, const std::string& name = "song.bin") {
    testsupport::writeFile(path(name), songlib::encodeSong(m));
    return path(name);
  }

  // Standard output and standard error are kept apart, since the tests check the error text by
  // itself and print it when a run fails.
  ToolRun ember(const std::string& args) const {
    auto run = testsupport::runProgram(testsupport::words(std::string(EMBER_BUILD_DIR) + "/ember " + args));
    return {run.status, std::move(run.out), std::move(run.err)};
  }

  fs::path dir_;
};

TEST_F(ToolTest, OutputDoesNotDependOnTheChunkSize) {
  const std::string song = writeSong(testsupport::shortMusicSong());
  struct Case {
    const char* name;
    const char* options;
  };
  // Neither 60000 nor 30000 is a multiple of 4096, 7 or 128, so these frame counts do not fall on
  // a chunk boundary at those sizes. With a chunk of 1 every frame is a boundary.
  const Case cases[] = {
      {"default end rule", ""},
      {"fade from the middle", "--frames 60000 --fade-at 500 --fade 700"},
      {"start and pcm16", "--start 900 --frames 30000 --pcm16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes first;
    for (int chunk : {4096, 1, 7, 128}) {
      const std::string out = path("out.wav");
      ToolRun r = ember("render " + song + " -o " + out + " --chunk " + std::to_string(chunk) + " " + c.options);
      ASSERT_EQ(r.status, 0) << r.err;
      Bytes bytes = testsupport::readFile(out);
      // The run with chunk 4096 becomes the reference for the other three. It must hold more than
      // 44 bytes, the size of a plain WAV header (12 + 24 + 8), or four empty songs would count as
      // equal.
      if (first.empty()) {
        first = bytes;
        ASSERT_GT(first.size(), 44u);
      } else {
        EXPECT_EQ(bytes, first) << "chunk " << chunk;
      }
    }
  }
}

TEST_F(ToolTest, WavAndRawFormats) {
  const std::string song = writeSong(testsupport::shortMusicSong());
  ASSERT_EQ(ember("render " + song + " -o " + path("f.wav") + " --frames 5000 --rate 48000").status, 0);
  const Wav wav = readWav(testsupport::readFile(path("f.wav")));
  EXPECT_EQ(wav.format, 3);  // IEEE float
  EXPECT_EQ(wav.bits, 32);
  EXPECT_EQ(wav.rate, 48000u);
  EXPECT_EQ(wav.channels, 2);
  // A frame is two channels of 4-byte floats, 8 bytes, so 5000 frames make 40000 bytes. With
  // 16-bit samples below it is 4 bytes a frame.
  ASSERT_EQ(wav.data.size(), 5000u * 8);

  // Raw float32 holds the same samples; raw 16-bit holds them converted as the sound output does.
  ASSERT_EQ(ember("render " + song + " -o " + path("f.raw") + " --raw --frames 5000 --rate 48000").status, 0);
  Bytes raw = testsupport::readFile(path("f.raw"));
  ASSERT_EQ(raw.size(), 5000u * 8);
  EXPECT_EQ(raw, wav.data);
  ASSERT_EQ(ember("render " + song + " -o " + path("s.raw") + " --raw --pcm16 --frames 5000 --rate 48000").status, 0);
  ASSERT_EQ(ember("render " + song + " -o " + path("s.wav") + " --pcm16 --frames 5000 --rate 48000").status, 0);
  Bytes pcm = testsupport::readFile(path("s.raw"));
  ASSERT_EQ(pcm.size(), 5000u * 4);
  // 5000 frames of two channels are 10000 samples. The size assertion on raw above keeps the
  // memcpy within this buffer.
  std::vector<float> samples(10000);
  std::memcpy(samples.data(), raw.data(), raw.size());
  std::vector<int16_t> expect(10000);
  convertToPcm16(samples.data(), 10000, expect.data());
  EXPECT_EQ(std::memcmp(pcm.data(), expect.data(), pcm.size()), 0);

  const Wav wav16 = readWav(testsupport::readFile(path("s.wav")));
  EXPECT_EQ(wav16.format, 1);  // PCM
  EXPECT_EQ(wav16.bits, 16);
  EXPECT_EQ(wav16.data, pcm);

  // --length is in ms at the chosen rate.
  ASSERT_EQ(ember("render " + song + " -o " + path("l.raw") + " --raw --length 250 --rate 22050").status, 0);
  // 250 ms at 22050 Hz is 5512.5 frames; the half frame is dropped.
  EXPECT_EQ(testsupport::readFile(path("l.raw")).size(), 5512u * 8);
}

TEST_F(ToolTest, DefaultEndIsOneQuietSecondAfterTheEnd) {
  // A song without notes ends at its first step and is silent: one second is written.
  const std::string song = writeSong(songlib::makeSong());
  ASSERT_EQ(ember("render " + song + " -o " + path("a.raw") + " --raw").status, 0);
  // No --rate is given, so this also fixes the default of 44100 Hz, and with it float stereo at 8
  // bytes a frame.
  EXPECT_EQ(testsupport::readFile(path("a.raw")).size(), 44100u * 8);
  // Started past its end, likewise.
  ASSERT_EQ(ember("render " + song + " -o " + path("b.raw") + " --raw --start 100000").status, 0);
  EXPECT_EQ(testsupport::readFile(path("b.raw")).size(), 44100u * 8);
  // The quiet before the end counts: a note that has died away long before a late controller
  // change (the last event, at 4 s) leaves the output ending at the end itself, with any chunk.
  songlib::SongModel late = songlib::makeSong(96, 500000);
  late.addNote(0, 0, 60, 100, 24);
  late.addController(0, 96 * 8, 7, 100);
  const std::string lateSong = writeSong(late, "late.bin");
  for (int chunk : {4096, 1}) {
    const std::string out = path("late" + std::to_string(chunk) + ".raw");
    ASSERT_EQ(ember("render " + lateSong + " -o " + out + " --raw --chunk " + std::to_string(chunk)).status, 0);
    const size_t frames = testsupport::readFile(out).size() / 8;
    // The end at 4 s is frame 176400, and the upper bound allows less than one 4096-frame chunk
    // beyond it. Adding a quiet second after the end would give 220500 frames and fail.
    EXPECT_GE(frames, 4u * 44100u) << "chunk " << chunk;
    EXPECT_LT(frames, 4u * 44100u + 4096u) << "chunk " << chunk;
  }
}

TEST_F(ToolTest, BadArgumentsAndRejectedSongsExitWithTwo) {
  const std::string good = writeSong(testsupport::shortMusicSong());
  Bytes img = songlib::encodeSong(testsupport::shortMusicSong());
  // The second string is placed directly after "render", so it starts with the song's path and may
  // go on with options.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"missing file", path("nothing.bin")},       {"rate too high", good + " --rate 200000"},
      {"rate too low", good + " --rate 7999"},     {"negative start", good + " --start -5"},
      {"fade without time", good + " --fade 100"}, {"frames and length", good + " --frames 10 --length 10"},
      {"zero chunk", good + " --chunk 0"},         {"not a number", good + " --frames many"},
  };
  // Truncations and corruptions of a good image.
  for (size_t n : {size_t{0}, size_t{5}, size_t{40}, img.size() / 2, img.size() - 1}) {
    testsupport::writeFile(path("cut" + std::to_string(n)),
                           Bytes(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(n)));
    cases.push_back({"truncated to " + std::to_string(n), path("cut" + std::to_string(n))});
  }
  Bytes corrupt = img;
  // The count is a little-endian 32-bit number at offset 8. Changing its low byte turns this
  // song's 2 entries into 255, which at 10 bytes each would need 2550 bytes.
  corrupt[8] = 0xFF;  // a huge tempo count
  testsupport::writeFile(path("corrupt"), corrupt);
  cases.push_back({"corrupt tempo count", path("corrupt")});
  for (const auto& [name, args] : cases) {
    ToolRun r = ember("render " + args + " -o " + path("x.wav"));
    EXPECT_EQ(r.status, 2) << name << ": " << r.err;
    EXPECT_FALSE(r.err.empty()) << name;
    // The cases share one output name, so a file left by one rejected run would also show up in
    // the cases after it.
    EXPECT_FALSE(fs::exists(path("x.wav"))) << name;
  }
  ToolRun r = ember("info " + path("corrupt"));
  EXPECT_EQ(r.status, 2);
  // The first newline must be the last character. Empty text would pass as well, because npos
  // equals size() - 1 for size 0, but the search for "tempo map" then fails.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
  EXPECT_NE(r.err.find("tempo map"), std::string::npos) << r.err;
  // Nothing but the output is left behind: no temporary file.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(ToolTest, InfoShowsTheStructure) {
  const std::string song = writeSong(testsupport::shortMusicSong());
  ToolRun r = ember("info " + song);
  ASSERT_EQ(r.status, 0) << r.err;
  // Some of these numbers follow from others: 60000000 / 300000 is 200 bpm, and patch 1 starts at
  // 98 after two 4-byte offsets and a 90-byte patch 0.
  for (const char* s : {"division 96 ticks per quarter, length 768 ticks, 2 tempo entries",
                        "tick 384: 300000 us per quarter (200.000 bpm), 3/4", "  1: 24 2 0 1 0 0 0 0 0 0\n",
                        "  2: empty", "patch map 194 bytes (2 patches)", "patch 1 at offset 98", "pan=20",
                        "route 0: cc7 amount 127 -> volume", "text 0: \"hello\""}) {
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }
  ToolRun j = ember("info --json " + song);
  ASSERT_EQ(j.status, 0) << j.err;
  for (const char* s : {"\"division\" : 96", "\"speechTexts\" : [\n        \"hello\"", "\"pan\" : 20"}) {
    EXPECT_NE(j.out.find(s), std::string::npos) << s << "\n" << j.out.substr(0, 400);
  }
  EXPECT_EQ(ember("info").status, 0);  // the embedded song
}

}  // namespace
}  // namespace ember

namespace ember {
namespace {

// The sixteenth channel speaks through the render tool: its voices are the excitation, the
// song's first text picks the sounds. Another text gives another sound; no text, no speech.
TEST_F(ToolTest, RenderSpeaksTheSixteenthChannel) {
  // Channels count from 0, so 15 is the sixteenth. A quarter is 128 ticks or 0.5 s, so notes start
  // 2 s / 2 = 1 s apart and each leaves a gap of 6 ticks before the next.
  auto speakingSong = [](const std::string& text) {
    songlib::SongModel m = songlib::makeSong(128, 500000);
    m.songLength = 128 * 8;
    for (int i = 0; i < 4; ++i) m.addNote(15, 256 * i, 45 + 3 * i, 110, 250);
    m.speechTexts = {text};
    return m;
  };
  auto render = [&](const std::string& name, const std::string& text) {
    const std::string song = writeSong(speakingSong(text), name + ".bin");
    const std::string out = path(name + ".raw");
    ToolRun r = ember("render " + song + " -o " + out + " --raw --frames 44100");
    // An ASSERT would not compile here, as it returns nothing from a lambda that returns a vector.
    // The size checks below stop the test if a render failed.
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes b = testsupport::readFile(out);
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
  };
  auto rms = [](const std::vector<float>& v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
  };
  const std::vector<float> vowels = render("vowels", "aa iy uw oh");
  const std::vector<float> hiss = render("hiss", "sh s f th");
  ASSERT_EQ(vowels.size(), 2u * 44100);
  // The loop below indexes hiss by the size of vowels, so equal sizes must be certain first.
  ASSERT_EQ(hiss.size(), vowels.size());
  EXPECT_GT(rms(vowels), 1e-3);
  EXPECT_GT(rms(hiss), 1e-3);
  size_t differing = 0;
  // Each unequal pair adds 1. More than half of the 88200 samples must differ, so a brief
  // difference at the start of a note is not enough.
  for (size_t i = 0; i < vowels.size(); ++i) differing += vowels[i] != hiss[i];
  EXPECT_GT(differing, vowels.size() / 2);
}

}  // namespace
}  // namespace ember
