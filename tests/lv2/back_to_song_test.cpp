// From the DAW back to the player: the bank of a saved plugin state becomes a song source
// (`ember bank`), `ember import-midi` makes a song of it with a MIDI file, and that song plays
// bit for bit as the restored plugin plays the same events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lilv_host.h"
#include "songlib/song_source.h"
#include "support/child_process.h"
#include "support/player_songs.h"
#include "test_support.h"

namespace ember::lv2test {
namespace {

namespace fs = std::filesystem;

using testsupport::runProgram;

const std::string kEmber = std::string(EMBER_BUILD_DIR) + "/ember";

class BackToSong : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("ember_lv2_back_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A plugin with an edited bank, its state saved where a host would keep it.
  void saveEditedState(const std::string& dir) {
    PluginHost host;
    host.setInt(0, std::string(kPrefix) + "patch.osc1.color", 3);
    host.setInt(0, std::string(kPrefix) + "globals.reverb.gain", 110);
    host.run(64);
    LilvState* state = host.saveState(dir);
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(lilv_state_save(world(), host.urids().mapFeature(), host.urids().unmapFeature(), state, nullptr,
                              dir.c_str(), "state.ttl"),
              0);
    lilv_state_free(state);
  }

  fs::path dir_;
};

TEST_F(BackToSong, TheImportedSongPlaysAsThePluginDid) {
  const std::string session = path("session/plugins/ember/state1");
  saveEditedState(session);
  // The verb finds the state in a session folder.
  auto bank = runProgram({kEmber, "bank", path("session"), "-o", path("bank.toml")});
  ASSERT_EQ(bank.status, 0) << bank.err;
  const songlib::SongModel source = songlib::compileSongFile(path("bank.toml"));
  EXPECT_EQ(source.patches.at(0).bytes[6], 3);
  EXPECT_EQ(source.globals.at(3), 110);

  // The DAW's MIDI file: here the embedded song's notes.
  ASSERT_EQ(runProgram({kEmber, "export-midi", "-o", path("song.mid")}).status, 0);
  auto imported = runProgram(
      {kEmber, "import-midi", path("song.mid"), "--patches", path("bank.toml"), "-o", path("song.bin")});
  ASSERT_EQ(imported.status, 0) << imported.err;

  const uint64_t frames = 20 * 44100;
  const std::vector<float> song = emberRender({path("song.bin")}, frames);
  PluginHost restored;
  LilvState* state = lilv_state_new_from_file(world(), restored.urids().mapFeature(), nullptr,
                                              (session + "/state.ttl").c_str());
  ASSERT_NE(state, nullptr);
  restored.restoreState(state);
  lilv_state_free(state);
  restored.activate();
  const std::vector<float> played = renderMessages(
      restored, songMessages(testsupport::readFile(path("song.bin")), 44100, frames), frames, {256});
  EXPECT_EQ(firstDifference(played, song), -1);
  EXPECT_NE(firstDifference(song, emberRender({}, frames)), -1);  // the edits are in the song
}

TEST_F(BackToSong, TheVerbRefusesWhatHoldsNoBank) {
  saveEditedState(path("good"));
  std::ifstream in(path("good/state.ttl"));
  std::string state{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t at = state.find("bankChunk");
  ASSERT_NE(at, std::string::npos) << state;
  // The chunk's base64 text, between the quotes that follow the property.
  const size_t open = state.find_first_of('"', at);
  const size_t first = state.find_first_not_of('"', open);
  const size_t close = state.find('"', first);
  std::string damaged = state;
  damaged.replace(first, close - first, "QUJDREVGR0g=");  // "ABCDEFGH"
  std::ofstream(path("damaged.ttl")) << damaged;
  std::ofstream(path("other.ttl")) << "<urn:x> <urn:y> \"z\" .\n";
  std::ofstream(path("broken.ttl")) << "<urn:x> <urn:y> \n";
  fs::create_directories(path("empty"));

  struct Case {
    std::string input, message;
  };
  for (const Case& c :
       {Case{path("missing.ttl"), "no such file"}, Case{path("empty"), "no state.ttl"},
        Case{path("broken.ttl"), "not a readable state"}, Case{path("other.ttl"), "holds no ember bank"},
        Case{path("damaged.ttl"), "not an ember bank"}}) {
    auto out = runProgram({kEmber, "bank", c.input, "-o", path("out.toml")});
    EXPECT_EQ(out.status, 2) << c.input << ": " << out.err;
    EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
    EXPECT_FALSE(fs::exists(path("out.toml")));
  }
}

}  // namespace
}  // namespace ember::lv2test
