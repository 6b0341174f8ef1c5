// A JACK dummy server of the test's own, `ember live` run against it, and two test clients: one
// sends MIDI messages at chosen JACK frames, the other records two audio inputs from a frame on.
// Everything started is stopped and reaped on every way out.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace ember::livetest {

// A started process (the child ends and reaps it on every way out) that can be stopped on purpose.
struct ChildGuard {
  testsupport::Child child;
  // Ends the child with SIGTERM; its exit status, the rest of its stderr added to err.
  int stop(std::string& err);
};

// Starts `jackd -n server -S -d dummy` at rate and period and waits until it answers (false,
// why in error, when it does not within 10 s).
bool startJackServer(ChildGuard& jackd, const std::string& server, uint32_t rate, uint32_t period, std::string& error);

jack_client_t* openJackClient(const std::string& server, const char* name);

// Starts `ember live` with args against server and reads its stderr up to the JACK frame of the
// engine's first frame (false when it never comes).
bool startLive(ChildGuard& live, const std::string& server, const std::vector<std::string>& args, std::string& err,
               uint64_t& engineStart);

struct Scheduled {
  uint64_t frame;  // JACK frame
  uint8_t bytes[3];
  uint8_t size;
};

class TestClients {
 public:
  ~TestClients();
  // Opens "ember-test-send" and "ember-test-record" and connects them to ember live's ports.
  bool open(const std::string& server, std::string& error);
  uint64_t now() const;
  // Arms both: the messages go out at their frames, frames from `from` are recorded into
  // length frames per channel (NaN until recorded). Call once, before anything plays.
  void arm(std::vector<Scheduled> events, uint64_t from, uint32_t length);
  // Waits until the whole length is recorded (false after limitMs).
  bool waitRecorded(int limitMs) const;
  uint64_t recordFrom() const { return recordFrom_; }
  const std::vector<float>& recorded(int channel) const { return recorded_[channel]; }

 private:
  static int send(jack_nframes_t n, void* self);
  static int record(jack_nframes_t n, void* self);

  jack_client_t* sender_ = nullptr;
  jack_client_t* recorder_ = nullptr;
  jack_port_t* midiOut_ = nullptr;
  jack_port_t* in_[2] = {};
  std::vector<Scheduled> events_;
  std::atomic<bool> armed_{false};
  uint64_t recordFrom_ = 0;
  std::vector<float> recorded_[2];
  std::atomic<uint64_t> recordedUpTo_{0};  // JACK frame after the last recorded
};

}  // namespace ember::livetest
