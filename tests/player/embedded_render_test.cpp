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

namespace ember {
namespace {

TEST(EmbeddedRender, FirstThirtySecondsKeepTheirHash) {
  lfoUseFixedSeed(0x2468ACEu);
  playerInit(1000);
  std::string error;
  ASSERT_NE(playerLoadChecked(embeddedSong, embeddedSongSize, 44100, error), 0) << error;
  playerPlay(0);
  std::vector<float> buffer(2 * 4410);
  uint64_t h = 0xCBF29CE484222325ull;
  for (int block = 0; block < 300; ++block) {
    playerRender(buffer.data(), 4410, 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (size_t i = 0; i < buffer.size() * sizeof(float); ++i) {
      h ^= bytes[i];
      h *= 0x100000001B3ull;
    }
  }
  playerUnload();
  EXPECT_EQ(h, 5474661748956755129ull);
}

}  // namespace
}  // namespace ember
