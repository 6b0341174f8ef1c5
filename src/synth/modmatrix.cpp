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

#if !defined(EMBER_NO_LANES)
// Bit i set where now[i] and last[i] differ, for 16 <= n <= 64 bytes; then last takes now.
// Sixteen at a time (the last sixteen again where n is no multiple of sixteen), every load
// before the first store.
inline uint64_t takeByteChanges(const uint8_t* now, uint8_t* last, int n) {
  uint64_t changed = 0;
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
  return changed;
}
#endif

#if !defined(EMBER_NO_LANES)
constexpr int kSourceSlots = 13;  // velocity, controllers 1..7, envelopes, LFOs, the note

// Sources 12 and above all read the note.
inline int sourceSlot(int source) { return source < 12 ? source : 12; }

// Every value a voice's routes may read, by sourceSlot: read once for all of its routes.
// The controllers (exact in float) are widened eight at a time, index 0 with them.
inline void readSources(const SynthState& state, const Voice& voice, int ch, float* out) {
  static_assert(sizeof(ChannelControls::controller) == 8);
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(state.channelControls[ch].controller));
  const __m128i words = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
  _mm_storeu_ps(out, _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, _mm_setzero_si128())));
  _mm_storeu_ps(out + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, _mm_setzero_si128())));
  out[0] = voice.velocity;
  out[8] = voice.env[0].out;
  out[9] = voice.env[1].out;
  out[10] = voice.lfo[0].out;
  out[11] = voice.lfo[1].out;
  out[12] = static_cast<float>(2 * (voice.note - 48));
}

// A channel's block is a function of the patch bytes from its first on to the end of the
// routes, the values its channel routes read and the rate: where all of them repeat bit for bit,
// the rebuild would give last frame's block again and find nothing changed.
// The bytes kept run from kSkipFirst to the end of the routes, at most 48 of them: the compare
// reads five fixed windows of sixteen, two over bytes 58..89 and three that end where the routes
// end, all inside the patch and the bytes kept, with no loop (the route counts of a frame's
// channels differ, and a loop's exit would be mispredicted on each). Bytes the rebuild does not
// read are compared too: where one differs, the block is rebuilt, which is never wrong.
constexpr int kSkipRouteBytesMax = 48;
constexpr int kSkipFirst = PATCH_ROUTES - kSkipRouteBytesMax;  // 42
static_assert(static_cast<int>(sizeof(Channel::skipBytes)) == 2 * kSkipRouteBytesMax);
static_assert(kSkipFirst <= PATCH_CHANNEL_FIRST - 1 && PATCH_CHANNEL_FIRST - 1 + 32 == PATCH_ROUTES);

// The end of a patch's routes, or 0 where they are more than the bytes kept.
inline int skipEndOf(const uint8_t* patch) {
  const int routeBytes = patch[PATCH_ROUTE_COUNT] * PATCH_ROUTE_BYTES;
  return routeBytes <= kSkipRouteBytesMax ? PATCH_ROUTES + routeBytes : 0;
}

inline __m128i windowDiff(const uint8_t* patch, const uint8_t* kept, int at) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(patch + at));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kept + (at - kSkipFirst)));
  return _mm_xor_si128(a, b);
}

