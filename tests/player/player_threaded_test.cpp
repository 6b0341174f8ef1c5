// playerStop from another thread while the render thread plays: the stop takes no lock, so its
// stores and the render's reads must be free of data races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "player/player.h"
#include "support/player_songs.h"

namespace ember {
namespace {

TEST(PlayerThreaded, StopWithFadeFromAnotherThread) {
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(testsupport::loadIntoPlayer(testsupport::shortMusicSong(), image, 44100, &error)) << error;
  playerPlay(0);
  std::atomic<bool> started{false};
  std::thread worker([&] {
    std::vector<float> buffer(2 * 512);
    // Bounded: a 100 ms fade ends within 4410 frames, far below this many.
    for (int i = 0; i < 2000 && (i == 0 || playerIsPlaying()); ++i) {
      RenderCallback(nullptr, buffer.data(), 512);
      started.store(true);
    }
  });
  while (!started.load()) std::this_thread::yield();
  playerStop(100);
  worker.join();
  EXPECT_EQ(playerIsPlaying(), 0);
  EXPECT_EQ(thePlayer().fadeGain.load(), 0.0f);
  playerUnload();
}

}  // namespace
}  // namespace ember
