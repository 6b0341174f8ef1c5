// Benchmark cases shared by `ember bench` and the benchmark program (bench/): the heavy 64-voice
// patch, the embedded song rendered in memory, and the one table of unit cases that both time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "synth/synth.h"

namespace ember::bench {

// Three TriSaw oscillators, two ladder low-passes in series, arctangent distortion, and a
// channel strip with every unit on (boost, distortion, chorus, compressor, link, reverb and
// delay sends). Holds its notes at full sustain.
std::vector<uint8_t> heavyPatchMap();
// Reverb, delay and master compressor all on.
const uint8_t* busyGlobals();  // 23 bytes

// Renders seconds of audio at 44100 Hz from 64 held voices of the heavy patch, eight voices
// on each of channels 0..7; returns audio seconds per second of wall time, and how the voices
// filled the lanes through lanes (may be null).
double heavyVoicesRealtime(double seconds, LaneStats* lanes = nullptr);

// Plays the image with the player from time 0 to its end in chunks of 4096 frames; returns
// audio seconds per second of wall time, the audio length in seconds through audioSeconds and
// the lane occupancy through lanes (either may be null).
double songRealtime(const uint8_t* image, size_t size, double* audioSeconds, LaneStats* lanes = nullptr);

// Voices per render pass and passes per frame (a voice on the scalar chain is a pass of one).
struct Occupancy {
  double voicesPerPass;
  double passesPerFrame;
};
Occupancy occupancyOf(const LaneStats& lanes);

// One unit in one mode, set up on state of its own: each call of run renders one block of items
// samples (or stereo frames, or control ticks).
struct UnitCase {
  std::string name;
  int items;
  std::function<void()> run;
};
// Every unit's render (each mode) over 128-sample blocks at 44100 Hz, and the control units' ticks.
std::vector<UnitCase> unitCases();

struct UnitTiming {
  std::string name;
  double nsPerSample;  // per sample, per stereo frame, or per tick for the control units
};
// Each unit case run for at least minSeconds of wall time, in the engine's floating-point mode.
std::vector<UnitTiming> timeUnits(double minSeconds);

}  // namespace ember::bench
