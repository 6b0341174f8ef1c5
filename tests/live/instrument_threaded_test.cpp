// The live instrument's handover under threads: new songs offered while another thread renders
// period after period, as the audio callback does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "live/instrument.h"
#include "songlib/song_model.h"

namespace ember::live {
namespace {

TEST(InstrumentThreads, SongsOfferedWhileRenderingAreAllTaken) {
  Instrument instrument;
  auto song = [](int mode) {
    songlib::SongModel m = songlib::makeSong();
    m.patches[0].bytes[2] = static_cast<uint8_t>(mode);
    return tool::songInputFromBytes("test", songlib::encodeSong(m));
  };
  instrument.start(song(1), 48000, false, identityChannelMap());
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    std::vector<float> out(2 * 128);
    const MidiEvent note{5, 3, {0x90, 60, 100}};
    instrument.processInterleaved(&note, 1, out.data(), 128);
    while (!stop.load()) {
      instrument.queue().push(MidiEvent{0, 3, {0xB0, 7, 100}}, 0);
      instrument.processInterleaved(nullptr, 0, out.data(), 128);
    }
  });
  for (int i = 0; i < 20; ++i) instrument.offer(song(1 + i % 3));
  stop.store(true);
  audio.join();
  EXPECT_EQ(instrument.status().songsApplied.load(), 20u);
  EXPECT_EQ(instrument.status().held[0].load(), 1u);
}

}  // namespace
}  // namespace ember::live
