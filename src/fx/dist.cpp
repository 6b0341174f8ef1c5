// Distortion: off, arctangent overdrive, clip, bit crusher, sample-and-hold, and the filter modes.
#include "fx/dist.h"

#include <cmath>
#include <cstring>

#include "dsp/mathutil.h"
#include "fx/dist_step.h"

namespace ember {

namespace {

enum DistMode : int32_t { kOff = 0, kOverdrive = 1, kClip = 2, kCrush = 3, kHold = 4 };

constexpr float kFullScale = 32768.0f;  // 16-bit sample scale of the bit crusher
constexpr int32_t kCrushMax = 32767;

void overdriveLoop(const Dist& d, const float* in, float* out, int count) {
  const float drive = d.driveGain;
  const float bias = d.bias;
  const float scale = d.outScale;
  for (int i = 0; i < count; ++i) out[i] = overdriveStep(in[i], drive, bias, scale);
}

void clipLoop(const Dist& d, const float* in, float* out, int count) {
  const float drive = d.driveGain;
  const float bias = d.bias;
  const float scale = d.outScale;
  for (int i = 0; i < count; ++i) out[i] = clipStep(in[i], drive, bias, scale);
}

// Quantise to crushStep levels of the 16-bit scale, then flip the xor bits of the clamped
// two's-complement value. The product wraps at 32 bits, as the integer multiply does; an input
// beyond the integer range reads as 0x80000000 and so lands on the negative clamp.
void crushLoop(const Dist& d, const float* in, float* out, int count) {
  const float scale = d.crushScale;
  const uint32_t step = static_cast<uint32_t>(d.crushStep);
  const int32_t pattern = d.crushXor;
  for (int i = 0; i < count; ++i) {
    const uint32_t q = static_cast<uint32_t>(roundToInt(in[i] * scale));
    int32_t w = static_cast<int32_t>(q * step);
    w = w < -kCrushMax ? -kCrushMax : w;
    w = w > kCrushMax ? kCrushMax : w;
    w = w ^ pattern;
    out[i] = static_cast<float>(w) / kFullScale;
  }
}

// Keeps a sample from each wrap of the phase; with the increment 0 (rate 128) it holds forever.
void holdMonoLoop(Dist& d, const float* in, float* out, int count) {
  const uint32_t inc = d.holdInc;
  uint32_t phase = d.holdPhase;
  float held = d.heldL;
  for (int i = 0; i < count; ++i) {
    const uint32_t next = phase + inc;
    if (next < phase) held = in[i];
    phase = next;
    out[i] = held;
  }
  d.holdPhase = phase;
  d.heldL = held;
}

void holdStereoLoop(Dist& d, const float* in, float* out, int frames) {
  const uint32_t inc = d.holdInc;
  uint32_t phase = d.holdPhase;
  float heldL = d.heldL;
  float heldR = d.heldR;
  for (int i = 0; i < frames; ++i) {
    const uint32_t next = phase + inc;
    if (next < phase) {
      heldL = in[2 * i];
      heldR = in[2 * i + 1];
    }
    phase = next;
    out[2 * i] = heldL;
    out[2 * i + 1] = heldR;
  }
  d.holdPhase = phase;
  d.heldL = heldL;
  d.heldR = heldR;
}

// A held infinity or NaN would repeat until the next wrap, forever at rate 128: clear the hold
// as distInit does. The filters contain themselves.
void containHold(Dist& d) {
  if (!(std::isfinite(d.heldL) && std::isfinite(d.heldR))) {
    d.holdPhase = 0;
    d.heldL = 0.0f;
    d.heldR = 0.0f;
  }
}

void copyIfApart(const float* in, float* out, int count) {
  if (in != out) std::memmove(out, in, static_cast<size_t>(count) * sizeof(float));
}

}  // namespace

void distInit(Dist& dist) {
  dist.holdPhase = 0;
  dist.heldL = 0.0f;
  dist.heldR = 0.0f;
  vcfInit(dist.filterL);
  vcfInit(dist.filterR);
}

void distSet(Dist& dist, const float* params) {
  dist.modeNum = roundToInt(params[0]) & 15;
  // 2^((drive - 32)/16): 0.25 at 0, 1 at 32, about 61.3 at 127.
  float e = params[1] - 32.0f;
  e = e * 0.0625f;
  dist.driveGain = pow2(e);
  switch (dist.modeNum) {
    case kOff:
      break;
    case kOverdrive:
    case kClip: {
      const float level = params[2] * kInv128;
      // Overdrive: an input of 1.0 with no bias comes out at the level.
      dist.outScale = dist.modeNum == kOverdrive ? level / fatan(dist.driveGain) : level;
      float b = params[3] - 64.0f;
      b = b * kInv128;
      b = b * 2.0f;
      dist.bias = b * dist.driveGain;
      break;
    }
    case kCrush: {
      // Step 1 (16-bit resolution) at 0 up to 32513 at 127; the drive is folded into the scale.
      float levels = params[2] * 256.0f;
      levels = levels + 1.0f;
      dist.crushStep = roundToInt(levels);
      const float scaled = dist.driveGain * kFullScale;
      dist.crushScale = scaled / levels;
      // Flips bits 9 and up: 1 flips bit 9, 127 flips bits 9..15. Unsigned to wrap, not overflow.
      dist.crushXor = static_cast<int32_t>(static_cast<uint32_t>(roundToInt(params[3])) * 512u);
      break;
    }
    case kHold: {
      // Rate calcFreq(a/128) of the sample rate: every 1024 samples at 0. At 128 the product
      // 2^31 is out of range, reads as 0x80000000 and doubles to 0: the hold never renews.
      const float rate = calcFreq(params[2] * kInv128);
      dist.holdInc = static_cast<uint32_t>(roundToInt(rate * kTwoPow31)) * 2u;
      break;
    }
    default: {
      // Modes 5..15 run the filter with responses 1..11 (which the filter folds modulo 8).
      const float filterParams[VCF_PARAM_COUNT] = {static_cast<float>(dist.modeNum - 4), params[2], params[3]};
      vcfSet(dist.filterL, filterParams);
      vcfSet(dist.filterR, filterParams);
      break;
    }
  }
}

void distRenderMono(Dist& dist, const float* in, float* out, int n) {
  switch (dist.modeNum) {
    case kOff:
      copyIfApart(in, out, n);
      break;
    case kOverdrive:
      overdriveLoop(dist, in, out, n);
      break;
    case kClip:
      clipLoop(dist, in, out, n);
      break;
    case kCrush:
      crushLoop(dist, in, out, n);
      break;
    case kHold:
      holdMonoLoop(dist, in, out, n);
      containHold(dist);
      break;
    default:
      dist.filterL.stride = 1;
      vcfRender(dist.filterL, in, out, n);
      break;
  }
}

bool distPassesThrough(const Dist& dist) { return dist.modeNum == kOff; }

void distRenderStereo(Dist& dist, const float* in, float* out, int n) {
  switch (dist.modeNum) {
    case kOff:
      copyIfApart(in, out, 2 * n);
      break;
    case kOverdrive:
      overdriveLoop(dist, in, out, 2 * n);
      break;
    case kClip:
      clipLoop(dist, in, out, 2 * n);
      break;
    case kCrush:
      crushLoop(dist, in, out, 2 * n);
      break;
    case kHold:
      holdStereoLoop(dist, in, out, n);
      containHold(dist);
      break;
    default:
      // Each side through its own filter, reading and writing every other sample.
      dist.filterL.stride = 2;
      dist.filterR.stride = 2;
      vcfRender(dist.filterL, in, out, n);
      vcfRender(dist.filterR, in + 1, out + 1, n);
      break;
  }
}

}  // namespace ember
