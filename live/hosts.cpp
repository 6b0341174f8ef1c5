// The live instrument's hosts: the JACK client, the SDL2 device and the ALSA sequencer inputs.
#include "live/hosts.h"

#include <SDL2/SDL.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <rtmidi/RtMidi.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio/sdl_device.h"

namespace ember::live {

namespace {

constexpr size_t kEventsMax = 512;  // JACK MIDI events applied per period; more wait for the next

// Nanoseconds on the steady clock, which does not jump when the system time is set, so the
// difference between two stamps stays meaningful.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Handed to JACK as both its error and its info function, so that looking for a server that is not
// running prints nothing.
void quiet(const char*) {}

// Substring test, case sensitive: "Key" matches "a2j:Keystation (capture)". An empty list matches
// nothing, so the callers handle "no names given" before they come here.
bool matches(const std::string& port, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return port.find(n) != std::string::npos; });
}

// JACK returns a null-terminated array, or null when no port fits. The names are copied before the
// array goes back through jack_free, so the result stays valid after the client is closed.
std::vector<std::string> jackPorts(jack_client_t* client, const char* type, unsigned long flags) {
  std::vector<std::string> out;
  const char** ports = jack_get_ports(client, nullptr, type, flags);
  for (const char** p = ports; p && *p; ++p) out.emplace_back(*p);
  if (ports) jack_free(ports);
  return out;
}

// ---- JACK --------------------------------------------------------------------------------

class JackHost : public AudioHost {
 public:
  // The host takes over the client and closes it in its destructor, also when setUp fails. The
  // instrument is only referenced and must outlive the host.
  JackHost(Instrument& instrument, jack_client_t* client, const HostOptions& o)
      : instrument_(instrument), client_(client), options_(o) {}
  // Deactivating first ends the process calls before the client and the buffers they use go away.
  ~JackHost() override {
    deactivate();
    jack_client_close(client_);
  }

  // Must run before activate: JACK takes callbacks only on an inactive client, and the first
  // process call already needs all three ports. After a false return the caller drops the host,
  // which closes the client.
  bool setUp(std::string& error) {
    left_ = jack_port_register(client_, "out_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    right_ = jack_port_register(client_, "out_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    midi_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!left_ || !right_ || !midi_) {
      error = "JACK: cannot register the ports";
      return false;
    }
    // The period belongs to the server and is shared by all its clients, so it is changed only
    // when it was asked for and differs from the current one.
    if (options_.periodGiven && jack_get_buffer_size(client_) != options_.period &&
        jack_set_buffer_size(client_, options_.period) != 0) {
      error = "JACK: the server refuses a period of " + std::to_string(options_.period) + " frames";
      return false;
    }
    jack_set_process_callback(client_, &JackHost::process, this);
    jack_set_xrun_callback(client_, &JackHost::xrun, this);
    return true;
  }

  const char* name() const override { return "JACK"; }
  uint32_t rate() const override { return jack_get_sample_rate(client_); }
  uint32_t period() const override { return jack_get_buffer_size(client_); }
  // With a period of 256 and a playback latency of 512 frames this gives 768. The playback part
  // depends on what left_ is connected to, so the figure counts only after activate.
  uint32_t latencyFrames() const override {
    jack_latency_range_t range{};
    jack_port_get_latency_range(left_, JackPlaybackLatency, &range);
    // Collected during one period, rendered in the next, then the playback side's own.
    return period() + range.max;
  }
  uint64_t firstFrame() const override { return firstFrame_.load(); }
  bool connectedMidi(const std::string& name) const override {
    return std::any_of(connected_.begin(), connected_.end(),
                       [&](const std::string& p) { return p.find(name) != std::string::npos; });
  }

