// ember live end to end under a JACK dummy server that the test starts and stops itself: a test
// client sends note-ons, a program change and note-offs on two channels at chosen frames, another
// records what ember live plays; the recording equals `ember render` of the same events at the
// same frames, bit for bit, switches sound at the program change and falls silent after the
// release, without an xrun. Without JACK and without a sound device, ember live says so in a line.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jack_session.h"
#include "songlib/song_model.h"
#include "support/child_process.h"
#include "support/player_songs.h"

namespace ember {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using livetest::ChildGuard;
using testsupport::Child;

const std::string kTool = std::string(EMBER_BUILD_DIR) + "/ember";
constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = 256;

// Division 48 at 1000 us a quarter: one tick is one frame at 48 kHz, so a song's events land at
// exactly the frames chosen.
constexpr uint32_t kDivision = 48;
constexpr uint32_t kUsPerQuarter = 1000;

class LiveJack : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ember_live_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_ = "ember-test-" + std::to_string(getpid());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::string server_;
};

// The test song: two patches that sound apart, default globals, no notes of its own.
songlib::SongModel patchesSong() {
  songlib::SongModel m = songlib::makeSong(kDivision, kUsPerQuarter);
  m.patches.push_back(songlib::defaultPatch());
  m.patches[0].bytes[4] = 100;  // first oscillator's color
  m.patches[1].bytes[0] = 10;  // panned left
  m.patches[1].bytes[2] = 3;  // first oscillator a sine
  return m;
}

std::vector<float> readFloats(const std::string& file) {
  const std::vector<uint8_t> bytes = testsupport::readFile(file);
  std::vector<float> f(bytes.size() / 4);
  std::memcpy(f.data(), bytes.data(), f.size() * 4);
  return f;
}

