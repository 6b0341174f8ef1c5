// ember live end to end under a JACK dummy server that the test starts and stops itself: a test
// client sends note-ons, a program change and note-offs on two channels at chosen frames, another
// records what ember live plays; the recording equals `ember render` of the same events at the
// same frames, bit for bit, switches sound at the program change and falls silent after the
// release, without an xrun. Without JACK and without a sound device, ember live says so in a line.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "songlib/song_model.h"
#include "support/child_process.h"
#include "support/player_songs.h"

namespace ember {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;

const std::string kTool = std::string(EMBER_BUILD_DIR) + "/ember";
constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = 256;

// Division 48 at 1000 us a quarter: one tick is one frame at 48 kHz, so a song's events land at
// exactly the frames chosen.
constexpr uint32_t kDivision = 48;
constexpr uint32_t kUsPerQuarter = 1000;

// A process that is stopped and reaped on every way out of the test.
struct ChildGuard {
  Child child;
  ~ChildGuard() {
    if (child.pid > 0) {
      kill(child.pid, SIGTERM);
      testsupport::waitExit(child.pid, 5000ms);
    }
    testsupport::closeChild(child);
  }
  // Ends the child with SIGTERM and returns its status and the rest of its stderr.
  int stop(std::string& err) {
    kill(child.pid, SIGTERM);
    const int status = testsupport::waitExit(child.pid, 10000ms);
    child.pid = -1;
    err += testsupport::readAll(child.errors);
    return status;
  }
};

void quiet(const char*) {}

jack_client_t* openClient(const std::string& server, const char* name) {
  jack_status_t status{};
  return jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, server.c_str());
}

struct Scheduled {
  uint64_t frame;  // JACK frame
  uint8_t bytes[3];
  uint8_t size;
};

// Sends the scheduled messages at their frames and records two inputs from a frame on.
struct TestClients {
  jack_client_t* sender = nullptr;
  jack_client_t* recorder = nullptr;
  jack_port_t* midiOut = nullptr;
  jack_port_t* in[2] = {};
  std::vector<Scheduled> events;
  std::atomic<bool> armed{false};
  uint64_t recordFrom = 0;
  std::vector<float> recorded[2];
  std::atomic<uint64_t> recordedUpTo{0};  // JACK frame after the last recorded

  ~TestClients() {
    if (sender) jack_client_close(sender);
    if (recorder) jack_client_close(recorder);
  }

  static int send(jack_nframes_t n, void* self) {
    auto& t = *static_cast<TestClients*>(self);
    void* buf = jack_port_get_buffer(t.midiOut, n);
    jack_midi_clear_buffer(buf);
    if (!t.armed.load()) return 0;
    const uint64_t first = jack_last_frame_time(t.sender);
    for (const Scheduled& e : t.events) {
      if (e.frame >= first && e.frame < first + n)
        jack_midi_event_write(buf, static_cast<jack_nframes_t>(e.frame - first), e.bytes, e.size);
    }
    return 0;
  }
  static int record(jack_nframes_t n, void* self) {
    auto& t = *static_cast<TestClients*>(self);
    if (!t.armed.load()) return 0;
    const uint64_t first = jack_last_frame_time(t.recorder);
    for (int c = 0; c < 2; ++c) {
      const auto* src = static_cast<const float*>(jack_port_get_buffer(t.in[c], n));
      for (jack_nframes_t i = 0; i < n; ++i) {
        const uint64_t f = first + i;
        if (f >= t.recordFrom && f - t.recordFrom < t.recorded[c].size()) t.recorded[c][f - t.recordFrom] = src[i];
      }
    }
    t.recordedUpTo.store(first + n);
    return 0;
  }
};

