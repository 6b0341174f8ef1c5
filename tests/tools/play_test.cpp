// ember play, run as the built tool: what SDL's disk driver records equals `ember render
// --pcm16` of the same song and start; the status line, the keys and the terminal afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/soundout.h"
#include "songlib/song_source.h"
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
  // A start after the last event: a one-line notice instead of a second of silence.
  EXPECT_EQ(run({"play", song_, "--no-ui", "--start", "999999"}, {"EMBER_AUDIO=virtual"}, &err), 2);
  EXPECT_EQ(err, "ember: --start 999999 ms: the song has ended by then (it lasts 0:02.8)\n");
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
      // Not caught by the run, so it ends the process as it would: the terminal is put back first.
      {"SIGUSR1", nullptr, SIGUSR1, 128 + SIGUSR1},
      {"SIGALRM", nullptr, SIGALRM, 128 + SIGALRM},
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

// The terminal columns a status line segment takes (each UTF-8 character is one).
size_t columns(const std::string& s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The status lines drawn in shown: the segments between carriage returns, without the erase to
// the end of the line.
std::vector<std::string> statusLines(const std::string& shown) {
  std::vector<std::string> lines;
  for (size_t at = shown.find('\r'); at != std::string::npos;) {
    const size_t next = shown.find('\r', at + 1);
    std::string line = shown.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (const size_t erase = line.find("\x1b[K"); erase != std::string::npos) line.erase(erase);
    lines.push_back(line);
    at = next;
  }
  return lines;
}

TEST_F(PlayOnTerminal, StatusLineFitsTheWidthDroppingTheMetersFirst) {
  const struct {
    unsigned short width;
    bool meters, master, bar;
  } cases[] = {{120, true, true, true}, {60, false, true, true}, {50, false, false, true}, {30, false, false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.width);
    Child c = start();
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(testsupport::setTerminalSize(c, k.width, 24));
    std::string shown = testsupport::readUntil(c.terminal, "\n q or");
    // A dozen redraws after the first that saw the width.
    shown = testsupport::readUntil(c.terminal, "\r\r\r\r\r\r\r\r\r\r\r\r", std::chrono::milliseconds(1000));
    ASSERT_EQ(write(c.terminal, "\x1b", 1), 1);
    EXPECT_EQ(testsupport::waitExit(c), 0);
    testsupport::closeChild(c);
    const std::vector<std::string> lines = statusLines(shown);
    ASSERT_GE(lines.size(), 5u) << shown;
    for (size_t i = 1; i < lines.size() - 1; ++i) {  // the first and last may be cut by the reads
      const std::string& line = lines[i];
      EXPECT_LT(columns(line), k.width) << "'" << line << "'";
      EXPECT_EQ(line.find('\n'), std::string::npos);
      EXPECT_NE(line.find(" / 0:02.8"), std::string::npos) << line;
      EXPECT_EQ(line.find(" dB [") != std::string::npos, k.meters) << line;
      EXPECT_EQ(line.find("master") != std::string::npos, k.master) << line;
      EXPECT_EQ(line.find("bar ") != std::string::npos, k.bar) << line;
    }
  }
}

TEST_F(PlayOnTerminal, HelpExplainsTheStatusFields) {
  std::string err;
  Child c = testsupport::startChild({kTool, "play", "--help"}, {}, true);
  const std::string help = testsupport::readUntil(c.terminal, "next good one");
  EXPECT_EQ(testsupport::waitExit(c), 0);
  testsupport::closeChild(c);
  for (const char* words : {"thirty-second note S of the N in that bar", "one meter cell per channel",
                            "channels 1 to 16 from the left", "-60 dB", "a second Ctrl-C"})
    EXPECT_NE(help.find(words), std::string::npos) << words;
}

// A quit fades for a second and lets the ring play out; a second Ctrl-C during the fade ends
// the run at once. (The bounds are far apart: the fade alone lasts a second of real time.)
TEST_F(PlayOnTerminal, SecondInterruptDuringTheFadeEndsAtOnce) {
  using Clock = std::chrono::steady_clock;
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "twice" : "once");
    Child c = start({"--start", "200"});
    ASSERT_GT(c.pid, 0);
    ASSERT_NE(testsupport::readUntil(c.terminal, " dB [").find(" dB ["), std::string::npos);
    const auto first = Clock::now();
    kill(c.pid, SIGINT);
    if (twice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(c.pid, SIGINT);
    }
    const int status = testsupport::waitExit(c);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
    EXPECT_EQ(status, 128 + SIGINT);
    expectModesRestored(c);
    testsupport::closeChild(c);
    if (twice) {
      EXPECT_LT(took, 800) << "ms after the first Ctrl-C";
    } else {
      EXPECT_GE(took, 1000) << "ms after the only Ctrl-C: the fade";
    }
  }
}

// With --watch a broken save shows its first error on the status line while the music goes on,
// until a good save takes the error away again.
TEST_F(PlayOnTerminal, WatchShowsABrokenSavesErrorUntilTheNextGoodSave) {
  const std::string source = path("song.toml");
  const std::string good = songlib::decompileSong(testsupport::shortMusicSong());
  std::string broken = good;
  broken.replace(broken.find("division = 96"), 13, "division = -1");
  std::ofstream(source, std::ios::binary) << good;
  std::vector<std::string> argv{kTool, "play", source, "--watch"};
  Child c = testsupport::startChild(argv, {"SDL_AUDIODRIVER=dummy"}, true);
  ASSERT_GT(c.pid, 0);
  testsupport::setTerminalSize(c, 200, 24);
  ASSERT_NE(testsupport::readUntil(c.terminal, " dB [").find(" dB ["), std::string::npos);
  std::ofstream(source, std::ios::binary | std::ios::trunc) << broken;
  const std::string error = "! " + source + ":4:12: ";
  const std::string shown = testsupport::readUntil(c.terminal, error);
  EXPECT_NE(shown.find(error), std::string::npos) << shown;
  EXPECT_NE(testsupport::readUntil(c.terminal, "\r").find("|> "), std::string::npos) << "still playing";
  {
    std::ofstream(path("song.toml.new"), std::ios::binary) << good;
    fs::rename(path("song.toml.new"), source);
  }
  // The next lines show the meters again, without the error.
  testsupport::readUntil(c.terminal, " dB [");
  const std::string later = testsupport::readUntil(c.terminal, "\r\r\r", std::chrono::milliseconds(300));
  EXPECT_EQ(later.find("! "), std::string::npos) << later;
  EXPECT_NE(later.find(" dB ["), std::string::npos) << later;
  ASSERT_EQ(write(c.terminal, "q", 1), 1);
  EXPECT_EQ(testsupport::waitExit(c), 0);
  expectModesRestored(c);
  testsupport::closeChild(c);
}

}  // namespace
}  // namespace ember
