// ember play, run as the built tool: what SDL's disk driver records equals `ember render
// --pcm16` of the same song and start; the status line, the keys and the terminal afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/soundout.h"
#include "support/child_process.h"
#include "support/player_songs.h"

namespace ember {
namespace {

namespace fs = std::filesystem;
using testsupport::Child;

const std::string kTool = std::string(EMBER_BUILD_DIR) + "/ember";

class PlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("ember_play_" + std::to_string(getpid()) + "_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    song_ = path("song.bin");
    testsupport::writeFile(song_, songlib::encodeSong(testsupport::shortMusicSong()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the tool to its end; returns the exit status and leaves stderr in err.
  int run(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* err = nullptr) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c = testsupport::startChild(argv, env, false);
    const int status = testsupport::waitExit(c, std::chrono::milliseconds(60000));
    const std::string e = testsupport::readAll(c.errors);
    if (err) *err = e;
    testsupport::closeChild(c);
    return status;
  }

  static std::vector<int16_t> samples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }

  fs::path dir_;
  std::string song_;
};

TEST_F(PlayTest, DiskDriverRecordsTheRingOfZerosThenExactlyTheRender) {
  for (const char* start : {"0", "700"}) {
    SCOPED_TRACE(std::string("--start ") + start);
    const std::string recording = path("disk.raw"), reference = path("render.raw");
    std::string err;
    ASSERT_EQ(run({"play", song_, "--no-ui", "--seed", "0", "--start", start},
                  {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + recording}, &err),
              0)
        << err;
    ASSERT_EQ(run({"render", song_, "--pcm16", "--raw", "--seed", "0", "--start", start, "-o", reference}, {}, &err), 0)
        << err;
    const std::vector<int16_t> played = samples(testsupport::readFile(recording));
    const std::vector<int16_t> rendered = samples(testsupport::readFile(reference));
    ASSERT_GT(rendered.size(), 2u * OUTPUT_RATE);
    auto firstSound = [](const std::vector<int16_t>& s) {
      return static_cast<size_t>(std::find_if(s.begin(), s.end(), [](int16_t v) { return v != 0; }) - s.begin());
    };
    // The ring of zeros comes first; SDL's start (a buffer of silence before the device is
    // started) and a pass made before play may add a little more silence, never less.
    const size_t leadPlayed = firstSound(played), leadRendered = firstSound(rendered);
    ASSERT_LT(leadRendered, rendered.size());
    ASSERT_LT(leadPlayed, played.size());
    ASSERT_GE(leadPlayed, RING_BYTES / 2 + leadRendered);
    EXPECT_LE(leadPlayed - leadRendered, RING_BYTES / 2 + 8192u) << "more silence at the start than expected";
    const size_t offset = leadPlayed - leadRendered;
    const size_t overlap = std::min(played.size() - offset, rendered.size());
    // Play ends once its end rule has seen a second of silence, as render's does: the recording
    // covers the render up to its last half second at least.
    ASSERT_GE(overlap, rendered.size() - OUTPUT_RATE);
    for (size_t n = 0; n < overlap; ++n)
      ASSERT_EQ(played[offset + n], rendered[n]) << "sample " << n << " of " << rendered.size();
  }
}

TEST_F(PlayTest, ReportsTheDeviceAndUnderrunsWhenVerbose) {
  std::string err;
  ASSERT_EQ(run({"play", song_, "--no-ui", "--verbose", "--start", "2000"}, {"EMBER_AUDIO=virtual"}, &err), 0);
  EXPECT_NE(err.find("through virtual"), std::string::npos) << err;
  EXPECT_NE(err.find(" underruns"), std::string::npos) << err;
}

TEST_F(PlayTest, FallsBackToTheVirtualDeviceWithoutACard) {
  std::string err;
  ASSERT_EQ(run({"play", song_, "--no-ui", "--start", "2000"}, {"SDL_AUDIODRIVER=none-such"}, &err), 0);
  EXPECT_NE(err.find("playing to a silent virtual device"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(PlayTest, RejectsABadSongAndABadStart) {
  testsupport::writeFile(path("bad.bin"), {1, 2, 3});
  std::string err;
  EXPECT_EQ(run({"play", path("bad.bin"), "--no-ui"}, {"EMBER_AUDIO=virtual"}, &err), 2);
  EXPECT_NE(err.find("not a song image"), std::string::npos) << err;
  EXPECT_EQ(run({"play", song_, "--no-ui", "--start", "-5"}, {"EMBER_AUDIO=virtual"}, &err), 2);
}

// On a terminal: the status line, the keys, and the terminal's modes afterwards.
class PlayOnTerminal : public PlayTest {
 protected:
  Child start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{kTool, "play", song_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::startChild(argv, {"SDL_AUDIODRIVER=dummy"}, true);
  }
  // A new pseudo-terminal starts with line editing and echo; the tool must leave it so.
  void expectModesRestored(const Child& c) {
    termios t{};
    ASSERT_EQ(tcgetattr(c.terminal, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  }
};

TEST_F(PlayOnTerminal, StatusLineAndKeys) {
  Child c = start();
  ASSERT_GT(c.pid, 0);
  const std::string shown = testsupport::readUntil(c.terminal, " dB [");
  EXPECT_NE(shown.find("/ 0:02.8"), std::string::npos) << shown;  // total time
  EXPECT_NE(shown.find("bar "), std::string::npos) << shown;
  EXPECT_NE(shown.find("master"), std::string::npos) << shown;
  termios t{};
  tcgetattr(c.terminal, &t);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "keys are read one at a time, without echo";
  ASSERT_EQ(write(c.terminal, " ", 1), 1);
  EXPECT_NE(testsupport::readUntil(c.terminal, "|| ").find("|| "), std::string::npos) << "pause shows";
  ASSERT_EQ(write(c.terminal, " ", 1), 1);
  EXPECT_NE(testsupport::readUntil(c.terminal, "|> ").find("|> "), std::string::npos) << "resume shows";
  ASSERT_EQ(write(c.terminal, "\x1b[C", 3), 3);  // right: past the end of this short song
  EXPECT_NE(testsupport::readUntil(c.terminal, "[] ").find("[] "), std::string::npos) << "seek shows";
  ASSERT_EQ(write(c.terminal, "q", 1), 1);
  EXPECT_EQ(testsupport::waitExit(c), 0);
  expectModesRestored(c);
  testsupport::closeChild(c);
}

TEST_F(PlayOnTerminal, EscQuitsAndSignalsRestoreTheTerminal) {
  const struct {
    const char* what;
    const char* key;  // or null: a signal
    int signal;
    int status;
  } cases[] = {
      {"Esc", "\x1b", 0, 0},
      {"SIGINT", nullptr, SIGINT, 128 + SIGINT},
      {"SIGTERM", nullptr, SIGTERM, 128 + SIGTERM},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Child c = start();
    ASSERT_GT(c.pid, 0);
    ASSERT_NE(testsupport::readUntil(c.terminal, " dB [").find(" dB ["), std::string::npos);
    if (k.key) {
      ASSERT_EQ(write(c.terminal, k.key, std::strlen(k.key)), static_cast<ssize_t>(std::strlen(k.key)));
    } else {
      kill(c.pid, k.signal);
    }
    EXPECT_EQ(testsupport::waitExit(c), k.status);
    expectModesRestored(c);
    testsupport::closeChild(c);
  }
}

}  // namespace
}  // namespace ember
