// Oscillator: period-averaged triangle/saw and pulse, folded-phase sine, filtered noise,
// phase-modulated sine and the two link-bus inputs; combines into the voice buffer.
#pragma once

#include <cstdint>

namespace ember {

enum class OscMode : int32_t { Off = 0, TriSaw = 1, Pulse = 2, Sine = 3, Noise = 4, FmSine = 5, AuxA = 6, AuxB = 7 };

constexpr int OSC_PARAM_COUNT = 6;  // mode, ringMod, transpose, detune, color, gain

struct Osc {
  // settings
  int32_t mode;  // OscMode; only the low 3 bits are used
  int32_t ringMod;  // bit 0 set: multiply into the buffer
  // state
  uint32_t phase;  // one cycle = 2^32
  // coefficients
  uint32_t phaseInc;  // phase advance per sample
  uint32_t colorThreshold;  // color/128 of a cycle, as a phase
  float noiseFreq;  // noise filter frequency coefficient
  float noiseDamp;  // noise filter damping, 1 - sqrt(color/128)
  // state
  uint32_t noiseSeed;  // noise generator
  // coefficients
  float gain;  // gain parameter / 128
  // state
  float noiseLow;  // noise filter low-pass state
  float noiseBand;  // noise filter band-pass state
  // pitch
  float note;  // note number plus the voice transpose, written by the voice
  float pitchOffset;  // (transpose - 64) + (detune - 64)/128, semitones
};

// index 0, 1, 2 picks the noise seed of the voice's first, second, third oscillator.
void oscInit(Osc& osc, int index);
void oscSet(Osc& osc, const float* params);
void oscUpdatePitch(Osc& osc);
#if !defined(EMBER_NO_LANES)
// oscSet for the set cache, the same coefficients where they are read: changed has bit i set
// where params[i] differs from the parameters of this oscillator's last set at the same note,
// transposition and rate (every bit where there was none). The pitch is tuned again only when
// the transposition or detune changed, the noise filter only in noise mode, the one mode that
// reads it (a change into noise mode changes params[0], and the filter is tuned then).
void oscSetAgain(Osc& osc, const float* params, uint32_t changed);
#endif

// Combines count samples into buf in place: modes 1..4 add, 5..7 replace, ring modulation
// multiplies. linkA and linkB are the engine's stereo link buses of this block (interleaved,
// count frames), read only by AuxA and AuxB.
void oscRender(Osc& osc, float* buf, int count, const float* linkA, const float* linkB);

}  // namespace ember
