// Fuzz target: the checked song parser on arbitrary bytes; an accepted image is loaded into the
// player and played for a few thousand frames, so the sequencer and the engine see it too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "player/player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ember;
  static SongIndex index;
  std::string error;
  if (!songParseChecked(index, data, size, error)) {
    if (error.empty()) std::abort();  // a rejection always says why
    return 0;
  }
  playerInit(1000);
  if (!playerLoadChecked(data, size, 44100, error)) std::abort();
  playerPlay(0);
  static float buffer[2 * 1024];
  for (int i = 0; i < 4; ++i) playerRender(buffer, 1024, 0);
  playerPlay(50);  // the seek path as well
  playerRender(buffer, 1024, 1);
  playerUnload();
  return 0;
}
