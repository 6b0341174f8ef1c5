// Sound output stream: the state record, the worker and its pass, the output lock, the position
// query and the float to 16-bit conversion, over a ring device.
#include "audio/soundout.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/pcm.h"
#include "audio/sdl_device.h"
#include "audio/sound_control.h"
#include "audio/virtual_device.h"
#include "dsp/mathutil.h"

namespace ember {

namespace {

constexpr uint32_t kCursorAlign = 32;  // bytes (8 frames): the worker fills whole 32-byte runs
constexpr uint32_t kPositionLimit = 16384;  // bytes: a cursor this far ahead means a late worker
constexpr auto kPassInterval = std::chrono::milliseconds(21);
constexpr auto kCloseWait = std::chrono::milliseconds(1000);

struct SoundOutState {
  // Set up by open
  RingDevice* device;
  SoundCallback callback;
  void* context;
  // The float to 16-bit factor; soundSetVolume writes it from any thread; full scale before any
  // open, for converting callers.
  std::atomic<float> gain{PCM_FULL_SCALE};
  std::atomic<uint32_t> exitFlag;  // close adds 1; the worker tests the low byte
  std::atomic<uint32_t> generation;  // one per open: a worker from an earlier open stops
  bool workerStarted;

  // Worker pass state, under the output lock
  RingRegions regions;
  uint32_t playCursor;  // ring bytes
  uint32_t writePos;  // ring bytes filled up to; a multiple of 32
  uint64_t lastTarget;  // bytes played at the last pass, rounded down to 32
  std::atomic<uint32_t> underruns;
  uint32_t positionCursor;  // ring bytes, as read by the position query
  int32_t bytesWritten;  // bytes handed to the ring, minus one ring
  int32_t bytesPlayed;  // last answer of the position query
  uint64_t lastPlayed;  // the cursor count of the last successful read

  float floatBuffer[RING_FRAMES * 2];  // one ring of interleaved stereo floats for the callback
};

SoundOutState state;

// The locks and the wake event. Never destroyed: a process may end (exit, or the end of main)
// while the worker still waits on them, and destroying a waited-on condition variable blocks.
struct SoundSync {
  std::recursive_mutex outputLock;  // may be re-entered by the thread that holds it
  std::mutex eventMutex;
  std::condition_variable eventCv;
  bool eventSet = false;  // auto-reset: the wait that sees it clears it
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool workerDone = true;
};

SoundSync& sync() {
  static SoundSync* s = new SoundSync;
  return *s;
}

// The devices, made on first use and kept for the life of the process for the same reason.
SdlRingDevice& sdlDevice() {
  static SdlRingDevice* d = new SdlRingDevice;
  return *d;
}

VirtualRingDevice& realTimeVirtualDevice() {
  static VirtualRingDevice* d = new VirtualRingDevice(VIRTUAL_CLOCK_REAL_TIME);
  return *d;
}

SoundDeviceChoice selectedChoice = SOUND_DEVICE_SDL;
RingDevice* testDevice = nullptr;
bool testStartsWorker = true;
char sdlError[160] = {};

SoundDeviceChoice effectiveChoice() {
  const char* env = std::getenv("EMBER_AUDIO");
  if (env) {
    if (std::strcmp(env, "sdl") == 0) return SOUND_DEVICE_SDL;
    if (std::strcmp(env, "sdl-or-virtual") == 0) return SOUND_DEVICE_SDL_OR_VIRTUAL;
    if (std::strcmp(env, "virtual") == 0) return SOUND_DEVICE_VIRTUAL;
    // Once a process: a misspelt value would otherwise go unnoticed.
    static bool warned = false;
    if (!warned) {
      warned = true;
      std::fprintf(stderr, "warning: EMBER_AUDIO=\"%s\" is not one of sdl, sdl-or-virtual, virtual; ignored\n", env);
    }
  }
  return selectedChoice;
}

RingDevice* openDevice() {
  sdlError[0] = 0;
  if (testDevice) return testDevice->open() ? testDevice : nullptr;
  const SoundDeviceChoice choice = effectiveChoice();
  if (choice != SOUND_DEVICE_VIRTUAL) {
    SdlRingDevice& sdl = sdlDevice();
    if (sdl.open()) return &sdl;
    std::snprintf(sdlError, sizeof sdlError, "%s", sdl.lastError());
    if (choice == SOUND_DEVICE_SDL) return nullptr;
  }
  VirtualRingDevice& v = realTimeVirtualDevice();
  return v.open() ? &v : nullptr;
}

void raiseWorkerPriority() {
  // The highest the process may have; refused, the worker runs at normal priority.
  if (SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL) == 0) return;
  SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
}

void soundWorker(uint32_t generation) {
  raiseWorkerPriority();
  SoundSync& sy = sync();
  while ((state.exitFlag.load() & 0xFFu) == 0 && state.generation.load() == generation) {
    {
      // Woken early or timed out: either way a pass follows.
      std::unique_lock<std::mutex> lock(sy.eventMutex);
      sy.eventCv.wait_for(lock, kPassInterval, [&] { return sy.eventSet; });
      sy.eventSet = false;
    }
    soundWorkerPass();
  }
  std::lock_guard<std::mutex> guard(sy.doneMutex);
  sy.workerDone = true;
  sy.doneCv.notify_all();
}

}  // namespace

