// The engine's floating-point mode on SSE: round to nearest (ties to even), every exception
// masked, no flush-to-zero or denormals-are-zero. Saved and restored around each engine entry.
#pragma once

#include <cmath>
#include <cstdint>

namespace ember {

class FpModeScope {
 public:
  FpModeScope();
  ~FpModeScope();
  FpModeScope(const FpModeScope&) = delete;
  FpModeScope& operator=(const FpModeScope&) = delete;

 private:
  uint32_t saved_;
};

// Exception flags of the SSE unit: cleared before a block, the underflow flag read after it.
void fpClearExceptionFlags();
bool fpUnderflowRaised();

// A product whose underflow fpUnderflowRaised must see. Natively a plain product (the SSE unit
// keeps the flag). WebAssembly keeps no flags: there the product sets it as SSE would, when the
// result is tiny (below 2^-126) and inexact (the double product of two floats is exact). Sums
// need no such care: a tiny sum or difference is always exact.
#if defined(__EMSCRIPTEN__)
extern bool fpUnderflowSeen;
inline float fpMulFlagged(float a, float b) {
  float r = a * b;
  if (std::fabs(r) < 1.17549435e-38f && static_cast<double>(r) != static_cast<double>(a) * static_cast<double>(b)) {
    fpUnderflowSeen = true;
  }
  return r;
}
#else
inline float fpMulFlagged(float a, float b) { return a * b; }
#endif

}  // namespace ember
