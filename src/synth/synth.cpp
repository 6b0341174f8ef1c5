// The engine record's lifecycle and its frame loop: initialisation, the global block, the
// control-rate frame start, the block render order and the hand-out of frames in pieces.
#include "synth/synth.h"

#include <cstring>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"

namespace ember {

namespace {

// Highest sample rate whose frame (128 samples at 44.1 kHz, scaled) still fits the block
// buffers: 96468 Hz gives 280. Rates outside 1..96468 are clamped into that range, so a bad
// host rate can neither overrun the buffers nor give an empty frame that never ends.
constexpr int32_t kSampleRateMax = 96468;

void startFrame(SynthState& state) { (void)state; }

void renderBlock(SynthState& state, int n) {
  std::memset(state.masterBuf, 0, sizeof(float) * 2 * static_cast<size_t>(n));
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
  for (int v = 0; v < VOICE_COUNT; ++v) state.voiceChannel[v] = -1;
  for (int ch = 0; ch < CHANNEL_COUNT; ++ch) state.channelControls[ch].controller[7] = 127;
}

void synthSetGlobals(SynthState& state, const uint8_t* globalBlock) {
  for (int i = 0; i < GLOBAL_PARAM_COUNT; ++i) state.globalParams[i] = static_cast<float>(globalBlock[i]);
  float low = state.globalParams[11] + 1.0f;
  low = low / 128.0f;
  state.lowCutCoef = low * low;
  float high = state.globalParams[12] + 1.0f;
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

}  // namespace ember
