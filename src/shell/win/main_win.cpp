// ember-player for Windows: plays the embedded song while a message box shows its title and
// credit; closing the box requests a 1000 ms fade and ends the process at once with status 1.
#include <windows.h>

#include <cstdlib>

#include "audio/soundout.h"
#include "data/embedded_song.h"
#include "player/player.h"

namespace {

constexpr uint32_t kOutputRate = 44100;  // Hz
constexpr int32_t kFadeTime = 1000;  // ms

// x87 control word 0x037F: every exception masked, 64-bit mantissa, round to nearest (ties to
// even). The engine computes in SSE scalar arithmetic and sets its own SSE mode around each entry;
// this is the mode of the main thread's own code, the engine's set-up included.
void resetFloatingPointUnit() {
  const unsigned short controlWord = 0x037F;
  asm volatile("fninit\n\tfldcw %0" : : "m"(controlWord));
}

// No result is examined: an image that does not load plays silence, a device that does not open
// plays nothing, and the box is shown all the same.
[[noreturn]] void mainFlow() {
  ember::playerOpen(ember::embeddedSong, kOutputRate);
  ember::soundLock();
  ember::playerPlay(0);
  ember::soundUnlock();
  MessageBoxA(nullptr, ember::embeddedSongAuthor, ember::embeddedSongTitle, 0);
  ember::playerStop(kFadeTime);
  // The worker is still running: the fade is cut short by the end of the process.
  std::exit(1);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  resetFloatingPointUnit();
  mainFlow();
}
