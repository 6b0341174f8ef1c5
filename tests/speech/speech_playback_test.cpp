// The speech synthesizer heard through the whole player: a song's notes on the sixteenth
// channel are filtered into the song's first speech text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "player/player.h"
#include "songlib/song_model.h"
#include "support/player_songs.h"

namespace ember {
namespace {

constexpr uint32_t kFrames = 44100;  // one second

// Renders the first second of a song whose only notes are held on the sixteenth channel.
std::vector<float> renderSpeakingSong(const std::string& text, const SpeechSynth** speech) {
  songlib::SongModel m = songlib::makeSong(128, 500000);  // 2 quarters a second
  m.songLength = 128 * 8;
  for (int i = 0; i < 4; ++i) m.addNote(15, 256 * i, 45 + 3 * i, 110, 250);
  m.speechTexts = {text};
  static std::vector<uint8_t> image;  // read in place while the player plays it
  std::string error;
  EXPECT_TRUE(testsupport::loadIntoPlayer(m, image, 44100, &error)) << error;
  playerPlay(0);
  std::vector<float> out(2 * kFrames);
  for (uint32_t done = 0; done < kFrames; done += 1000) {
    const uint32_t n = std::min<uint32_t>(1000, kFrames - done);
    playerRender(out.data() + 2 * done, n, 0);
  }
  *speech = &playerSynthState().speech;
  return out;
}

double rms(const std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(v.size()));
}

TEST(SpeechPlayback, SixteenthChannelSpeaksTheSongText) {
  const SpeechSynth* speech = nullptr;
  const std::vector<float> vowels = renderSpeakingSong("aa iy uw oh", &speech);
  ASSERT_NE(speech->textStart, nullptr);
  EXPECT_EQ(std::string(speech->textStart), "aa iy uw oh");
  EXPECT_NE(speech->textCursor, speech->textStart);  // the text is being read
  for (float x : vowels) ASSERT_TRUE(std::isfinite(x));
  EXPECT_GT(rms(vowels), 1e-3);

  const std::vector<float> hiss = renderSpeakingSong("sh s f th", &speech);
  EXPECT_GT(rms(hiss), 1e-3);
  size_t differing = 0;
  for (size_t i = 0; i < vowels.size(); ++i) differing += vowels[i] != hiss[i];
  EXPECT_GT(differing, vowels.size() / 2);

  // The same text renders the same sound.
  EXPECT_EQ(renderSpeakingSong("aa iy uw oh", &speech), vowels);
}

}  // namespace
}  // namespace ember
