// The player through the sound output and its worker into the virtual device: after the first
// ring of zeros the device plays exactly the player's render converted to 16 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/sound_control.h"
#include "audio/soundout.h"
#include "audio/virtual_device.h"
#include "dsp/lfo.h"
#include "player/player.h"
#include "support/player_songs.h"

namespace ember {
namespace {

using namespace std::chrono_literals;

std::atomic<uint32_t> framesRendered{0};

void countingRender(void* context, float* buffer, uint32_t frames) {
  RenderCallback(context, buffer, frames);
  framesRendered.fetch_add(frames);
}

TEST(PlayerThroughOutput, VirtualDevicePlaysExactlyTheRender) {
  constexpr uint32_t kFrames = 3 * OUTPUT_RATE;
  const songlib::SongModel song = testsupport::shortMusicSong();
  std::vector<uint8_t> image;
  lfoUseFixedSeed(0);

  // What `ember render --pcm16` writes: the player rendered in chunks, converted.
  ASSERT_TRUE(testsupport::loadIntoPlayer(song, image));
  playerPlay(0);
  std::vector<float> floats(2 * kFrames);
  for (uint32_t done = 0; done < kFrames; done += 4096)
    playerRender(floats.data() + 2 * done, std::min(4096u, kFrames - done), 0);
  std::vector<int16_t> expected(2 * kFrames);
  convertToPcm16(floats.data(), 2 * kFrames, expected.data());
  ASSERT_NE(std::count(expected.begin(), expected.end(), 0), static_cast<long>(expected.size()))
      << "a silent song proves nothing";

  // The same song through the output, the clock stepped unevenly; each step is waited for.
  VirtualRingDevice device(VIRTUAL_CLOCK_STEPPED);
  device.startCapture(RING_BYTES + 4 * kFrames + RING_BYTES);
  soundUseDevice(&device, true);
  ASSERT_TRUE(testsupport::loadIntoPlayer(song, image));
  framesRendered.store(0);
  ASSERT_NE(soundOpen(countingRender, nullptr, nullptr), 0u);
  soundLock();
  playerPlay(0);
  soundUnlock();
  const uint32_t steps[] = {3000, 7777, 12000, 4096, 64, 9000, 15000};
  uint64_t played = 0;
  for (int i = 0; played < RING_BYTES + 4 * uint64_t{kFrames}; ++i) {
    const uint32_t step = steps[i % 7];
    device.advance(step);
    played += step;
    soundWake();
    const uint32_t want = static_cast<uint32_t>((played & ~uint64_t{31}) / 4);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (framesRendered.load() != want && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(100us);
    ASSERT_EQ(framesRendered.load(), want) << "the worker did not fill step " << i;
  }
  soundClose();
  soundUseDevice(nullptr, true);
  EXPECT_EQ(soundUnderruns(), 0u);

  const std::vector<uint8_t> bytes = device.captured();
  ASSERT_GE(bytes.size(), RING_BYTES + 4 * uint64_t{kFrames});
  for (uint32_t i = 0; i < RING_BYTES; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i << " of the first ring";
  std::vector<int16_t> heard(2 * kFrames);
  std::memcpy(heard.data(), bytes.data() + RING_BYTES, heard.size() * 2);
  for (uint32_t n = 0; n < heard.size(); ++n) ASSERT_EQ(heard[n], expected[n]) << "sample " << n;
}

}  // namespace
}  // namespace ember
