// The synth engine: one record holding every voice, channel, delay line, bus and meter,
// its initialisation, its frame loop and its queries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/env.h"
#include "dsp/lfo.h"
#include "dsp/osc.h"
#include "dsp/vcf.h"
#include "fx/boost.h"
#include "fx/compressor.h"
#include "fx/dcfilter.h"
#include "fx/dist.h"
#include "fx/moddelay.h"
#include "fx/reverb.h"
#include "speech/speech.h"
#include "synth/patch_layout.h"

namespace ember {

constexpr int BLOCK_MAX = 280;  // samples (or stereo frames) per block buffer
constexpr int VOICE_COUNT = 64;
constexpr int CHANNEL_COUNT = 16;
constexpr int SPEECH_CHANNEL = 15;
constexpr int GLOBAL_PARAM_COUNT = 22;  // bytes of the global block that are read
constexpr int GLOBAL_DELAY_LINE = 32768;
constexpr int CHANNEL_DELAY_LINE = 2048;

struct ChannelControls {
  uint8_t program;  // patch index
  uint8_t controller[8];  // controllers 1..7 by number; index 0 unused
};

struct Voice {
  int32_t note;
  float velocity;
  int32_t gate;  // 1 from note-on until note-off
  float amp;  // amplitude at the current sample, ramped through the frame
  float ampStep;  // per-sample increment of amp in this frame
  float transpose;  // voice parameter 1 minus 64
  int32_t filterRouting;  // 0 first filter only, 2 parallel, other serial
  float panGainL;
  float panGainR;
  float balanceGain1;
  float balanceGain2;
  int32_t retrigMode;  // 0 nothing, 2 everything, other the phases only
  Osc osc[3];
  Vcf vcf[2];
  Env env[2];  // env[0] is the amplitude envelope and ends the voice
  Lfo lfo[2];
  Dist dist;
  DcFilter dc;
  // Set cache: the note and rate (srFactor's bits) the coefficients above were last computed
  // at; the block they were computed from is the voice's parameters of the last frame. The
  // voice's matrix skips voiceSet while all three repeat bit for bit, and the set skips the
  // units whose parameters repeat; 0 in setValid (synthInit, voiceInit, voiceKeyOn) forces the
  // next set. setBytes holds the patch bytes of the last frame and setRouted the parameters its
  // routes reached: every other parameter is its byte.
  uint8_t setBytes[64];
  uint64_t setRouted;
  int32_t setNote;
  uint32_t setRateBits;
  int32_t setValid;
};

struct Channel {
  float volGain;
  float reverbGain;
  float delayGain;
  float linkOutGainA;
  float linkOutGainB;
  float linkInGainA;
  float linkInGainB;
  int32_t orderSwap;
  DcFilter dcIn;
  Boost boost;
  Dist dist;
  DcFilter dcOut;
  ModDelay chorus;
  Compressor comp;
  // Set cache, as in Voice: channelModTick skips channelSet while the block and rate repeat.
  uint8_t setBytes[32];
  uint64_t setRouted;
  uint32_t setRateBits;
  int32_t setValid;
  // What the last rebuild read (while setValid): the patch bytes from 42 on to skipEnd, the end
  // of its routes (0: too many routes to keep), and the values of the sources its channel routes
  // read (bit s of skipSourceMask for source s, the note as 12). The tick skips the rebuild while
  // all of them and the rate repeat bit for bit.
  uint8_t skipBytes[96];
  float skipSources[13];
  uint32_t skipSourceMask;
  int32_t skipEnd;
};

// How the voices filled the lanes since synthInit: render passes by the voices they carried
// (passes[1]: voices on the scalar chain), and frames rendered.
struct LaneStats {
  uint64_t frames;
  uint64_t passes[17];
};

// The lane passes of the last frame whose voices rendered across channels, kept while the same
// voices render into the same buffers with the same unit modes (then the plan holds as it is).
struct LanePlan {
  int32_t count;  // voices; 0: no plan
  int32_t path;  // the LanePath it was made for
  int32_t voices[VOICE_COUNT];
  float* outs[VOICE_COUNT];
  uint32_t modes[VOICE_COUNT];  // each voice's unit modes
  int32_t order[VOICE_COUNT];  // the voices in pass order, with their buffers
  float* orderOuts[VOICE_COUNT];
  int32_t passSize[VOICE_COUNT];
  int32_t passCount;
};

struct SynthState {
  const uint8_t* patchMap;
  uint32_t patchCount;  // offsets in the patch map (its first offset / 4); programs at or beyond it are ignored
  int32_t runningStatus;
  uint32_t noteCounter;
  int32_t sampleRate;
  int32_t voiceChannel[VOICE_COUNT];  // owning channel, -1 when free
  uint32_t voiceStamp[VOICE_COUNT];
  int32_t channelLastVoice[CHANNEL_COUNT];
  int32_t frameRemain;
  ChannelControls channelControls[CHANNEL_COUNT];
  float voiceParams[VOICE_COUNT][VOICE_PARAM_COUNT];
  Voice voices[VOICE_COUNT];
  float channelParams[CHANNEL_COUNT][CHANNEL_PARAM_COUNT];
  Channel channels[CHANNEL_COUNT];
  float globalParams[GLOBAL_PARAM_COUNT];
  Reverb reverb;
  ModDelay globalDelay;
  DcFilter masterDc;
  Compressor masterComp;
  float lowCutCoef;
  float lowCutState[2];
  float highCutCoef;
  float highCutState[2];
  float globalDelayLine[2][GLOBAL_DELAY_LINE];
  float channelDelayLines[CHANNEL_COUNT][2][CHANNEL_DELAY_LINE];
  float voiceBuf[BLOCK_MAX];  // voiceBuf and voiceBuf2 lie back to back: the compressors'
  float voiceBuf2[BLOCK_MAX];  // scratch of BLOCK_MAX stereo frames
  float channelBuf[BLOCK_MAX * 2];
  float stripBuf[CHANNEL_COUNT][BLOCK_MAX * 2];  // the blocks of channels whose strips run side by side
  float reverbBus[BLOCK_MAX];
  float delayBus[BLOCK_MAX];
  float masterBuf[BLOCK_MAX * 2];
  float linkBusA[BLOCK_MAX * 2];
  float linkBusB[BLOCK_MAX * 2];
  SpeechSynth speech;
  int32_t meterMode;  // 0 peak, other mean square
  float channelMeter[CHANNEL_COUNT][2];
  float masterMeter[2];
  LaneStats laneStats;
  LanePlan lanePlan;
};

// Engine entry points. synthRender and synthProcessEvents run in the engine's floating-point
// mode and restore the caller's. The engine is single-threaded and not re-entrant.
void synthInit(SynthState& state, const uint8_t* patchMap, int32_t sampleRate);
void synthSetGlobals(SynthState& state, const uint8_t* globalBlock);
// count stereo frames: interleaved into out1 when out2 is null, else left into out1 and right
// into out2; addMode 0 replaces what the buffers hold, other values add to it.
void synthRender(SynthState& state, float* out1, int count, float* out2, int addMode);
void synthProcessEvents(SynthState& state, const uint8_t* stream);
void synthSetMeterMode(SynthState& state, int32_t mode);
void synthGetChannelMeter(SynthState& state, int ch, float* left, float* right);
void synthGetMasterMeter(SynthState& state, float* left, float* right);
void synthGetVoiceCounts(SynthState& state, int32_t* counts);  // 17 values: 16 channels, then the total
void synthGetPrograms(SynthState& state, int32_t* programs);  // 16 values
// The seed of the LFOs' sample-and-hold generators, for every voice initialised from then on
// (synthInit and the player's loads and plays): by default the low bits of a free-running
// counter, so that runs differ; a fixed seed for reproducible renders. Process-wide: set it
// before rendering.
void synthUseFixedSeed(uint32_t seed);
void synthUseCounterSeed();
size_t synthStateSize();
int32_t synthFrameSize(SynthState& state);
SpeechSynth* synthSpeechState(SynthState& state);

}  // namespace ember
