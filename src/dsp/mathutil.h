// Shared math: engine constants, exponential curves, the fast sine and arctangent,
// the random step and the integer conversion that every unit uses.
#pragma once

#include <xmmintrin.h>
#include <bit>
#include <cstdint>
#include <cstring>

namespace ember {

// Sample-rate dependent constants, filled once per engine initialisation by setSampleRate.
struct EngineConstants {
  float baseFreq;  // phase increment of note 60 (2^31 per cycle of 2^32: sounds at 130.81 Hz)
  float srFactor;  // 44100 / sampleRate: rescales coefficients tuned at 44.1 kHz
  float boostSin;  // sin(2 pi 150 / sampleRate), bass boost corner
  float boostCos;  // cos(2 pi 150 / sampleRate)
  int32_t frameSize;  // samples per control frame: 128 at 44.1 kHz
  float frameSizeInv;  // 1 / frameSize
  float dcCoef;  // 1 - 126 / sampleRate, DC blocker pole
};

extern EngineConstants engineConstants;

void setSampleRate(int32_t sampleRate);

// Stores value into a constant that engines share, only when its bits change: another engine
// may be rendering at the same rate on another thread, reading it.
template <typename T>
inline void storeIfChanged(T& shared, const T& value) {
  if (std::memcmp(&shared, &value, sizeof value) != 0) shared = value;
}

// Bit i set where now[i] and last[i] differ bit for bit, for n <= 64 floats.
inline uint64_t changedBits(const float* now, const float* last, int n) {
  uint64_t changed = 0;
  for (int i = 0; i < n; ++i) {
    if (std::bit_cast<uint32_t>(now[i]) != std::bit_cast<uint32_t>(last[i])) changed |= uint64_t{1} << i;
  }
  return changed;
}

constexpr float antiDenormal = 3.814697265625e-06f;  // 2^-18, keeps decaying states normal
constexpr float kInv128 = 0.0078125f;
constexpr float kTwoPow31 = 2147483648.0f;
constexpr float kHalfPi = 1.5707963705062866f;
constexpr float kPi = 3.1415927410125732f;
constexpr float kThreeHalfPi = 4.71238899230957f;
constexpr float kTwoPi = 6.2831854820251465f;
constexpr float kLevelScale = 0.6000000238418579f;  // link-bus oscillators, channel volume and sends
constexpr float kTwoPowMinus23 = 1.1920928955078125e-07f;  // the top 23 bits of a word as a fraction
constexpr uint32_t kRandomMul = 0x0BB38435u;  // the shared random generator's step
constexpr uint32_t kRandomAdd = 0x3619636Bu;

// Float to int32 with the engine's rounding (nearest, ties to even). Out-of-range values and NaN
// give 0x80000000, the processor's integer-indefinite value, which several units rely on.
#if defined(__EMSCRIPTEN__)
// WebAssembly has no such conversion: f32.nearest rounds ties to even, and what the x86
// instruction turns into 0x80000000 (NaN, out of range) is sorted out first.
inline int32_t roundToInt(float x) {
  float r = __builtin_rintf(x);
  if (!(r >= -2147483648.0f && r < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(r);
}
#else
inline int32_t roundToInt(float x) { return _mm_cvtss_si32(_mm_set_ss(x)); }
#endif

// Single-precision transcendentals, correctly rounded from a result about 2^-60 accurate and
// computed in double arithmetic of our own (no C library call), so that every platform gives
// the same bits. fsin and fcos are accurate for |x| below 2^19 pi.
float fexp(float x);
float fexp2(float x);
float flog2(float x);
float fpow(float x, float y);
float fsin(float x);
float fcos(float x);
float fatan(float x);

float pow2(float x);  // 2^x
float calcFreq(float x);  // 2^(10 (x - 1)): parameter/128 onto ten octaves below 1
float calcFreq2(float x);  // 2^(11 (x - 1)): eleven octaves
float powXY(float x, float y);  // x^y for x > 0

float fastSin(float x);  // sine of x radians, any x; degree-7 odd polynomial
float fastAtan(float x);  // arctangent; rational approximation, monotonic, odd

// state = state * 0x0BB38435 + 0x3619636B (mod 2^32); returns the new state. U is uint32_t, or
// a lane vector of words that the voice lanes step side by side.
template <class U>
inline U nextRandom(U& state) {
  state = state * U(kRandomMul) + U(kRandomAdd);
  return state;
}

// The top 23 bits of v as a fraction in [0, 1).
inline float unitFromBits(uint32_t v) { return static_cast<float>(v >> 9) * kTwoPowMinus23; }

}  // namespace ember