TEST_F(LiveJack, PlaysEachEventAtItsFrameAsRenderDoes) {
  ChildGuard jackd;
  std::string err;
  ASSERT_TRUE(livetest::startJackServer(jackd, server_, kRate, kPeriod, err)) << err;
  const songlib::SongModel base = patchesSong();
  testsupport::writeFile(path("patches.bin"), songlib::encodeSong(base));

  // A take: ember live started afresh, the events sent from a quarter second ahead at frames
  // inside periods (not on their edges), three seconds recorded. On the shared machine JACK may
  // report an xrun that the render had no part in (its longest period is reported too): such a
  // take is taken again, up to three times.
  const struct {
    uint32_t offset;
    uint8_t status, a, b;
  } plan[] = {
      {100, 0x90, 60, 100},  // channel 1, program 0
      {5033, 0x91, 67, 90},  // channel 2, program 0
      {15000, 0x80, 60, 0},  // release
      {20007, 0xC0, 1, 0},  // channel 1 to program 1
      {20100, 0x90, 64, 110},  // the new sound
      {40000, 0x80, 64, 64},  {40513, 0x91, 67, 0},  // note-on with velocity 0: a note-off
  };
  constexpr uint32_t kLength = 3 * kRate;
  uint64_t engineStart = 0, recordFrom = 0;
  songlib::SongModel events;
  std::unique_ptr<livetest::TestClients> take;
  bool clean = false;
  for (int attempt = 1; attempt <= 3 && !clean; ++attempt) {
    SCOPED_TRACE("take " + std::to_string(attempt));
    err.clear();
    ChildGuard live;
    ASSERT_TRUE(livetest::startLive(live, server_, {path("patches.bin"), "--no-ui", "--verbose", "--seed", "0"}, err,
                                    engineStart))
        << err;
    EXPECT_NE(err.find("through JACK at 48000 Hz, period 256 frames: "), std::string::npos) << err;
    take = std::make_unique<livetest::TestClients>();
    ASSERT_TRUE(take->open(server_, err)) << err;
    const uint64_t start = take->now() + kRate / 4;
    events = base;
    std::vector<livetest::Scheduled> sent;
    for (const auto& p : plan) {
      const uint8_t size = (p.status & 0xF0) == 0xC0 ? 2 : 3;
      sent.push_back({start + p.offset, {p.status, p.a, p.b}, size});
      const uint64_t tick = start + p.offset - engineStart;
      const int ch = p.status & 0x0F;
      if ((p.status & 0xF0) == 0xC0) {
        events.addProgram(ch, tick, p.a);
      } else {
        events.addNoteEvent(ch, tick, p.a, (p.status & 0xF0) == 0x80 ? 0 : p.b);
      }
    }
    recordFrom = start - 2 * kPeriod;
    take->arm(sent, recordFrom, kLength);
    ASSERT_TRUE(take->waitRecorded(20000)) << "the recording did not finish";
    EXPECT_EQ(live.stop(err), 128 + SIGTERM) << err;
    EXPECT_NE(err.find(" xruns; render load "), std::string::npos) << err;
    // ember live reports each xrun with the JACK frame it happened at.
    clean = true;
    for (size_t x = err.find("xrun at JACK frame "); x != std::string::npos;
         x = err.find("xrun at JACK frame ", x + 1)) {
      const uint64_t frame = std::stoull(err.substr(x + std::strlen("xrun at JACK frame ")));
      if (frame >= recordFrom && frame < recordFrom + kLength) clean = false;
    }
    if (!clean) std::fprintf(stderr, "an xrun during take %d:\n%s", attempt, err.c_str());
  }
  ASSERT_TRUE(clean) << "an xrun while the events played, in every take";
  const livetest::TestClients& t = *take;
  {
    // Once the recording is done (a client coming and going may cost an xrun): --list names
    // the test's MIDI port, a --midi-in that matches nothing is warned of.
    Child list = testsupport::startChild({kTool, "live", "--list"}, {"JACK_DEFAULT_SERVER=" + server_}, true);
    EXPECT_EQ(testsupport::waitExit(list, 10000ms), 0);
    const std::string listed = testsupport::readAll(list.terminal);
    testsupport::closeChild(list);
    EXPECT_NE(listed.find("ember-test-send:out"), std::string::npos) << listed;
    ChildGuard other;
    other.child = testsupport::startChild({kTool, "live", "--no-ui", "--midi-in", "no-such-port"},
                                          {"JACK_DEFAULT_SERVER=" + server_}, false);
    const std::string warned = testsupport::readUntil(other.child.errors, "no-such-port");
    EXPECT_NE(warned.find("ember: warning: no MIDI port matches 'no-such-port'"), std::string::npos) << warned;
  }

  // `ember render` of the same events at the same frames, from the engine's first frame.
  auto render = [&](const songlib::SongModel& song, const std::string& name) {
    testsupport::writeFile(path(name + ".bin"), songlib::encodeSong(song));
    const uint64_t frames = recordFrom + kLength - engineStart;
    const std::string cmd = kTool + " render " + path(name + ".bin") + " --rate 48000 --seed 0 --raw --frames " +
                            std::to_string(frames) + " -o " + path(name + ".raw");
    EXPECT_EQ(testsupport::runShell(cmd).status, 0);
    return readFloats(path(name + ".raw"));
  };
  const std::vector<float> reference = render(events, "events");
  const uint64_t skip = recordFrom - engineStart;
  ASSERT_EQ(reference.size(), 2 * (skip + kLength));
  bool sounded = false;
  for (uint32_t i = 0; i < kLength; ++i) {
    for (int c = 0; c < 2; ++c) {
      const float want = reference[2 * (skip + i) + static_cast<uint64_t>(c)];
      ASSERT_EQ(std::memcmp(&t.recorded(c)[i], &want, 4), 0)
          << "frame " << i << " of the recording (event frames from " << 2 * kPeriod << "), channel " << c << ": "
          << t.recorded(c)[i] << " where render gives " << want;
      sounded = sounded || want != 0.0f;
    }
  }
  ASSERT_TRUE(sounded) << "a silent recording proves nothing";

  // The program change switches the sound: without it the second note sounds otherwise.
  songlib::SongModel unchanged = events;
  unchanged.channels[0].programs.clear();
  const std::vector<float> without = render(unchanged, "unchanged");
  const uint64_t from = 2 * (skip + 2 * kPeriod + 20100), to = 2 * (skip + 2 * kPeriod + 40000);
  EXPECT_FALSE(std::equal(reference.begin() + static_cast<long>(from), reference.begin() + static_cast<long>(to),
                          without.begin() + static_cast<long>(from)));
  // After the releases the tail dies away: the last quarter second is below -90 dBFS.
  for (uint32_t i = kLength - kRate / 4; i < kLength; ++i)
    ASSERT_LT(std::fabs(t.recorded(0)[i]) + std::fabs(t.recorded(1)[i]), 3.2e-5f) << "frame " << i;
}

// Runs ember live without JACK (and SDL's dummy device) to its end; stderr in err.
int runLive(const std::vector<std::string>& args, std::string& err, std::string* out = nullptr) {
  std::vector<std::string> argv{kTool, "live"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c = testsupport::startChild(
      argv, {"JACK_DEFAULT_SERVER=ember-none-" + std::to_string(getpid()), "SDL_AUDIODRIVER=dummy"}, out != nullptr);
  const int status = testsupport::waitExit(c, 10000ms);
  if (out) *out = testsupport::readAll(c.terminal);
  err = testsupport::readAll(c.errors);
  testsupport::closeChild(c);
  return status;
}

TEST(LiveArguments, BadOnesAreRefusedInALine) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--period", "8"}, "ember: --period must be 16 to 8192 frames\n"},
      {{"--channel-map", "1:17"}, "ember: --channel-map 1:17: '17' is not a channel 1 to 16\n"},
      {{"--channel-map", "1-2"}, "ember: --channel-map 1-2: '1-2' is not IN:OUT\n"},
      {{"--watch"}, "ember: --watch needs a song file to watch\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    std::string err;
    EXPECT_EQ(runLive(k.args, err), 2);
    EXPECT_EQ(err, k.message);
  }
}

