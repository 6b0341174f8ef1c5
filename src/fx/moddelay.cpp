// Modulated delay: a stereo pair of fractional delay lines with feedback and one triangle LFO,
// phase-offset between the lines. The channel chorus/flanger and the master delay.
#include "fx/moddelay.h"

#include <cmath>
#include <cstring>

#include "dsp/mathutil.h"
#include "fx/finite.h"

namespace ember {

namespace {

// LFO rate scale: calcFreq(v/128) x 1973915.5 phase steps per sample at 44.1 kHz, i.e.
// calcFreq(v/128) x 20.268 Hz (1973915.5 x 44100 / 2^32); srFactor keeps the rate in Hz.
constexpr float kLfoIncScale = 1973915.5f;
constexpr float kDepthScale = 1023.0f;  // full depth in samples

// Triangle of a 32-bit phase: 2 phase over the first half cycle (0 .. 2^32 - 2), then
// 2^33 - 1 - 2 phase, which modulo 2^32 is the complement of 2 phase (2^32 - 1 .. 1).
inline uint32_t triangle(uint32_t phase) {
  uint32_t twice = phase << 1;
  return phase < 0x80000000u ? twice : ~twice;
}

// Everything one sample step needs, read once per block.
struct StepCoefs {
  float* lineL;
  float* lineR;
  uint32_t mask;
  uint32_t baseL;
  uint32_t baseR;
  uint32_t inc;
  uint32_t offset;
  uint32_t depth;
  float fbGain;
  float dryGain;
  float wetGain;
};

StepCoefs loadCoefs(const ModDelay& md, float dryGain) {
  StepCoefs k;
  k.lineL = md.lineL;
  k.lineR = md.lineR;
  k.mask = static_cast<uint32_t>(md.lineMask);
  k.baseL = static_cast<uint32_t>(md.baseDelayL);
  k.baseR = static_cast<uint32_t>(md.baseDelayR);
  k.inc = static_cast<uint32_t>(md.lfoInc);
  k.offset = md.lfoOffset;
  k.depth = md.depthSamples;
  k.fbGain = md.fbGain;
  k.dryGain = dryGain;
  k.wetGain = md.wetGain;
  return k;
}

// Reads a line between slot r0 and the next one; frac 0 lands on the next one, frac near 1
// near r0.
inline float readLine(const float* line, uint32_t mask, uint32_t r0, float frac) {
  uint32_t r1 = (r0 + 1u) & mask;
  float a = line[r0];
  float b = line[r1];
  float diff = b - a;
  float weight = 1.0f - frac;
  float t = weight * diff;
  return a + t;
}

// One stereo sample. The unsigned 64-bit product of the triangle and the depth gives the
// whole samples of modulation in its high word (back, at most depth - 1) and the fraction in
// its low word. Index arithmetic is unsigned 32-bit: it wraps like the line does.
// The left line reads one slot nearer than the right one (its r0 lacks the - 1).
inline void step(const StepCoefs& k, uint32_t& w, uint32_t& phase, float xL, float xR, float& yL, float& yR) {
  uint64_t mR = static_cast<uint64_t>(triangle(phase + k.offset)) * k.depth;
  uint32_t backR = static_cast<uint32_t>(mR >> 32);
  float fracR = unitFromBits(static_cast<uint32_t>(mR));
  uint32_t r0R = (w - k.baseR - backR - 1u) & k.mask;
  float dR = readLine(k.lineR, k.mask, r0R, fracR);
  float dryR = xR * k.dryGain;
  float wetR = dR * k.wetGain;
  yR = dryR + wetR;
  float fbR = dR * k.fbGain;
  k.lineR[w] = xR + fbR;

  uint64_t mL = static_cast<uint64_t>(triangle(phase)) * k.depth;
  uint32_t backL = static_cast<uint32_t>(mL >> 32);
  float fracL = unitFromBits(static_cast<uint32_t>(mL));
  uint32_t r0L = (w - k.baseL - backL) & k.mask;
  float dL = readLine(k.lineL, k.mask, r0L, fracL);
  float dryL = xL * k.dryGain;
  float wetL = dL * k.wetGain;
  yL = dryL + wetL;
  float fbL = dL * k.fbGain;
  k.lineL[w] = xL + fbL;

  phase += k.inc;
  w = (w + 1u) & k.mask;
}

// Feedback near +-1 rings but stays finite; an infinity or NaN that got into a line would stay
// there for good, so a block that left one in the slots it wrote starts the unit afresh.
void containLines(ModDelay& md, uint32_t start, int n) {
  int length = md.lineMask + 1;
  int first = static_cast<int>(start);
  if (!fxRingFinite(md.lineL, length, first, n) || !fxRingFinite(md.lineR, length, first, n)) {
    modDelayInit(md);
  }
}

}  // namespace

void modDelayInit(ModDelay& md) {
  md.writePos = 0;
  md.lfoPhase = 0;
  size_t bytes = static_cast<size_t>(md.lineMask + 1) * sizeof(float);
  std::memset(md.lineL, 0, bytes);
  std::memset(md.lineR, 0, bytes);
}

void modDelaySet(ModDelay& md, const float* params) {
  float mix = params[0] - 64.0f;
  mix = mix * kInv128;
  md.wetGain = mix * 2.0f;
  md.dryGain = 1.0f - std::fabs(md.wetGain);

  float fb = params[1] - 64.0f;
  fb = fb * kInv128;
  md.fbGain = fb * 2.0f;

  // (lineMask - 1023) / 128 samples per step: 8 on the 2048-sample lines, 248 on the 32768-sample
  // ones. Both factors are exact, so v x factor rounds once like v x (lineMask - 1023) / 128.
  float lengthScale = static_cast<float>(md.lineMask - 1023);
  lengthScale = lengthScale * kInv128;
  md.baseDelayL = roundToInt(params[2] * lengthScale);
  md.baseDelayR = roundToInt(params[3] * lengthScale);

  float rate = calcFreq(params[4] * kInv128);
  rate = rate * kLfoIncScale;
  rate = rate * engineConstants.srFactor;
  md.lfoInc = roundToInt(rate);

  float depth = params[5] * kInv128;
  depth = depth * kDepthScale;
  md.depthSamples = static_cast<uint32_t>(roundToInt(depth));

  // (v - 64)/128 of a cycle: rounded on the 2^31 scale, doubled onto the 2^32 cycle.
  float offset = params[6] - 64.0f;
  offset = offset * kInv128;
  offset = offset * kTwoPow31;
  md.lfoOffset = static_cast<uint32_t>(roundToInt(offset)) * 2u;
}

void modDelayRenderInsert(ModDelay& md, float* buf, int n) {
  if (md.wetGain == 0.0f) return;  // exactly centred mix: lines and LFO freeze
  const StepCoefs k = loadCoefs(md, md.dryGain);
  uint32_t w = static_cast<uint32_t>(md.writePos);
  uint32_t phase = md.lfoPhase;
  const uint32_t start = w;
  for (int i = 0; i < n; ++i) {
    float xL = buf[2 * i] + antiDenormal;
    float xR = buf[2 * i + 1] + antiDenormal;
    float yL;
    float yR;
    step(k, w, phase, xL, xR, yL, yR);
    buf[2 * i] = yL;
    buf[2 * i + 1] = yR;
  }
  md.writePos = static_cast<int32_t>(w);
  md.lfoPhase = phase;
  containLines(md, start, n);
}

void modDelayRenderSend(ModDelay& md, const float* bus, float* out, int n) {
  if (md.wetGain == 0.0f) return;
  // The send carries no dry signal, whatever the mix says: the step runs with a dry gain of 0.
  const StepCoefs k = loadCoefs(md, 0.0f);
  uint32_t w = static_cast<uint32_t>(md.writePos);
  uint32_t phase = md.lfoPhase;
  const uint32_t start = w;
  for (int i = 0; i < n; ++i) {
    float x = bus[i] + antiDenormal;
    float yL;
    float yR;
    step(k, w, phase, x, x, yL, yR);
    out[2 * i] = out[2 * i] + yL;
    out[2 * i + 1] = out[2 * i + 1] + yR;
  }
  md.writePos = static_cast<int32_t>(w);
  md.lfoPhase = phase;
  containLines(md, start, n);
}

}  // namespace ember
