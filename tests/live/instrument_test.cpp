// The live instrument without a device: MIDI applied at its frames and through the queue, the
// channel map, messages the engine must never see, and the handover of new patches.
#include "live/instrument.h"

#include <gtest/gtest.h>

#include <vector>

#include "dsp/lfo.h"
#include "player/player.h"
#include "songlib/song_model.h"
#include "support/player_songs.h"
#include "synth/synth.h"

namespace ember::live {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = 256;

tool::SongInput songWith(int oscMode) {
  songlib::SongModel m = songlib::makeSong();
  m.patches[0].bytes[2] = static_cast<uint8_t>(oscMode);
  m.patches.push_back(songlib::defaultPatch());
  return tool::songInputFromBytes("test", songlib::encodeSong(m));
}

// Periods of an instrument, with events for some of them; the output interleaved. The engine is
// one per process: one session at a time.
struct Session {
  Instrument instrument;
  std::vector<float> out;
  explicit Session(tool::SongInput song, const ChannelMap& map = identityChannelMap()) {
    lfoUseFixedSeed(0);
    instrument.start(std::move(song), kRate, false, map);
  }
  void period(std::vector<MidiEvent> events = {}) {
    std::vector<float> buf(2 * kPeriod);
    instrument.processInterleaved(events.data(), events.size(), buf.data(), kPeriod);
    out.insert(out.end(), buf.begin(), buf.end());
  }
};

MidiEvent ev(uint32_t frame, uint8_t s, uint8_t a, uint8_t b = 0) {
  const uint8_t size = (s & 0xF0) == 0xC0 || (s & 0xF0) == 0xD0 ? 2 : (s >= 0xF0 ? 1 : 3);
  return MidiEvent{frame, size, {s, a, b}};
}

bool anySound(const std::vector<float>& v, size_t from = 0) {
  for (size_t i = from; i < v.size(); ++i)
    if (v[i] != 0.0f) return true;
  return false;
}

TEST(ChannelMap, ParsesPairsAndRefusesTheRest) {
  ChannelMap all3 = parseChannelMap("*:3");
  for (int c : all3) EXPECT_EQ(c, 2);
  const ChannelMap m = parseChannelMap("1:2,2:-,*:16,10:10");
  EXPECT_EQ(m[0], 15) << "later pairs override earlier ones";
  EXPECT_EQ(m[9], 9);
  EXPECT_EQ(m[1], 15);
  for (const char* bad : {"", "1", "0:1", "17:1", "1:17", "a:1", "1:2,", "1:2x", "*:*"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseChannelMap(bad), tool::ToolError);
  }
}

TEST(Instrument, EventsSoundFromTheirFrameAndTheQueueAtTheNextPeriod) {
  // The same note given at frame 0 of the second period, queued before it, and at frame 200.
  auto run = [](int how) {
    Session r(songWith(3));
    r.period();
    if (how == 1) r.instrument.queue().push(ev(0, 0x90, 60, 100), 0);
    r.period(how == 0   ? std::vector<MidiEvent>{ev(0, 0x90, 60, 100)}
             : how == 2 ? std::vector<MidiEvent>{ev(200, 0x90, 60, 100)}
                        : std::vector<MidiEvent>{});
    for (int i = 0; i < 3; ++i) r.period();
    EXPECT_EQ(r.instrument.status().held[0].load(), 1u);
    return r.out;
  };
  const std::vector<float> direct = run(0), queued = run(1), later = run(2);
  EXPECT_FALSE(anySound(std::vector<float>(direct.begin(), direct.begin() + 2 * kPeriod))) << "silent before the note";
  EXPECT_TRUE(anySound(direct));
  EXPECT_EQ(direct, queued);
  EXPECT_NE(direct, later) << "the frame of an event counts";
}

TEST(Instrument, ChannelMapAndMessagesTheEngineMustNotSee) {
  std::vector<float> plain;
  {
    Session r(songWith(3));
    r.period({ev(10, 0x92, 60, 100), ev(30, 0xC2, 1)});
    r.period();
    r.period();
    plain = r.out;
  }
  ChannelMap map = identityChannelMap();
  map[0] = 2;  // MIDI channel 1 plays engine channel 3
  map[1] = -1;  // channel 2 is dropped
  Session r(songWith(3), map);
  r.period({ev(10, 0x90, 60, 100), ev(20, 0x91, 62, 100), ev(30, 0xC0, 1)});
  // A system reset (0xFF) would reinitialise the engine; clock and sense bytes mean nothing here.
  r.period({ev(5, 0xFF, 0), ev(6, 0xF8, 0), ev(7, 0xFE, 0)});
  r.period();
  EXPECT_EQ(r.out, plain);
  const LiveStatus& s = r.instrument.status();
  EXPECT_EQ(s.held[0].load(), 0u);
  EXPECT_EQ(s.held[1].load(), 0u);
  EXPECT_EQ(s.held[2].load(), 1u);
  EXPECT_EQ(s.program[2].load(), 1);
  // Note-offs, as 0x80 or as a note-on of velocity 0, and all-notes-off count the keys down.
  r.period({ev(0, 0x90, 61, 90), ev(1, 0x90, 62, 90), ev(2, 0x80, 60, 0), ev(3, 0x90, 61, 0)});
  EXPECT_EQ(s.held[2].load(), 1u);
  r.period({ev(0, 0xB0, 123, 0)});
  EXPECT_EQ(s.held[2].load(), 0u);
}

TEST(Instrument, NewPatchesApplyFromTheNextPeriodAndSoundingNotesGoOn) {
  auto run = [](bool swap) {
    Session r(songWith(3));
    r.period({ev(17, 0x90, 60, 100)});
    r.period();
    if (swap) r.instrument.offer(songWith(2));  // no period runs meanwhile: taken at the next one
    for (int i = 0; i < 6; ++i) r.period();
    EXPECT_EQ(r.instrument.status().songsApplied.load(), swap ? 1u : 0u);
    int32_t counts[CHANNEL_COUNT + 1];
    synthGetVoiceCounts(playerSynthState(), counts);
    EXPECT_EQ(counts[0], 1) << "the note held goes on";
    return r.out;
  };
  const std::vector<float> kept = run(false), swapped = run(true);
  constexpr long swapAt = 4L * kPeriod;  // two periods, interleaved
  EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + swapAt, swapped.begin())) << "nothing changes before";
  EXPECT_FALSE(std::equal(kept.begin() + swapAt, kept.begin() + swapAt + 2 * kPeriod, swapped.begin() + swapAt))
      << "the new patch sounds in the first period after the handover";
  EXPECT_TRUE(anySound(swapped, swapped.size() - 2 * kPeriod));
}

TEST(Instrument, WithPlayTheSongPlaysAsThePlayerRendersIt) {
  const songlib::SongModel song = testsupport::shortMusicSong();
  const std::vector<uint8_t> image = songlib::encodeSong(song);
  std::vector<float> played;
  {
    lfoUseFixedSeed(0);
    Instrument instrument;
    instrument.start(tool::songInputFromBytes("test", image), kRate, true, identityChannelMap());
    std::vector<float> buf(2 * kPeriod);
    for (int i = 0; i < 200; ++i) {
      instrument.processInterleaved(nullptr, 0, buf.data(), kPeriod);
      played.insert(played.end(), buf.begin(), buf.end());
    }
  }
  lfoUseFixedSeed(0);
  playerInit(1000);
  std::string error;
  ASSERT_TRUE(playerLoadChecked(image.data(), image.size(), kRate, error)) << error;
  playerPlay(0);
  std::vector<float> rendered(played.size());
  playerRender(rendered.data(), static_cast<uint32_t>(rendered.size() / 2), 0);
  EXPECT_TRUE(anySound(rendered));
  EXPECT_EQ(played, rendered);
}

}  // namespace
}  // namespace ember::live