void soundSelectDevice(SoundDeviceChoice choice) { selectedChoice = choice; }

void soundUseDevice(RingDevice* device, bool startWorker) {
  testDevice = device;
  testStartsWorker = startWorker;
}

int soundIsOpen() {
  std::lock_guard<std::recursive_mutex> guard(sync().outputLock);
  return state.device != nullptr;
}

const char* soundDeviceName() {
  std::lock_guard<std::recursive_mutex> guard(sync().outputLock);
  return state.device ? state.device->name() : "";
}

const char* soundSdlError() { return sdlError; }

uint32_t soundUnderruns() { return state.underruns.load(); }

uint32_t soundOpen(SoundCallback callback, void* context, void* window) {
  (void)window;  // no cooperative level to set on this platform
  // A second open without a close would leave two workers on one state record.
  if (state.device) soundClose();

  SoundOutState& s = state;
  s.device = nullptr;
  s.callback = callback;
  s.context = context;
  s.exitFlag.store(0);
  s.generation.fetch_add(1);
  s.workerStarted = false;
  s.regions = RingRegions{};
  s.playCursor = 0;
  s.writePos = 0;
  s.lastTarget = 0;
  s.underruns.store(0);
  s.positionCursor = 0;
  s.bytesWritten = 0;
  s.bytesPlayed = 0;
  s.lastPlayed = 0;
  std::fill(std::begin(s.floatBuffer), std::end(s.floatBuffer), 0.0f);

  // The device starts looping its ring of zeros from byte 0.
  RingDevice* device = openDevice();
  if (!device) {
    soundClose();
    return 0;
  }
  s.bytesWritten = -static_cast<int32_t>(RING_BYTES);
  s.bytesPlayed = -static_cast<int32_t>(RING_BYTES);
  s.gain.store(PCM_FULL_SCALE);
  {
    std::lock_guard<std::recursive_mutex> guard(sync().outputLock);
    s.device = device;
  }

  const bool startWorker = testDevice ? testStartsWorker : true;
  if (startWorker) {
    {
      std::lock_guard<std::mutex> guard(sync().doneMutex);
      sync().workerDone = false;
    }
    std::thread(soundWorker, s.generation.load()).detach();
    s.workerStarted = true;
  }
  return 0xFFFFFFFFu;
}

void soundClose() {
  SoundOutState& s = state;
  SoundSync& sy = sync();
  s.exitFlag.fetch_add(1);
  bool workerEnded = true;
  if (s.workerStarted) {
    std::unique_lock<std::mutex> lock(sy.doneMutex);
    workerEnded = sy.doneCv.wait_for(lock, kCloseWait, [&] { return sy.workerDone; });
    s.workerStarted = false;
  }
  std::lock_guard<std::recursive_mutex> guard(sy.outputLock);
  // A worker still busy after the wait may yet touch the device: it is left open rather than
  // closed under it (the worker stops at its next test of the flag).
  if (s.device && workerEnded) s.device->close();
  s.device = nullptr;
}

