// Modulation matrix: each frame a voice's 59 and a channel's 29 parameters start again from the
// patch bytes, and the patch's routes add scaled sources in list order, clamped after each one.
#include "synth/modmatrix.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "dsp/mathutil.h"

#if !defined(EMBER_NO_LANES)
#include <emmintrin.h>
#endif

#include "synth/channel.h"
#include "synth/voice.h"

namespace ember {

namespace {

constexpr uint32_t kBits128 = 0x43000000u;  // bit pattern of 128.0f

// Clamp to 0..128 on the bit pattern: sign bit set (negative, -0, negative NaN) gives 0, any
// pattern above 128.0's (larger values, +inf, positive NaN) gives 128.
// Without branches: the sign decides as often one way as the other.
inline float clampParam(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint32_t keep = (bits & 0x80000000u) != 0 ? 0u : ~0u;
  return std::bit_cast<float>((bits < kBits128 ? bits : kBits128) & keep);
}

float sourceValue(const SynthState& state, const Voice& voice, int ch, int source) {
  if (source == 0) return voice.velocity;
  if (source <= 7) return static_cast<float>(state.channelControls[ch].controller[source]);
  switch (source) {
    case 8:
      return voice.env[0].out;
    case 9:
      return voice.env[1].out;
    case 10:
      return voice.lfo[0].out;
    case 11:
      return voice.lfo[1].out;
    default:
      return static_cast<float>(2 * (voice.note - 48));  // 0 at note 48, +24 at note 60
  }
}

// dst[i] = src[i] for n >= 4 bytes; every conversion is exact. Four at a time (the last four
// again where n is no multiple of four), which the compiler does not do by itself here: the
// stores could alias the bytes.
inline void bytesToFloats(const uint8_t* src, float* dst, int n) {
#if defined(EMBER_NO_LANES)
  for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
#else
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < n; i += 4) {
    const int at = i < n - 4 ? i : n - 4;
    int32_t word;
    std::memcpy(&word, src + at, sizeof word);
    __m128i x = _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero);
    x = _mm_unpacklo_epi16(x, zero);
    _mm_storeu_ps(dst + at, _mm_cvtepi32_ps(x));
  }
#endif
}

// (amount - 64) / 64: amount 0 gives -1, 64 gives 0, 127 gives +63/64.
inline float routeScale(int amount) {
  float a = static_cast<float>(amount) - 64.0f;
  a = a * 0.0078125f;
  return a * 2.0f;
}

// The set routines are pure functions of their parameter floats, the voice's note and the rate
// constants (they read no state that a render, tick or init changes), so a block that repeats
// bit for bit would recompute the same coefficients. compSet's reset on a mode change cannot
// be skipped this way: a repeated block has the mode it had.
inline uint32_t rateBits() { return std::bit_cast<uint32_t>(engineConstants.srFactor); }

}  // namespace

void voiceModTick(SynthState& state, int v) {
  int ch = state.voiceChannel[v];
  if (ch == -1) return;
  const uint8_t* patch = channelPatch(state, ch);
  if (patch == nullptr) return;
  Voice& voice = state.voices[v];
  float* params = state.voiceParams[v];
  bytesToFloats(patch, params, VOICE_PARAM_COUNT);
  const int routeCount = patch[PATCH_ROUTE_COUNT];
  const uint8_t* route = patch + PATCH_ROUTES;
  for (int r = 0; r < routeCount; ++r, route += PATCH_ROUTE_BYTES) {
    int dest = route[PATCH_ROUTE_DEST];
    if (dest >= VOICE_PARAM_COUNT) continue;  // channel parameters and 88 and above
    float value = sourceValue(state, voice, ch, route[PATCH_ROUTE_SOURCE]);
    value = value * routeScale(route[PATCH_ROUTE_AMOUNT]);
    params[dest] = clampParam(params[dest] + value);
  }
  const uint32_t rate = rateBits();
  const bool cached = voice.setValid != 0 && voice.setNote == voice.note && voice.setRateBits == rate;
  if (cached && std::memcmp(voice.setParams, params, sizeof voice.setParams) == 0) return;
  voiceSet(voice, params, cached ? voice.setParams : nullptr);  // units whose parameters repeat keep theirs
  std::memcpy(voice.setParams, params, sizeof voice.setParams);
  voice.setNote = voice.note;
  voice.setRateBits = rate;
  voice.setValid = 1;
}

// The channel's routes read the voice most recently started on it (voice 0 before any), even
// when that voice has since ended or been taken by another channel. A channel whose program
// names no patch keeps its parameters (0 from the engine's initialisation) and is not set.
void channelModTick(SynthState& state, int ch) {
  const uint8_t* patch = channelPatch(state, ch);
  if (patch == nullptr) return;
  const Voice& voice = state.voices[state.channelLastVoice[ch]];
  float* params = state.channelParams[ch];
  bytesToFloats(patch + PATCH_CHANNEL_FIRST, params, CHANNEL_PARAM_COUNT);
  const int routeCount = patch[PATCH_ROUTE_COUNT];
  const uint8_t* route = patch + PATCH_ROUTES;
  for (int r = 0; r < routeCount; ++r, route += PATCH_ROUTE_BYTES) {
    int dest = route[PATCH_ROUTE_DEST];
    if (dest < PATCH_CHANNEL_FIRST || dest >= PATCH_CHANNEL_FIRST + CHANNEL_PARAM_COUNT) continue;
    float value = sourceValue(state, voice, ch, route[PATCH_ROUTE_SOURCE]);
    value = value * routeScale(route[PATCH_ROUTE_AMOUNT]);
    float* param = params + channelParamIndex(dest);
    *param = clampParam(*param + value);
  }
  Channel& channel = state.channels[ch];
  const uint32_t rate = rateBits();
  if (channel.setValid != 0 && channel.setRateBits == rate &&
      std::memcmp(channel.setParams, params, sizeof channel.setParams) == 0) {
    return;
  }
  channelSet(channel, params);
  std::memcpy(channel.setParams, params, sizeof channel.setParams);
  channel.setRateBits = rate;
  channel.setValid = 1;
}

}  // namespace ember
