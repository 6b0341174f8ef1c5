// Where the live instrument's sound goes and its MIDI comes from: a JACK client (audio out and a
// JACK MIDI in port, events at their frames) when a JACK server runs, else an SDL2 device with a
// short buffer; and the ALSA sequencer's inputs through RtMidi, for either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "live/instrument.h"

namespace ember::live {

struct HostOptions {
  uint32_t period = 256;  // frames; under JACK only when asked (periodGiven)
  bool periodGiven = false;
  std::string clientName = "ember";
  std::vector<std::string> midiIn;  // port names (or parts of them); empty: every hardware input
  bool reportXruns = false;  // a line on stderr for each, with the JACK frame time
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual const char* name() const = 0;
  virtual uint32_t rate() const = 0;
  virtual uint32_t period() const = 0;
  // From a MIDI event to its first sample, at most, in frames: the period in which it is
  // collected, the period rendered, and what the device adds.
  virtual uint32_t latencyFrames() const = 0;
  // Starts calling the instrument, which must have been started at rate().
  virtual bool activate(std::string& error) = 0;
  virtual void deactivate() = 0;
  // The JACK frame time at which the engine rendered its first frame (0 for other hosts).
  virtual uint64_t firstFrame() const { return 0; }
  // Whether activate connected a MIDI port that name (a --midi-in value) matches.
  virtual bool connectedMidi(const std::string& /*name*/) const { return false; }
};

// Null when no JACK server answers (why in error).
std::unique_ptr<AudioHost> openJack(Instrument& instrument, const HostOptions& o, std::string& error);
// Null when SDL opens no device (why in error).
std::unique_ptr<AudioHost> openSdl(Instrument& instrument, const HostOptions& o, std::string& error);

// MIDI from the ALSA sequencer into the instrument's queue.
class MidiInputs {
 public:
  MidiInputs();
  ~MidiInputs();
  // Opens the named ports (every port but the system's own through ports when names is empty);
  // names no port matches are returned in missing. False (why in error) without a sequencer.
  bool open(Instrument& instrument, const std::vector<std::string>& names, std::vector<std::string>& missing,
            std::string& error);
  size_t openCount() const;
  // The input ports there are.
  static std::vector<std::string> list(std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The JACK MIDI output ports there are (empty without a server).
std::vector<std::string> listJackMidiPorts();

}  // namespace ember::live
