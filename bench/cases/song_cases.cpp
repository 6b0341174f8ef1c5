// The small songs the render-hash tests play, shared with `ember bench`.
#include "song_cases.h"

#include <memory>
#include <vector>

#include "bench_cases.h"
#include "dsp/lfo.h"

namespace ember::bench {

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the array length from the type, so it follows a change of size in LaneStats, and it sums
// entry 0 too, which occupancyOf ignores.
void addLanes(LaneStats& sum, const LaneStats& s) {
  sum.frames += s.frames;
  for (size_t m = 0; m < sizeof s.passes / sizeof s.passes[0]; ++m) sum.passes[m] += s.passes[m];
}

}  // namespace

// The engine owns the map and the globals because the synth is given bare pointers to them. The
// seed is set here and not in start, so a restart does not seed again.
SongEngine::SongEngine(const std::vector<Bytes>& patches, Bytes globalBlock)
    : map(buildPatchMap(patches)), globals(std::move(globalBlock)) {
  lfoUseFixedSeed(kSongSeed);
  start(44100);
}

void SongEngine::start(int rate) {
  // A rate above zero marks an engine that was started before. Its counts must be added now,
  // because the synthInit below clears them.
  if (state->sampleRate > 0) takeStats();
  // With no patches the synth gets a plain null pointer, not whatever data() returns for an empty
  // vector.
  synthInit(*state, map.empty() ? nullptr : map.data(), rate);
  synthSetGlobals(*state, globals.data());
}

// Adds without clearing, so a second call, or a start after it, would count the same passes twice.
// Call it once, after the last render.
void SongEngine::takeStats() { addLanes(stats.lanes, state->laneStats); }

// Taken by value so that the marker can be appended without touching the caller's bytes.
void SongEngine::send(std::vector<uint8_t> bytes) {
  bytes.push_back(0xFD);
  synthProcessEvents(*state, bytes.data());
}

void SongEngine::renderInto(std::vector<float>& out, int count) {
  const size_t at = out.size();
  out.resize(at + 2 * static_cast<size_t>(count));
  // The pointer is taken after the resize, which may have moved the storage.
  synthRender(*state, out.data() + at, count, nullptr, 0);
  // Uses the rate of the moment, so engines at different rates sum correctly: 700 frames add 15.9
  // ms at 44100 Hz and 14.6 ms at 48000 Hz.
  stats.audioSeconds += static_cast<double>(count) / state->sampleRate;
}

Bytes neutralPatch() {
  // Starts as all zeros with an empty route list, so only the other values need setting and
  // addRoute can append straight away.
  Bytes p(PATCH_HEADER_BYTES, 0);
  p[PATCH_PAN] = 64;
  p[PATCH_TRANSPOSE] = 64;
  const uint8_t osc1[6] = {3, 0, 64, 64, 64, 64};
  const uint8_t oscOff[6] = {0, 0, 64, 64, 64, 0};
  for (int i = 0; i < 6; ++i) {
    p[PATCH_OSC1 + i] = osc1[i];
    p[PATCH_OSC2 + i] = oscOff[i];
    p[PATCH_OSC3 + i] = oscOff[i];
  }
  p[PATCH_VCF1 + 1] = 64;
  p[PATCH_VCF2 + 1] = 64;
  p[PATCH_FILTER_BALANCE] = 64;
  const uint8_t env[6] = {0, 64, 127, 64, 32, 127};
  for (int i = 0; i < 6; ++i) {
    p[PATCH_ENV1 + i] = env[i];
    p[PATCH_ENV2 + i] = env[i];
  }
  p[PATCH_LFO1 + 3] = 64;
  p[PATCH_LFO2 + 3] = 64;
  p[PATCH_CHAN_VOLUME] = 100;
  const uint8_t chorus[7] = {64, 64, 0, 0, 0, 0, 64};  // mix 64: no wet signal
  for (int i = 0; i < 7; ++i) p[PATCH_CHAN_DELAY + i] = chorus[i];
  const uint8_t comp[9] = {0, 0, 0, 0, 64, 0, 0, 0, 64};  // mode 0: bypass
  for (int i = 0; i < 9; ++i) p[PATCH_CHAN_COMP + i] = comp[i];
  p[PATCH_MAX_POLY] = 8;
  return p;
}

