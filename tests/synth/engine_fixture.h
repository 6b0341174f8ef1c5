// Small songs for the engine tests: patches with a neutral sound, a patch map builder, a
// global block that leaves the master chain transparent, and an engine on the heap.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "bench_cases.h"
#include "dsp/lfo.h"
#include "song_cases.h"
#include "synth/synth.h"

namespace ember::test {

using Bytes = std::vector<uint8_t>;

// The neutral patch, the patch map builder, the transparent master chain and the engine the
// tests' Engine builds on are the song cases' (bench/cases/song_cases.h), which the render-hash
// songs are built of.
using bench::addRoute;
using bench::buildPatchMap;
using bench::neutralPatch;
using bench::transparentGlobals;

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
struct Engine : bench::SongEngine {
  explicit Engine(const std::vector<Bytes>& patches = {neutralPatch()}, Bytes globalBlock = transparentGlobals())
      : SongEngine(patches, std::move(globalBlock)) {}
  SynthState& operator*() { return *state; }
  SynthState* operator->() { return state.get(); }

  // Renders count frames interleaved, replacing.
  std::vector<float> render(int count) {
    std::vector<float> out;
    renderInto(out, count);
    return out;
  }
};

}  // namespace ember::test
