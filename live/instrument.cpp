// The live instrument: MIDI applied to the engine at its frames, the render of each period, and
// the handover of a new song's patches without a lock.
#include "live/instrument.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "dsp/lfo.h"
#include "player/player.h"
#include "synth/synth.h"

namespace ember::live {

namespace {

// Ends every event stream given to synthProcessEvents, which receives no length.
constexpr uint8_t kStreamEnd = 0xFD;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads a little-endian value byte by byte, so p needs no alignment: the bytes 10 01 00 00 (hex)
// give 0x110, or 272.
uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// One producer and one consumer, without a lock. Both counters only grow and may wrap; their
// unsigned difference is still the fill level, so head 5 and tail 3 mean two waiting events. A
// full queue returns false and leaves the waiting events untouched.
bool MidiQueue::push(const MidiEvent& e, int64_t timeNs) {
  const uint32_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) >= CAPACITY) return false;
  slots_[head % CAPACITY] = Slot{e, timeNs};
  // Released after the slot is written, so a consumer that sees the new head also sees the whole
  // event.
  head_.store(head + 1, std::memory_order_release);
  return true;
}

bool MidiQueue::pop(MidiEvent& e, int64_t& timeNs) {
  const uint32_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == head_.load(std::memory_order_acquire)) return false;
  e = slots_[tail % CAPACITY].event;
  timeNs = slots_[tail % CAPACITY].timeNs;
  // Moved on only after both fields are copied out, because from here on the producer may
  // overwrite the slot.
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

ChannelMap identityChannelMap() {
  ChannelMap m{};
  for (int ch = 0; ch < MIDI_CHANNELS; ++ch) m[static_cast<size_t>(ch)] = ch;
  return m;
}