Bytes buildPatchMap(const std::vector<Bytes>& patches) {
  Bytes map(4 * patches.size(), 0);
  for (size_t i = 0; i < patches.size(); ++i) {
    // The offset is the map's size before the patch goes in, counted from the start of the table.
    // Two patches of 90 bytes have an 8-byte table and offsets 8 and 98, stored low byte first. An
    // empty list gives an empty map, which start handles.
    const auto offset = static_cast<uint32_t>(map.size());
    for (size_t b = 0; b < 4; ++b) map[4 * i + b] = static_cast<uint8_t>(offset >> (8 * b));
    map.insert(map.end(), patches[i].begin(), patches[i].end());
  }
  return map;
}

Bytes transparentGlobals() { return {42, 0, 0, 0, 64, 64, 0, 0, 0, 0, 64, 0, 127, 0, 0, 0, 0, 64, 0, 0, 0, 64, 0}; }

Bytes stripPatch(int variant) {
  Bytes p = neutralPatch();
  p[PATCH_OSC1] = 1;
  p[PATCH_OSC1 + 4] = static_cast<uint8_t>(20 + 13 * variant);
  // Variants 0 to 4 give modes 2, 3, 4, 2, 3: pulse, sine and noise in the unit table's numbering.
  p[PATCH_OSC2] = static_cast<uint8_t>(2 + variant % 3);
  p[PATCH_OSC2 + 5] = 40;
  p[PATCH_VCF1] = 6;
  p[PATCH_VCF1 + 1] = 70;
  p[PATCH_VCF1 + 2] = 90;
  p[PATCH_LFO1 + 3] = static_cast<uint8_t>(70 + 9 * variant);
  p[PATCH_LFO1 + 6] = 40;
  p[PATCH_RETRIG_MODE] = static_cast<uint8_t>(variant % 3);
  p[PATCH_MAX_POLY] = 4;
  // Routes go on the tail, so the header fields set by index further down are not displaced.
  addRoute(p, 10, 100, 21);  // LFO 1 -> cutoff 1
  addRoute(p, 12, 90, 0);  // note -> pan
  p[PATCH_FX_ORDER] = static_cast<uint8_t>(variant & 1);
  p[PATCH_BOOST_AMOUNT] = static_cast<uint8_t>(variant % 2 ? 50 : 0);
  // Variants 0 and 4 get mode 1; variants 1, 2 and 3 get 6, 7 and 8.
  p[PATCH_CHAN_DIST] = static_cast<uint8_t>(variant % 4 == 0 ? 1 : 5 + variant);
  p[PATCH_CHAN_DIST + 1] = 40;
  p[PATCH_CHAN_DIST + 2] = 70;
  p[PATCH_CHAN_DIST + 3] = 60;
  const uint8_t chorus[7] = {90, 70, 20, 30, 50, 40, 80};
  for (int i = 0; i < 7; ++i) p[PATCH_CHAN_DELAY + i] = chorus[i];
  const uint8_t comp[9] = {
      static_cast<uint8_t>(1 + variant % 3), static_cast<uint8_t>(variant % 2), 1, 20, 40, 100, 30, 50, 70};
  for (int i = 0; i < 9; ++i) p[PATCH_CHAN_COMP + i] = comp[i];
  p[PATCH_REVERB_SEND] = 60;
  p[PATCH_DELAY_SEND] = static_cast<uint8_t>(30 * (variant % 2));
  addRoute(p, 11, 90, static_cast<uint8_t>(PATCH_CHAN_VOLUME));  // LFO 2 -> channel volume
  p[PATCH_LFO2 + 3] = 90;
  p[PATCH_LFO2 + 6] = 30;
  return p;
}

