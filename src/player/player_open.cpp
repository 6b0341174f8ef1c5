// The player's front end: the start-up sequence that opens the sound output. Kept apart so that
// only programs that play through the device pull in the audio library.
#include "audio/soundout.h"
#include "player/player.h"

namespace ember {

// There is no foreground window to hand the output: it needs none on this platform.
void playerOpen(const uint8_t* image, uint32_t sampleRate) {
  playerInit(1000);
  playerLoad(image, sampleRate);
  soundOpen(RenderCallback, nullptr, nullptr);
  synthSetMeterMode(playerSynthState(), 1);
}

}  // namespace ember
