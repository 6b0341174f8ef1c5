// A JACK dummy server, ember live against it, and the test clients that play to and record it.
#include "jack_session.h"

#include <jack/midiport.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace ember::livetest {

namespace {
using namespace std::chrono_literals;
// Drops JACK's messages, so the failed opens while a server is still coming up print nothing.
void quiet(const char*) {}
const std::string kTool = std::string(EMBER_BUILD_DIR) + "/ember";
}  // namespace

// Needs a child that really started, since kill with a pid of 0 or -1 signals far more than one
// process. The pipe is read after the wait, so messages written during shutdown reach err too.
int ChildGuard::stop(std::string& err) {
  kill(child.pid, SIGTERM);
  const int status = testsupport::waitExit(child, 10000ms);
  err += testsupport::readAll(child.errors);
  return status;
}

// Returns null when the named server is not running: JackNoStartServer keeps JACK from launching
// one, and JackServerName makes it read the extra name argument.
jack_client_t* openJackClient(const std::string& server, const char* name) {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status{};
  return jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                          server.c_str());
}

bool startJackServer(ChildGuard& jackd, const std::string& server, uint32_t rate, uint32_t period, std::string& error) {
  jackd.child = testsupport::startChild(
      {"/usr/bin/jackd", "-n", server, "-S", "-d", "dummy", "-r", std::to_string(rate), "-p", std::to_string(period)},
      {}, false);
  if (jackd.child.pid <= 0) {
    error = "jackd does not start";
    return false;
  }
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit) {
    if (jack_client_t* probe = openJackClient(server, "ember-test-probe")) {
      jack_client_close(probe);
      return true;
    }
    // A server that has exited ends the wait at once, with its own messages as the error.
    if (!testsupport::stillRunning(jackd.child)) {
      error = "jackd ended: " + testsupport::readAll(jackd.child.errors);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  error = "jackd did not answer";
  return false;
}

// err must not already hold the mark from an earlier run, because the search covers the whole
// string and takes the first match.
bool startLive(ChildGuard& live, const std::string& server, const std::vector<std::string>& args, std::string& err,
               uint64_t& engineStart) {
  std::vector<std::string> argv{kTool, "live"};
  argv.insert(argv.end(), args.begin(), args.end());
  live.child = testsupport::startChild(argv, {"JACK_DEFAULT_SERVER=" + server}, false);
  if (live.child.pid <= 0) return false;
  const std::string mark = "engine frame 0 is JACK frame ";
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // The newline after the mark is required as well: a read ending inside the number would
  // otherwise turn 48128 into, say, 48.
  while (std::chrono::steady_clock::now() < limit &&
         (err.find(mark) == std::string::npos || err.find('\n', err.find(mark)) == std::string::npos)) {
    const std::string more = testsupport::readUntil(live.child.errors, "\n", 1000ms);
    // A second without output is no failure while the process lives; it may still be starting.
    if (more.empty() && !testsupport::stillRunning(live.child)) break;
    err += more;
  }
  const size_t at = err.find(mark);
  if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
  engineStart = std::stoull(err.substr(at + mark.size()));
  return true;
}

// After a failed open either client may be null.
TestClients::~TestClients() {
  if (sender_) jack_client_close(sender_);
  if (recorder_) jack_client_close(recorder_);
}

// ember live must already be running, since its ports are connected here by name.
bool TestClients::open(const std::string& server, std::string& error) {
  sender_ = openJackClient(server, "ember-test-send");
  recorder_ = openJackClient(server, "ember-test-record");
  if (!sender_ || !recorder_) {
    error = "the test clients do not open";
    return false;
  }
  midiOut_ = jack_port_register(sender_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  in_[0] = jack_port_register(recorder_, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  in_[1] = jack_port_register(recorder_, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  // Callbacks are set before activation and ports connected after it, as JACK demands.
  jack_set_process_callback(sender_, &TestClients::send, this);
  jack_set_process_callback(recorder_, &TestClients::record, this);
  if (jack_activate(sender_) != 0 || jack_activate(recorder_) != 0 ||
      jack_connect(sender_, "ember-test-send:out", "ember:midi_in") != 0 ||
      jack_connect(recorder_, "ember:out_l", "ember-test-record:in_l") != 0 ||
      jack_connect(recorder_, "ember:out_r", "ember-test-record:in_r") != 0) {
    error = "the test clients do not connect to ember live";
    return false;
  }
  return true;
}

uint64_t TestClients::now() const { return jack_frame_time(sender_); }

// Setting armed_ last publishes the other fields to the callbacks, which then use them without a
// lock. Frames that are never recorded stay NaN, distinct from silence.
void TestClients::arm(std::vector<Scheduled> events, uint64_t from, uint32_t length) {
  events_ = std::move(events);
  recordFrom_ = from;
  recorded_[0].assign(length, NAN);
  recorded_[1].assign(length, NAN);
  armed_.store(true);
}

bool TestClients::waitRecorded(int limitMs) const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (recordedUpTo_.load() < recordFrom_ + recorded_[0].size() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(20ms);
  // Recording from frame 1000 for 480 frames is complete once recordedUpTo_ reaches 1480.
  return recordedUpTo_.load() >= recordFrom_ + recorded_[0].size();
}

int TestClients::send(jack_nframes_t n, void* self) {
  auto& t = *static_cast<TestClients*>(self);
  void* buf = jack_port_get_buffer(t.midiOut_, n);
  // A MIDI output buffer must be cleared in every period, even before arming.
  jack_midi_clear_buffer(buf);
  if (!t.armed_.load()) return 0;
  const uint64_t first = jack_last_frame_time(t.sender_);
  // With a period of 256 frames starting at 1024, an event at 1030 is written at offset 6 and one
  // at 1280 waits for the next period. Events must be in frame order, as JACK refuses one earlier
  // than the last written.
  for (const Scheduled& e : t.events_) {
    if (e.frame >= first && e.frame < first + n)
      jack_midi_event_write(buf, static_cast<jack_nframes_t>(e.frame - first), e.bytes, e.size);
  }
  return 0;
}

int TestClients::record(jack_nframes_t n, void* self) {
  auto& t = *static_cast<TestClients*>(self);
  if (!t.armed_.load()) return 0;
  const uint64_t first = jack_last_frame_time(t.recorder_);
  for (int c = 0; c < 2; ++c) {
    const auto* src = static_cast<const float*>(jack_port_get_buffer(t.in_[c], n));
    for (jack_nframes_t i = 0; i < n; ++i) {
      const uint64_t f = first + i;
      // The first test keeps the unsigned subtraction from wrapping for frames before recordFrom_.
      if (f >= t.recordFrom_ && f - t.recordFrom_ < t.recorded_[c].size()) t.recorded_[c][f - t.recordFrom_] = src[i];
    }
  }
  // Stored after both channels are copied, so waitRecorded sees the count only once the samples
  // are there.
  t.recordedUpTo_.store(first + n);
  return 0;
}

}  // namespace ember::livetest
