// Song messages from the player's own sequencer, and reference renders from the ember tool.
#include "song_events.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "player/player.h"
#include "support/child_process.h"
#include "support/player_songs.h"

namespace ember::lv2test {

// Steps the player's sequencer without rendering audio and turns each step's byte stream into
// messages stamped with the running frame. The player is shared state, so every call loads the
// song afresh and stops playback before returning; calls must not overlap. An image that fails to
// load throws.
std::vector<TimedMessage> songMessages(const std::vector<uint8_t>& image, uint32_t rate, uint64_t limit) {
  std::string error;
  playerInit(1000);
  if (!playerLoadChecked(image.data(), image.size(), rate, error)) throw std::runtime_error(error);
  playerPlay(0);
  Player& p = thePlayer();
  std::vector<TimedMessage> out;
  uint64_t frame = 0;
  while (p.playState.load() == PLAY_PLAYING && frame < limit) {
    sequencerStep();
    const uint8_t* s = p.sequencer.stream;
    uint8_t status = 0;
    for (size_t i = 0; s[i] != STREAM_END;) {
      // A data byte here means running status: 90 3C 64 40 64 gives two messages, both with status
      // 90. Status restarts at 0 each step, so a step's stream has to open with a status byte.
      if (s[i] >= 0x80) status = s[i++];
      const size_t data = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
      TimedMessage m{frame, {status}};
      m.bytes.insert(m.bytes.end(), s + i, s + i + data);
      out.push_back(std::move(m));
      i += data;
    }
    // The step that ends the song keeps its messages, but adds no length.
    if (p.playState.load() != PLAY_PLAYING) break;
    frame += sequencerStepLength();
  }
  playerStop(0);
  return out;
}

std::vector<float> emberRender(const std::vector<std::string>& args, uint64_t frames) {
  // The process id keeps test programs running at once from overwriting each other's render.
  std::string out = testing::TempDir() + "ember_lv2_reference_" + std::to_string(::getpid()) + ".raw";
  std::string command = std::string(EMBER_BUILD_DIR) + "/ember render --raw --frames " + std::to_string(frames);
  for (const auto& a : args) command += " " + a;
  command += " -o " + out;
  if (testsupport::runShell(command).status != 0) throw std::runtime_error("failed: " + command);
  std::vector<uint8_t> bytes = testsupport::readFile(out);
  std::remove(out.c_str());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace ember::lv2test
