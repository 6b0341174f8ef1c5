// Watching a song source while it plays on the virtual device with a stepped clock: a save by
// write and a save by rename each swap the new song in at the position rendered so far, so that
// what plays from there equals `ember render` of the new song started at that position; a broken
// save leaves the music as it was and gives the compiler's first error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "audio/sound_control.h"
#include "audio/soundout.h"
#include "audio/virtual_device.h"
#include "dsp/lfo.h"
#include "ember/watch.h"
#include "player/player.h"
#include "songlib/song_source.h"
#include "support/child_process.h"
#include "support/player_songs.h"

namespace ember {
namespace {

namespace fs = std::filesystem;

uint64_t framesRendered = 0;

void countingRender(void* context, float* buffer, uint32_t frames) {
  RenderCallback(context, buffer, frames);
  framesRendered += frames;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ember_watch_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "song.toml").string();
    first_ = songlib::decompileSong(testsupport::shortMusicSong());
    // The same song with the first patch's first oscillator in another mode.
    second_ = std::regex_replace(first_, std::regex("osc1 = \\{ mode = \"[a-z]+\""), "osc1 = { mode = \"pulse\"",
                                 std::regex_constants::format_first_only);
    broken_ = std::regex_replace(first_, std::regex("division = 96"), "division = \"x\"");
    ASSERT_NE(second_, first_);
    ASSERT_NE(broken_, first_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void saveByWrite(const std::string& text) const { std::ofstream(file_, std::ios::binary | std::ios::trunc) << text; }
  void saveByRename(const std::string& text) const {
    const std::string temp = (dir_ / ".song.toml.swp").string();
    std::ofstream(temp, std::ios::binary) << text;
    fs::rename(temp, file_);
  }

  // `ember render --pcm16 --raw` of text from startMs.
  std::vector<int16_t> render(const std::string& text, int64_t startMs) const {
    const std::string src = (dir_ / "ref.toml").string(), out = (dir_ / "ref.raw").string();
    std::ofstream(src, std::ios::binary) << text;
    const std::string cmd = std::string(EMBER_BUILD_DIR "/ember render ") + src + " --pcm16 --raw --seed 0 --start " +
                            std::to_string(startMs) + " -o " + out;
    EXPECT_EQ(testsupport::runShell(cmd).status, 0);
    const std::vector<uint8_t> bytes = testsupport::readFile(out);
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }

  fs::path dir_;
  std::string file_, first_, second_, broken_;
};

TEST_F(WatchTest, SaveSwapsTheSongInAtThePositionReachedAndABrokenOneChangesNothing) {
  constexpr uint32_t kStep = 16384;  // bytes of the ring played per step
  constexpr uint64_t kSwapFrame = 10 * kStep / 4;  // 40960 frames: 928.79 ms, not a whole ms
  constexpr uint64_t kEndFrame = 24 * kStep / 4;
  for (const bool byRename : {false, true}) {
    SCOPED_TRACE(byRename ? "save by rename" : "save by write");
    saveByWrite(first_);
    tool::SourceWatch watch(file_);
    lfoUseFixedSeed(0);
    std::optional<tool::SongInput> current = tool::readSongInput(file_);
    ASSERT_TRUE(current->fromSource);
    std::string error;
    playerInit(1000);
    ASSERT_TRUE(playerLoadChecked(current->bytes.data(), current->bytes.size(), OUTPUT_RATE, error)) << error;

    VirtualRingDevice device(VIRTUAL_CLOCK_STEPPED);
    device.startCapture(RING_BYTES + 4 * kEndFrame);
    soundUseDevice(&device, false);
    framesRendered = 0;
    ASSERT_NE(soundOpen(countingRender, nullptr, nullptr), 0u);
    soundLock();
    playerPlay(0);
    soundUnlock();
    auto playTo = [&](uint64_t frame) {
      while (framesRendered < frame) {
        device.advance(kStep);
        soundWorkerPass();
      }
    };
    playTo(kSwapFrame);
    ASSERT_EQ(framesRendered, kSwapFrame);
    EXPECT_FALSE(watch.saved()) << "nothing saved yet";

    byRename ? saveByRename(second_) : saveByWrite(second_);
    ASSERT_TRUE(watch.saved());
    tool::Reload good = tool::reloadSong(file_);
    ASSERT_TRUE(good.song) << good.error;
    soundLock();
    tool::playerReplaceSong(*good.song, static_cast<int64_t>(framesRendered));
    soundUnlock();
    current = std::move(good.song);
    playTo(kSwapFrame + 8 * kStep / 4);

    byRename ? saveByRename(broken_) : saveByWrite(broken_);
    ASSERT_TRUE(watch.saved());
    const tool::Reload bad = tool::reloadSong(file_);
    EXPECT_FALSE(bad.song);
    EXPECT_EQ(bad.error, file_ + ":4:12: division must be an integer");
    playTo(kEndFrame + RING_BYTES / 4);  // a ring more: what was rendered up to kEndFrame is heard
    soundClose();
    soundUseDevice(nullptr, true);

    const std::vector<uint8_t> bytes = device.captured();
    ASSERT_EQ(bytes.size(), RING_BYTES + 4 * kEndFrame);
    std::vector<int16_t> heard(2 * kEndFrame);
    std::memcpy(heard.data(), bytes.data() + RING_BYTES, heard.size() * 2);

    // Up to the swap the first song from 0; from there the second from the last whole ms before
    // the swap, less the frames between that ms and the swap.
    const std::vector<int16_t> before = render(first_, 0);
    const int64_t swapMs = kSwapFrame * 1000 / OUTPUT_RATE;
    const uint64_t skip = kSwapFrame - static_cast<uint64_t>(swapMs) * OUTPUT_RATE / 1000;
    ASSERT_EQ(swapMs, 928);
    ASSERT_EQ(skip, 36u);
    const std::vector<int16_t> after = render(second_, swapMs);
    ASSERT_GE(before.size(), 2 * kEndFrame);
    ASSERT_GE(after.size(), 2 * (skip + kEndFrame - kSwapFrame));
    for (uint64_t n = 0; n < 2 * kSwapFrame; ++n)
      ASSERT_EQ(heard[n], before[n]) << "sample " << n << " before the swap";
    bool changed = false;
    for (uint64_t n = 2 * kSwapFrame; n < 2 * kEndFrame; ++n) {
      ASSERT_EQ(heard[n], after[n - 2 * kSwapFrame + 2 * skip]) << "sample " << n << " after the swap";
      changed = changed || heard[n] != before[n];
    }
    EXPECT_TRUE(changed) << "the second song sounds like the first: the test proves nothing";
  }
}

TEST_F(WatchTest, SavesOfOtherFilesInTheDirectoryAreNotSeen) {
  saveByWrite(first_);
  tool::SourceWatch watch(file_);
  std::ofstream((dir_ / "other.toml").string()) << first_;
  fs::rename(dir_ / "other.toml", dir_ / "third.toml");
  EXPECT_FALSE(watch.saved());
  saveByWrite(first_);
  EXPECT_TRUE(watch.saved());
  EXPECT_FALSE(watch.saved()) << "each save is reported once";
}

}  // namespace
}  // namespace ember
