// The player's front end: the start-up sequence that opens the sound output. Kept apart so that
// only programs that play through the device pull in the audio library.
#ifdef _WIN32
#include <windows.h>
#endif

#include "audio/soundout.h"
#include "player/player.h"

namespace ember {

void playerOpen(const uint8_t* image, uint32_t sampleRate) {
  playerInit(1000);
  playerLoad(image, sampleRate);
#ifdef _WIN32
  // DirectSound sets its cooperative level on the window in front when the player opens.
  soundOpen(RenderCallback, nullptr, GetForegroundWindow());
#else
  // There is no foreground window to hand the output: it needs none here.
  soundOpen(RenderCallback, nullptr, nullptr);
#endif
  synthSetMeterMode(playerSynthState(), 1);
}

}  // namespace ember