  // JACK connects ports only for an active client, so the connections follow jack_activate and the
  // first periods may be rendered unheard. A failed connection is not an error here: the host then
  // runs without that link.
  bool activate(std::string& error) override {
    if (jack_activate(client_) != 0) {
      error = "JACK: cannot activate the client";
      return false;
    }
    active_ = true;
    // Seen from JACK a loudspeaker is an input port. With a single one only the left channel is
    // connected, with more than two the first pair is used.
    const std::vector<std::string> speakers = jackPorts(client_, JACK_DEFAULT_AUDIO_TYPE,
                                                        JackPortIsPhysical | JackPortIsInput);
    if (speakers.size() >= 1) jack_connect(client_, jack_port_name(left_), speakers[0].c_str());
    if (speakers.size() >= 2) jack_connect(client_, jack_port_name(right_), speakers[1].c_str());
    jack_recompute_total_latencies(client_);  // so that the playback latency read next is the connected one
    // MIDI: the hardware inputs, or the ports named.
    const unsigned long flags = options_.midiIn.empty() ? (JackPortIsPhysical | JackPortIsOutput) : JackPortIsOutput;
    for (const std::string& port : jackPorts(client_, JACK_DEFAULT_MIDI_TYPE, flags)) {
      if (!options_.midiIn.empty() && !matches(port, options_.midiIn)) continue;
      if (jack_connect(client_, port.c_str(), jack_port_name(midi_)) == 0) connected_.push_back(port);
    }
    return true;
  }
  void deactivate() override {
    // The flag makes a second call harmless, as when the destructor follows an explicit
    // deactivate.
    if (active_) jack_deactivate(client_);
    active_ = false;
  }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto& h = *static_cast<JackHost*>(self);
    // The first period's start time is kept once, as the zero point that relates JACK frame times
    // to the engine's own frames. It is atomic because firstFrame may be read from another thread.
    if (!h.started_) {
      h.firstFrame_.store(jack_last_frame_time(h.client_));
      h.started_ = true;
    }
    auto* left = static_cast<float*>(jack_port_get_buffer(h.left_, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(h.right_, frames));
    void* midi = jack_port_get_buffer(h.midi_, frames);
    size_t count = 0;
    const uint32_t available = jack_midi_get_event_count(midi);
    for (uint32_t i = 0; i < available && count < kEventsMax; ++i) {
      jack_midi_event_t e;
      // Only messages of 1 to 3 bytes pass, so the copy below fits a MidiEvent and longer system
      // exclusive data is left out. A skipped event takes no slot, because count grows only after
      // this test.
      if (jack_midi_event_get(&e, midi, i) != 0 || e.size < 1 || e.size > 3) continue;
      MidiEvent& m = h.events_[count++];
      m.frame = e.time;
      m.size = static_cast<uint8_t>(e.size);
      std::memcpy(m.bytes, e.buffer, e.size);
    }
    // The instrument renders at most PERIOD_MAX frames per call. JACK's buffers are not cleared
    // beforehand, so any frames above that are filled with silence.
    const uint32_t rendered = std::min<uint32_t>(frames, PERIOD_MAX);
    h.instrument_.process(h.events_, count, left, right, rendered);
    for (uint32_t i = rendered; i < frames; ++i) left[i] = right[i] = 0.0f;
    return 0;
  }
  // On JACK's notification thread, not the audio one.
  static int xrun(void* self) {
    auto& h = *static_cast<JackHost*>(self);
    h.instrument_.countXrun();
    if (h.options_.reportXruns)
      std::fprintf(stderr, "ember: xrun at JACK frame %u\n", static_cast<unsigned>(jack_frame_time(h.client_)));
    return 0;
  }

  Instrument& instrument_;
  jack_client_t* client_;
  HostOptions options_;
  jack_port_t* left_ = nullptr;
  jack_port_t* right_ = nullptr;
  jack_port_t* midi_ = nullptr;
  bool active_ = false;
  bool started_ = false;  // audio thread only
  std::atomic<uint64_t> firstFrame_{0};
  std::vector<std::string> connected_;  // the MIDI ports connected to ours
  // A member rather than a local, so the audio thread neither allocates nor puts 512 events on its
  // stack.
  MidiEvent events_[kEventsMax];
};

// ---- SDL ---------------------------------------------------------------------------------

class SdlHost : public AudioHost {
 public:
  SdlHost(Instrument& instrument, const HostOptions& o) : instrument_(instrument), options_(o) {}
  // The device is closed before the audio subsystem is shut down, so play can no longer run on
  // members that are being destroyed.
  ~SdlHost() override {
    deactivate();
    if (device_) SDL_CloseAudioDevice(device_);
    if (up_) SDL_AudioQuit();
  }