std::vector<float> stripSong(bool linkReader, SongStats* stats) {
  std::vector<Bytes> patches;
  patches.reserve(6);
  for (int v = 0; v < 5; ++v) patches.push_back(stripPatch(v));
  // The patches are edited before the engine is made, because its map is a copy. Channel 0 feeds
  // bus A and channel 1 bus B.
  if (linkReader) {
    patches[0][PATCH_LINK_OUT_A] = 100;
    patches[1][PATCH_LINK_OUT_B] = 80;
    patches[4][PATCH_LINK_IN_A] = 70;
    patches[4][PATCH_LINK_IN_B] = 60;
    patches[4][PATCH_OSC3] = 6;
    patches[4][PATCH_OSC3 + 5] = 50;
  }
  const uint8_t* g = busyGlobals();
  SongEngine e(patches, Bytes(g, g + 23));
  std::vector<float> out;
  // A program change on each channel picks the patch with the channel's own number; it must
  // precede the notes.
  for (int ch = 0; ch < 5; ++ch) e.send({static_cast<uint8_t>(0xC0 + ch), static_cast<uint8_t>(ch)});
  for (int step = 0; step < 12; ++step) {
    for (int ch = 0; ch < 5; ++ch) {
      // Each channel rests on every third step: step 0, for instance, skips channels 0 and 3.
      if ((step + ch) % 3 == 0) continue;
      // The pitch pattern repeats every four steps, so channels without note-offs strike notes
      // that are still held. The highest note is 83 and the highest velocity 118, within the 7-bit
      // range.
      const auto note = static_cast<uint8_t>(40 + 7 * ch + 5 * (step % 4));
      e.send({static_cast<uint8_t>(0x90 + ch), note, static_cast<uint8_t>(30 + 8 * step)});
    }
    e.renderInto(out, 1500 + 77 * step);
    // Velocity 0 is MIDI's note-off. The formula is channel 2's pitch for this step, 40 + 14 + 5 *
    // (step % 4), and must change along with it.
    e.send({0x92, static_cast<uint8_t>(54 + 5 * (step % 4)), 0});
    e.renderInto(out, 400);
  }
  // Controller 123 is all notes off. The 20000 frames after it, about 0.45 seconds, catch the
  // releases and effect tails.
  for (int ch = 0; ch < 5; ++ch) e.send({static_cast<uint8_t>(0xB0 + ch), 123, 0});
  e.renderInto(out, 20000);
  e.takeStats();
  if (stats != nullptr) *stats = e.stats;
  return out;
}

std::vector<float> twoRateSong(SongStats* stats) {
  // The set routines read the rate's constants, which are shared: each engine must recompute
  // with its own rate's constants every frame.
  SongEngine a({stripPatch(1)}, transparentGlobals());
  SongEngine b({stripPatch(2)}, transparentGlobals());
  // The last start leaves the shared constants at 48000 Hz, so the first render of a already has
  // to restore its own.
  b.start(48000);
  a.send({0x90, 60, 100});
  b.send({0x90, 64, 100});
  std::vector<float> out;
  for (int i = 0; i < 20; ++i) {
    a.renderInto(out, 700);
    b.renderInto(out, 700);
    if (i == 10) {
      // The restart adds the counts so far to a's stats and begins a new note. From here b is the
      // one that finds a foreign rate.
      a.start(44100);  // a's rate is the shared one again
      a.send({0x90, 62, 90});
    }
  }
  a.takeStats();
  b.takeStats();
  if (stats != nullptr) {
    *stats = a.stats;
    addLanes(stats->lanes, b.stats.lanes);
    stats->audioSeconds += b.stats.audioSeconds;
  }
  return out;
}

}  // namespace ember::bench
