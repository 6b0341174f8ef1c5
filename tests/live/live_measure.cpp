// Measures `ember live` under a JACK dummy server at periods 64, 128 and 256: the frames from a
// MIDI event (sent by a JACK client at a chosen frame) to its first sample in ember's output,
// the latency ember live states at start, and the render load with 16 held notes of the
// embedded song's first patch. Prints a table for docs/LIVE.md; not a test.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "jack_session.h"
#include "songlib/song_model.h"
#include "support/player_songs.h"

namespace {

using namespace ember;
constexpr uint32_t kRate = 48000;

struct Figures {
  uint32_t period = 0;
  uint32_t firstMin = 0, firstMax = 0;  // frames from the event to its first sample
  std::string stated;  // what ember live prints at start
  std::string load;  // what it prints at the end
};

std::string lineWith(const std::string& err, const std::string& what) {
  const size_t at = err.find(what);
  if (at == std::string::npos) return "?";
  const size_t begin = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
  return err.substr(begin, err.find('\n', at) - begin);
}

bool measure(uint32_t period, Figures& f, std::string& error) {
  f.period = period;
  const std::string server = "ember-measure-" + std::to_string(getpid()) + "-" + std::to_string(period);
  livetest::ChildGuard jackd;
  if (!livetest::startJackServer(jackd, server, kRate, period, error)) return false;

  // First sample: a note into a fresh ember live each time (the engine's tails never return to
  // exact silence), at another phase of the period and of the engine's control frame each time.
  const std::string song = "/tmp/ember-measure-" + std::to_string(getpid()) + ".bin";
  testsupport::writeFile(song, songlib::encodeSong(songlib::makeSong()));
  f.firstMin = UINT32_MAX;
  for (int k = 0; k < 8; ++k) {
    livetest::ChildGuard live;
    std::string err;
    uint64_t engineStart = 0;
    if (!livetest::startLive(live, server, {song, "--no-ui", "--verbose", "--seed", "0"}, err, engineStart)) {
      error = "ember live did not start: " + err;
      return false;
    }
    f.stated = lineWith(err, "ms from a MIDI event");
    livetest::TestClients t;
    if (!t.open(server, error)) return false;
    const uint64_t at = t.now() + kRate / 4 + static_cast<uint64_t>(k) * 41;
    t.arm({{at, {0x90, 60, 100}, 3}}, at - 1000, kRate / 4);
    if (!t.waitRecorded(20000)) {
      error = "the recording did not finish";
      return false;
    }
    live.stop(err);
    // The idle engine is not exactly silent (its recursive paths keep a tiny offset): the first
    // sample is the first above a hundred times the loudest before the note.
    float idle = 1e-7f;
    for (uint32_t i = 0; i < 1000; ++i)
      idle = std::max({idle, std::fabs(t.recorded(0)[i]), std::fabs(t.recorded(1)[i])});
    uint32_t i = 1000;
    while (i < t.recorded(0).size() && std::max(std::fabs(t.recorded(0)[i]), std::fabs(t.recorded(1)[i])) <= 100 * idle)
      ++i;
    f.firstMin = std::min(f.firstMin, i - 1000);
    f.firstMax = std::max(f.firstMax, i - 1000);
  }
  ::unlink(song.c_str());

  // Load: 16 notes held for five seconds, two on each of channels 1 to 8.
  {
    livetest::ChildGuard live;
    std::string err;
    uint64_t engineStart = 0;
    if (!livetest::startLive(live, server, {"--no-ui", "--verbose"}, err, engineStart)) {
      error = "ember live did not start: " + err;
      return false;
    }
    livetest::TestClients t;
    if (!t.open(server, error)) return false;
    const uint64_t start = t.now() + kRate / 4;
    std::vector<livetest::Scheduled> events;
    events.reserve(16);
    for (int n = 0; n < 16; ++n)
      events.push_back({start + static_cast<uint64_t>(n),
                        {static_cast<uint8_t>(0x90 + n / 2), static_cast<uint8_t>(48 + 7 * n % 36), 100},
                        3});
    t.arm(events, start, 5 * kRate);
    if (!t.waitRecorded(60000)) {
      error = "the recording did not finish";
      return false;
    }
    live.stop(err);
    f.load = lineWith(err, "render load");
  }
  return true;
}

}  // namespace

int main() {
  std::printf("period | event to first sample (frames at 48 kHz) | stated at start | 16 held notes\n");
  for (uint32_t period : {64u, 128u, 256u}) {
    Figures f;
    std::string error;
    if (!measure(period, f, error)) {
      std::fprintf(stderr, "period %u: %s\n", period, error.c_str());
      return 1;
    }
    std::printf("%u | %u to %u | %s | %s\n", f.period, f.firstMin, f.firstMax, f.stated.c_str(), f.load.c_str());
    std::fflush(stdout);
  }
  return 0;
}
