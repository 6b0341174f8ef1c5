// The sound output with its worker thread: wakes, the output lock, close, and the SDL device
// through SDL's dummy and disk drivers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_control.h"
#include "audio/soundout.h"
#include "audio/virtual_device.h"

namespace ember {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Sample n of the stream is (n mod 2000) - 1000 in 16-bit units; the callback also notes
// whether it ever ran while the test thread held the output lock.
struct ThreadedRamp {
  std::atomic<uint32_t> frames{0};
  std::atomic<uint32_t> calls{0};
  std::atomic<bool> testHoldsLock{false};
  std::atomic<bool> ranUnderTestLock{false};
  uint32_t next = 0;  // the worker's alone

  static int16_t sampleAt(uint32_t n) { return static_cast<int16_t>(static_cast<int32_t>(n % 2000) - 1000); }

  static void render(void* context, float* buffer, uint32_t count) {
    auto* r = static_cast<ThreadedRamp*>(context);
    if (r->testHoldsLock.load()) r->ranUnderTestLock.store(true);
    for (uint32_t i = 0; i < count * 2; ++i) buffer[i] = static_cast<float>(sampleAt(r->next++)) / 32768.0f;
    r->frames.fetch_add(count);
    r->calls.fetch_add(1);
  }
};

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    soundUseDevice(&device, true);
    ASSERT_EQ(soundOpen(&ThreadedRamp::render, &source, nullptr), 0xFFFFFFFFu);
  }
  void TearDown() override {
    soundClose();
    soundUseDevice(nullptr, true);
  }
  VirtualRingDevice device{VIRTUAL_CLOCK_STEPPED};
  ThreadedRamp source;
};

TEST_F(Worker, FillsWhatTheClockFrees) {
  device.advance(4096);
  soundWake();
  ASSERT_TRUE(waitFor([&] { return source.frames.load() == 1024; }));
  device.advance(8192);  // no wake: the next timed pass finds it
  ASSERT_TRUE(waitFor([&] { return source.frames.load() == 3072; }));
  EXPECT_EQ(soundUnderruns(), 0u);
}

TEST_F(Worker, CallbackNeverRunsWhileAnotherThreadHoldsTheLock) {
  soundLock();
  source.testHoldsLock.store(true);
  device.advance(4096);
  soundWake();
  std::this_thread::sleep_for(60ms);  // room for a few passes, were the lock not held
  const uint32_t framesUnderLock = source.frames.load();
  source.testHoldsLock.store(false);
  soundUnlock();
  EXPECT_EQ(framesUnderLock, 0u);
  ASSERT_TRUE(waitFor([&] { return source.frames.load() == 1024; }));
  EXPECT_FALSE(source.ranUnderTestLock.load());
}

TEST_F(Worker, CloseEndsTheWorker) {
  device.advance(4096);
  soundWake();
  ASSERT_TRUE(waitFor([&] { return source.frames.load() == 1024; }));
  soundClose();
  EXPECT_EQ(soundIsOpen(), 0);
  device.advance(4096);
  soundWake();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(source.frames.load(), 1024u);
}

// SDL's own drivers, chosen by the variable SDL reads.
class SdlDriver : public ::testing::Test {
 protected:
  void TearDown() override {
    soundClose();
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    soundSelectDevice(SOUND_DEVICE_SDL);
  }
  ThreadedRamp source;
};

TEST_F(SdlDriver, DummyDriverPullsTheRing) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  soundSelectDevice(SOUND_DEVICE_SDL);
  ASSERT_EQ(soundOpen(&ThreadedRamp::render, &source, nullptr), 0xFFFFFFFFu);
  EXPECT_STREQ(soundDeviceName(), "dummy");
  ASSERT_TRUE(waitFor([&] { return source.frames.load() >= 4410; }));
}

TEST_F(SdlDriver, DiskDriverRecordsTheZerosThenTheCallbackStream) {
  const std::string path = testing::TempDir() + "ember_disk_audio.raw";
  std::remove(path.c_str());
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  ASSERT_EQ(soundOpen(&ThreadedRamp::render, &source, nullptr), 0xFFFFFFFFu);
  EXPECT_STREQ(soundDeviceName(), "disk");
  // A little over one ring of callback audio, so that some of it has been played.
  ASSERT_TRUE(waitFor([&] { return source.frames.load() >= RING_FRAMES + 8820; }));
  soundClose();
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // SDL opens a device paused and its thread may write a buffer or two of silence before the
  // open returns and we start it: leading zeros beyond the ring come in whole SDL buffers.
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  ASSERT_GE(zeros, RING_BYTES);
  EXPECT_EQ((zeros - RING_BYTES) % 2048, 0u);
  EXPECT_LE(zeros - RING_BYTES, 8192u);
  ASSERT_GT(bytes.size(), zeros + 4 * 4410u);
  const size_t samples = (bytes.size() - zeros) / 2;
  for (uint32_t n = 0; n < samples; ++n) {
    int16_t v;
    std::memcpy(&v, bytes.data() + zeros + 2 * n, 2);
    ASSERT_EQ(v, ThreadedRamp::sampleAt(n)) << "sample " << n << " of " << samples;
  }
  EXPECT_EQ(soundUnderruns(), 0u);
  if (!HasFailure()) std::remove(path.c_str());
}

TEST_F(SdlDriver, FallsBackToTheVirtualDeviceWhenAsked) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  soundSelectDevice(SOUND_DEVICE_SDL);
  EXPECT_EQ(soundOpen(&ThreadedRamp::render, &source, nullptr), 0u);
  EXPECT_STRNE(soundSdlError(), "");
  soundSelectDevice(SOUND_DEVICE_SDL_OR_VIRTUAL);
  ASSERT_EQ(soundOpen(&ThreadedRamp::render, &source, nullptr), 0xFFFFFFFFu);
  EXPECT_STREQ(soundDeviceName(), "virtual");
  ASSERT_TRUE(waitFor([&] { return source.frames.load() >= 4410; }));  // its clock runs in real time
}

}  // namespace
}  // namespace ember
