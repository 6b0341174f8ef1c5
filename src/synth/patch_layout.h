// The byte layout of a patch, named once for the engine, the song library, the tests and the
// benchmarks: the voice parameters, the channel parameters, maxPoly, the route count and the
// routes. Every byte is unsigned, 0..127 unless its comment says otherwise.
#pragma once

#include "dsp/env.h"
#include "dsp/lfo.h"
#include "dsp/osc.h"
#include "dsp/vcf.h"
#include "fx/compressor.h"
#include "fx/dist.h"
#include "fx/moddelay.h"

namespace ember {

// Voice parameters, bytes 0..58: voiceParams[i] starts every frame as patch byte i.
constexpr int PATCH_PAN = 0;  // 0 left, 64 centre, 127 right
constexpr int PATCH_TRANSPOSE = 1;  // semitones for all three oscillators, 64 = none
constexpr int PATCH_OSC1 = 2;  // OSC_PARAM_COUNT bytes each, fields PATCH_OSC_*
constexpr int PATCH_OSC2 = 8;
constexpr int PATCH_OSC3 = 14;
constexpr int PATCH_VCF1 = 20;  // VCF_PARAM_COUNT bytes each, fields PATCH_VCF_*
constexpr int PATCH_VCF2 = 23;
constexpr int PATCH_FILTER_ROUTING = 26;  // 0 filter 1 only, 2 parallel, other values in series
constexpr int PATCH_FILTER_BALANCE = 27;  // parallel mix, 64 = both at full gain
constexpr int PATCH_DIST = 28;  // DIST_PARAM_COUNT bytes, fields PATCH_DIST_*
constexpr int PATCH_ENV1 = 32;  // the amplitude envelope; ENV_PARAM_COUNT bytes each, fields PATCH_ENV_*
constexpr int PATCH_ENV2 = 38;
constexpr int PATCH_LFO1 = 44;  // LFO_PARAM_COUNT bytes each, fields PATCH_LFO_*
constexpr int PATCH_LFO2 = 51;
constexpr int PATCH_RETRIG_MODE = 58;  // what a note-on resets: 0 nothing, 2 everything, others the phases
constexpr int VOICE_PARAM_COUNT = 59;

// Channel parameters, bytes 59..87: channelParams[i] starts as patch byte PATCH_CHANNEL_FIRST + i.
constexpr int PATCH_CHANNEL_FIRST = 59;
constexpr int PATCH_CHAN_VOLUME = 59;  // level into the master bus
constexpr int PATCH_LINK_IN_A = 60;  // return levels from the link buses
constexpr int PATCH_LINK_IN_B = 61;
constexpr int PATCH_LINK_OUT_A = 62;  // send levels into the link buses
constexpr int PATCH_LINK_OUT_B = 63;
constexpr int PATCH_REVERB_SEND = 64;
constexpr int PATCH_DELAY_SEND = 65;
constexpr int PATCH_FX_ORDER = 66;  // the strip's order of effects
constexpr int PATCH_BOOST_AMOUNT = 67;  // bass boost
constexpr int PATCH_CHAN_DIST = 68;  // DIST_PARAM_COUNT bytes, fields PATCH_DIST_*
constexpr int PATCH_CHAN_DELAY = 72;  // the chorus: MODDELAY_PARAM_COUNT bytes, fields PATCH_DELAY_*
constexpr int PATCH_CHAN_COMP = 79;  // COMP_PARAM_COUNT bytes, fields PATCH_COMP_*
constexpr int CHANNEL_PARAM_COUNT = 29;

constexpr int PATCH_MAX_POLY = 88;  // voices the channel may own at once; 0 acts as 1
constexpr int PATCH_ROUTE_COUNT = 89;  // 0..255 routes follow
constexpr int PATCH_HEADER_BYTES = 90;  // the bytes before the routes
constexpr int PATCH_ROUTES = 90;  // the first route
constexpr int PATCH_ROUTE_BYTES = 3;  // per route: PATCH_ROUTE_SOURCE, _AMOUNT, _DEST
constexpr int PATCH_ROUTE_SOURCE = 0;  // 0 velocity, 1..7 controllers, 8, 9 envelopes, 10, 11 LFOs, 12+ note
constexpr int PATCH_ROUTE_AMOUNT = 1;  // (amount - 64) / 64
constexpr int PATCH_ROUTE_DEST = 2;  // a parameter by its patch byte, 0..87; 88 and above do nothing

// Fields within a group, added to the group's first byte.
constexpr int PATCH_OSC_MODE = 0;  // waveform 0..7
constexpr int PATCH_OSC_RING_MOD = 1;
constexpr int PATCH_OSC_TRANSPOSE = 2;  // semitones, 64 = none
constexpr int PATCH_OSC_DETUNE = 3;  // 1/128 semitone, 64 = none
constexpr int PATCH_OSC_COLOR = 4;
constexpr int PATCH_OSC_GAIN = 5;
constexpr int PATCH_VCF_MODE = 0;  // 0..7
constexpr int PATCH_VCF_CUTOFF = 1;
constexpr int PATCH_VCF_RESONANCE = 2;
constexpr int PATCH_DIST_MODE = 0;  // 0..15
constexpr int PATCH_DIST_DRIVE = 1;
constexpr int PATCH_DIST_PARAM_A = 2;
constexpr int PATCH_DIST_PARAM_B = 3;
constexpr int PATCH_ENV_ATTACK = 0;
constexpr int PATCH_ENV_DECAY = 1;
constexpr int PATCH_ENV_SUSTAIN = 2;
constexpr int PATCH_ENV_SUSTAIN_SLOPE = 3;
constexpr int PATCH_ENV_RELEASE = 4;
constexpr int PATCH_ENV_GAIN = 5;
constexpr int PATCH_LFO_MODE = 0;  // waveform 0..7
constexpr int PATCH_LFO_KEY_SYNC = 1;
constexpr int PATCH_LFO_ONE_SHOT = 2;
constexpr int PATCH_LFO_RATE = 3;
constexpr int PATCH_LFO_PHASE = 4;  // start phase
constexpr int PATCH_LFO_POLARITY = 5;  // 0, 1, 2
constexpr int PATCH_LFO_AMOUNT = 6;
constexpr int PATCH_DELAY_MIX = 0;
constexpr int PATCH_DELAY_FEEDBACK = 1;
constexpr int PATCH_DELAY_LENGTH_L = 2;
constexpr int PATCH_DELAY_LENGTH_R = 3;
constexpr int PATCH_DELAY_MOD_RATE = 4;
constexpr int PATCH_DELAY_MOD_DEPTH = 5;
constexpr int PATCH_DELAY_MOD_PHASE = 6;
constexpr int PATCH_COMP_MODE = 0;
constexpr int PATCH_COMP_STEREO = 1;
constexpr int PATCH_COMP_AUTO_GAIN = 2;
constexpr int PATCH_COMP_LOOKAHEAD = 3;
constexpr int PATCH_COMP_THRESHOLD = 4;
constexpr int PATCH_COMP_RATIO = 5;
constexpr int PATCH_COMP_ATTACK = 6;
constexpr int PATCH_COMP_RELEASE = 7;
constexpr int PATCH_COMP_OUT_GAIN = 8;

// A channel parameter's index in channelParams, from its patch byte.
constexpr int channelParamIndex(int patchByte) { return patchByte - PATCH_CHANNEL_FIRST; }

// The groups follow one another without a gap, each as long as its unit's parameter block.
static_assert(PATCH_OSC2 == PATCH_OSC1 + OSC_PARAM_COUNT && PATCH_OSC3 == PATCH_OSC2 + OSC_PARAM_COUNT);
static_assert(PATCH_VCF1 == PATCH_OSC3 + OSC_PARAM_COUNT && PATCH_VCF2 == PATCH_VCF1 + VCF_PARAM_COUNT);
static_assert(PATCH_FILTER_ROUTING == PATCH_VCF2 + VCF_PARAM_COUNT);
static_assert(PATCH_ENV1 == PATCH_DIST + DIST_PARAM_COUNT && PATCH_ENV2 == PATCH_ENV1 + ENV_PARAM_COUNT);
static_assert(PATCH_LFO1 == PATCH_ENV2 + ENV_PARAM_COUNT && PATCH_LFO2 == PATCH_LFO1 + LFO_PARAM_COUNT);
static_assert(PATCH_RETRIG_MODE == PATCH_LFO2 + LFO_PARAM_COUNT && VOICE_PARAM_COUNT == PATCH_RETRIG_MODE + 1);
static_assert(PATCH_CHANNEL_FIRST == VOICE_PARAM_COUNT);
static_assert(PATCH_CHAN_DELAY == PATCH_CHAN_DIST + DIST_PARAM_COUNT);
static_assert(PATCH_CHAN_COMP == PATCH_CHAN_DELAY + MODDELAY_PARAM_COUNT);
static_assert(PATCH_MAX_POLY == PATCH_CHAN_COMP + COMP_PARAM_COUNT);
static_assert(PATCH_MAX_POLY == PATCH_CHANNEL_FIRST + CHANNEL_PARAM_COUNT);
static_assert(PATCH_HEADER_BYTES == PATCH_ROUTE_COUNT + 1 && PATCH_ROUTES == PATCH_HEADER_BYTES);

}  // namespace ember
