// The small songs the render-hash tests play, shared with `ember bench` (which reports how full
// they keep the lanes): a neutral patch and a patch map builder for them, five channel strips
// with chords and re-strikes, and two engines at different rates rendering in turn.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "synth/synth.h"

namespace ember::bench {

// One sine oscillator at half gain, no filter, no distortion; an amplitude envelope with an
// instant attack, full sustain and a short release; a transparent channel strip at volume 100.
std::vector<uint8_t> neutralPatch();
// Offset table, then the patches in program order.
std::vector<uint8_t> buildPatchMap(const std::vector<std::vector<uint8_t>>& patches);
// A quiet master chain: reverb brightness 0 (its combs stay at 0), delay mix 64 (no wet
// signal), low cut 0 (DC only), high cut 127 (out), compressor bypassed.
std::vector<uint8_t> transparentGlobals();
// The LFO seed every song engine starts from.
constexpr uint32_t kSongSeed = 0x12345678u;

// What a song render reached: its lane occupancy and the audio it made, in seconds.
struct SongStats {
  LaneStats lanes;
  double audioSeconds;
};

// An engine on the heap with its song kept alive beside it, started at 44100 Hz from kSongSeed.
struct SongEngine {
  std::unique_ptr<SynthState> state = std::make_unique<SynthState>();
  std::vector<uint8_t> map;
  std::vector<uint8_t> globals;
  SongStats stats{};  // of the renders since each start, summed

  SongEngine(const std::vector<std::vector<uint8_t>>& patches, std::vector<uint8_t> globalBlock);
  // Starts the song again at rate (synthInit, then the globals).
  void start(int rate);
  // Adds the occupancy since the last start to stats (synthInit clears it).
  void takeStats();
  // The events, with the end marker appended.
  void send(std::vector<uint8_t> bytes);
  // Renders count frames interleaved and appends them to out.
  void renderInto(std::vector<float>& out, int count);
};

// A saw through a resonant ladder with LFO 1 on the cutoff (it moves every frame) and key
// tracking on the pan; the strip gets its own distortion, boost, chorus, compressor and sends.
// variant 0..4 varies the modes of each.
std::vector<uint8_t> stripPatch(int variant);

// Five strips at once with chords, re-strikes and releases (every effect order, modulated voice
// and channel parameters, re-struck notes on a retriggering patch); with linkReader channel 4
// plays what channels 0 and 1 send into the link buses. Returns the interleaved render, and what
// it reached through stats (may be null).
std::vector<float> stripSong(bool linkReader, SongStats* stats = nullptr);

// Two engines, at 44100 and 48000 Hz, rendering 700 frames each in turn; the first is started
// again at 44100 Hz halfway. Returns both renders in the order they were made, and what both
// engines reached together through stats (may be null).
std::vector<float> twoRateSong(SongStats* stats = nullptr);

}  // namespace ember::bench