TEST(LiveArguments, ListWithoutJackOrSequencer) {
  std::string err, out;
  EXPECT_EQ(runLive({"--list"}, err, &out), 0) << err;
  EXPECT_NE(out.find("JACK MIDI outputs:"), std::string::npos) << out;
  EXPECT_NE(out.find("(none, or no JACK server)"), std::string::npos) << out;
  EXPECT_NE(out.find("ALSA sequencer inputs:"), std::string::npos) << out;
}

TEST(LiveWithoutOutput, SaysSoInOneLineAndExits2) {
  Child c = testsupport::startChild(
      {kTool, "live", "--no-ui"},
      {"JACK_DEFAULT_SERVER=ember-none-" + std::to_string(getpid()), "SDL_AUDIODRIVER=none-such"}, false);
  ASSERT_GT(c.pid, 0);
  const int status = testsupport::waitExit(c, 10000ms);
  const std::string err = testsupport::readAll(c.errors);
  testsupport::closeChild(c);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err.rfind("ember: no JACK server and no sound device", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Through SDL (no JACK server here) on a terminal: the status line within the width, q quits and
// the terminal is put back.
TEST(LiveOnTerminal, StatusLineThroughSdlAndQuit) {
  Child c = testsupport::startChild(
      {kTool, "live"}, {"JACK_DEFAULT_SERVER=ember-none-" + std::to_string(getpid()), "SDL_AUDIODRIVER=dummy"}, true);
  ASSERT_GT(c.pid, 0);
  testsupport::setTerminalSize(c, 60, 24);
  testsupport::readUntil(c.terminal, " held ");
  const std::string shown = testsupport::readUntil(c.terminal, "\r\r\r", 500ms);
  const std::string err = testsupport::readUntil(c.errors, "\n");
  EXPECT_NE(err.find("through SDL dummy at "), std::string::npos) << err;
  ASSERT_EQ(write(c.terminal, "q", 1), 1);
  EXPECT_EQ(testsupport::waitExit(c), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(c.terminal, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  testsupport::closeChild(c);
  size_t lines = 0;
  for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    const size_t next = shown.find('\r', at + 1);
    if (next == std::string::npos) break;
    std::string line = shown.substr(at + 1, next - at - 1);
    line = line.substr(0, line.find("\x1b[K"));
    EXPECT_EQ(line.rfind(" held ................  xruns 0  load ", 0), 0u) << line;
    EXPECT_LT(std::count_if(line.begin(), line.end(),
                            [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }),
              60)
        << line;
    ++lines;
  }
  EXPECT_GE(lines, 3u) << shown;
}

// --watch: a broken save shows its first error on the status line, a good one takes it away and
// brings the new patches.
TEST(LiveOnTerminal, WatchShowsABrokenSaveUntilTheNextGoodOne) {
  const fs::path dir = fs::temp_directory_path() / ("ember_live_watch_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string source = (dir / "song.toml").string();
  const std::string good = "[song]\ndivision = 96\n\n[[patch]]\n";
  testsupport::writeFile(source, std::vector<uint8_t>(good.begin(), good.end()));
  Child c = testsupport::startChild(
      {kTool, "live", source, "--watch", "--verbose"},
      {"JACK_DEFAULT_SERVER=ember-none-" + std::to_string(getpid()), "SDL_AUDIODRIVER=dummy"}, true);
  ASSERT_GT(c.pid, 0);
  testsupport::setTerminalSize(c, 200, 24);
  EXPECT_NE(testsupport::readUntil(c.terminal, " held ").find(" held "), std::string::npos);
  const std::string broken = "[song]\ndivision = \"x\"\n\n[[patch]]\n";
  testsupport::writeFile(source, std::vector<uint8_t>(broken.begin(), broken.end()));
  const std::string error = "! " + source + ":2:12: ";
  EXPECT_NE(testsupport::readUntil(c.terminal, error).find(error), std::string::npos);
  testsupport::writeFile((dir / "new.toml").string(), std::vector<uint8_t>(good.begin(), good.end()));
  fs::rename(dir / "new.toml", source);
  EXPECT_NE(testsupport::readUntil(c.errors, "new patches from").find("new patches from"), std::string::npos);
  const std::string later = testsupport::readUntil(c.terminal, "\r\r\r", 300ms);
  EXPECT_EQ(later.find("! "), std::string::npos) << later;
  ASSERT_EQ(write(c.terminal, "q", 1), 1);
  EXPECT_EQ(testsupport::waitExit(c), 0);
  testsupport::closeChild(c);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ember
