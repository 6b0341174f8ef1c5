// The engine record's lifecycle and its frame loop: initialisation, the global block, the
// control-rate frame start, the block render order and the hand-out of frames in pieces.
// Every routine takes the state it works on: the engine keeps no current-state pointer, and
// the units reach the engine's buffers only through their arguments.
#include "synth/synth.h"

#include <bit>
#include <cstring>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"
#include "synth/channel.h"
#include "synth/master.h"
#include "synth/modmatrix.h"
#include "synth/voice.h"
#include "synth/voice_lanes.h"

namespace ember {

namespace {

// Highest sample rate whose frame (128 samples at 44.1 kHz, scaled) still fits the block
// buffers: 96468 Hz gives 280. Rates outside 1..96468 are clamped into that range, so a bad
// host rate can neither overrun the buffers nor give an empty frame that never ends.
constexpr int32_t kSampleRateMax = 96468;

void clear(float* buf, int count) { std::memset(buf, 0, sizeof(float) * static_cast<size_t>(count)); }

// The control-rate tick at a frame boundary.
void startFrame(SynthState& state) {
  controlTick(state);
  speechTick(state.speech);
}

// Which channels own a voice, and which read the link buses through their voices' AuxA/AuxB
// oscillators: one pass over the voices.
struct ChannelUse {
  bool owned[CHANNEL_COUNT] = {};
  bool auxRead[CHANNEL_COUNT] = {};
};

ChannelUse channelUse(const SynthState& state) {
  ChannelUse use;
  for (int v = 0; v < VOICE_COUNT; ++v) {
    const int ch = state.voiceChannel[v];
    if (ch < 0) continue;
    use.owned[ch] = true;
    for (const Osc& osc : state.voices[v].osc) {
      if ((osc.mode & 7) >= static_cast<int32_t>(OscMode::AuxA)) use.auxRead[ch] = true;
    }
  }
  return use;
}

// A channel reads the link buses through its returns or its voices' AuxA/AuxB oscillators.
bool readsLinkBus(const SynthState& state, const ChannelUse& use, int ch) {
  const Channel& channel = state.channels[ch];
  if (std::bit_cast<uint32_t>(channel.linkInGainA) != 0) return true;
  if (std::bit_cast<uint32_t>(channel.linkInGainB) != 0) return true;
  return use.auxRead[ch];
}

// Renders one frame of n samples into masterBuf. Channels run in ascending order, so what a
// channel sends into the link buses reaches only higher channels, and only in this frame.
// When no channel reads a link bus, the strips are independent up to their adds into the
// shared buses: the voices of every channel render first (in lane passes across channels),
// then the strips side by side.
void renderBlock(SynthState& state, int n) {
  clear(state.masterBuf, 2 * n);
  clear(state.reverbBus, n);
  clear(state.delayBus, n);
  clear(state.linkBusA, 2 * n);
  clear(state.linkBusB, 2 * n);
  int channels[CHANNEL_COUNT];
  int channelCount = 0;
  bool linked = false;
  const ChannelUse use = channelUse(state);
  for (int ch = 0; ch < CHANNEL_COUNT; ++ch) {
    if (!use.owned[ch]) {
      // The strip is not run: its units neither sound nor advance.
      state.channelMeter[ch][0] = 0.0f;
      state.channelMeter[ch][1] = 0.0f;
      continue;
    }
    channels[channelCount++] = ch;
    linked = linked || readsLinkBus(state, use, ch);
  }
  state.laneStats.frames += 1;
  if (!linked) {
    // Every voice at once, into its channel's strip buffer; lane passes span channels.
    int slot[CHANNEL_COUNT];
    for (int k = 0; k < channelCount; ++k) {
      clear(state.stripBuf[k], 2 * n);
      slot[channels[k]] = k;
    }
    int voices[VOICE_COUNT];
    float* outs[VOICE_COUNT];
    int voiceCount = 0;
    for (int v = 0; v < VOICE_COUNT; ++v) {
      if (state.voiceChannel[v] == -1) continue;
      voices[voiceCount] = v;
      outs[voiceCount] = state.stripBuf[slot[state.voiceChannel[v]]];
      ++voiceCount;
    }
    voiceRenderAcross(state, voices, outs, voiceCount, n);
    for (int k = 0; k < channelCount; ++k) {
      if (channels[k] == SPEECH_CHANNEL) speechRender(state.speech, state.stripBuf[k], n);
    }
    channelRenderStrips(state, channels, channelCount, n);
  } else {
    for (int k = 0; k < channelCount; ++k) {
      const int ch = channels[k];
      clear(state.channelBuf, 2 * n);
      int owners[VOICE_COUNT];
      int ownerCount = 0;
      for (int v = 0; v < VOICE_COUNT; ++v) {
        if (state.voiceChannel[v] == ch) owners[ownerCount++] = v;
      }
      voiceRenderGroup(state, owners, ownerCount, n);
      if (ch == SPEECH_CHANNEL) speechRender(state.speech, state.channelBuf, n);
      channelRender(state, state.channels[ch], n);
      const float* buf = state.channelBuf;
      float* meter = state.channelMeter[ch];
      updateMeters(state, &buf, &meter, 1, n);  // both sides in one register
    }
  }
  masterRender(state, n);
}

}  // namespace

void synthInit(SynthState& state, const uint8_t* patchMap, int32_t sampleRate) {
  std::memset(static_cast<void*>(&state), 0, sizeof(SynthState));
  if (sampleRate < 1) sampleRate = 1;
  if (sampleRate > kSampleRateMax) sampleRate = kSampleRateMax;
  state.sampleRate = sampleRate;
  setSampleRate(sampleRate);
  state.patchMap = patchMap;
  if (patchMap != nullptr) {
    uint32_t first = static_cast<uint32_t>(patchMap[0]) | static_cast<uint32_t>(patchMap[1]) << 8 |
                     static_cast<uint32_t>(patchMap[2]) << 16 | static_cast<uint32_t>(patchMap[3]) << 24;
    state.patchCount = first / 4;
  }
  speechInit(state.speech, static_cast<uint32_t>(sampleRate));
  for (int v = 0; v < VOICE_COUNT; ++v) {
    state.voiceChannel[v] = -1;
    voiceInit(state.voices[v]);
  }
  for (int ch = 0; ch < CHANNEL_COUNT; ++ch) {
    state.channelControls[ch].controller[7] = 127;
    ModDelay& chorus = state.channels[ch].chorus;
    chorus.lineL = state.channelDelayLines[ch][0];
    chorus.lineR = state.channelDelayLines[ch][1];
    chorus.lineMask = CHANNEL_DELAY_LINE - 1;
    channelInit(state.channels[ch]);
  }
  reverbInit(state.reverb);
  state.globalDelay.lineL = state.globalDelayLine[0];
  state.globalDelay.lineR = state.globalDelayLine[1];
  state.globalDelay.lineMask = GLOBAL_DELAY_LINE - 1;
  modDelayInit(state.globalDelay);
  speechReset(state.speech);
  compInit(state.masterComp);
  dcInit(state.masterDc);
}

void synthSetGlobals(SynthState& state, const uint8_t* globalBlock) {
  float* g = state.globalParams;
  for (int i = 0; i < GLOBAL_PARAM_COUNT; ++i) g[i] = static_cast<float>(globalBlock[i]);
  reverbSet(state.reverb, g + 0);
  modDelaySet(state.globalDelay, g + 4);
  compSet(state.masterComp, g + 13);
  // Cut coefficients ((byte + 1) / 128)^2: low-cut byte 0 gives 1/16384 (DC only), a
  // high-cut byte of 127 gives exactly 1.0, which takes the high cut out.
  float low = g[11] + 1.0f;
  low = low / 128.0f;
  state.lowCutCoef = low * low;
  float high = g[12] + 1.0f;
  high = high / 128.0f;
  state.highCutCoef = high * high;
}

void synthRender(SynthState& state, float* out1, int count, float* out2, int addMode) {
  FpModeScope mode;
  const int frameSize = engineConstants.frameSize;
  while (count > 0) {
    if (state.frameRemain == 0) {
      startFrame(state);
      state.frameRemain = frameSize;
      renderBlock(state, frameSize);
    }
    int k = count < state.frameRemain ? count : state.frameRemain;
    const float* src = state.masterBuf + 2 * (frameSize - state.frameRemain);
    // One loop per output form, chosen once per piece.
    if (out2 == nullptr) {
      if (addMode == 0) {
        for (int i = 0; i < 2 * k; ++i) out1[i] = src[i];
      } else {
        for (int i = 0; i < 2 * k; ++i) out1[i] = out1[i] + src[i];
      }
      out1 += 2 * k;
    } else {
      if (addMode == 0) {
        for (int i = 0; i < k; ++i) {
          out1[i] = src[2 * i];
          out2[i] = src[2 * i + 1];
        }
      } else {
        for (int i = 0; i < k; ++i) {
          out1[i] = out1[i] + src[2 * i];
          out2[i] = out2[i] + src[2 * i + 1];
        }
      }
      out1 += k;
      out2 += k;
    }
    count -= k;
    state.frameRemain -= k;
  }
}

void synthGetVoiceCounts(SynthState& state, int32_t* counts) {
  for (int i = 0; i <= CHANNEL_COUNT; ++i) counts[i] = 0;
  for (int v = 0; v < VOICE_COUNT; ++v) {
    int ch = state.voiceChannel[v];
    if (ch == -1) continue;
    counts[ch] += 1;
    counts[CHANNEL_COUNT] += 1;
  }
}

void synthGetPrograms(SynthState& state, int32_t* programs) {
  for (int ch = 0; ch < CHANNEL_COUNT; ++ch) programs[ch] = state.channelControls[ch].program;
}

size_t synthStateSize() { return sizeof(SynthState); }

int32_t synthFrameSize(SynthState& state) {
  (void)state;
  return engineConstants.frameSize;
}

SpeechSynth* synthSpeechState(SynthState& state) { return &state.speech; }

void synthSetMeterMode(SynthState& state, int32_t mode) { state.meterMode = mode; }

void synthGetChannelMeter(SynthState& state, int ch, float* left, float* right) {
  *left = state.channelMeter[ch][0];
  *right = state.channelMeter[ch][1];
}

void synthGetMasterMeter(SynthState& state, float* left, float* right) {
  *left = state.masterMeter[0];
  *right = state.masterMeter[1];
}

void synthUseFixedSeed(uint32_t seed) { lfoUseFixedSeed(seed); }

void synthUseCounterSeed() { lfoUseCounterSeed(); }

}  // namespace ember
