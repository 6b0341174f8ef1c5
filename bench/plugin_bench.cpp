// The LV2 plugin's cost per host block against the player's (what `ember render` runs), on the
// embedded song at 44.1 kHz, in blocks of 64 and 256 frames. The plugin is loaded from the
// build's bundle as a host loads it and gets the song's MIDI at the frames the sequencer gives.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <map>
#include <string>
#include <vector>

#include "data/embedded_song.h"
#include "player/player.h"

namespace {

using namespace ember;

constexpr uint32_t kRate = 44100;
constexpr uint64_t kSongFrames = 60ull * kRate;  // the first minute, then from the start again

// One complete MIDI message: a status byte and its data bytes, with the frame counted from the
// start of the song and not from a block.
struct Message {
  uint64_t frame;
  std::vector<uint8_t> bytes;
};

// The embedded song's messages at the frames of the player's sequencer steps.
std::vector<Message> songMessages() {
  std::string error;
  playerInit(1000);
  playerLoadChecked(embeddedSong, embeddedSongSize, kRate, error);
  playerPlay(0);
  Player& p = thePlayer();
  std::vector<Message> out;
  uint64_t frame = 0;
  // Ends when the song stops or after 2646000 frames, whichever comes first. Only sequencer steps
  // run here; no audio is rendered.
  while (p.playState.load() == PLAY_PLAYING && frame < kSongFrames) {
    sequencerStep();
    uint8_t status = 0;
    // The stream uses running status: a byte of 0x80 or above sets the status, and data bytes
    // without one reuse the last. So 90 3C 64 40 64 yields two note-ons. Status starts at 0 for
    // each step, so a step's first message must bring its own.
    for (const uint8_t* s = p.sequencer.stream; *s != STREAM_END;) {
      if (*s >= 0x80) status = *s++;
      // Program change (0xC0) and channel pressure (0xD0) carry one data byte; every other status
      // is read as having two.
      const int data = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
      Message m{frame, {status}};
      m.bytes.insert(m.bytes.end(), s, s + data);
      s += data;
      out.push_back(std::move(m));
    }
    // Advances only after the step's messages are stored, so they all get the frame on which the
    // step begins.
    frame += sequencerStepLength();
  }
  playerUnload();
  return out;
}

// Numbers URIs from 1 in the order they are first asked for, because LV2 reserves 0 for "no URID";
// a repeated URI gets its earlier number back. The map holds a pointer to this object, so the
// object must stay at its address.
struct UridMap {
  std::map<std::string, LV2_URID> ids;
  LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char* uri) {
                     auto& known = static_cast<UridMap*>(h)->ids;
                     return known.emplace(uri, static_cast<LV2_URID>(known.size() + 1)).first->second;
                   }};
};