int32_t soundGetPosition() {
  SoundOutState& s = state;
  std::lock_guard<std::recursive_mutex> guard(sync().outputLock);
  if (!s.device) return s.bytesPlayed;
  uint64_t played = s.lastPlayed;
  if (s.device->playCursor(&played) == RING_OK) s.lastPlayed = played;
  s.positionCursor = static_cast<uint32_t>(played) & (RING_BYTES - 1);
  int32_t d = static_cast<int32_t>(s.positionCursor) - static_cast<int32_t>(s.writePos);
  if (d < 0) d += static_cast<int32_t>(RING_BYTES);
  // The running counts wrap after 2^31 bytes (about 3.4 hours): unsigned arithmetic, as 32 bits.
  if (static_cast<uint32_t>(d) >= kPositionLimit)
    d = static_cast<int32_t>(static_cast<uint32_t>(s.bytesPlayed) - static_cast<uint32_t>(s.bytesWritten));
  s.bytesPlayed = static_cast<int32_t>(static_cast<uint32_t>(s.bytesWritten) + static_cast<uint32_t>(d));
  return s.bytesPlayed;
}

void soundSetVolume(float v) {
  const float g = v * PCM_FULL_SCALE;
  state.gain.store(g);
}

void soundWake() {
  SoundSync& sy = sync();
  std::lock_guard<std::mutex> guard(sy.eventMutex);
  sy.eventSet = true;
  sy.eventCv.notify_one();
}

void soundLock() { sync().outputLock.lock(); }

void soundUnlock() { sync().outputLock.unlock(); }

void soundWorkerPass() {
  SoundOutState& s = state;
  std::lock_guard<std::recursive_mutex> guard(sync().outputLock);
  s.regions = RingRegions{};
  RingDevice* device = s.device;
  if (!device) return;
  for (;;) {
    uint64_t played = s.lastPlayed;
    const RingResult cursor = device->playCursor(&played);
    if (cursor == RING_LOST) {
      // A device that cannot be restored yet ends the pass, so that the output lock is free
      // between tries; the next pass tries again.
      if (device->restore() != RING_OK) return;
      continue;
    }
    if (cursor == RING_OK) s.lastPlayed = played;
    s.playCursor = static_cast<uint32_t>(played) & (RING_BYTES - 1);
    // The last pass left fresh audio for one ring ahead of its target: a cursor a ring or more
    // past it has overtaken the write position (the distance below is taken modulo the ring).
    const uint64_t targetPlayed = played & ~static_cast<uint64_t>(kCursorAlign - 1);
    if (targetPlayed - s.lastTarget >= RING_BYTES) s.underruns.fetch_add(1);
    s.lastTarget = targetPlayed;

    const uint32_t target = s.playCursor & ~(kCursorAlign - 1);
    int32_t d = static_cast<int32_t>(target) - static_cast<int32_t>(s.writePos);
    if (d == 0) return;
    if (d < 0) d += static_cast<int32_t>(RING_BYTES);
    s.bytesWritten = static_cast<int32_t>(static_cast<uint32_t>(s.bytesWritten) + static_cast<uint32_t>(d));
    const uint32_t from = s.writePos;
    s.writePos = target;
    if (device->lock(from, static_cast<uint32_t>(d), s.regions) == RING_LOST) {
      // The span just skipped is not filled again.
      if (device->restore() != RING_OK) return;
      continue;
    }
    s.callback(s.context, s.floatBuffer, static_cast<uint32_t>(d) / 4);
    // The second region continues in the float buffer right after the samples of the first.
    const uint32_t firstSamples = s.regions.firstBytes / 2;
    if (s.regions.first) convertToPcm16(s.floatBuffer, firstSamples, reinterpret_cast<int16_t*>(s.regions.first));
    if (s.regions.second)
      convertToPcm16(s.floatBuffer + firstSamples, s.regions.secondBytes / 2,
                     reinterpret_cast<int16_t*>(s.regions.second));
    device->unlock(s.regions);
    return;
  }
}

void convertToPcm16(const float* in, uint32_t count, int16_t* out) {
  pcm16FromFloats(in, count, out, state.gain.load(std::memory_order_relaxed));
}

}  // namespace ember
