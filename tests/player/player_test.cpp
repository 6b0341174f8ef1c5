// Playback control: load, play with the seek, stop with the fade, the render loop's mixing and
// chunking, and the timeline table.
#include "player/player.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "support/player_songs.h"

namespace ember {
namespace {

using songlib::SongModel;

class PlayerTest : public ::testing::Test {
 protected:
  void load(const SongModel& m, uint32_t rate = 44100) {
    std::string error;
    ASSERT_TRUE(testsupport::loadIntoPlayer(m, image_, rate, &error)) << error;
  }
  // Renders frames in calls of chunk frames; the interleaved output.
  static std::vector<float> render(uint32_t frames, uint32_t chunk, int mix = 0, float fill = 0.0f) {
    std::vector<float> out(2 * static_cast<size_t>(frames), fill);
    for (uint32_t at = 0; at < frames; at += chunk) {
      uint32_t n = std::min(chunk, frames - at);
      playerRender(out.data() + 2 * static_cast<size_t>(at), n, mix);
    }
    return out;
  }
  void TearDown() override {
    playerUnload();
    thePlayer().fadeStep.store(0.0f);
  }
  std::vector<uint8_t> image_;
};

// A song with an event every 10 ticks on channel 0 (notes and controller 1), so that the
// sequencer position says how far playback has gone.
SongModel denseSong() {
  SongModel m = testsupport::embeddedTimingSong();
  for (int i = 0; i < 300; ++i) {
    m.addNote(0, 10 * i, 40 + i % 40, 100, 5);
    m.addController(0, 10 * i, 1, i % 128);
  }
  return m;
}

TEST_F(PlayerTest, LoadAndRejection) {
  SongModel bad = songlib::makeSong();
  bad.patches.clear();
  std::string error;
  EXPECT_FALSE(testsupport::loadIntoPlayer(bad, image_, 44100, &error));
  EXPECT_NE(error.find("patch map"), std::string::npos) << error;
  EXPECT_EQ(thePlayer().songLoaded.load(), 0u);
  playerPlay(0);
  EXPECT_EQ(playerIsPlaying(), 0);
  EXPECT_EQ(render(64, 64, 1, 0.25f), std::vector<float>(128, 0.25f));  // a mixing caller's samples stay
  EXPECT_EQ(render(64, 64, 0, 0.25f), std::vector<float>(128, 0.0f));

  // The trusted loader rejects a block over its limit and leaves the player unloaded.
  load(songlib::makeSong());
  std::vector<uint8_t> over = songlib::encodeSong(songlib::makeSong());
  over[12 + 10 + 64 + 1] = 0x80;  // global block of 32791 bytes
  EXPECT_EQ(playerLoad(over.data(), 44100), 0);
  EXPECT_EQ(thePlayer().songLoaded.load(), 0u);
}

TEST_F(PlayerTest, PlayFromZeroStepsBeforeTheFirstSample) {
  SongModel m = denseSong();
  m.patches.push_back(songlib::defaultPatch());
  m.addProgram(0, 0, 1);
  load(m);
  EXPECT_EQ(playerIsPlaying(), 0);  // loaded and stopped
  playerPlay(0);
  EXPECT_EQ(playerIsPlaying(), 1);
  EXPECT_EQ(thePlayer().stepSamplesLeft, 0u);
  EXPECT_EQ(thePlayer().fadeGain.load(), 1.0f);
  render(1, 1);
  EXPECT_EQ(playerSynthState().channelControls[0].program, 1);
  EXPECT_EQ(thePlayer().sequencer.currentTick, 0u);
  // The note-off 5 ticks of 127.9999 samples later: 639 samples, one already rendered.
  EXPECT_EQ(thePlayer().sequencer.nextTick, 5u);
  EXPECT_EQ(thePlayer().stepSamplesLeft, 638u);
}

TEST_F(PlayerTest, SeekLeavesTheSequencerWhereRenderingWouldHaveLeftIt) {
  load(denseSong());
  for (int32_t ms : {1, 250, 1003, 4321}) {
    SCOPED_TRACE(ms);
    playerPlay(0);
    uint32_t target = static_cast<uint32_t>(static_cast<int64_t>(ms) * 44100 / 1000);
    render(target, 997);
    const Sequencer rendered = thePlayer().sequencer;
    const uint32_t left = thePlayer().stepSamplesLeft, remainder = thePlayer().stepRemainder;
    const uint8_t controller = playerSynthState().channelControls[0].controller[1];

    playerPlay(ms);
    EXPECT_EQ(thePlayer().sequencer.currentTick, rendered.currentTick);
    EXPECT_EQ(thePlayer().sequencer.nextTick, rendered.nextTick);
    EXPECT_EQ(thePlayer().stepSamplesLeft, left);
    EXPECT_EQ(thePlayer().stepRemainder, remainder);
    EXPECT_EQ(playerSynthState().channelControls[0].controller[1], controller);
    EXPECT_EQ(thePlayer().songLoaded.load(), 1u);
    EXPECT_EQ(playerIsPlaying(), 1);
  }
}

TEST_F(PlayerTest, SeekPastTheEndRendersTheTail) {
  load(denseSong());
  playerPlay(3600000);
  EXPECT_EQ(thePlayer().playState.load(), PLAY_ENDED);
  EXPECT_EQ(playerIsPlaying(), 0);
  EXPECT_EQ(thePlayer().sequencer.nextTick, 0xFFFFFFFFu);
  render(300, 300);  // the engine runs on without steps
  EXPECT_EQ(thePlayer().playState.load(), PLAY_ENDED);
}

TEST_F(PlayerTest, NegativeTimesAndUnloadedPlayerAreIgnored) {
  playerPlay(0);  // nothing loaded
  EXPECT_EQ(thePlayer().playState.load(), PLAY_STOPPED);
  load(denseSong());
  playerPlay(-1);
  EXPECT_EQ(playerIsPlaying(), 0);
  playerPlay(0);
  render(5000, 5000);
  const uint32_t tick = thePlayer().sequencer.currentTick;
  playerPlay(-100);
  playerStop(-100);
  EXPECT_EQ(playerIsPlaying(), 1);
  EXPECT_EQ(thePlayer().fadeStep.load(), 0.0f);
  EXPECT_EQ(thePlayer().sequencer.currentTick, tick);
}

TEST_F(PlayerTest, ZeroSampleRatePlaysNothing) {
  load(denseSong(), 0);
  playerPlay(0);
  EXPECT_EQ(playerIsPlaying(), 0);
}

TEST_F(PlayerTest, RenderingInPiecesEqualsRenderingAtOnce) {
  load(testsupport::shortMusicSong());
  const uint32_t frames = 30000;
  playerPlay(0);
  const std::vector<float> whole = render(frames, frames);
  const uint32_t tick = thePlayer().sequencer.currentTick;
  for (uint32_t chunk : {1u, 7u, 128u, 4096u}) {
    playerPlay(0);
    EXPECT_EQ(render(frames, chunk), whole) << chunk;
    EXPECT_EQ(thePlayer().sequencer.currentTick, tick) << chunk;
  }
}

TEST_F(PlayerTest, RenderMixAddsAndNullBufferIsIgnored) {
  load(testsupport::shortMusicSong());
  playerPlay(0);
  const std::vector<float> replaced = render(2000, 500);
  playerPlay(0);
  std::vector<float> added = render(2000, 500, 1, 0.5f);
  for (size_t i = 0; i < added.size(); ++i) ASSERT_EQ(added[i], 0.5f + replaced[i]) << i;
  playerRender(nullptr, 100, 0);
  playerStop(0);
  EXPECT_EQ(render(100, 100, 1, 0.25f), std::vector<float>(200, 0.25f));  // stopped, no fade
  EXPECT_EQ(render(100, 100, 0, 0.25f), std::vector<float>(200, 0.0f));
}

TEST_F(PlayerTest, FadeOfOneSecondInOneCall) {
  load(denseSong());
  playerPlay(0);
  playerStop(1000);
  EXPECT_EQ(thePlayer().fadeStep.load(), 1.0f / 44100.0f);
  EXPECT_EQ(playerIsPlaying(), 1);  // playback goes on during the fade
  // In double the gain is a hair above 0 after 44100 frames (the float step is slightly
  // below 1/44100); the next frame takes it below 0, so it stops there.
  render(44100, 44100);
  EXPECT_GT(thePlayer().fadeGain.load(), 0.0f);
  EXPECT_LT(thePlayer().fadeGain.load(), 1e-6f);
  EXPECT_EQ(playerIsPlaying(), 1);
  render(1, 1);
  EXPECT_EQ(thePlayer().fadeGain.load(), 0.0f);
  EXPECT_EQ(thePlayer().playState.load(), PLAY_STOPPED);
  EXPECT_EQ(thePlayer().fadeStep.load(), 1.0f / 44100.0f);  // stays set until the next play
  playerPlay(0);
  EXPECT_EQ(thePlayer().fadeStep.load(), 0.0f);
}

TEST_F(PlayerTest, FadeOfOneSecondInChunks) {
  // Stored to float at the end of each call of 4096 frames, the gain reaches 0 at frame 44100.
  load(denseSong());
  playerPlay(0);
  playerStop(1000);
  render(44099, 4096);
  EXPECT_EQ(playerIsPlaying(), 1);
  render(1, 1);
  EXPECT_EQ(playerIsPlaying(), 0);
}

TEST_F(PlayerTest, FadeScalesEveryFrameFromTheCurrentGain) {
  load(denseSong());
  playerPlay(0);
  playerStop(1000);
  render(22050, 4096);
  playerStop(0);  // stopped mid-fade: the gain stays where it was, the step stays set
  EXPECT_EQ(playerIsPlaying(), 0);
  const float g0 = thePlayer().fadeGain.load();
  const float step = thePlayer().fadeStep.load();
  ASSERT_GT(g0, 0.49f);
  ASSERT_LT(g0, 0.51f);
  // A mixing caller's samples are scaled too: the first frame by the gain itself.
  std::vector<float> out = render(4, 4, 1, 1.0f);
  double g = g0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out[2 * i], static_cast<float>(g)) << i;
    EXPECT_EQ(out[2 * i + 1], static_cast<float>(g)) << i;
    g = g - step;
  }
  // A second stop re-times the rest of the fade from the gain reached.
  playerPlay(0);
  playerStop(1000);
  render(100, 100);
  const float reached = thePlayer().fadeGain.load();
  playerStop(10);
  EXPECT_EQ(thePlayer().fadeStep.load(), reached / 441.0f);
  render(441, 441);  // a rounding residue above 0 is left: one frame more
  EXPECT_EQ(playerIsPlaying(), 1);
  render(1, 1);
  EXPECT_EQ(playerIsPlaying(), 0);
  EXPECT_EQ(render(3, 3, 1, 1.0f), std::vector<float>(6, 0.0f));  // the finished fade's gain is 0
}