// A host of one plugin instance: no worker thread (nothing is loaded while it runs).
class Host {
 public:
  // Each step that fails returns early and leaves instance_ null, which is what ok() tests.
  Host() {
    library_ = dlopen(EMBER_LV2_BINARY, RTLD_NOW | RTLD_LOCAL);
    if (!library_) return;
    auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library_, "lv2_descriptor"));
    descriptor_ = entry ? entry(0) : nullptr;
    if (!descriptor_) return;
    schedule_.handle = nullptr;
    schedule_.schedule_work = [](LV2_Worker_Schedule_Handle, uint32_t, const void*) { return LV2_WORKER_SUCCESS; };
    // These feature structs and the array end with the constructor, but the map and schedule they
    // point to are members and last as long as the instance.
    const LV2_Feature map{LV2_URID__map, &urids_.map};
    const LV2_Feature schedule{LV2_WORKER__schedule, &schedule_};
    const LV2_Feature* features[] = {&map, &schedule, nullptr};
    instance_ = descriptor_->instantiate(descriptor_, kRate, "", features);
    if (!instance_) return;
    // 8192 words of 8 bytes make 65536 bytes, and the word type gives the 8-byte alignment that
    // atoms need. The ports keep these addresses, so no buffer may be resized after connecting.
    // The audio buffers limit a block to 4096 frames.
    control_.assign(8192, 0);
    notify_.assign(8192, 0);
    left_.assign(4096, 0.0f);
    right_.assign(4096, 0.0f);
    descriptor_->connect_port(instance_, 0, control_.data());
    descriptor_->connect_port(instance_, 1, notify_.data());
    descriptor_->connect_port(instance_, 2, left_.data());
    descriptor_->connect_port(instance_, 3, right_.data());
    descriptor_->activate(instance_);
    lv2_atom_forge_init(&forge_, &urids_.map);
    // Taken from the same map that the plugin was given, so both sides use one number for the MIDI
    // event type.
    midi_ = urids_.map.map(urids_.map.handle, LV2_MIDI__MidiEvent);
  }
  ~Host() {
    // Cleanup runs code inside the library, so it has to come before dlclose.
    if (instance_) descriptor_->cleanup(instance_);
    if (library_) dlclose(library_);
  }
  bool ok() const { return instance_ != nullptr; }

  // One block from frame start: the messages that fall in it at their frames.
  void run(const std::vector<Message>& messages, size_t& next, uint64_t start, uint32_t frames) {
    LV2_Atom_Forge_Frame seq;
    lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(control_.data()), control_.size() * 8);
    lv2_atom_forge_sequence_head(&forge_, &seq, 0);
    // next belongs to the caller and carries over between blocks, which relies on the messages
    // being in frame order. With start 256 and 64 frames, a message at frame 300 is sent at offset
    // 44.
    for (; next < messages.size() && messages[next].frame < start + frames; ++next) {
      const Message& m = messages[next];
      lv2_atom_forge_frame_time(&forge_, static_cast<int64_t>(m.frame - start));
      lv2_atom_forge_atom(&forge_, static_cast<uint32_t>(m.bytes.size()), midi_);
      // The write also pads to 8 bytes, so a three-byte message takes up eight and the next event
      // stays aligned.
      lv2_atom_forge_write(&forge_, m.bytes.data(), static_cast<uint32_t>(m.bytes.size()));
    }
    lv2_atom_forge_pop(&forge_, &seq);
    auto* notify = reinterpret_cast<LV2_Atom*>(notify_.data());
    // Before each run the host states the output port's capacity here, 65536 - 8 = 65528 bytes.
    // The plugin replaces it with the size of what it wrote, so it must be set again for every
    // block.
    notify->size = static_cast<uint32_t>(notify_.size() * 8 - sizeof(LV2_Atom));
    descriptor_->run(instance_, frames);
    benchmark::DoNotOptimize(left_.data());
  }

 private:
  void* library_ = nullptr;
  const LV2_Descriptor* descriptor_ = nullptr;
  LV2_Handle instance_ = nullptr;
  UridMap urids_;
  LV2_Worker_Schedule schedule_{};
  LV2_Atom_Forge forge_{};
  LV2_URID midi_ = 0;
  std::vector<uint64_t> control_, notify_;
  std::vector<float> left_, right_;
};

void counters(benchmark::State& state, uint64_t frames) {
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["realtime"] = benchmark::Counter(static_cast<double>(frames) / kRate, benchmark::Counter::kIsRate);
}

void BM_PluginBlock(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count; the messages are collected once, outside the timed loop.
  static const std::vector<Message> messages = songMessages();
  const auto block = static_cast<uint32_t>(state.range(0));
  Host host;
  if (!host.ok()) {
    state.SkipWithError("the plugin did not load from " EMBER_LV2_BINARY);
    return;
  }
  uint64_t position = 0, frames = 0;
  size_t next = 0;
  for (auto _ : state) {
    // Rewinds the position and the message index together. With blocks of 64 this comes after
    // 41344 blocks, since 2646000 / 64 is 41343.75.
    if (position >= kSongFrames) position = 0, next = 0;
    host.run(messages, next, position, block);
    position += block;
    frames += block;
  }
  counters(state, frames);
}
BENCHMARK(BM_PluginBlock)->Arg(64)->Arg(256);

// The same song and blocks through the player, as `ember render --chunk N` renders.
void BM_RenderBlock(benchmark::State& state) {
  const auto block = static_cast<uint32_t>(state.range(0));
  std::string error;
  playerInit(1000);
  playerLoadChecked(embeddedSong, embeddedSongSize, kRate, error);
  playerPlay(0);
  std::vector<float> buffer(2 * static_cast<size_t>(block));
  uint64_t position = 0, frames = 0;
  for (auto _ : state) {
    // The restart falls inside the timed loop, so its cost is part of the figure.
    if (position >= kSongFrames) playerPlay(0), position = 0;
    playerRender(buffer.data(), block, 0);
    benchmark::DoNotOptimize(buffer.data());
    position += block;
    frames += block;
  }
  counters(state, frames);
  playerUnload();
}
BENCHMARK(BM_RenderBlock)->Arg(64)->Arg(256);

}  // namespace
