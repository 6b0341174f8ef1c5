// The sound output's worker pass against the virtual device with a stepped clock (no worker
// thread: the test makes each pass), and the float to 16-bit conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/sound_control.h"
#include "audio/soundout.h"
#include "audio/virtual_device.h"

namespace ember {
namespace {

// A callback whose every float converts exactly: sample n of the stream is (n mod 2000) - 1000
// in 16-bit units. Each call continues the stream where the previous one stopped.
struct RampSource {
  uint32_t calls = 0;
  uint32_t frames = 0;
  uint32_t lastFrames = 0;
  uint32_t next = 0;

  static int16_t sampleAt(uint32_t n) { return static_cast<int16_t>(static_cast<int32_t>(n % 2000) - 1000); }

  static void render(void* context, float* buffer, uint32_t count) {
    auto* r = static_cast<RampSource*>(context);
    for (uint32_t i = 0; i < count * 2; ++i) buffer[i] = static_cast<float>(sampleAt(r->next++)) / 32768.0f;
    ++r->calls;
    r->frames += count;
    r->lastFrames = count;
  }
};

// Records each lock the worker makes.
class RecordingDevice : public VirtualRingDevice {
 public:
  RecordingDevice() : VirtualRingDevice(VIRTUAL_CLOCK_STEPPED) {}
  RingResult lock(uint32_t offset, uint32_t bytes, RingRegions& regions) override {
    const RingResult r = VirtualRingDevice::lock(offset, bytes, regions);
    locks.push_back(regions);
    return r;
  }
  std::vector<RingRegions> locks;
};

class WorkerPass : public ::testing::Test {
 protected:
  void SetUp() override {
    soundUseDevice(&device, false);
    ASSERT_EQ(soundOpen(&RampSource::render, &source, nullptr), 0xFFFFFFFFu);
    device.startCapture(8 * RING_BYTES);
  }
  void TearDown() override {
    soundClose();
    soundUseDevice(nullptr, true);
  }
  void step(uint32_t bytes) {
    device.advance(bytes);
    soundWorkerPass();
  }
  // The captured stream after the first ring of zeros, as samples.
  std::vector<int16_t> playedAfterFirstRing() {
    std::vector<uint8_t> bytes = device.captured();
    EXPECT_GE(bytes.size(), RING_BYTES);
    for (uint32_t i = 0; i < RING_BYTES && i < bytes.size(); ++i)
      if (bytes[i] != 0) {
        ADD_FAILURE() << "first ring not silent at byte " << i;
        break;
      }
    std::vector<int16_t> samples((bytes.size() - RING_BYTES) / 2);
    std::memcpy(samples.data(), bytes.data() + RING_BYTES, samples.size() * 2);
    return samples;
  }

