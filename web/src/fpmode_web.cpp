// The floating-point mode under WebAssembly, in place of the x86 control register: every
// operation already rounds to nearest (ties to even), keeps denormals and never traps, which is
// the mode the engine sets natively. There are no exception flags to read: the reverb's
// underflow test never fires here (natively it fires only on results below 2^-126, which the
// reverb's anti-denormal offset keeps away from every song we render).
#include "dsp/fpmode.h"

namespace ember {

FpModeScope::FpModeScope() : saved_(0) {}
FpModeScope::~FpModeScope() { (void)saved_; }
void fpClearExceptionFlags() {}
bool fpUnderflowRaised() { return false; }

}  // namespace ember