TEST_F(PlayerTest, FadeShorterThanOneSampleStopsAtOnce) {
  load(denseSong(), 500);  // 1 ms is half a sample at 500 Hz
  playerPlay(0);
  playerStop(1);
  EXPECT_EQ(playerIsPlaying(), 0);
  EXPECT_EQ(thePlayer().fadeStep.load(), 0.0f);
}

TEST_F(PlayerTest, ZeroFramesOnlyKeepTheFadeBooks) {
  load(denseSong());
  playerPlay(0);
  float dummy[2] = {1.0f, 1.0f};
  playerRender(dummy, 0, 0);
  EXPECT_EQ(thePlayer().stepSamplesLeft, 0u);  // no step was taken
  EXPECT_EQ(thePlayer().sequencer.nextTick, 0u);
  EXPECT_EQ(dummy[0], 1.0f);
}

TEST_F(PlayerTest, TimelineOfTheEmbeddedSongTiming) {
  TimelineEntry* table = reinterpret_cast<TimelineEntry*>(1);
  EXPECT_EQ(playerBuildTimeline(nullptr), 0u);
  EXPECT_EQ(playerBuildTimeline(&table), 0u);  // nothing loaded
  EXPECT_EQ(table, nullptr);

  load(testsupport::embeddedTimingSong());
  ASSERT_EQ(playerBuildTimeline(&table), 3169u);  // 1 + floor(8 x 50689 / 128)
  ASSERT_NE(table, nullptr);
  // 32 slots a bar, each 371519 / 8000 = 46.439875 ms.
  EXPECT_EQ(table[0].time, 0u);
  EXPECT_EQ(table[0].position, 32u);
  EXPECT_EQ(table[1].time, 46u);
  EXPECT_EQ(table[1].position, 1u << 8 | 32u);
  EXPECT_EQ(table[32].time, 1486u);
  EXPECT_EQ(table[32].position, 1u << 16 | 32u);
  EXPECT_EQ(table[3168].time, 147121u);
  EXPECT_EQ(table[3168].position, 99u << 16 | 32u);
}

