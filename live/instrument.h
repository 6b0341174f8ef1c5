// The live instrument: a song's patches and global parameters as a 16-channel synthesizer played
// from MIDI, rendered period by period in the audio device's callback with every event applied
// at its frame; with play, the song's own sequence plays along. The real-time side allocates
// nothing and takes no lock: MIDI from other threads comes through a lock-free queue, a new song
// (from --watch) through an atomic pointer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ember/song_input.h"

namespace ember::live {

constexpr uint32_t PERIOD_MAX = 8192;  // frames per callback, at most
constexpr int MIDI_CHANNELS = 16;

// One channel message, at a frame of the period in which it is applied.
struct MidiEvent {
  uint32_t frame;
  uint8_t size;  // 1 to 3
  uint8_t bytes[3];
};

// Single producer, single consumer, fixed capacity; a full queue drops the newest message.
class MidiQueue {
 public:
  static constexpr uint32_t CAPACITY = 1024;  // a power of two
  bool push(const MidiEvent& e, int64_t timeNs);
  // The next message and when it arrived; false when empty.
  bool pop(MidiEvent& e, int64_t& timeNs);

 private:
  struct Slot {
    MidiEvent event;
    int64_t timeNs;
  };
  Slot slots_[CAPACITY];
  std::atomic<uint32_t> head_{0};  // next to write (producer)
  std::atomic<uint32_t> tail_{0};  // next to read (consumer)
};

// --channel-map: the engine channel each MIDI channel plays (0-based), -1 to drop it.
using ChannelMap = std::array<int, MIDI_CHANNELS>;
ChannelMap identityChannelMap();
// "IN:OUT,..." with channels 1 to 16, IN may be '*' (every channel), OUT may be '-' (drop);
// later pairs override earlier ones. Throws tool::ToolError on a bad map.
ChannelMap parseChannelMap(const std::string& text);

// What the status line shows, written by the audio thread, read by another.
struct LiveStatus {
  std::atomic<uint32_t> held[MIDI_CHANNELS];  // keys down per channel
  std::atomic<int32_t> program[MIDI_CHANNELS];
  std::atomic<float> meter[MIDI_CHANNELS];  // mean square, the louder side
  std::atomic<float> master;
  std::atomic<uint32_t> xruns;
  std::atomic<float> load;  // render time over period time, last period
  std::atomic<float> loadMax;  // the same, the highest since start
  std::atomic<uint64_t> renderNs;  // time spent rendering since start
  std::atomic<uint64_t> audioNs;  // time of the periods rendered since start
  std::atomic<uint32_t> songsApplied;  // new songs from --watch taken so far
};

class Instrument {
 public:
  Instrument() = default;
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;
  ~Instrument();

  // Loads the song for rate (the engine at that rate, its meters in mean square); with play the
  // song's sequence starts at 0 and plays along. Call before the audio runs.
  void start(tool::SongInput song, uint32_t rate, bool play, const ChannelMap& map);

  // Real time. Renders frames (at most PERIOD_MAX) into left and right, applying events (in
  // frame order, frames below frames) at their frames; messages waiting in queue are applied at
  // frame 0 of this period. Takes a song offered meanwhile before the first frame.
  void process(const MidiEvent* events, size_t count, float* left, float* right, uint32_t frames);
  // The same, interleaved stereo out.
  void processInterleaved(const MidiEvent* events, size_t count, float* out, uint32_t frames);

  // Another thread's MIDI, applied at the start of the next period.
  MidiQueue& queue() { return queue_; }
  void countXrun() { status_.xruns.fetch_add(1); }
  const LiveStatus& status() const { return status_; }

  // From another thread (--watch): the new song's patches and global parameters take over at the
  // next period; sounding notes go on. Waits until the audio thread has taken it (at most a
  // second), then frees the song it replaced. Calls come from one thread at a time.
  void offer(tool::SongInput next);

 private:
  void renderInterleaved(const MidiEvent* events, size_t count, float* out, uint32_t frames);
  void apply(const MidiEvent& e);
  void render(float* out, uint32_t frames);
  void takeOffered();
  void publishStatus();

  bool play_ = false;
  uint32_t rate_ = 0;
  ChannelMap map_{};
  std::unique_ptr<tool::SongInput> base_;  // the song loaded at start: the sequencer reads it
  tool::SongInput* patches_ = nullptr;  // whose patches and globals play (base_ or a later one)
  std::atomic<tool::SongInput*> offered_{nullptr};
  std::atomic<tool::SongInput*> retired_{nullptr};
  std::atomic<bool> running_{false};  // a period has run since start
  uint8_t keys_[MIDI_CHANNELS][128] = {};  // keys down, by engine channel
  uint32_t held_[MIDI_CHANNELS] = {};
  std::vector<float> scratch_;  // 2 x PERIOD_MAX, allocated at start
  MidiQueue queue_;
  LiveStatus status_{};
};

}  // namespace ember::live
