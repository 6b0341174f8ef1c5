// Channel strip: link returns, DC blocker, compressor, bass boost, distortion and chorus in the
// patch's order, then the sends and the master mix.
#include "synth/channel.h"

#include <emmintrin.h>

#include <bit>
#include <cstdint>

#include "dsp/mathutil.h"
#include "synth/master.h"
#include "synth/voice_lanes.h"

namespace ember {

// The chorus lines and mask must already point into the engine's line storage: modDelayInit
// clears them.
void channelInit(Channel& channel) {
  distInit(channel.dist);
  modDelayInit(channel.chorus);
  compInit(channel.comp);
  boostInit(channel.boost);
  dcInit(channel.dcIn);
  dcInit(channel.dcOut);
  channel.setValid = 0;
}

// v holds the 29 channel parameters (patch bytes 59..87 plus modulation), 0..128.
// The reverb and delay sends follow the channel volume; the link sends and returns do not,
// and the returns lack the level scale 0.6.
void channelSet(Channel& channel, const float* v) {
  float vol = v[channelParamIndex(PATCH_CHAN_VOLUME)] * kInv128;
  channel.volGain = vol * kLevelScale;
  channel.linkInGainA = v[channelParamIndex(PATCH_LINK_IN_A)] * kInv128;
  channel.linkInGainB = v[channelParamIndex(PATCH_LINK_IN_B)] * kInv128;
  float outA = v[channelParamIndex(PATCH_LINK_OUT_A)] * kInv128;
  channel.linkOutGainA = outA * kLevelScale;
  float outB = v[channelParamIndex(PATCH_LINK_OUT_B)] * kInv128;
  channel.linkOutGainB = outB * kLevelScale;
  float rev = v[channelParamIndex(PATCH_REVERB_SEND)] * kInv128;
  rev = rev * kLevelScale;
  channel.reverbGain = rev * channel.volGain;
  float del = v[channelParamIndex(PATCH_DELAY_SEND)] * kInv128;
  del = del * kLevelScale;
  channel.delayGain = del * channel.volGain;
  channel.orderSwap = roundToInt(v[channelParamIndex(PATCH_FX_ORDER)]);
  distSet(channel.dist, v + channelParamIndex(PATCH_CHAN_DIST));
  modDelaySet(channel.chorus, v + channelParamIndex(PATCH_CHAN_DELAY));
  compSet(channel.comp, v + channelParamIndex(PATCH_CHAN_COMP));
  boostSet(channel.boost, v[channelParamIndex(PATCH_BOOST_AMOUNT)]);
}

namespace {

// dst (stereo) += src (stereo) x gain, four floats at a time: each float's product and sum as
// one by one.
void addStereo(float* dst, const float* src, float gain, int n) {
  const __m128 g = _mm_set1_ps(gain);
  int i = 0;
  for (; i + 4 <= 2 * n; i += 4) {
    __m128 p = _mm_mul_ps(_mm_loadu_ps(src + i), g);
    _mm_storeu_ps(dst + i, _mm_add_ps(_mm_loadu_ps(dst + i), p));
  }
  for (; i < 2 * n; ++i) dst[i] = dst[i] + src[i] * gain;
}

// Only +0.0 counts as zero (the parameters are never negative, so a zero parameter gives it).
inline bool active(float gain) { return std::bit_cast<uint32_t>(gain) != 0; }

// The reverb and delay sends (bus += (L + R) x gain: the sum, not the mean; each when its gain is
// active) and the master mix (addStereo) in one pass over the strip, four frames at a time.
void sendsAndMix(SynthState& state, const Channel& channel, const float* src, int n) {
  const bool toRev = active(channel.reverbGain);
  const bool toDel = active(channel.delayGain);
  float* const master = state.masterBuf;
  float* const rev = state.reverbBus;
  float* const del = state.delayBus;
  const __m128 vol = _mm_set1_ps(channel.volGain);
  const __m128 gr = _mm_set1_ps(channel.reverbGain);
  const __m128 gd = _mm_set1_ps(channel.delayGain);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 a = _mm_loadu_ps(src + 2 * i);
    const __m128 b = _mm_loadu_ps(src + 2 * i + 4);
    const __m128 sum = _mm_add_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                  _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    if (toRev) _mm_storeu_ps(rev + i, _mm_add_ps(_mm_loadu_ps(rev + i), _mm_mul_ps(sum, gr)));
    if (toDel) _mm_storeu_ps(del + i, _mm_add_ps(_mm_loadu_ps(del + i), _mm_mul_ps(sum, gd)));
    _mm_storeu_ps(master + 2 * i, _mm_add_ps(_mm_loadu_ps(master + 2 * i), _mm_mul_ps(a, vol)));
    _mm_storeu_ps(master + 2 * i + 4, _mm_add_ps(_mm_loadu_ps(master + 2 * i + 4), _mm_mul_ps(b, vol)));
  }
  for (; i < n; ++i) {
    const float sum = src[2 * i] + src[2 * i + 1];
    if (toRev) rev[i] = rev[i] + sum * channel.reverbGain;
    if (toDel) del[i] = del[i] + sum * channel.delayGain;
    master[2 * i] = master[2 * i] + src[2 * i] * channel.volGain;
    master[2 * i + 1] = master[2 * i + 1] + src[2 * i + 1] * channel.volGain;
  }
}

// The chorus, eight steps at a time on every path from AVX2 up.
void chorusRender(ModDelay& chorus, float* buf, int n) {
#if !defined(EMBER_NO_LANES)
  if (lanePathFromAvx2()) {
    modDelayRenderInsertAvx2(chorus, buf, n);
    return;
  }
#endif
  modDelayRenderInsert(chorus, buf, n);
}

// Compressor, bass boost, and the units before the output DC blocker in the patch's order.
void stripMiddle(SynthState& state, Channel& channel, float* buf, int n) {
  compRender(channel.comp, buf, n, state.voiceBuf);  // voiceBuf + voiceBuf2: BLOCK_MAX stereo frames
  boostRender(channel.boost, buf, n);
  if (channel.orderSwap != 0) chorusRender(channel.chorus, buf, n);
  distRenderStereo(channel.dist, buf, buf, n);
}

// The chorus when it follows the DC blocker, then the sends and the master mix.
void stripTail(SynthState& state, Channel& channel, float* buf, int n) {
  if (channel.orderSwap == 0) chorusRender(channel.chorus, buf, n);
  if (active(channel.linkOutGainA)) addStereo(state.linkBusA, buf, channel.linkOutGainA, n);
  if (active(channel.linkOutGainB)) addStereo(state.linkBusB, buf, channel.linkOutGainB, n);
  sendsAndMix(state, channel, buf, n);
}

// A strip whose compressor, bass boost, distortion and (when it comes first) chorus all leave
// the block as it is: its two DC blockers may run back to back. The build without lane paths
// keeps them apart (the same samples from less code).
bool middlePassesThrough(const Channel& channel) {
#if defined(EMBER_NO_LANES)
  (void)channel;
  return false;
#else
  const bool chorusFirst = channel.orderSwap != 0 && !modDelayPassesThrough(channel.chorus);
  return compPassesThrough(channel.comp) && channel.boost.boostActive == 0 && distPassesThrough(channel.dist) &&
         !chorusFirst;
#endif
}

}  // namespace

