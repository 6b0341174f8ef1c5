#include "dsp/fpmode.h"

#include <xmmintrin.h>

namespace ember {

namespace {
constexpr uint32_t kEngineCsr = 0x1F80;  // all six exceptions masked, round to nearest, flags clear
constexpr uint32_t kUnderflowFlag = 0x10;
constexpr uint32_t kFlagBits = 0x3F;

// Keeps the compiler from moving memory accesses across a control-register change.
inline void barrier() { asm volatile("" ::: "memory"); }
}  // namespace

FpModeScope::FpModeScope() : saved_(_mm_getcsr()) {
  barrier();
  _mm_setcsr(kEngineCsr);
  barrier();
}

FpModeScope::~FpModeScope() {
  barrier();
  _mm_setcsr(saved_);
  barrier();
}

void fpClearExceptionFlags() {
  barrier();
  _mm_setcsr(_mm_getcsr() & ~kFlagBits);
  barrier();
}

bool fpUnderflowRaised() {
  barrier();
  return (_mm_getcsr() & kUnderflowFlag) != 0;
}

}  // namespace ember
