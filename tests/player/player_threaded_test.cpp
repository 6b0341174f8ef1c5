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
  // A last controller change twenty minutes on keeps the song playing, so the render thread
  // cannot reach its end before the stop comes, however the two threads are scheduled.
  songlib::SongModel song = testsupport::shortMusicSong();
  song.songLength = 96 * 4000;
  song.addController(0, 96 * 4000 - 1, 7, 60);
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(testsupport::loadIntoPlayer(song, image, 44100, &error)) << error;
  playerPlay(0);
  std::atomic<bool> started{false};
  std::thread worker([&] {
    std::vector<float> buffer(2 * 512);
    // Bounded: a 100 ms fade ends within 4410 frames, far below this many.
    for (int i = 0; i < 100000 && (i == 0 || playerIsPlaying()); ++i) {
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

// The player program's signal watcher stops with a fade while the main thread may still be in
// playerPlay's seek: the stop reads what the seek writes.
TEST(PlayerThreaded, StopFromAnotherThreadDuringTheSeek) {
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(testsupport::loadIntoPlayer(testsupport::shortMusicSong(), image, 44100, &error)) << error;
  std::atomic<bool> go{false};
  std::thread stopper([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) playerStop(100);
  });
  go.store(true);
  for (int i = 0; i < 20; ++i) playerPlay(1000 * i);
  stopper.join();
  playerStop(0);
  EXPECT_EQ(playerIsPlaying(), 0);
  playerUnload();
}

}  // namespace
}  // namespace ember
