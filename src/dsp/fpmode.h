// The engine's floating-point mode on SSE: round to nearest (ties to even), every exception
// masked, no flush-to-zero or denormals-are-zero. Saved and restored around each engine entry.
#pragma once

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

}  // namespace ember