  RecordingDevice device;
  RampSource source;
};

TEST_F(WorkerPass, UnchangedCursorMakesNoCallback) {
  soundWorkerPass();
  EXPECT_EQ(source.calls, 0u);
  step(28);  // 7 frames: still below the first 32-byte boundary
  EXPECT_EQ(source.calls, 0u);
  EXPECT_TRUE(device.locks.empty());
  step(4);
  EXPECT_EQ(source.calls, 1u);
  EXPECT_EQ(source.lastFrames, 8u);
  soundWorkerPass();
  EXPECT_EQ(source.calls, 1u);
}

TEST_F(WorkerPass, RendersExactlyTheFramesFreedInWholeRuns) {
  // Cursor, then the frames that pass renders: the 32-byte rounding carries over.
  const struct {
    uint32_t advance, frames;
  } steps[] = {
      {4012, 1000},  // cursor 4012: target 4000
      {100, 24},  // cursor 4112: target 4096
      {15, 0},  // cursor 4127: still 4096
      {1, 8},  // cursor 4128: 4128
      {8200, 2048},  // cursor 12328: 12320
  };
  uint32_t total = 0;
  for (const auto& s : steps) {
    const uint32_t before = source.frames;
    step(s.advance);
    EXPECT_EQ(source.frames - before, s.frames) << "after advancing " << s.advance;
    total += s.advance;
  }
  EXPECT_EQ(source.frames, (total & ~31u) / 4);
}

TEST_F(WorkerPass, CursorBehindWritePositionFillsTwoRegionsThatContinueTheFloats) {
  step(60010);  // write position 60000
  ASSERT_EQ(device.locks.size(), 1u);
  step(9990);  // cursor 70000, 4464 in the ring: behind the write position
  ASSERT_EQ(device.locks.size(), 2u);
  const RingRegions& r = device.locks[1];
  EXPECT_EQ(r.firstBytes, RING_BYTES - 60000);
  ASSERT_NE(r.second, nullptr);
  EXPECT_EQ(r.secondBytes, 4448u);
  EXPECT_EQ(source.lastFrames, (r.firstBytes + r.secondBytes) / 4);
  // Play the ring round once more: what the card plays is the ramp without a seam.
  device.advance(RING_BYTES);
  const std::vector<int16_t> played = playedAfterFirstRing();
  ASSERT_GE(played.size(), (60000u + r.firstBytes + r.secondBytes) / 2);
  for (uint32_t n = 0; n < (60000u + r.firstBytes + r.secondBytes) / 2; ++n)
    ASSERT_EQ(played[n], RampSource::sampleAt(n)) << "sample " << n;
}

TEST_F(WorkerPass, PlayedStreamIsTheCallbackStreamAfterTheFirstRing) {
  // Uneven steps over several rings, each well inside one ring.
  const uint32_t steps[] = {3528, 3700, 17, 40000, 9999, 4, 65000, 12345, 30000, 777, 50000};
  uint32_t total = 0;
  for (uint32_t s : steps) {
    step(s);
    total += s;
  }
  device.advance(RING_BYTES);  // the last writes play
  const std::vector<int16_t> played = playedAfterFirstRing();
  const uint32_t written = (total & ~31u) / 2;
  ASSERT_GE(played.size(), written);
  for (uint32_t n = 0; n < written; ++n) ASSERT_EQ(played[n], RampSource::sampleAt(n)) << "sample " << n;
  EXPECT_EQ(soundUnderruns(), 0u);
}

TEST_F(WorkerPass, CountsUnderrunsWhenTheCursorOvertakesTheWritePosition) {
  const struct {
    uint32_t advance, underruns;
  } steps[] = {
      {RING_BYTES - 32, 0},  // the ring of zeros, nearly all played: still in time
      {32, 0},
      {RING_BYTES, 1},  // a whole ring since the last pass: the modulo distance is 0
      {4096, 1},
      {RING_BYTES + 4096, 2},
      {RING_BYTES * 3, 3},  // several rings count once: one late pass
  };
  for (const auto& s : steps) {
    step(s.advance);
    EXPECT_EQ(soundUnderruns(), s.underruns) << "after advancing " << s.advance;
  }
  // A new open starts the count afresh.
  soundClose();
  ASSERT_EQ(soundOpen(&RampSource::render, &source, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(soundUnderruns(), 0u);
}

TEST_F(WorkerPass, LostCursorIsRestoredAndThePassGoesOn) {
  device.advance(4096);
  device.loseNow();
  soundWorkerPass();
  EXPECT_EQ(device.restoreCount(), 1u);
  EXPECT_EQ(source.frames, 1024u);
}

TEST_F(WorkerPass, LostLockSkipsItsSpan) {
  device.advance(4096);
  device.loseAtNextLock();
  soundWorkerPass();
  EXPECT_EQ(device.restoreCount(), 1u);
  EXPECT_EQ(source.calls, 0u);  // the cursor read again finds nothing more to fill
  step(4096);
  EXPECT_EQ(source.frames, 1024u);
  device.advance(RING_BYTES);
  const std::vector<int16_t> played = playedAfterFirstRing();
  // The skipped span keeps the ring's old zeros; the next span starts the stream.
  for (uint32_t n = 0; n < 2048; ++n) ASSERT_EQ(played[n], 0) << n;
  for (uint32_t n = 0; n < 2048; ++n) ASSERT_EQ(played[2048 + n], RampSource::sampleAt(n)) << n;
}

TEST_F(WorkerPass, UnrestorableDeviceEndsEachPassAndRecoversLater) {
  device.failRestores(2);
  device.advance(4096);
  device.loseNow();
  soundWorkerPass();
  EXPECT_EQ(device.restoreCount(), 1u);  // one try a pass: the lock is not held while it fails
  soundWorkerPass();
  EXPECT_EQ(device.restoreCount(), 2u);
  EXPECT_EQ(source.calls, 0u);
  soundWorkerPass();
  EXPECT_EQ(device.restoreCount(), 3u);
  EXPECT_EQ(source.frames, 1024u);
}

TEST_F(WorkerPass, PositionCountsBytesPlayedAndRepeatsWhenTheWorkerIsLate) {
  EXPECT_EQ(soundGetPosition(), -65536);
  step(4000);
  EXPECT_EQ(soundGetPosition(), 4000 - 65536);
  device.advance(10000);  // no pass: the position follows the cursor
  EXPECT_EQ(soundGetPosition(), 14000 - 65536);
  device.advance(6416);  // 16384 bytes past the write position: late, the last answer stands
  EXPECT_EQ(soundGetPosition(), 14000 - 65536);
  soundWorkerPass();
  EXPECT_EQ(soundGetPosition(), 20416 - 65536);
  for (int i = 0; i < 5; ++i) step(16000);
  EXPECT_EQ(soundGetPosition(), 20416 + 5 * 16000 - 65536);
}

class FailingDevice : public VirtualRingDevice {
 public:
  FailingDevice() : VirtualRingDevice(VIRTUAL_CLOCK_STEPPED) {}
  bool open() override { return false; }
};

TEST(SoundOpen, FailsWithoutADeviceAndStaysClosed) {
  FailingDevice device;
  RampSource source;
  soundUseDevice(&device, false);
  EXPECT_EQ(soundOpen(&RampSource::render, &source, nullptr), 0u);
  EXPECT_EQ(soundIsOpen(), 0);
  EXPECT_STREQ(soundDeviceName(), "");
  soundWorkerPass();
  EXPECT_EQ(soundGetPosition(), 0);  // nothing was opened: the cleared record
  EXPECT_EQ(source.calls, 0u);
  soundClose();
  soundUseDevice(nullptr, true);
}

TEST(ConvertToPcm16, ScalesRoundsToEvenClampsAndZeroesNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {1.0f, 32600},
      {0.5f, 16384},
      {-1.0f, -32600},
      {0.99f, 32440},
      {2.0f, 32600},
      {0.0f, 0},
      {-0.0f, 0},
      {0.25f, 8192},
      {-0.99f, -32440},
      // ties go to even
      {0.5f / 32768.0f, 0},
      {1.5f / 32768.0f, 2},
      {2.5f / 32768.0f, 2},
      {-1.5f / 32768.0f, -2},
      // the limits, and far beyond the 32-bit range
      {32600.0f / 32768.0f, 32600},
      {32601.0f / 32768.0f, 32600},
      {-32601.0f / 32768.0f, -32600},
      {65536.0f, 32600},
      {1e30f, 32600},
      {-1e30f, -32600},
      {inf, 32600},
      {-inf, -32600},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    int16_t out = 12345;
    convertToPcm16(&c.in, 1, &out);
    EXPECT_EQ(out, c.out) << "in " << c.in;
  }
  // The table in one call, from every offset and at every length: each sample converts as it
  // does alone, whether it falls in a run of eight or in the rest after the runs.
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  float in[kCases];
  for (size_t k = 0; k < kCases; ++k) in[k] = cases[k].in;
  for (size_t first = 0; first < kCases; ++first) {
    for (size_t count = 0; first + count <= kCases; ++count) {
      int16_t out[kCases + 1];
      out[count] = 12345;
      convertToPcm16(in + first, static_cast<uint32_t>(count), out);
      for (size_t k = 0; k < count; ++k) EXPECT_EQ(out[k], cases[first + k].out) << "in " << in[first + k];
      EXPECT_EQ(out[count], 12345) << "wrote past " << count;
    }
  }
}

TEST(ConvertToPcm16, VolumeScalesTheGain) {
  VirtualRingDevice device(VIRTUAL_CLOCK_STEPPED);
  soundUseDevice(&device, false);
  soundSetVolume(0.25f);
  ASSERT_NE(soundOpen(&RampSource::render, nullptr, nullptr), 0u);  // open sets full scale
  const float in[4] = {1.0f, 0.5f, -1.0f, 0.99f};
  int16_t out[4];
  convertToPcm16(in, 4, out);
  EXPECT_EQ(out[0], 32600);
  soundSetVolume(0.5f);  // gain 16384
  convertToPcm16(in, 4, out);
  EXPECT_EQ(out[0], 16384);
  EXPECT_EQ(out[1], 8192);
  EXPECT_EQ(out[2], -16384);
  EXPECT_EQ(out[3], 16220);  // 0.99 x 16384 = 16220.16
  soundSetVolume(1.0f);
  soundClose();
  soundUseDevice(nullptr, true);
}

}  // namespace
}  // namespace ember
