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

// dst[i] = src[i] for n >= 16 bytes; every conversion is exact. Sixteen at a time (the last
// sixteen again where n is no multiple of sixteen), which the compiler does not do by itself
// here: the stores could alias the bytes.
inline void bytesToFloats(const uint8_t* src, float* dst, int n) {
#if defined(EMBER_NO_LANES)
  for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
#else
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < n; i += 16) {
    const int at = i < n - 16 ? i : n - 16;
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
    const __m128i lo = _mm_unpacklo_epi8(x, zero);
    const __m128i hi = _mm_unpackhi_epi8(x, zero);
    _mm_storeu_ps(dst + at, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
    _mm_storeu_ps(dst + at + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
    _mm_storeu_ps(dst + at + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
    _mm_storeu_ps(dst + at + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
  }
#endif
}

// Bit i set where now[i] and last[i] differ, for 16 <= n <= 64 bytes; then last takes now.
// Sixteen at a time (the last sixteen again where n is no multiple of sixteen), every load
// before the first store.
inline uint64_t takeByteChanges(const uint8_t* now, uint8_t* last, int n) {
  uint64_t changed = 0;
#if defined(EMBER_NO_LANES)
  for (int i = 0; i < n; ++i) {
    if (now[i] != last[i]) changed |= uint64_t{1} << i;
    last[i] = now[i];
  }
#else
  __m128i chunk[4];
  for (int i = 0, c = 0; i < n; i += 16, ++c) {
    const int at = i < n - 16 ? i : n - 16;
    chunk[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now + at));
    const __m128i was = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + at));
    const int same = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk[c], was));
    changed |= static_cast<uint64_t>(~same & 0xFFFF) << at;
  }
  for (int i = 0, c = 0; i < n; i += 16, ++c) {
    const int at = i < n - 16 ? i : n - 16;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last + at), chunk[c]);
  }
#endif
  return changed;
}

// A parameter block's set cache: the block of the last set, the patch bytes of the last frame
// and the parameters its routes reached (every other parameter of the block is its byte).
struct SetCache {
  float* params;
  uint8_t* bytes;
  uint64_t& routed;
};

// The parameters of block (started from the n patch bytes, routes reaching those in routed)
// that differ bit for bit from the cache's block. A parameter that no route reached in this
// frame nor in the last is the same float exactly where its byte is the same byte; the others
// are compared as floats. The cache takes this frame's bytes and routes, and the parameters
// that changed.
inline uint64_t takeChanges(const uint8_t* bytes, const float* block, uint64_t routed, int n, SetCache cache) {
  const uint64_t routedEither = routed | cache.routed;
  uint64_t changed = takeByteChanges(bytes, cache.bytes, n) & ~routedEither;
  for (uint64_t left = routedEither; left != 0; left &= left - 1) {
    const int i = std::countr_zero(left);
    if (std::bit_cast<uint32_t>(block[i]) != std::bit_cast<uint32_t>(cache.params[i])) changed |= uint64_t{1} << i;
  }
  cache.routed = routed;
  for (uint64_t left = changed; left != 0; left &= left - 1) {
    const int i = std::countr_zero(left);
    cache.params[i] = block[i];
  }
  return changed;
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
  uint64_t routed = 0;
  for (int r = 0; r < routeCount; ++r, route += PATCH_ROUTE_BYTES) {
    int dest = route[PATCH_ROUTE_DEST];
    if (dest >= VOICE_PARAM_COUNT) continue;  // channel parameters and 88 and above
    float value = sourceValue(state, voice, ch, route[PATCH_ROUTE_SOURCE]);
    value = value * routeScale(route[PATCH_ROUTE_AMOUNT]);
    params[dest] = clampParam(params[dest] + value);
    routed |= uint64_t{1} << dest;
  }
  const uint32_t rate = rateBits();
  const bool cached = voice.setValid != 0 && voice.setNote == voice.note && voice.setRateBits == rate;
  const uint64_t changed = takeChanges(patch, params, routed, VOICE_PARAM_COUNT,
                                       {voice.setParams, voice.setBytes, voice.setRouted});
  if (cached && changed == 0) return;
  voiceSetChanged(voice, params, cached ? changed : kAllParamsChanged);  // units whose parameters repeat keep theirs
  if (!cached) std::memcpy(voice.setParams, params, sizeof voice.setParams);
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
  uint64_t routed = 0;
  for (int r = 0; r < routeCount; ++r, route += PATCH_ROUTE_BYTES) {
    int dest = route[PATCH_ROUTE_DEST];
    if (dest < PATCH_CHANNEL_FIRST || dest >= PATCH_CHANNEL_FIRST + CHANNEL_PARAM_COUNT) continue;
    float value = sourceValue(state, voice, ch, route[PATCH_ROUTE_SOURCE]);
    value = value * routeScale(route[PATCH_ROUTE_AMOUNT]);
    float* param = params + channelParamIndex(dest);
    *param = clampParam(*param + value);
    routed |= uint64_t{1} << channelParamIndex(dest);
  }
  Channel& channel = state.channels[ch];
  const uint32_t rate = rateBits();
  const uint64_t changed = takeChanges(patch + PATCH_CHANNEL_FIRST, params, routed, CHANNEL_PARAM_COUNT,
                                       {channel.setParams, channel.setBytes, channel.setRouted});
  if (channel.setValid != 0 && channel.setRateBits == rate && changed == 0) return;
  channelSet(channel, params);
  std::memcpy(channel.setParams, params, sizeof channel.setParams);
  channel.setRateBits = rate;
  channel.setValid = 1;
}

}  // namespace ember
