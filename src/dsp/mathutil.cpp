#include "dsp/mathutil.h"

#include <cmath>

#include "dsp/math_step.h"

namespace ember {

EngineConstants engineConstants;

float fexp(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }
float fexp2(float x) { return static_cast<float>(std::exp2(static_cast<double>(x))); }
float flog2(float x) { return static_cast<float>(std::log2(static_cast<double>(x))); }
float fpow(float x, float y) {
  return static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y)));
}
float fsin(float x) { return static_cast<float>(std::sin(static_cast<double>(x))); }
float fcos(float x) { return static_cast<float>(std::cos(static_cast<double>(x))); }
float ftan(float x) { return static_cast<float>(std::tan(static_cast<double>(x))); }
float fatan(float x) { return static_cast<float>(std::atan(static_cast<double>(x))); }

void setSampleRate(int32_t sampleRate) {
  EngineConstants& k = engineConstants;
  float rate = static_cast<float>(sampleRate);
  float r = 1.0f / rate;
  k.baseFreq = (261.6255798339844f * kTwoPow31) * r;
  k.srFactor = 44100.0f * r;
  float a = r * kTwoPi;
  a = a * 150.0f;
  k.boostSin = fsin(a);
  k.boostCos = fcos(a);
  k.dcCoef = 1.0f - 126.0f * r;
  float frames = rate * 128.0f;
  frames = frames / 44100.0f;
  frames = frames + 0.5f;
  k.frameSize = roundToInt(frames);
  k.frameSizeInv = 1.0f / static_cast<float>(k.frameSize);
}

float pow2(float x) { return fexp2(x); }

float calcFreq(float x) {
  float e = x - 1.0f;
  e = e * 10.0f;
  return pow2(e);
}

float calcFreq2(float x) {
  float e = x - 1.0f;
  e = e * 11.0f;
  return pow2(e);
}

float powXY(float x, float y) { return fpow(x, y); }

constexpr float kFourPi = 2.0f * kTwoPi;  // exact: a power-of-two multiple

float fastSin(float x) {
  // The exact remainder, quotient truncated toward zero. Inside (-2 pi, 2 pi) it is x itself
  // (a negative x keeps its sign, -0 included); in [2 pi, 4 pi) it is x - 2 pi, which is
  // exact (x is within a factor 2 of 2 pi). Only other arguments, -2 pi and NaN need fmod.
  float r;
  if (x > -kTwoPi && x < kTwoPi) {
    r = x;
  } else if (x >= kTwoPi && x < kFourPi) {
    r = x - kTwoPi;
  } else {
    r = std::fmod(x, kTwoPi);
  }
  if (r < 0.0f) r = r + kTwoPi;
  return sinOfRemainder(r);
}

float fastAtan(float x) {
  const bool negative = std::signbit(x);
  const float m = std::fabs(x);
  const float a = m * m;
  const float r = m < 1.0f ? atanBelowOne(m, a) : atanFromOne(m, a);
  return negative ? -r : r;
}

}  // namespace ember