// A send or return runs only when its gain is active. Each step runs over the whole block
// before the next.
void channelRender(SynthState& state, Channel& channel, int n) {
  float* buf = state.channelBuf;
  if (active(channel.linkInGainA)) addStereo(buf, state.linkBusA, channel.linkInGainA, n);
  if (active(channel.linkInGainB)) addStereo(buf, state.linkBusB, channel.linkInGainB, n);
  dcRenderStereo(channel.dcIn, buf, buf, n);
  stripMiddle(state, channel, buf, n);
  dcRenderStereo(channel.dcOut, buf, buf, n);
  stripTail(state, channel, buf, n);
}

// Each strip's units only touch their own state and buffer, so the strips may run side by
// side up to the adds into the shared buses, which stay in channel order. The strips with
// nothing between their DC blockers run both blockers in one pass.
void channelRenderStrips(SynthState& state, const int* channels, int count, int n) {
  DcFilter* dcs[CHANNEL_COUNT] = {};
  DcFilter* thens[CHANNEL_COUNT] = {};
  float* bufs[CHANNEL_COUNT] = {};
  int busy[CHANNEL_COUNT] = {};
  int quietCount = 0;
  int busyCount = 0;
  for (int k = 0; k < count; ++k) {
    Channel& channel = state.channels[channels[k]];
    if (middlePassesThrough(channel)) {
      dcs[quietCount] = &channel.dcIn;
      thens[quietCount] = &channel.dcOut;
      bufs[quietCount] = state.stripBuf[k];
      ++quietCount;
    } else {
      busy[busyCount++] = k;
    }
  }
#if !defined(EMBER_NO_LANES)
  // Every path from AVX2 up has the eight-buffer pass.
  if (lanePathFromAvx2()) {
    dcRenderStereoManyTwiceAvx2(dcs, thens, bufs, quietCount, n);
  } else {
    dcRenderStereoManyTwice(dcs, thens, bufs, quietCount, n);
  }
#else
  (void)thens;  // no strip runs its blockers back to back here
#endif
  for (int b = 0; b < busyCount; ++b) {
    dcs[b] = &state.channels[channels[busy[b]]].dcIn;
    bufs[b] = state.stripBuf[busy[b]];
  }
  dcRenderStereoMany(dcs, bufs, busyCount, n);
  for (int b = 0; b < busyCount; ++b) {
    Channel& channel = state.channels[channels[busy[b]]];
    stripMiddle(state, channel, bufs[b], n);
    dcs[b] = &channel.dcOut;
  }
  dcRenderStereoMany(dcs, bufs, busyCount, n);
  float* meters[CHANNEL_COUNT] = {};
  for (int k = 0; k < count; ++k) {
    bufs[k] = state.stripBuf[k];
    stripTail(state, state.channels[channels[k]], bufs[k], n);
    meters[k] = state.channelMeter[channels[k]];
  }
  updateMeters(state, bufs, meters, count, n);  // a strip's buffer is its own: the tails leave the others
}

}  // namespace ember
