// Regression check on the song the program carries: the hash of its first 30 seconds, which
// reach the speech channel, the link buses and every strip the song uses. It must not move
// when the engine is reorganised for speed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data/embedded_song.h"
#include "dsp/lfo.h"
#include "player/player.h"
#include "support/hash.h"

namespace ember {
namespace {

TEST(EmbeddedRender, FirstThirtySecondsKeepTheirHash) {
  lfoUseFixedSeed(0x2468ACEu);
  playerInit(1000);
  std::string error;
  ASSERT_NE(playerLoadChecked(embeddedSong, embeddedSongSize, 44100, error), 0) << error;
  playerPlay(0);
  std::vector<float> buffer(2 * 4410);
  testsupport::Fnv1a h;
  for (int block = 0; block < 300; ++block) {
    playerRender(buffer.data(), 4410, 0);
    h.add(buffer);
  }
  playerUnload();
  EXPECT_EQ(h.value(), 5474661748956755129ull);
}

}  // namespace
}  // namespace ember
