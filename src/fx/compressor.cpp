// Stereo feed-forward compressor/limiter: peak or RMS detection, linked or independent sides,
// look-ahead, linear-domain gain law, one-pole smoothed gain, optional make-up gain.
#include "fx/compressor.h"

#include <cmath>
#include <cstring>

#include "dsp/mathutil.h"
#include "fx/finite.h"

namespace ember {

namespace {

constexpr int32_t kModeBypass = 4;  // modeValue bit 2
constexpr int32_t kDetectorMask = 3;  // bit 0: RMS, bit 1: independent sides
constexpr float kPeakDecay = 0.9998f;  // per sample; stored as 0.99980003
constexpr float kRmsNorm = 0.011048543f;  // 1/sqrt(8192), the RMS window length
constexpr float kLookStep = 44.1f;  // look-ahead frames per step: 1 ms at 44.1 kHz,
                                    // deliberately not scaled by the sample rate
constexpr int32_t kLookMax = COMP_LOOK_FRAMES - 1;  // the ring uses indices 0..lookLen
constexpr int kRmsMask = COMP_RMS_FRAMES - 1;

// The running sums are kept incrementally in single precision as computed; rounding can leave
// one slightly below zero in near-silence, so it is clamped at zero only where it meets the
// square root (a NaN passes on and is caught by the block check).
inline float rmsLevel(float sum, float inScale) {
  float s = sum < 0.0f ? 0.0f : sum;
  float level = std::sqrt(s);
  level = level * kRmsNorm;
  return level * inScale;
}

// Peak envelope: instant attack, decay by K per sample. antiDenormal enters every sample,
// so in silence it settles at D / (1 - K), about 0.0191.
inline float peakStep(float peak, float x) {
  float p = peak * kPeakDecay;
  p = p + antiDenormal;
  float a = std::fabs(x);
  return a > p ? a : p;
}

inline float rmsSquare(float x) {
  float v = x + antiDenormal;
  return v * v;
}

// Detectors: one level pair per frame into level (interleaved), divided by the threshold.
void detectPeakLinked(Compressor& c, const float* buf, float* level, int n) {
  float peak = c.peakL;
  const float inScale = c.inScale;
  for (int i = 0; i < n; ++i) {
    float m = buf[2 * i] + buf[2 * i + 1];
    m = m * 0.5f;
    peak = peakStep(peak, m);
    float l = peak * inScale;
    level[2 * i] = l;
    level[2 * i + 1] = l;
  }
  c.peakL = peak;
}

void detectRmsLinked(Compressor& c, const float* buf, float* level, int n) {
  float sum = c.rmsSumL;
  int pos = c.rmsPos;
  float* window = c.rmsBuf;  // 8192 single values in linked mode
  const float inScale = c.inScale;
  for (int i = 0; i < n; ++i) {
    sum = sum - window[pos];
    float m = buf[2 * i] + buf[2 * i + 1];
    m = m * 0.5f;
    float q = rmsSquare(m);
    sum = sum + q;
    window[pos] = q;
    float l = rmsLevel(sum, inScale);
    level[2 * i] = l;
    level[2 * i + 1] = l;
    pos = (pos + 1) & kRmsMask;
  }
  c.rmsSumL = sum;
  c.rmsPos = pos;
}

void detectPeakSplit(Compressor& c, const float* buf, float* level, int n) {
  float peakL = c.peakL;
  float peakR = c.peakR;
  const float inScale = c.inScale;
  for (int i = 0; i < n; ++i) {
    peakL = peakStep(peakL, buf[2 * i]);
    peakR = peakStep(peakR, buf[2 * i + 1]);
    level[2 * i] = peakL * inScale;
    level[2 * i + 1] = peakR * inScale;
  }
  c.peakL = peakL;
  c.peakR = peakR;
}

void detectRmsSplit(Compressor& c, const float* buf, float* level, int n) {
  float sumL = c.rmsSumL;
  float sumR = c.rmsSumR;
  int pos = c.rmsPos;
  float* window = c.rmsBuf;  // 8192 interleaved pairs
  const float inScale = c.inScale;
  for (int i = 0; i < n; ++i) {
    sumL = sumL - window[2 * pos];
    float qL = rmsSquare(buf[2 * i]);
    sumL = sumL + qL;
    window[2 * pos] = qL;
    level[2 * i] = rmsLevel(sumL, inScale);
    sumR = sumR - window[2 * pos + 1];
    float qR = rmsSquare(buf[2 * i + 1]);
    sumR = sumR + qR;
    window[2 * pos + 1] = qR;
    level[2 * i + 1] = rmsLevel(sumR, inScale);
    pos = (pos + 1) & kRmsMask;
  }
  c.rmsSumL = sumL;
  c.rmsSumR = sumR;
  c.rmsPos = pos;
}

// Target gain for a level in threshold units: 1 below the threshold, 1 / ((level - 1) ratio + 1)
// above it. Steady output level for a level L >= 1: L / (1 + ratio (L - 1)).
inline float gainTarget(float level, float ratio) {
  if (level < 1.0f) return 1.0f;
  float d = level - 1.0f;
  d = d * ratio;
  d = d + 1.0f;
  return 1.0f / d;
}

// One-pole smoothing: towards the target at the attack rate when falling, the release rate
// when rising.
inline float gainStep(float g, float target, float attack, float release) {
  float k = target < g ? attack : release;
  float move = target - g;
  move = move * k;
  return g + move;
}

// Gain pass: the gain acts on the input delayed by lookLen + 1 frames while the detector saw
// it undelayed. The left and right passes touch disjoint state (their own ring column, gain,
// level and buffer samples) and walk the same ring indices, so one loop runs both; the result
// is that of the left pass over the block followed by the right one.
void gainPass(Compressor& c, float* buf, const float* level, int n) {
  float* ring = c.lookBuf;
  int pos = c.lookPos;
  const int lookLen = c.lookLen;
  const float inScale = c.inScale;
  const float ratio = c.ratioCoef;
  const float out = c.compOut;
  const float attack = c.attackCoef;
  const float release = c.releaseCoef;
  float gL = c.gainL;
  float gR = c.gainR;
  for (int i = 0; i < n; ++i) {
    float xL = buf[2 * i];
    float xR = buf[2 * i + 1];
    float eL = ring[2 * pos];
    float eR = ring[2 * pos + 1];
    ring[2 * pos] = xL * inScale;
    ring[2 * pos + 1] = xR * inScale;
    pos += 1;
    if (pos > lookLen) pos = 0;
    gL = gainStep(gL, gainTarget(level[2 * i], ratio), attack, release);
    gR = gainStep(gR, gainTarget(level[2 * i + 1], ratio), attack, release);
    float yL = eL * out;
    float yR = eR * out;
    buf[2 * i] = yL * gL;
    buf[2 * i + 1] = yR * gR;
  }
  c.gainL = gL;
  c.gainR = gR;
  c.lookPos = pos;
}

// Back to what a zeroed record holds after compInit and compSet with the current mode: every
// state and both rings cleared, the coefficients and the mode kept, the gains as that first
// set leaves them (1, or 0 for the peak-linked mode, which the first set does not reset).
void compClearState(Compressor& c) {
  c.prevModeValue = c.modeValue;
  c.lookPos = 0;
  c.rmsPos = 0;
  c.peakL = 0.0f;
  c.peakR = 0.0f;
  c.rmsSumL = 0.0f;
  c.rmsSumR = 0.0f;
  float g = c.modeValue != 0 ? 1.0f : 0.0f;
  c.gainL = g;
  c.gainR = g;
  std::memset(c.lookBuf, 0, sizeof c.lookBuf);
  std::memset(c.rmsBuf, 0, sizeof c.rmsBuf);
}

// After a block: gains, envelopes, sums and the ring slots this block wrote must be finite,
// otherwise an infinity or NaN would hold the unit for good.
bool compStateFinite(const Compressor& c, int detector, int lookStart, int rmsStart, int n) {
  if (!(fxFinite(c.gainL) && fxFinite(c.gainR) && fxFinite(c.peakL) && fxFinite(c.peakR) && fxFinite(c.rmsSumL) &&
        fxFinite(c.rmsSumR))) {
    return false;
  }
  if (n <= 0) return true;
  // The first write lands at the old index even if lookLen has since shrunk below it.
  int pos = lookStart;
  int count = n;
  if (pos > c.lookLen) {
    if (!fxSpanFinite(c.lookBuf + 2 * pos, 2)) return false;
    pos = 0;
    count -= 1;
  }
  if (!fxRingFinite(c.lookBuf, 2 * (c.lookLen + 1), 2 * pos, 2 * count)) return false;
  if (detector == 1) return fxRingFinite(c.rmsBuf, COMP_RMS_FRAMES, rmsStart, n);
  if (detector == 3) return fxRingFinite(c.rmsBuf, 2 * COMP_RMS_FRAMES, 2 * rmsStart, 2 * n);
  return true;
}

}  // namespace

void compInit(Compressor& comp) { comp.modeValue = 2; }

void compSet(Compressor& comp, const float* params) {
  // Integer arithmetic modulo 2^32, so an out-of-range rounding (0x80000000) cannot overflow.
  uint32_t mode = static_cast<uint32_t>(roundToInt(params[0])) - 1u;
  mode = mode & 5u;
  mode = mode + 2u * static_cast<uint32_t>(roundToInt(params[1]));
  comp.modeValue = static_cast<int32_t>(mode);
  if (comp.modeValue != comp.prevModeValue) {
    comp.prevModeValue = comp.modeValue;
    comp.peakL = 0.0f;
    comp.peakR = 0.0f;
    comp.rmsSumL = 0.0f;
    comp.rmsSumR = 0.0f;
    std::memset(comp.rmsBuf, 0, sizeof comp.rmsBuf);
    comp.gainL = 1.0f;
    comp.gainR = 1.0f;
  }

  // The ring holds COMP_LOOK_FRAMES frames (compLookahead up to 129); a longer look-ahead is
  // held to the ring. Below 0 the ring already behaves as lookLen 0 (only index 0 is used), so
  // that bound changes nothing but keeps the index range plain.
  int32_t lookLen = roundToInt(params[3] * kLookStep);
  if (lookLen > kLookMax) lookLen = kLookMax;
  if (lookLen < 0) lookLen = 0;
  comp.lookLen = lookLen;

  // Threshold T = 8 calcFreq(v/128) = 2^(10 v/128 - 7): 2^-7 at 0, 0.25 at 64, 8 at 128.
  float threshold = calcFreq(params[4] * kInv128);
  threshold = 8.0f * threshold;
  comp.inScale = 1.0f / threshold;

  comp.ratioCoef = params[5] * kInv128;

  // Per-sample smoothing coefficients, not scaled by the sample rate: 1 at 0 (instant),
  // 1/64 (attack) and 1/256 (release) at 64.
  float attack = params[6] * kInv128;
  attack = attack * -12.0f;
  comp.attackCoef = pow2(attack);
  float release = params[7] * kInv128;
  release = release * -16.0f;
  comp.releaseCoef = pow2(release);

  // Output gain 2^((v - 64)/16). Without auto gain the threshold scaling of the ring cancels;
  // with it the signal also leaves divided by T, lifting a compressed signal back up.
  float outGain = params[8] - 64.0f;
  outGain = outGain * 0.0625f;
  outGain = pow2(outGain);
  float makeUp = roundToInt(params[2]) == 0 ? threshold : 1.0f;
  comp.compOut = makeUp * outGain;
}

bool compPassesThrough(const Compressor& comp) { return (comp.modeValue & kModeBypass) != 0; }

void compRender(Compressor& comp, float* buf, int n, float* scratch) {
  if (compPassesThrough(comp)) return;  // bypassed: buffer and state untouched
  const int detector = comp.modeValue & kDetectorMask;
  const int lookStart = comp.lookPos;
  const int rmsStart = comp.rmsPos;
  float* level = scratch;
  switch (detector) {
    case 0:
      detectPeakLinked(comp, buf, level, n);
      break;
    case 1:
      detectRmsLinked(comp, buf, level, n);
      break;
    case 2:
      detectPeakSplit(comp, buf, level, n);
      break;
    default:
      detectRmsSplit(comp, buf, level, n);
      break;
  }
  gainPass(comp, buf, level, n);
  if (!compStateFinite(comp, detector, lookStart, rmsStart, n)) compClearState(comp);
}

}  // namespace ember