TEST_F(PlayerTest, TimelineFollowsTheTempoMap) {
  SongModel m = songlib::makeSong(96, 500000);  // 4/4 at 120 bpm: 62.5 ms a slot
  m.addTempo(96 * 4, 1000000, 3, 4, 8);  // from bar 1: 3/4 at 60 bpm
  m.addTempo(96 * 7, 1000000, 5, 0, 8);  // a zero denominator keeps the bar length
  m.songLength = 96 * 10;
  load(m);
  TimelineEntry* table = nullptr;
  ASSERT_EQ(playerBuildTimeline(&table), 1u + 32 + 24 + 24);
  EXPECT_EQ(table[31].time, 1937u);  // 31 x 62.5
  EXPECT_EQ(table[32].time, 2000u);
  EXPECT_EQ(table[32].position, 1u << 16 | 24u);
  EXPECT_EQ(table[33].time, 2125u);  // the new tempo applies from the row after its own
  EXPECT_EQ(table[56].position, 2u << 16 | 24u);
  EXPECT_EQ(table[80].position, 3u << 16 | 0u << 8 | 24u);
  // Building again frees the previous table (the sanitizer would see a leak otherwise).
  ASSERT_EQ(playerBuildTimeline(&table), 81u);
}

TEST_F(PlayerTest, ChannelLevelReadsTheEngineMeter) {
  load(testsupport::shortMusicSong());
  playerPlay(0);
  render(4096, 4096);
  playerSynthState().channelMeter[3][0] = 0.25f;
  playerSynthState().channelMeter[3][1] = 0.5f;
  float l = 0.0f, r = 0.0f;
  playerChannelLevel(3, &l, &r);
  EXPECT_EQ(l, 0.25f);
  EXPECT_EQ(r, 0.5f);
}

}  // namespace
}  // namespace ember