// Pairs apply from left to right on top of the identity map, later ones winning: "*:-,1:3" mutes
// everything, then sends channel 1 (index 0) to index 2. In the reverse order the star would wipe
// out the first pair.
ChannelMap parseChannelMap(const std::string& text) {
  ChannelMap m = identityChannelMap();
  auto bad = [&](const std::string& why) { return tool::ToolError("--channel-map " + text + ": " + why, 2); };
  auto channel = [&](const std::string& s) {
    size_t used = 0;
    int v = 0;
    try {
      v = std::stoi(s, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // Comparing used with the length refuses trailing text such as "3x", which stoi alone would
    // read as 3. An empty string fails the range test with v at 0.
    if (used != s.size() || v < 1 || v > MIDI_CHANNELS) throw bad("'" + s + "' is not a channel 1 to 16");
    return v - 1;
  };
  size_t at = 0;
  // The test is <= so that an empty text or a trailing comma still yields one empty pair, which is
  // then refused as not IN:OUT.
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string pair = text.substr(at, comma - at);
    const size_t colon = pair.find(':');
    if (colon == std::string::npos) throw bad("'" + pair + "' is not IN:OUT");
    const std::string in = pair.substr(0, colon), out = pair.substr(colon + 1);
    const int to = out == "-" ? -1 : channel(out);
    if (in == "*") {
      m.fill(to);
    } else {
      m[static_cast<size_t>(channel(in))] = to;
    }
    at = comma + 1;
  }
  return m;
}

// The audio callbacks must have ended before this runs. A song is in one of these places at a
// time, so nothing is deleted twice; base_ frees its own.
Instrument::~Instrument() {
  delete offered_.exchange(nullptr);
  delete retired_.exchange(nullptr);
  if (patches_ != base_.get()) delete patches_;
}

// Must finish before the host is activated, since it sets plain members that the audio thread
// reads. The scratch buffer gets its full size here so that process never allocates.
void Instrument::start(tool::SongInput song, uint32_t rate, bool play, const ChannelMap& map) {
  base_ = std::make_unique<tool::SongInput>(std::move(song));
  patches_ = base_.get();
  rate_ = rate;
  play_ = play;
  map_ = map;
  scratch_.assign(2 * PERIOD_MAX, 0.0f);
  std::string error;
  playerInit(1000);
  playerLoadChecked(base_->bytes.data(), base_->bytes.size(), rate, error);
  // The engine as a render starts it: reset by the play at 0. Without play nothing is sequenced.
  playerPlay(0);
  if (!play_) playerStop(0);
  synthSetMeterMode(playerSynthState(), 1);
  for (int ch = 0; ch < MIDI_CHANNELS; ++ch) status_.program[ch].store(0);
}

void Instrument::apply(const MidiEvent& e) {
  const uint8_t status = e.bytes[0];
  if (status < 0x80 || status >= 0xF0) return;  // data without status, system messages (0xFF would reset the engine)
  // Held keys are counted per destination channel, after the mapping. Two inputs sent to one
  // channel share a key table.
  const int to = map_[status & 0x0F];
  if (to < 0) return;
  const uint8_t kind = status & 0xF0;
  // Program change and channel pressure carry one data byte, the others two. For the short ones
  // the end marker takes the third place in the stream.
  const size_t need = kind == 0xC0 || kind == 0xD0 ? 2 : 3;
  if (e.size < need) return;
  uint8_t stream[4] = {static_cast<uint8_t>(kind | to), e.bytes[1], need == 3 ? e.bytes[2] : kStreamEnd, kStreamEnd};
  const uint8_t key = e.bytes[1] & 0x7F;
  if (kind == 0x90 && e.bytes[2] != 0) {
    // The count rises only if the key was up, so a repeated note-on is not counted twice; the
    // release below likewise lowers it only once. A note-on with velocity 0 takes the release
    // branch.
    held_[to] += keys_[to][key] == 0;
    keys_[to][key] = 1;
  } else if (kind == 0x80 || kind == 0x90) {
    held_[to] -= keys_[to][key] != 0;
    keys_[to][key] = 0;
  } else if (kind == 0xB0 && e.bytes[1] >= 120) {
    for (uint8_t& k : keys_[to]) k = 0;
    held_[to] = 0;
  }
  synthProcessEvents(playerSynthState(), stream);
}

void Instrument::render(float* out, uint32_t frames) {
  if (frames == 0) return;
  if (play_) {
    playerRender(out, frames, 0);
  } else {
    synthRender(playerSynthState(), out, static_cast<int>(frames), nullptr, 0);
  }
}

void Instrument::takeOffered() {
  // The song this one replaced is freed by the offering thread; until it has been, a new one
  // waits for the next period, so that no retired song is ever overwritten (and lost).
  if (retired_.load() != nullptr) return;
  tool::SongInput* next = offered_.exchange(nullptr);
  if (next == nullptr) return;
  SynthState& state = playerSynthState();
  // The voices read their patch from the map at every frame: the new patches sound from the
  // next frame on, the notes held go on.
  state.patchMap = next->index->patchMapData;
  // The map opens with one 4-byte offset per patch, and the first offset points just past that
  // table: a value of 12 means three patches.
  state.patchCount = readU32(state.patchMap) / 4;
  synthSetGlobals(state, next->index->globalParamsData);
  // The starting song belongs to base_ and is not passed on for deletion. Any other replaced song
  // goes to the offering thread, so the audio thread frees no memory.
  if (patches_ != base_.get()) retired_.store(patches_);
  patches_ = next;
  status_.songsApplied.fetch_add(1);
}

void Instrument::publishStatus() {
  SynthState& state = playerSynthState();
  int32_t programs[MIDI_CHANNELS];
  synthGetPrograms(state, programs);
  for (int ch = 0; ch < MIDI_CHANNELS; ++ch) {
    float l, r;
    synthGetChannelMeter(state, ch, &l, &r);
    status_.meter[ch].store(std::max(l, r), std::memory_order_relaxed);
    status_.held[ch].store(held_[ch], std::memory_order_relaxed);
    status_.program[ch].store(programs[ch], std::memory_order_relaxed);
  }
  float l, r;
  synthGetMasterMeter(state, &l, &r);
  status_.master.store(std::max(l, r), std::memory_order_relaxed);
}

// Queued events take effect at the start of the period. Those with frames split it: events at 10
// and 40 in a period of 64 give renders of 10, 30 and 24 frames.
void Instrument::renderInterleaved(const MidiEvent* events, size_t count, float* out, uint32_t frames) {
  const int64_t began = nowNs();
  running_.store(true, std::memory_order_relaxed);
  takeOffered();
  MidiEvent queued;
  int64_t arrived;
  while (queue_.pop(queued, arrived)) apply(queued);
  uint32_t done = 0;
  for (size_t i = 0; i < count; ++i) {
    // A frame past the end is pulled back to it. An event earlier than done renders nothing and
    // applies at once, so the position never moves backwards.
    const uint32_t at = std::min(events[i].frame, frames);
    render(out + 2 * done, at - std::min(at, done));
    done = std::max(done, at);
    apply(events[i]);
  }
  render(out + 2 * done, frames - done);
  publishStatus();
  const double periodNs = 1e9 * static_cast<double>(frames) / static_cast<double>(rate_);
  const int64_t took = nowNs() - began;
  // The share of the period spent rendering: 128 frames at 48000 Hz last about 2.67 ms, so 0.8 ms
  // of work is a load of 0.3.
  const auto load = static_cast<float>(static_cast<double>(took) / periodNs);
  status_.load.store(load, std::memory_order_relaxed);
  if (load > status_.loadMax.load(std::memory_order_relaxed)) status_.loadMax.store(load, std::memory_order_relaxed);
  status_.renderNs.fetch_add(static_cast<uint64_t>(took), std::memory_order_relaxed);
  status_.audioNs.fetch_add(static_cast<uint64_t>(periodNs), std::memory_order_relaxed);
}

void Instrument::processInterleaved(const MidiEvent* events, size_t count, float* out, uint32_t frames) {
  renderInterleaved(events, count, out, std::min(frames, PERIOD_MAX));
}

void Instrument::process(const MidiEvent* events, size_t count, float* left, float* right, uint32_t frames) {
  frames = std::min(frames, PERIOD_MAX);
  renderInterleaved(events, count, scratch_.data(), frames);
  for (uint32_t i = 0; i < frames; ++i) {
    left[i] = scratch_[2 * i];
    right[i] = scratch_[2 * i + 1];
  }
}

// For one offering thread at a time, not the audio thread: it allocates, frees and sleeps. If no
// period takes the song within a second, it stays on offer until a later period, the next offer or
// the destructor.
void Instrument::offer(tool::SongInput next) {
  delete retired_.exchange(nullptr);  // retired by a take after the last offer stopped waiting
  // Read before the song is put on offer; otherwise a take right after the exchange would already
  // be counted and the loop would wait its full second.
  const uint64_t applied = status_.songsApplied.load();
  auto* song = new tool::SongInput(std::move(next));
  delete offered_.exchange(song);  // one the audio thread never took
  // songsApplied counts after the take has retired the song it replaced.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (status_.songsApplied.load() == applied && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  delete retired_.exchange(nullptr);
}

}  // namespace ember::live