class LiveJack : public ::testing::Test {
 protected:
  void SetUp() override {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    dir_ = fs::temp_directory_path() / ("ember_live_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_ = "ember-test-" + std::to_string(getpid());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts jackd with the dummy driver and waits until it answers.
  void startServer(ChildGuard& jackd) {
    jackd.child = testsupport::startChild({"/usr/bin/jackd", "-n", server_, "-S", "-d", "dummy", "-r", std::to_string(kRate), "-p",
                                           std::to_string(kPeriod)},
                                          {}, false);
    ASSERT_GT(jackd.child.pid, 0);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      if (jack_client_t* probe = openClient(server_, "ember-test-probe")) {
        jack_client_close(probe);
        return;
      }
      ASSERT_TRUE(testsupport::stillRunning(jackd.child.pid)) << testsupport::readAll(jackd.child.errors);
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "jackd did not answer";
  }

  fs::path dir_;
  std::string server_;
};

// The test song: two patches that sound apart, default globals, no notes of its own.
songlib::SongModel patchesSong() {
  songlib::SongModel m = songlib::makeSong(kDivision, kUsPerQuarter);
  m.patches.push_back(songlib::defaultPatch());
  m.patches[0].bytes[4] = 100;  // first oscillator's color
  m.patches[1].bytes[0] = 10;   // panned left
  m.patches[1].bytes[2] = 3;    // first oscillator a sine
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
  ASSERT_NO_FATAL_FAILURE(startServer(jackd));
  const songlib::SongModel base = patchesSong();
  testsupport::writeFile(path("patches.bin"), songlib::encodeSong(base));

  ChildGuard live;
  live.child = testsupport::startChild({kTool, "live", path("patches.bin"), "--no-ui", "--verbose", "--seed", "0"},
                                       {"JACK_DEFAULT_SERVER=" + server_}, false);
  ASSERT_GT(live.child.pid, 0);
  std::string err;
  const auto limit0 = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit0 &&
         (err.find("JACK frame ") == std::string::npos || err.find('\n', err.find("JACK frame ")) == std::string::npos)) {
    const std::string more = testsupport::readUntil(live.child.errors, "\n", 1000ms);
    if (more.empty() && !testsupport::stillRunning(live.child.pid)) break;
    err += more;
  }
  const size_t at = err.find("engine frame 0 is JACK frame ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_NE(err.find("through JACK at 48000 Hz, period 256 frames: "), std::string::npos) << err;
  const uint64_t engineStart = std::stoull(err.substr(at + std::strlen("engine frame 0 is JACK frame ")));

  TestClients t;
  t.sender = openClient(server_, "ember-test-send");
  t.recorder = openClient(server_, "ember-test-record");
  ASSERT_TRUE(t.sender && t.recorder);
  t.midiOut = jack_port_register(t.sender, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  t.in[0] = jack_port_register(t.recorder, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  t.in[1] = jack_port_register(t.recorder, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(t.sender, &TestClients::send, &t);
  jack_set_process_callback(t.recorder, &TestClients::record, &t);
  ASSERT_EQ(jack_activate(t.sender), 0);
  ASSERT_EQ(jack_activate(t.recorder), 0);
  ASSERT_EQ(jack_connect(t.sender, "ember-test-send:out", "ember:midi_in"), 0);
  ASSERT_EQ(jack_connect(t.recorder, "ember:out_l", "ember-test-record:in_l"), 0);
  ASSERT_EQ(jack_connect(t.recorder, "ember:out_r", "ember-test-record:in_r"), 0);

  // Events from a quarter second ahead, at frames inside periods (not on their edges).
  const uint64_t start = jack_frame_time(t.sender) + kRate / 4;
  const struct {
    uint32_t offset;
    uint8_t status, a, b;
  } plan[] = {
      {100, 0x90, 60, 100},    // channel 1, program 0
      {5033, 0x91, 67, 90},    // channel 2, program 0
      {15000, 0x80, 60, 0},    // release
      {20007, 0xC0, 1, 0},     // channel 1 to program 1
      {20100, 0x90, 64, 110},  // the new sound
      {40000, 0x80, 64, 64},
      {40513, 0x91, 67, 0},    // note-on with velocity 0: a note-off
  };
  songlib::SongModel events = base;
  for (const auto& p : plan) {
    const uint8_t size = (p.status & 0xF0) == 0xC0 ? 2 : 3;
    t.events.push_back({start + p.offset, {p.status, p.a, p.b}, size});
    const uint64_t tick = start + p.offset - engineStart;
    const int ch = p.status & 0x0F;
    if ((p.status & 0xF0) == 0xC0) {
      events.addProgram(ch, tick, p.a);
    } else {
      events.addNoteEvent(ch, tick, p.a, (p.status & 0xF0) == 0x80 ? 0 : p.b);
    }
  }
  constexpr uint32_t kLength = 3 * kRate;
  t.recordFrom = start - 2 * kPeriod;
  t.recorded[0].assign(kLength, NAN);
  t.recorded[1].assign(kLength, NAN);
  t.armed.store(true);
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (t.recordedUpTo.load() < t.recordFrom + kLength && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(t.recordedUpTo.load(), t.recordFrom + kLength) << "the recording did not finish";
  const int status = live.stop(err);

  EXPECT_EQ(status, 128 + SIGTERM) << err;
  // No xrun while the events play: ember live reports each with the JACK frame it happened at.
  for (size_t x = err.find("xrun at JACK frame "); x != std::string::npos; x = err.find("xrun at JACK frame ", x + 1)) {
    const uint64_t frame = std::stoull(err.substr(x + std::strlen("xrun at JACK frame ")));
    EXPECT_FALSE(frame >= t.recordFrom && frame < t.recordFrom + kLength) << err;
  }
  EXPECT_NE(err.find(" xruns; render load "), std::string::npos) << err;

  // `ember render` of the same events at the same frames, from the engine's first frame.
  auto render = [&](const songlib::SongModel& song, const std::string& name) {
    testsupport::writeFile(path(name + ".bin"), songlib::encodeSong(song));
    const uint64_t frames = t.recordFrom + kLength - engineStart;
    const std::string cmd = kTool + " render " + path(name + ".bin") + " --rate 48000 --seed 0 --raw --frames " +
                            std::to_string(frames) + " -o " + path(name + ".raw");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return readFloats(path(name + ".raw"));
  };
  const std::vector<float> reference = render(events, "events");
  const uint64_t skip = t.recordFrom - engineStart;
  ASSERT_EQ(reference.size(), 2 * (skip + kLength));
  bool sounded = false;
  for (uint32_t i = 0; i < kLength; ++i) {
    for (int c = 0; c < 2; ++c) {
      const float want = reference[2 * (skip + i) + static_cast<uint64_t>(c)];
      ASSERT_EQ(std::memcmp(&t.recorded[c][i], &want, 4), 0)
          << "frame " << i << " of the recording (event frames from " << 2 * kPeriod << "), channel " << c << ": "
          << t.recorded[c][i] << " where render gives " << want;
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
    ASSERT_LT(std::fabs(t.recorded[0][i]) + std::fabs(t.recorded[1][i]), 3.2e-5f) << "frame " << i;
}

TEST(LiveWithoutOutput, SaysSoInOneLineAndExits2) {
  Child c = testsupport::startChild({kTool, "live", "--no-ui"},
                                    {"JACK_DEFAULT_SERVER=ember-none-" + std::to_string(getpid()), "SDL_AUDIODRIVER=none-such"},
                                    false);
  ASSERT_GT(c.pid, 0);
  const int status = testsupport::waitExit(c.pid, 10000ms);
  const std::string err = testsupport::readAll(c.errors);
  testsupport::closeChild(c);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err.rfind("ember: no JACK server and no sound device", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace ember
