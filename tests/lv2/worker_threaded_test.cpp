// The plugin as a real host runs it: the worker on a thread of its own loading banks, a third
// thread saving the state, while the audio thread plays and edits fields. Under ThreadSanitizer
// this shows the bank's hand-over, edits and snapshots free of data races.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "lilv_host.h"
#include "lv2/bank.h"
#include "songlib/song_model.h"
#include "songlib/song_source.h"
#include "support/player_songs.h"

namespace ember::lv2test {
namespace {

namespace fs = std::filesystem;

TEST(PluginThreads, BanksLoadAndStateSavesWhileThePluginPlaysAndEdits) {
  const fs::path dir = fs::path(testing::TempDir()) / ("ember_lv2_threads_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  songlib::SongModel a = songlib::makeSong();
  a.globals[0] = 11;  // reverb size: tells the banks apart
  songlib::SongModel b = songlib::makeSong();
  b.globals[0] = 99;
  b.patches.push_back(songlib::defaultPatch());
  std::ofstream(dir / "a.toml") << songlib::decompileSong(a);
  testsupport::writeFile((dir / "b.bin").string(), songlib::encodeSong(b));

  PluginHost host(44100, 256, 65536, true);
  ASSERT_TRUE(host.ok());
  std::atomic<bool> playing{true};
  std::atomic<int> saves{0}, unreadable{0};
  std::thread saver([&] {
    while (playing.load()) {
      const std::vector<uint8_t> chunk = host.saveChunk();
      std::string error;
      if (!lv2::bankFromChunk(chunk.data(), chunk.size(), error)) unreadable.fetch_add(1);
      saves.fetch_add(1);
    }
  });
  const std::string bank = std::string(kPrefix) + "bank";
  const std::string pan = std::string(kPrefix) + "patch.pan";
  for (int i = 0; i < 600; ++i) {
    if (i % 50 == 0) host.setPath(0, bank, (dir / (i % 100 == 0 ? "a.toml" : "b.bin")).string());
    host.setInt(7, pan, i % 128);
    if (i % 8 == 0) host.midi(11, {0x90, static_cast<uint8_t>(48 + i % 24), 100});
    if (i % 8 == 4) host.midi(2, {0xB0, 123, 0});
    host.run(256);
  }
  playing.store(false);
  saver.join();
  host.waitForWorker();  // the last load has answered
  host.setInt(0, pan, 77);
  host.run(256);

  EXPECT_GT(saves.load(), 0);
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_TRUE(host.takeLog().empty());
  // The last load was b's, with the edit after it on its program 0.
  const std::vector<uint8_t> chunk = host.saveChunk();
  std::string error;
  std::unique_ptr<lv2::Bank> last = lv2::bankFromChunk(chunk.data(), chunk.size(), error);
  ASSERT_TRUE(last) << error;
  EXPECT_EQ(last->globals()[0], 99);
  EXPECT_EQ(last->patchCount, 2u);
  EXPECT_EQ(last->patch(0)[0], 77);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ember::lv2test

namespace ember::lv2test {
namespace {

// blocks of 128 frames of note on channel, struck every `every` blocks and held for `hold`.
std::vector<float> playNotes(PluginHost& host, uint8_t channel, uint8_t note, int blocks, int every, int hold) {
  std::vector<float> out;
  for (int i = 0; i < blocks; ++i) {
    if (i % every == 0) host.midi(0, {static_cast<uint8_t>(0x90 | channel), note, 100});
    if (i % every == hold) host.midi(0, {static_cast<uint8_t>(0x80 | channel), note, 0});
    host.run(128);
    out.insert(out.end(), host.left(), host.left() + 128);
  }
  return out;
}

float peakOf(const std::vector<float>& samples) {
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  return peak;
}

// Two instances, as a host runs them on two threads, both singing on the sixteenth channel:
// each renders what it would alone.
TEST(PluginThreads, TwoInstancesSpeakOnTwoThreadsAsEachWouldAlone) {
  auto speak = [](PluginHost& host) { return playNotes(host, 15, 60, 300, 30, 20); };
  std::vector<float> alone, first, second;
  {
    PluginHost host(44100, 128);
    alone = speak(host);
  }
  PluginHost a(44100, 128), b(44100, 128);
  std::thread other([&] { second = speak(b); });
  first = speak(a);
  other.join();
  EXPECT_GT(peakOf(alone), 0.0f);
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, alone);
}

// A host adds an instance (a new track) while another plays: the new engine's set-up must not
// write what the playing one reads, and the playing one sounds as it would alone.
TEST(PluginThreads, AnInstanceMadeWhileAnotherPlaysLeavesItsSoundAlone) {
  auto play = [](PluginHost& host) { return playNotes(host, 0, 48, 200, 40, 30); };
  std::vector<float> alone, got;
  {
    PluginHost host(44100, 128);
    alone = play(host);
  }
  PluginHost a(44100, 128);
  std::atomic<bool> done{false};
  std::thread player([&] {
    got = play(a);
    done.store(true);
  });
  for (int made = 0; made < 50 && !done.load(); ++made) PluginHost extra(44100, 128);
  player.join();
  EXPECT_GT(peakOf(alone), 0.0f);
  EXPECT_EQ(got, alone);
}

}  // namespace
}  // namespace ember::lv2test