  // Tries SDL's drivers in SDL's own order and keeps the first that opens a device. If all fail,
  // error holds the message of the last one tried.
  bool open(std::string& error) {
    silenceAudioLibraries();
    const char* forced = SDL_getenv("SDL_AUDIODRIVER");
    // A driver named in the environment is the user's choice: null lets SDL apply it, there is no
    // fallback, and even dummy or disk is accepted.
    if (forced && *forced) return openWith(nullptr, error);
    const int count = SDL_GetNumAudioDrivers();
    for (int i = 0; i < count; ++i) {
      const char* driver = SDL_GetAudioDriver(i);
      // Neither of these is a sound device: dummy plays to nowhere, disk to a file.
      if (driver && std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "disk") != 0 && openWith(driver, error))
        return true;
    }
    if (error.empty()) error = "no audio driver";
    return false;
  }

  const char* name() const override { return driver_.c_str(); }
  uint32_t rate() const override { return static_cast<uint32_t>(have_.freq); }
  uint32_t period() const override { return have_.samples; }
  uint32_t latencyFrames() const override { return 2u * have_.samples; }  // SDL's buffer and the one being rendered
  bool activate(std::string&) override {
    SDL_PauseAudioDevice(device_, 0);
    return true;
  }
  void deactivate() override {
    if (device_) SDL_PauseAudioDevice(device_, 1);
  }

 private:
  // Either ends with an open, still paused device, or shuts the audio subsystem down again so that
  // the next driver starts afresh. up_ is set only on success, so the destructor never quits
  // twice.
  bool openWith(const char* driver, std::string& error) {
    if (SDL_AudioInit(driver) != 0) {
      error = SDL_GetError();
      return false;
    }
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    // The limit keeps each callback within what the instrument renders in one call; without it the
    // end of a longer buffer would stay unwritten.
    want.samples = static_cast<Uint16>(std::min<uint32_t>(options_.period, PERIOD_MAX));
    want.callback = &SdlHost::play;
    want.userdata = this;
    // The rate may follow the card (the engine renders at any rate); format and channels stay.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have_, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (device_ == 0) {
      error = SDL_GetError();
      SDL_AudioQuit();
      return false;
    }
    up_ = true;
    const char* current = SDL_GetCurrentAudioDriver();
    driver_ = std::string("SDL ") + (current ? current : "");
    return true;
  }
  static void SDLCALL play(void* self, Uint8* stream, int len) {
    auto& h = *static_cast<SdlHost*>(self);
    // A frame is two channels of 4-byte floats, 8 bytes: a len of 2048 means 256 frames.
    const auto frames = static_cast<uint32_t>(len) / 8u;
    // SDL brings no MIDI of its own, so the event list is empty and notes arrive through the
    // instrument's queue alone.
    h.instrument_.processInterleaved(nullptr, 0, reinterpret_cast<float*>(stream), frames);
  }

  Instrument& instrument_;
  HostOptions options_;
  SDL_AudioDeviceID device_ = 0;
  SDL_AudioSpec have_{};
  bool up_ = false;
  std::string driver_ = "SDL";
};

}  // namespace

// Returns the host set up but not active: the caller reads rate(), starts the instrument with it
// and only then calls activate.
std::unique_ptr<AudioHost> openJack(Instrument& instrument, const HostOptions& o, std::string& error) {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status{};
  // JackNoStartServer stops the library from launching a server, so a machine without one gets a
  // null client and the caller can turn to SDL.
  jack_client_t* client = jack_client_open(o.clientName.c_str(), JackNoStartServer, &status);
  if (!client) {
    error = "no JACK server";
    return nullptr;
  }
  auto host = std::make_unique<JackHost>(instrument, client, o);
  if (!host->setUp(error)) return nullptr;
  return host;
}

std::unique_ptr<AudioHost> openSdl(Instrument& instrument, const HostOptions& o, std::string& error) {
  auto host = std::make_unique<SdlHost>(instrument, o);
  if (!host->open(error)) return nullptr;
  return host;
}

