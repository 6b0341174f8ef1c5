// Event stream generator: the stream bytes of each step (scan order, running status, zero
// differences, overflow into a follow-up stream), the tempo map and the step lengths.
#include "player/sequencer.h"

#include <gtest/gtest.h>

#include "player/player.h"
#include "support/player_songs.h"

namespace ember {
namespace {

using Bytes = std::vector<uint8_t>;
using songlib::SongModel;

class SequencerTest : public ::testing::Test {
 protected:
  void load(const SongModel& m, uint32_t rate = 44100) {
    std::string error;
    ASSERT_TRUE(testsupport::loadIntoPlayer(m, image_, rate, &error)) << error;
    thePlayer().playState.store(PLAY_PLAYING);
  }
  // One step; the stream it wrote, up to and including its end byte.
  static Bytes step() {
    sequencerStep();
    const uint8_t* s = thePlayer().sequencer.stream;
    Bytes out;
    for (int i = 0; i < STREAM_BYTES; ++i) {
      out.push_back(s[i]);
      if (s[i] == STREAM_END) break;
    }
    return out;
  }
  void TearDown() override { playerUnload(); }
  Bytes image_;
};

TEST_F(SequencerTest, ScanOrderAndRunningStatus) {
  SongModel m = songlib::makeSong();
  m.patches.push_back(songlib::defaultPatch());
  m.addNote(2, 0, 60, 100, 10);
  m.addNote(2, 0, 64, 90, 10);
  m.addBend(2, 0, 5, 64);
  m.addController(2, 0, 7, 99);
  m.addController(2, 0, 1, 11);
  m.addProgram(2, 0, 1);
  m.addNote(5, 0, 40, 1, 10);
  m.addController(5, 0, 2, 22);
  m.addController(5, 0, 3, 33);
  load(m);
  // Per channel: program, controllers by number, bend, notes; a status byte only when it changes.
  const Bytes first = {0xC2, 1,  0xB2, 1,    11, 7,  99, 0xE2, 5,    64, 0x92, 60,
                       100,  64, 90,   0xB5, 2,  22, 3,  33,   0x95, 40, 1,    0xFD};
  EXPECT_EQ(step(), first);
  EXPECT_EQ(thePlayer().sequencer.nextTick, 10u);
  // The note-offs at tick 10, each channel with its own status byte.
  EXPECT_EQ(step(), (Bytes{0x92, 60, 0, 64, 0, 0x95, 40, 0, 0xFD}));
  EXPECT_EQ(thePlayer().playState.load(), PLAY_ENDED);
  // The engine received the program and the controllers.
  const ChannelControls& c2 = playerSynthState().channelControls[2];
  EXPECT_EQ(c2.program, 1);
  EXPECT_EQ(c2.controller[1], 11);
  EXPECT_EQ(c2.controller[7], 99);
}

TEST_F(SequencerTest, ZeroDifferenceEventsGoToTheNextStream) {
  SongModel m = songlib::makeSong();
  for (int i = 0; i < 4; ++i) m.patches.push_back(songlib::defaultPatch());
  m.addNote(0, 0, 60, 100, 5);
  m.addProgram(0, 0, 3);
  m.addProgram(0, 0, 4);
  m.addController(0, 0, 7, 50);
  m.addController(0, 0, 7, 40);
  m.addTempo(0, 250000);  // a second entry at tick 0: applied by the second step
  load(m);
  EXPECT_EQ(step(), (Bytes{0xC0, 3, 0xB0, 7, 50, 0x90, 60, 100, 0xFD}));
  EXPECT_EQ(thePlayer().sequencer.tempoFactor, 441u * 500000u);
  EXPECT_EQ(sequencerStepLength(), 0u);  // same tick: zero samples later
  EXPECT_EQ(step(), (Bytes{0xC0, 4, 0xB0, 7, 40, 0xFD}));
  EXPECT_EQ(thePlayer().sequencer.tempoFactor, 441u * 250000u);
  EXPECT_EQ(thePlayer().sequencer.currentTick, 0u);
  EXPECT_EQ(playerSynthState().channelControls[0].program, 4);
}

TEST_F(SequencerTest, AlternatingVelocitiesFromWrappedDifferences) {
  SongModel m = songlib::makeSong();
  for (int t = 0; t < 4; ++t) m.addNoteEvent(7, t, 60, t % 2 ? 0 : 127);
  load(m);
  const TrackIndex& t = thePlayer().song.tracks[7];
  const uint8_t* velocities = t.list[LIST_NOTES] + 4 * t.count[LIST_NOTES];
  EXPECT_EQ(Bytes(velocities, velocities + 4), (Bytes{127, 129, 127, 129}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(step(), (Bytes{0x97, 60, static_cast<uint8_t>(i % 2 ? 0 : 127), 0xFD})) << i;
  EXPECT_EQ(thePlayer().playState.load(), PLAY_ENDED);
}

TEST_F(SequencerTest, OnlyTickZeroEventsEndTheSongInTheFirstStep) {
  SongModel m = songlib::makeSong(128, 371519);
  m.addNoteEvent(0, 0, 60, 100);
  m.addNoteEvent(0, 0, 62, 100);
  load(m);
  EXPECT_EQ(thePlayer().sequencer.tempoFactor, 44100u * 5000u);  // the default before any step
  EXPECT_EQ(step(), (Bytes{0x90, 60, 100, 62, 100, 0xFD}));
  EXPECT_EQ(thePlayer().playState.load(), PLAY_ENDED);
  EXPECT_EQ(thePlayer().sequencer.tempoFactor, 441u * 371519u);
  // Once ended, a step does nothing.
  thePlayer().sequencer.stream[0] = 0;
  sequencerStep();
  EXPECT_EQ(thePlayer().sequencer.stream[0], 0);
}

TEST_F(SequencerTest, NoTempoMapKeepsTheDefaultTempo) {
  SongModel m = songlib::makeSong();
  m.tempo.clear();
  m.addNote(0, 0, 60, 100, 128);
  load(m, 48000);
  EXPECT_EQ(step(), (Bytes{0x90, 60, 100, 0xFD}));
  EXPECT_EQ(thePlayer().sequencer.tempoFactor, 48000u * 5000u);
  EXPECT_EQ(sequencerStepLength(), 24000u);  // a quarter at 120 bpm
}

TEST_F(SequencerTest, TempoFactorIsA32BitProduct) {
  SongModel m = songlib::makeSong(128, 10000000);  // 10 s per quarter: 441 x 10^7 wraps
  m.addNote(0, 0, 60, 100, 1);
  load(m);
  step();
  EXPECT_EQ(thePlayer().sequencer.tempoFactor, static_cast<uint32_t>(441ull * 10000000ull));
}

TEST_F(SequencerTest, StepLengthsCarryTheRemainder) {
  // The embedded song's timing: 441 x 371519 / 1280000 = 127.9999 samples per tick.
  SongModel m = testsupport::embeddedTimingSong();
  const int steps = 2000;
  for (int t = 0; t <= steps; ++t) m.addNoteEvent(0, t, 60, t % 2 ? 0 : 100);
  load(m);
  step();
  const uint64_t tempoFactor = 441ull * 371519ull;
  uint64_t total = 0;
  int short_ = 0;
  for (int k = 1; k <= steps; ++k) {
    uint32_t n = sequencerStepLength();
    EXPECT_TRUE(k != 1 || n == 127u);
    EXPECT_TRUE(k != 2 || n == 128u);
    ASSERT_TRUE(n == 127 || n == 128) << k;
    short_ += n == 127;
    total += n;
    ASSERT_EQ(total, k * tempoFactor / 1280000u) << k;  // no sample lost or gained
    step();
  }
  EXPECT_EQ(short_, 1);
  EXPECT_EQ(thePlayer().stepRemainder, steps * tempoFactor % 1280000u);
}

TEST_F(SequencerTest, OverfullTickContinuesInTheNextStream) {
  // 2100 note-ons at one tick: the first stream is filled to exactly 4096 bytes (status, 2047
  // notes, end), the rest follows zero samples later, then the other channel's note.
  SongModel m = songlib::makeSong();
  for (int i = 0; i < 2100; ++i) m.addNoteEvent(0, 0, i % 128, 1 + i % 127);
  m.addNoteEvent(1, 0, 70, 70);
  load(m);
  Bytes first = step();
  ASSERT_EQ(first.size(), 4096u);
  EXPECT_EQ(first[0], 0x90);
  EXPECT_EQ(first[4093], 2046 % 128);
  EXPECT_EQ(first[4094], 1 + 2046 % 127);
  EXPECT_EQ(thePlayer().sequencer.nextTick, 0u);
  EXPECT_EQ(sequencerStepLength(), 0u);
  Bytes second = step();
  ASSERT_EQ(second.size(), 1 + 2 * 53 + 3 + 1u);
  EXPECT_EQ(second[1], 2047 % 128);
  EXPECT_EQ(second[2], 1 + 2047 % 127);
  EXPECT_EQ(Bytes(second.end() - 4, second.end()), (Bytes{0x91, 70, 70, 0xFD}));
  EXPECT_EQ(thePlayer().playState.load(), PLAY_ENDED);
}

}  // namespace
}  // namespace ember
