// The floating-point mode under WebAssembly, in place of the x86 control register: every
// operation already rounds to nearest (ties to even), keeps denormals and never traps, which is
// the mode the engine sets natively. There are no exception flags: the underflow flag that the
// reverb reads is kept by the products it names (fpMulFlagged), as the SSE unit would set it.
#include "dsp/fpmode.h"

namespace ember {

bool fpUnderflowSeen = false;

FpModeScope::FpModeScope() : saved_(0) {}
FpModeScope::~FpModeScope() { (void)saved_; }
void fpClearExceptionFlags() { fpUnderflowSeen = false; }
bool fpUnderflowRaised() { return fpUnderflowSeen; }

}  // namespace ember
