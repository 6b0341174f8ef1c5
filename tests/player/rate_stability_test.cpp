// The engine at every sample rate: the test songs, the embedded song and a song of filters and
// noise at the top of their ranges stay finite and within +-8 at rates from 8 kHz to 96 kHz,
// where the rate factor stretches every frequency coefficient tuned at 44.1 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "data/embedded_song.h"
#include "dsp/lfo.h"
#include "player/player.h"
#include "support/player_songs.h"

namespace ember {
namespace {

using songlib::Patch;
using songlib::SongModel;

constexpr size_t kOsc1 = 2, kOsc2 = 8, kVcf1 = 20, kVcf2 = 23, kRouting = 26, kDist = 28;
constexpr size_t kLfo1 = 44, kVolume = 59, kReverbSend = 64, kChanDist = 68;

// One patch per unit whose coefficient the rate factor scales, each at the top of its range
// (cutoff 127 with a route that lifts it to 128, the noise filter transposed to the top), on a
// saw or on noise; notes high and low, long enough for a slow divergence to show.
SongModel extremesSong() {
  SongModel m = songlib::makeSong(96, 500000);
  m.patches.clear();
  auto patch = [&](auto edit) {
    Patch p = songlib::defaultPatch();
    p.bytes[kVolume] = 60;
    p.bytes[kReverbSend] = 40;
    edit(p);
    m.patches.push_back(p);
  };
  auto filter = [](Patch& p, size_t at, int mode, int resonance) {
    p.bytes[at] = static_cast<uint8_t>(mode);
    p.bytes[at + 1] = 127;
    p.bytes[at + 2] = static_cast<uint8_t>(resonance);
  };
  // The state-variable responses and the ladder, without and with resonance, env 2 on the cutoff.
  for (int mode = 1; mode <= 7; ++mode) {
    for (int resonance : {0, 120}) {
      patch([&](Patch& p) {
        filter(p, kVcf1, mode, resonance);
        p.routes = {{9, 127, kVcf1 + 1}};
      });
    }
  }
  // Two filters in series and in parallel, LFO 1 sweeping the second.
  for (int routing : {1, 2}) {
    patch([&](Patch& p) {
      filter(p, kVcf1, 1, 60);
      filter(p, kVcf2, 3, 60);
      p.bytes[kRouting] = static_cast<uint8_t>(routing);
      p.bytes[kLfo1 + 3] = 100;
      p.bytes[kLfo1 + 6] = 127;
      p.routes = {{10, 127, kVcf2 + 1}};
    });
  }
  // Noise at the top of its transposition, at full and at half damping (color 0 and 32).
  for (int color : {0, 32}) {
    patch([&](Patch& p) {
      const uint8_t noise[6] = {4, 0, 127, 127, static_cast<uint8_t>(color), 100};
      for (size_t i = 0; i < 6; ++i) p.bytes[kOsc1 + i] = noise[i];
    });
  }
  // The distortion's filter modes in the voice and in the channel strip.
  for (int mode : {5, 7, 10, 11}) {
    patch([&](Patch& p) {
      const uint8_t dist[4] = {static_cast<uint8_t>(mode), 64, 127, 100};
      for (size_t i = 0; i < 4; ++i) p.bytes[kDist + i] = dist[i];
      for (size_t i = 0; i < 4; ++i) p.bytes[kChanDist + i] = dist[i];
      p.bytes[kOsc2] = 4;
      p.bytes[kOsc2 + 5] = 60;
    });
  }
  // Four patches at a time, a bar (2 s) each, with a high and a low note.
  const int count = static_cast<int>(m.patches.size());
  const uint64_t bar = 4 * 96;
  for (int i = 0; i < count; ++i) {
    const int ch = i % 4;
    const uint64_t at = bar * static_cast<uint64_t>(i / 4);
    m.addProgram(ch, at, i);
    m.addNote(ch, at, 96 + i % 24, 110, bar - 8);
    m.addNote(ch, at, 30 + i % 12, 90, bar - 8);
  }
  m.songLength = static_cast<uint32_t>(bar * static_cast<uint64_t>((count + 3) / 4));
  return m;
}

struct Song {
  const char* name;
  std::vector<uint8_t> image;
  double seconds;  // rendered from the start
};

const std::vector<Song>& songs() {
  static const std::vector<Song> list = [] {
    std::vector<Song> s;
    // The embedded song diverged from 10 s on at 8 kHz and 18 s at 22.05 kHz before the holds.
    s.push_back({"embedded", std::vector<uint8_t>(embeddedSong, embeddedSong + embeddedSongSize), 40.0});
    s.push_back({"short_music", songlib::encodeSong(testsupport::shortMusicSong()), 12.0});
    s.push_back({"extremes", songlib::encodeSong(extremesSong()), 12.0});
    return s;
  }();
  return list;
}

class RateStability : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(RateStability, StaysFiniteAndBounded) {
  const Song& song = songs()[static_cast<size_t>(std::get<0>(GetParam()))];
  const uint32_t rate = static_cast<uint32_t>(std::get<1>(GetParam()));
  lfoUseFixedSeed(1);
  playerInit(1000);
  std::string error;
  ASSERT_EQ(playerLoadChecked(song.image.data(), song.image.size(), rate, error), 1) << error;
  playerPlay(0);
  const uint32_t block = 4096;
  std::vector<float> buffer(2 * block);
  const auto total = static_cast<uint64_t>(song.seconds * rate);
  float peak = 0.0f;
  for (uint64_t done = 0; done < total; done += block) {
    playerRender(buffer.data(), block, 0);
    for (size_t i = 0; i < buffer.size(); ++i) {
      const float x = buffer[i];
      if (!std::isfinite(x) || std::fabs(x) > 8.0f) {
        const auto frame = done + i / 2;  // the stereo frame of sample i
        FAIL() << song.name << " at " << rate << " Hz: sample " << x << " at "
               << static_cast<double>(frame) / static_cast<double>(rate) << " s";
      }
      peak = std::max(peak, std::fabs(x));
    }
  }
  playerUnload();
  EXPECT_GT(peak, 0.01f) << song.name << " is silent";
}

INSTANTIATE_TEST_SUITE_P(SongsAndRates, RateStability,
                         ::testing::Combine(::testing::Range(0, 3),
                                            ::testing::Values(8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000)),
                         [](const auto& param) {
                           return std::string(songs()[static_cast<size_t>(std::get<0>(param.param))].name) + "_" +
                                  std::to_string(std::get<1>(param.param));
                         });

}  // namespace
}  // namespace ember