std::vector<std::string> listJackMidiPorts() {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status{};
  jack_client_t* client = jack_client_open("ember-list", JackNoStartServer, &status);
  if (!client) return {};
  std::vector<std::string> ports = jackPorts(client, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
  jack_client_close(client);
  return ports;
}

// ---- ALSA sequencer through RtMidi ------------------------------------------------------

struct MidiInputs::Impl {
  // One RtMidiIn per open port, since each object holds a single connection. Destroying an entry
  // closes its port and ends its callbacks.
  std::vector<std::unique_ptr<RtMidiIn>> ports;
};

namespace {

// Checked before any RtMidi object is made, so a system without the device, or without the right
// to use it, gets a short plain message.
bool sequencerPresent(std::string& error) {
  if (access("/dev/snd/seq", R_OK | W_OK) == 0) return true;
  error = "no ALSA sequencer (/dev/snd/seq)";
  return false;
}

// Each open port calls back on a thread of its own, and the queue has one producer: the ports
// take turns here (never the audio thread, which only reads the queue).
std::mutex producers;

// Messages over 3 bytes are dropped because a MidiEvent has no room for them. The frame stays 0:
// queued events are applied at the start of a period, whatever their frame.
void onMidi(double, std::vector<unsigned char>* message, void* user) {
  if (!message || message->empty() || message->size() > 3) return;
  MidiEvent e{};
  e.size = static_cast<uint8_t>(message->size());
  std::copy(message->begin(), message->end(), e.bytes);
  const std::lock_guard<std::mutex> turn(producers);
  static_cast<Instrument*>(user)->queue().push(e, nowNs());
}

// RtMidi gives its errors to this callback, which drops them. Constructors run before it is set,
// so their failures still reach the catch blocks as exceptions.
void ignoreError(RtMidiError::Type, const std::string&, void*) {}

bool throughPort(const std::string& name) { return name.find("Midi Through") != std::string::npos; }

}  // namespace

MidiInputs::MidiInputs() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can delete an Impl only where the type is complete.
MidiInputs::~MidiInputs() = default;
size_t MidiInputs::openCount() const { return impl_->ports.size(); }

// True means the sequencer could be searched, not that a port was opened: the caller looks at
// missing and openCount for that. The instrument must outlive the open ports, which keep its
// address.
bool MidiInputs::open(Instrument& instrument, const std::vector<std::string>& names, std::vector<std::string>& missing,
                      std::string& error) {
  missing = names;
  if (!sequencerPresent(error)) return false;
  try {
    RtMidiIn probe(RtMidi::LINUX_ALSA, "ember");
    probe.setErrorCallback(ignoreError, nullptr);
    const unsigned count = probe.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
      const std::string port = probe.getPortName(i);
      if (port.find("ember") != std::string::npos) continue;  // our own
      // Without names the through ports are skipped, as they only repeat what other programs send.
      // With names the match alone decides, so a through port can still be chosen.
      if (names.empty() ? throughPort(port) : !matches(port, names)) continue;
      auto in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, "ember", 1024);
      in->setErrorCallback(ignoreError, nullptr);
      in->ignoreTypes(true, true, true);
      // Set before openPort, so that the first message already goes to onMidi and none lands in
      // RtMidi's internal queue.
      in->setCallback(onMidi, &instrument);
      in->openPort(i, "midi_in");
      impl_->ports.push_back(std::move(in));
      // One port may satisfy several names: "Key" and "station" are both struck off by
      // "Keystation".
      missing.erase(std::remove_if(missing.begin(), missing.end(),
                                   [&](const std::string& n) { return port.find(n) != std::string::npos; }),
                    missing.end());
    }
  } catch (const RtMidiError& e) {
    error = e.getMessage();
    return false;
  }
  return true;
}

// After a failure the names gathered so far are returned along with the error, so an empty list
// alone does not tell a failure from a system without inputs.
std::vector<std::string> MidiInputs::list(std::string& error) {
  std::vector<std::string> out;
  if (!sequencerPresent(error)) return out;
  try {
    RtMidiIn probe(RtMidi::LINUX_ALSA, "ember");
    probe.setErrorCallback(ignoreError, nullptr);
    for (unsigned i = 0; i < probe.getPortCount(); ++i) out.push_back(probe.getPortName(i));
  } catch (const RtMidiError& e) {
    error = e.getMessage();
  }
  return out;
}

}  // namespace ember::live
