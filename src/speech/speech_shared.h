// Process-wide data the two halves of the speech synthesizer share: the generator's reset part
// and its output resonator coefficients. Internal to src/speech.
#pragma once

#include "speech/speech.h"

namespace ember {

// Coefficients of the fixed output resonator (12 kHz, 4 kHz wide, gain 2), set by
// speechResetGenerator; one copy for the whole process.
const ResonatorCoefs* speechOutputCoefs();

// Generator part of speechReset: previous source sample 0, output resonator coefficients.
void speechResetGenerator(SpeechSynth& s);

}  // namespace ember
