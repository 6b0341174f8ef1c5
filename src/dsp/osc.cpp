// Oscillator: period-averaged triangle/saw and pulse, folded-phase sine, filtered noise,
// phase-modulated sine and the two link-bus inputs; combines into the voice buffer.
#include "dsp/osc.h"

#include <algorithm>
#include <cmath>

#include "dsp/mathutil.h"
#include "dsp/osc_step.h"

namespace ember {

namespace {

constexpr uint32_t kNoiseSeeds[3] = {0xDEADBEEFu, 0xBAADF00Du, 0xD3ADC0DEu};
constexpr float kNoiseFreqMax = 1.2f;  // the noise filter's frequency coefficient, held
constexpr float kOneTwelfth = 0.0833333358168602f;  // 1/12 in single precision: semitones to octaves

// Triangle-to-saw with a break at k, averaged over the last sample period [q - f, q].
// Flags: A = previous phase below the break, W = the step wrapped, B = phase below the break.
// With k = 0 no phase is below the threshold, so no row dividing by k is taken.
template <Combine C>
void renderTriSaw(Osc& o, float* buf, int count) {
  uint32_t phase = o.phase;
  const uint32_t inc = o.phaseInc;
  const uint32_t threshold = o.colorThreshold;
  const float g = o.gain;
  const float f = unitFromBits(inc);
  const float k = unitFromBits(threshold);
  const float oneMinusK = 1.0f - k;
  const float oneMinusF = 1.0f - f;

  uint32_t below = (phase - inc) < threshold ? 1u : 0u;  // A of the first sample
  uint32_t wrapped = phase < inc ? 1u : 0u;  // W of the first sample
  for (int i = 0; i < count; ++i) {
    const uint32_t nowBelow = phase < threshold ? 1u : 0u;
    const uint32_t flags = (below << 2) | (wrapped << 1) | nowBelow;
    const float d = unitFromBits(phase) - k;
    float v;
    switch (flags) {
      case 0b000:
      case 0b110:
        v = triSawInside(g, -triSawSlope(d, f, oneMinusK));
        break;
      case 0b101:
      case 0b001:
        v = triSawInside(g, triSawSlope(d, f, k));
        break;
      case 0b100:
        v = triSawPeak(g, d, f, k, oneMinusK);
        break;
      case 0b011:
        v = triSawTrough(g, d, f, k, oneMinusK);
        break;
      case 0b010:
        v = triSawTroughPeak(g, triSawBoth(d, oneMinusF), f, oneMinusK);
        break;
      default:
        v = triSawPeakTrough(g, triSawBoth(d, oneMinusF), f, k);
        break;  // 0b111
    }
    buf[i] = combine<C>(v, buf[i]);
    const uint32_t next = phase + inc;
    wrapped = next < phase ? 1u : 0u;
    below = nowBelow;
    phase = next;
  }
  o.phase = phase;
}

// Pulse of duty k, +g below the break and -g from it on, averaged like the triangle/saw.
// g/f is formed once per block; with f = 0 it is never selected (no step crosses an edge).
template <Combine C>
void renderPulse(Osc& o, float* buf, int count) {
  uint32_t phase = o.phase;
  const uint32_t inc = o.phaseInc;
  const uint32_t threshold = o.colorThreshold;
  const float g = o.gain;
  const float f = unitFromBits(inc);
  const float k = unitFromBits(threshold);
  const float gOverF = g / f;
  const float twoK = 2.0f * k;

  uint32_t below = (phase - inc) < threshold ? 1u : 0u;
  uint32_t wrapped = phase < inc ? 1u : 0u;
  for (int i = 0; i < count; ++i) {
    const uint32_t nowBelow = phase < threshold ? 1u : 0u;
    const uint32_t flags = (below << 2) | (wrapped << 1) | nowBelow;
    float v;
    switch (flags) {
      case 0b000:
      case 0b110:
        v = -g;
        break;
      case 0b101:
      case 0b001:
        v = g;
        break;
      case 0b100:
        v = pulseCrossedK(g, unitFromBits(phase), k, gOverF);
        break;
      case 0b011:
        v = pulseCrossedStart(g, unitFromBits(phase), gOverF);
        break;
      case 0b010:
        v = pulseStartThenK(g, twoK, gOverF);
        break;
      default:
        v = pulseKThenStart(g, twoK, gOverF);
        break;  // 0b111
    }
    buf[i] = combine<C>(v, buf[i]);
    const uint32_t next = phase + inc;
    wrapped = next < phase ? 1u : 0u;
    below = nowBelow;
    phase = next;
  }
  o.phase = phase;
}

template <Combine C>
void renderSine(Osc& o, float* buf, int count) {
  uint32_t phase = o.phase;
  const uint32_t inc = o.phaseInc;
  const float g = o.gain;
  for (int i = 0; i < count; ++i) {
    buf[i] = combine<C>(sineStep(phase, g), buf[i]);
    phase = phase + inc;
  }
  o.phase = phase;
}

template <Combine C>
void renderNoise(Osc& o, float* buf, int count) {
  uint32_t seed = o.noiseSeed;
  float low = o.noiseLow;
  float band = o.noiseBand;
  const float freq = o.noiseFreq;
  const float damp = o.noiseDamp;
  const float g = o.gain;
  for (int i = 0; i < count; ++i) buf[i] = combine<C>(noiseStep(seed, low, band, freq, damp, g), buf[i]);
  containNoise(low, band);
  o.noiseSeed = seed;
  o.noiseLow = low;
  o.noiseBand = band;
}

// Sine whose phase is shifted by twice the buffer sample (fmArgument).
template <Combine C>
void renderFmSine(Osc& o, float* buf, int count) {
  uint32_t phase = o.phase;
  const uint32_t inc = o.phaseInc;
  const float g = o.gain;
  for (int i = 0; i < count; ++i) {
    const float v = g * fastSin(fmArgument(buf[i], phase));
    buf[i] = combine<C>(v, buf[i]);
    phase = phase + inc;
  }
  o.phase = phase;
}

// A stereo link bus summed to mono, at the fixed 0.6 level scale.
template <Combine C>
void renderLink(const Osc& o, float* buf, int count, const float* link) {
  const float g = o.gain;
  for (int i = 0; i < count; ++i) {
    float v = link[2 * i] + link[2 * i + 1];
    v = v * g;
    v = v * kLevelScale;
    buf[i] = combine<C>(v, buf[i]);
  }
}

template <Combine C>
void renderMode(Osc& o, int mode, float* buf, int count, const float* linkA, const float* linkB) {
  switch (mode) {
    case 1:
      renderTriSaw<C>(o, buf, count);
      break;
    case 2:
      renderPulse<C>(o, buf, count);
      break;
    case 3:
      renderSine<C>(o, buf, count);
      break;
    case 4:
      renderNoise<C>(o, buf, count);
      break;
    case 5:
      renderFmSine<C>(o, buf, count);
      break;
    case 6:
      renderLink<C>(o, buf, count, linkA);
      break;
    case 7:
      renderLink<C>(o, buf, count, linkB);
      break;
    default:
      break;
  }
}

}  // namespace

void oscInit(Osc& osc, int index) {
  osc.phase = 0;
  osc.noiseLow = 0.0f;
  osc.noiseBand = 0.0f;
  osc.noiseSeed = kNoiseSeeds[index];
}

namespace {

void setColor(Osc& osc, const float* params) {
  const float k = params[4] * kInv128;
  // k x 2^32 with the lowest bit clear; k = 1 (color 128) overflows to 0x80000000 and the
  // shift leaves 0, so the waveform falls back to color 0.
  const uint32_t half = static_cast<uint32_t>(roundToInt(k * kTwoPow31));
  osc.colorThreshold = half << 1;
  osc.noiseDamp = 1.0f - std::sqrt(k);
}

void setShape(Osc& osc, const float* params) {
  osc.mode = roundToInt(params[0]);
  osc.ringMod = roundToInt(params[1]);
  osc.gain = params[5] * kInv128;
  setColor(osc, params);
}

void setPitchOffset(Osc& osc, const float* params) {
  const float transpose = params[2] - 64.0f;
  float detune = params[3] - 64.0f;
  detune = detune * kInv128;
  osc.pitchOffset = transpose + detune;
}

void tuneNoise(Osc& osc) {
  float x = osc.pitchOffset + 64.0f;
  x = x * kInv128;
  osc.noiseFreq = calcFreq(x) * engineConstants.srFactor;
  // The noise filter runs one pass: stable while f^2 + 2 f damp < 4, so for every damping up to
  // f = sqrt(5) - 1 = 1.236. The hold lies above the 1.0274 that 44.1 kHz reaches (transpose and
  // detune at their top) and below that bound, which low rates would pass.
  osc.noiseFreq = std::min(osc.noiseFreq, kNoiseFreqMax);
}

void tunePhase(Osc& osc) {
  float semis = osc.note + osc.pitchOffset;
  semis = semis - 60.0f;
  float inc = pow2(semis * kOneTwelfth);
  inc = inc * engineConstants.baseFreq;
  // Past 2^31 the conversion gives 0x80000000: half a cycle per sample.
  osc.phaseInc = static_cast<uint32_t>(roundToInt(inc));
}

}  // namespace

void oscSet(Osc& osc, const float* params) {
  setShape(osc, params);
  setPitchOffset(osc, params);
  oscUpdatePitch(osc);
}

void oscUpdatePitch(Osc& osc) {
  tuneNoise(osc);
  tunePhase(osc);
}

#if !defined(EMBER_NO_LANES)
void oscSetAgain(Osc& osc, const float* params, uint32_t changed) {
  constexpr uint32_t kModeBit = 1u << 0;
  constexpr uint32_t kOffsetBits = 1u << 2 | 1u << 3;  // transpose, detune
  // Each setting of the shape is a function of its own parameter.
  if ((changed & kModeBit) != 0) osc.mode = roundToInt(params[0]);
  if ((changed & 1u << 1) != 0) osc.ringMod = roundToInt(params[1]);
  if ((changed & 1u << 4) != 0) setColor(osc, params);
  if ((changed & 1u << 5) != 0) osc.gain = params[5] * kInv128;
  if ((changed & (kModeBit | kOffsetBits)) == 0) return;
  if ((changed & kOffsetBits) != 0) {
    setPitchOffset(osc, params);
    tunePhase(osc);
  }
  if ((osc.mode & 7) == 4) tuneNoise(osc);
}
#endif

void oscRender(Osc& osc, float* buf, int count, const float* linkA, const float* linkB) {
  const int mode = osc.mode & 7;
  if (osc.ringMod & 1) {
    renderMode<Combine::Multiply>(osc, mode, buf, count, linkA, linkB);
  } else if (mode >= 5) {
    renderMode<Combine::Replace>(osc, mode, buf, count, linkA, linkB);
  } else {
    renderMode<Combine::Add>(osc, mode, buf, count, linkA, linkB);
  }
}

}  // namespace ember
