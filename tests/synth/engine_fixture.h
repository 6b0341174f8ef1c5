// Small songs for the engine tests: patches with a neutral sound, a patch map builder, a
// global block that leaves the master chain transparent, and an engine on the heap.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "dsp/lfo.h"
#include "synth/synth.h"

namespace ember::test {

using Bytes = std::vector<uint8_t>;

// One sine oscillator at half gain, no filter, no distortion; an amplitude envelope with an
// instant attack, full sustain and a short release; a transparent channel strip at volume 100.
inline Bytes neutralPatch() {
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

inline void addRoute(Bytes& patch, uint8_t source, uint8_t amount, uint8_t dest) {
  patch.push_back(source);
  patch.push_back(amount);
  patch.push_back(dest);
  patch[PATCH_ROUTE_COUNT] = static_cast<uint8_t>(patch[PATCH_ROUTE_COUNT] + 1);
}

// Offset table, then the patches in program order.
inline Bytes buildPatchMap(const std::vector<Bytes>& patches) {
  Bytes map(4 * patches.size(), 0);
  for (size_t i = 0; i < patches.size(); ++i) {
    uint32_t offset = static_cast<uint32_t>(map.size());
    for (int b = 0; b < 4; ++b) map[4 * i + b] = static_cast<uint8_t>(offset >> (8 * b));
    map.insert(map.end(), patches[i].begin(), patches[i].end());
  }
  return map;
}

// A quiet master chain: reverb brightness 0 (its combs stay at 0), delay mix 64 (no wet
// signal), low cut 0 (DC only), high cut 127 (out), compressor bypassed.
inline Bytes transparentGlobals() {
  return {42, 0, 0, 0, 64, 64, 0, 0, 0, 0, 64, 0, 127, 0, 0, 0, 0, 64, 0, 0, 0, 64, 0};
}

// A stream with the end marker appended.
inline Bytes stream(std::initializer_list<uint8_t> bytes) {
  Bytes s(bytes);
  s.push_back(0xFD);
  return s;
}

inline void send(SynthState& state, std::initializer_list<uint8_t> bytes) {
  Bytes s = stream(bytes);
  synthProcessEvents(state, s.data());
}

// An engine of its own for each test, with its song kept alive beside it.
struct Engine {
  std::unique_ptr<SynthState> state = std::make_unique<SynthState>();
  Bytes map;
  Bytes globals;

  explicit Engine(const std::vector<Bytes>& patches = {neutralPatch()}, Bytes globalBlock = transparentGlobals())
      : map(buildPatchMap(patches)), globals(std::move(globalBlock)) {
    lfoUseFixedSeed(0x12345678u);
    synthInit(*state, map.empty() ? nullptr : map.data(), 44100);
    synthSetGlobals(*state, globals.data());
  }
  SynthState& operator*() { return *state; }
  SynthState* operator->() { return state.get(); }

  // Renders count frames interleaved, replacing.
  std::vector<float> render(int count) {
    std::vector<float> out(2 * static_cast<size_t>(count));
    synthRender(*state, out.data(), count, nullptr, 0);
    return out;
  }
};

}  // namespace ember::test