// patch[58..end) equals the bytes kept, for the end they were kept to.
inline bool bytesRepeat(const uint8_t* patch, const uint8_t* kept, int end) {
  const int header = PATCH_CHANNEL_FIRST - 1;
  __m128i diff = _mm_or_si128(windowDiff(patch, kept, header), windowDiff(patch, kept, header + 16));
  diff = _mm_or_si128(diff, windowDiff(patch, kept, end - 16));
  diff = _mm_or_si128(diff, _mm_or_si128(windowDiff(patch, kept, end - 32), windowDiff(patch, kept, end - 48)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xFFFF;
}

// The route count is compared first: a patch with fewer routes than last frame's may end before
// the bytes kept.
bool channelRepeats(const SynthState& state, const Channel& channel, const uint8_t* patch, const Voice& voice, int ch,
                    uint32_t rate) {
  if (channel.setValid == 0 || channel.setRateBits != rate || channel.skipEnd == 0) return false;
  if (patch[PATCH_ROUTE_COUNT] != channel.skipBytes[PATCH_ROUTE_COUNT - kSkipFirst]) return false;
  if (!bytesRepeat(patch, channel.skipBytes, channel.skipEnd)) return false;
  for (uint32_t left = channel.skipSourceMask; left != 0; left &= left - 1) {
    const int slot = std::countr_zero(left);
    const uint32_t now = std::bit_cast<uint32_t>(sourceValue(state, voice, ch, slot));
    if (now != std::bit_cast<uint32_t>(channel.skipSources[slot])) return false;
  }
  return true;
}
#endif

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

// A parameter block rebuilt from last frame's in place: n parameters that start as the patch
// bytes, then the routes add in list order. Only the parameters whose byte changed, or that a
// route reaches in this frame or reached in the last, are written again: every other one is
// still its byte (setBytes keeps the bytes of the last frame, setRouted what its routes reached).
struct Block {
  float* params;
  const uint8_t* bytes;
  int n;
  uint8_t* setBytes;
  uint64_t& setRouted;
};

// Runs routes(at), which adds each route into at(i), the parameter i of this frame (its byte
// again the first time a route reaches it); then the parameters of last frame's routes and
// those whose byte changed take their bytes. Returns the parameters that differ bit for bit
// from last frame's.
template <class Routes>
uint64_t rebuild(Block block, Routes&& routes) {
  float was[64];
#if defined(EMBER_NO_LANES)
  // The size build: every parameter from its byte again, compared with last frame's.
  for (int i = 0; i < block.n; ++i) {
    was[i] = block.params[i];
    block.params[i] = static_cast<float>(block.bytes[i]);
  }
  routes([&](int i) -> float& { return block.params[i]; });
  return changedBits(block.params, was, block.n);
#else
  const uint64_t bytesChanged = takeByteChanges(block.bytes, block.setBytes, block.n);
  uint64_t routed = 0;  // only the entries of routed and setRouted in was are used
  routes([&](int i) -> float& {
    const uint64_t bit = uint64_t{1} << i;
    if ((routed & bit) == 0) {
      routed |= bit;
      was[i] = block.params[i];
      block.params[i] = static_cast<float>(block.bytes[i]);
    }
    return block.params[i];
  });
  const uint64_t routedEither = routed | block.setRouted;
  for (uint64_t left = block.setRouted & ~routed; left != 0; left &= left - 1) {
    const int i = std::countr_zero(left);
    was[i] = block.params[i];
    block.params[i] = static_cast<float>(block.bytes[i]);
  }
  uint64_t changed = bytesChanged & ~routedEither;
  for (uint64_t left = changed; left != 0; left &= left - 1) {
    const int i = std::countr_zero(left);
    block.params[i] = static_cast<float>(block.bytes[i]);
  }
  for (uint64_t left = routedEither; left != 0; left &= left - 1) {
    const int i = std::countr_zero(left);
    if (std::bit_cast<uint32_t>(block.params[i]) != std::bit_cast<uint32_t>(was[i])) changed |= uint64_t{1} << i;
  }
  block.setRouted = routed;
  return changed;
#endif
}

}  // namespace

void voiceModTick(SynthState& state, int v) {
  int ch = state.voiceChannel[v];
  if (ch == -1) return;
  const uint8_t* patch = channelPatch(state, ch);
  if (patch == nullptr) return;
  Voice& voice = state.voices[v];
  const int routeCount = patch[PATCH_ROUTE_COUNT];
  const uint8_t* routes = patch + PATCH_ROUTES;
  float* params = state.voiceParams[v];
#if !defined(EMBER_NO_LANES)
  float sources[kSourceSlots];
  readSources(state, voice, ch, sources);
#endif
  const uint64_t changed = rebuild({params, patch, VOICE_PARAM_COUNT, voice.setBytes, voice.setRouted}, [&](auto&& at) {
    const uint8_t* route = routes;
    for (int r = 0; r < routeCount; ++r, route += PATCH_ROUTE_BYTES) {
      const int dest = route[PATCH_ROUTE_DEST];
      if (dest >= VOICE_PARAM_COUNT) continue;  // channel parameters and 88 and above
#if !defined(EMBER_NO_LANES)
      float value = sources[sourceSlot(route[PATCH_ROUTE_SOURCE])];
#else
      float value = sourceValue(state, voice, ch, route[PATCH_ROUTE_SOURCE]);
#endif
      value = value * routeScale(route[PATCH_ROUTE_AMOUNT]);
      float& param = at(dest);
      param = clampParam(param + value);
    }
  });
  // The block of the last set is last frame's: every frame that reaches here sets, or finds
  // nothing changed since the set.
  const uint32_t rate = rateBits();
  const bool cached = voice.setValid != 0 && voice.setNote == voice.note && voice.setRateBits == rate;
  if (cached && changed == 0) return;
  voiceSet(voice, params, cached ? changed : kAllParamsChanged);  // units whose parameters repeat keep theirs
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
  const int routeCount = patch[PATCH_ROUTE_COUNT];
  const uint8_t* routes = patch + PATCH_ROUTES;
  Channel& channel = state.channels[ch];
  const uint32_t rate = rateBits();
#if !defined(EMBER_NO_LANES)
  if (channelRepeats(state, channel, patch, voice, ch, rate)) return;
  uint32_t sourceMask = 0;
#endif
  float* params = state.channelParams[ch];
  const Block block = {params, patch + PATCH_CHANNEL_FIRST, CHANNEL_PARAM_COUNT, channel.setBytes, channel.setRouted};
  const uint64_t changed = rebuild(block, [&](auto&& at) {
    const uint8_t* route = routes;
    for (int r = 0; r < routeCount; ++r, route += PATCH_ROUTE_BYTES) {
      const int dest = route[PATCH_ROUTE_DEST];
      if (dest < PATCH_CHANNEL_FIRST || dest >= PATCH_CHANNEL_FIRST + CHANNEL_PARAM_COUNT) continue;
      float value = sourceValue(state, voice, ch, route[PATCH_ROUTE_SOURCE]);
#if !defined(EMBER_NO_LANES)
      const int slot = sourceSlot(route[PATCH_ROUTE_SOURCE]);
      sourceMask |= 1u << slot;
      channel.skipSources[slot] = value;
#endif
      value = value * routeScale(route[PATCH_ROUTE_AMOUNT]);
      float& param = at(channelParamIndex(dest));
      param = clampParam(param + value);
    }
  });
#if !defined(EMBER_NO_LANES)
  channel.skipSourceMask = sourceMask;
  channel.skipEnd = skipEndOf(patch);
  if (channel.skipEnd != 0) {
    std::memcpy(channel.skipBytes, patch + kSkipFirst, static_cast<size_t>(channel.skipEnd - kSkipFirst));
  }
#endif
  if (channel.setValid != 0 && channel.setRateBits == rate && changed == 0) return;
  channelSet(channel, params);
  channel.setRateBits = rate;
  channel.setValid = 1;
}

void controlTick(SynthState& state) {
  for (int v = 0; v < VOICE_COUNT; ++v) {
    if (state.voiceChannel[v] == -1) continue;
    voiceModTick(state, v);
    voiceControlTick(state.voices[v]);
    if (state.voices[v].env[0].stage == EnvStage::Off) state.voiceChannel[v] = -1;
  }
  for (int ch = 0; ch < CHANNEL_COUNT; ++ch) channelModTick(state, ch);
}

}  // namespace ember
