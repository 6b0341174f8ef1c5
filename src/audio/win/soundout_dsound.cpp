// Sound output stream over DirectSound: a looping 64 KiB secondary buffer of 44100 Hz 16-bit
// stereo PCM, kept filled behind its play cursor by a worker thread at THREAD_PRIORITY_HIGHEST,
// under the output lock (a critical section).
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include <atomic>
#include <cstring>

#include "audio/pcm.h"
#include "audio/soundout.h"
#include "audio/win/dsound_hooks.h"
#include "dsp/mathutil.h"

namespace ember {

namespace {

constexpr DWORD kCursorAlignMask = 32u - 1u;  // the worker fills whole 32-byte runs (8 frames)
constexpr int32_t kPositionLimit = 16384;  // bytes: a cursor this far ahead means a late worker
constexpr DWORD kPassWaitMs = 21;
constexpr DWORD kCloseWaitMs = 1000;

// The output format, and the two buffer descriptions without their 3D-algorithm field (20 bytes).
constexpr WAVEFORMATEX kFormat = {WAVE_FORMAT_PCM, 2, OUTPUT_RATE, OUTPUT_RATE * 4, 4, 16, 0};
constexpr DWORD kBufferDescSize = sizeof(DSBUFFERDESC1);
static_assert(kBufferDescSize == 20, "the buffer description without guid3DAlgorithm");

struct SoundOutState {
  IDirectSoundBuffer* secondary;  // the looping ring that is played
  IDirectSoundBuffer* primary;  // only for setting the output format
  IDirectSound* device;
  SoundCallback callback;
  void* context;
  std::atomic<uint32_t> exitFlag;  // close adds 1; the worker tests the low byte
  HANDLE thread;
  void* region1;  // the regions of the worker's current lock
  DWORD region1Bytes;
  void* region2;
  DWORD region2Bytes;
  DWORD playCursor;  // ring bytes, read at the current pass
  DWORD writePos;  // ring bytes filled up to; a multiple of 32
  DWORD threadId;
  HANDLE event;  // auto-reset: wakes the worker before its 21 ms are up
  DWORD positionCursor;  // ring bytes, read by the position query
  int32_t bytesWritten;  // bytes handed to the ring, minus one ring
  int32_t bytesPlayed;  // last answer of the position query
  WAVEFORMATEX format;
  float floatBuffer[RING_FRAMES * 2];  // one ring of interleaved stereo floats for the callback
};

// All zero before the first open, so that the record (one ring of floats among it) takes no
// space in the program's file and needs no constructor at start-up.
constinit SoundOutState state{};
// The float to 16-bit factor, set from any thread; full scale before any open, for converting
// callers. Kept beside the record: its initial value is not zero.
constinit std::atomic<float> gain{PCM_FULL_SCALE};
DirectSoundCreateFn createDevice = nullptr;

// The output lock lives for the whole process, apart from the record that open clears: a
// client takes it around its own state changes whether or not the output could be opened
// (the main flow plays inside it after an open that failed), so it is initialised on first
// use, once whichever thread comes first, and never deleted.
INIT_ONCE outputLockOnce = INIT_ONCE_STATIC_INIT;
CRITICAL_SECTION outputLockSection;

BOOL CALLBACK initOutputLock(PINIT_ONCE, PVOID, PVOID*) {
  InitializeCriticalSection(&outputLockSection);
  return TRUE;
}

CRITICAL_SECTION& outputLock() {
  InitOnceExecuteOnce(&outputLockOnce, initOutputLock, nullptr, nullptr);
  return outputLockSection;
}

// The running byte counts wrap after 2^31 bytes (about 3.4 hours): added as 32-bit unsigned.
int32_t addWrapping(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void clearState() {
  SoundOutState& s = state;
  s.secondary = nullptr;
  s.primary = nullptr;
  s.device = nullptr;
  s.callback = nullptr;
  s.context = nullptr;
  gain.store(0.0f);
  s.exitFlag.store(0);
  s.thread = nullptr;
  s.region1 = nullptr;
  s.region1Bytes = 0;
  s.region2 = nullptr;
  s.region2Bytes = 0;
  s.playCursor = 0;
  s.writePos = 0;
  s.threadId = 0;
  s.event = nullptr;
  s.positionCursor = 0;
  s.bytesWritten = 0;
  s.bytesPlayed = 0;
  std::memset(&s.format, 0, sizeof s.format);
  std::memset(s.floatBuffer, 0, sizeof s.floatBuffer);
}

// One pass: fill the span the play cursor has left behind since the last pass.
void workerPass() {
  SoundOutState& s = state;
  s.region1 = nullptr;
  s.region2 = nullptr;
  EnterCriticalSection(&outputLock());
  for (;;) {
    if (s.secondary->GetCurrentPosition(&s.playCursor, nullptr) == DSERR_BUFFERLOST) {
      s.secondary->Restore();
      continue;
    }
    const DWORD target = s.playCursor & ~kCursorAlignMask;
    int32_t d = static_cast<int32_t>(target) - static_cast<int32_t>(s.writePos);
    if (d == 0) break;
    if (d < 0) d += static_cast<int32_t>(RING_BYTES);
    s.bytesWritten = addWrapping(s.bytesWritten, d);
    const DWORD from = s.writePos;
    s.writePos = target;
    if (s.secondary->Lock(from, static_cast<DWORD>(d), &s.region1, &s.region1Bytes, &s.region2, &s.region2Bytes, 0) ==
        DSERR_BUFFERLOST) {
      // The span just skipped is not filled again.
      s.secondary->Restore();
      continue;
    }
    s.callback(s.context, s.floatBuffer, static_cast<uint32_t>(d) / 4);
    // The second region continues in the float buffer right after the samples of the first.
    const uint32_t firstSamples = s.region1Bytes / 2;
    if (s.region1) convertToPcm16(s.floatBuffer, firstSamples, static_cast<int16_t*>(s.region1));
    if (s.region2) convertToPcm16(s.floatBuffer + firstSamples, s.region2Bytes / 2, static_cast<int16_t*>(s.region2));
    s.secondary->Unlock(s.region1, s.region1Bytes, s.region2, s.region2Bytes);
    break;
  }
  LeaveCriticalSection(&outputLock());
}

DWORD WINAPI soundWorker(LPVOID) {
  while ((state.exitFlag.load() & 0xFFu) == 0) {
    WaitForSingleObject(state.event, kPassWaitMs);  // timed out or woken: a pass either way
    workerPass();
  }
  return 0;
}

}  // namespace

void soundUseDirectSoundCreate(DirectSoundCreateFn create) { createDevice = create; }

uint32_t soundOpen(SoundCallback callback, void* context, void* window) {
  // A second open would clear the record under a running worker: the first output closes.
  if (state.device) soundClose();

  SoundOutState& s = state;
  clearState();
  s.callback = callback;
  s.context = context;

  const DirectSoundCreateFn create = createDevice ? createDevice : DirectSoundCreate;
  create(nullptr, &s.device, nullptr);
  if (!s.device) {
    soundClose();
    return 0;
  }
  DSBUFFERDESC primaryDesc = {};
  primaryDesc.dwSize = kBufferDescSize;
  primaryDesc.dwFlags = DSBCAPS_PRIMARYBUFFER;
  DSBUFFERDESC secondaryDesc = {};
  secondaryDesc.dwSize = kBufferDescSize;
  secondaryDesc.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS;
  secondaryDesc.dwBufferBytes = RING_BYTES;
  WAVEFORMATEX secondaryFormat = kFormat;
  secondaryDesc.lpwfxFormat = &secondaryFormat;
  if (FAILED(s.device->SetCooperativeLevel(static_cast<HWND>(window), DSSCL_PRIORITY)) ||
      FAILED(s.device->CreateSoundBuffer(&primaryDesc, &s.primary, nullptr)) ||
      FAILED(s.device->CreateSoundBuffer(&secondaryDesc, &s.secondary, nullptr))) {
    soundClose();
    return 0;
  }
  // The output works in whatever format the primary buffer ends up in.
  s.format = kFormat;
  s.primary->SetFormat(&s.format);

  // The ring starts as silence.
  void* p1 = nullptr;
  DWORD b1 = 0;
  void* p2 = nullptr;
  DWORD b2 = 0;
  if (FAILED(s.secondary->Lock(0, 0, &p1, &b1, &p2, &b2, DSBLOCK_ENTIREBUFFER))) {
    soundClose();
    return 0;
  }
  if (p1) std::memset(p1, 0, b1);
  if (p2) std::memset(p2, 0, b2);
  if (FAILED(s.secondary->Unlock(p1, b1, p2, b2))) {
    soundClose();
    return 0;
  }

  s.bytesWritten = -static_cast<int32_t>(RING_BYTES);
  s.bytesPlayed = -static_cast<int32_t>(RING_BYTES);
  s.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  outputLock();
  if (FAILED(s.secondary->Play(0, 0, DSBPLAY_LOOPING))) {
    soundClose();
    return 0;
  }
  gain.store(PCM_FULL_SCALE);
  s.thread = CreateThread(nullptr, 0, soundWorker, nullptr, 0, &s.threadId);
  SetThreadPriority(s.thread, THREAD_PRIORITY_HIGHEST);
  return 0xFFFFFFFFu;
}

void soundClose() {
  SoundOutState& s = state;
  s.exitFlag.fetch_add(1);
  if (s.thread) {
    // At most one second for the worker to see the flag; then releasing goes on regardless.
    WaitForSingleObject(s.thread, kCloseWaitMs);
    CloseHandle(s.thread);
    s.thread = nullptr;
  }
  if (s.event) {
    CloseHandle(s.event);
    s.event = nullptr;
  }
  // The ring is released while it plays: nothing stops it first.
  if (s.secondary) s.secondary->Release();
  if (s.primary) s.primary->Release();
  if (s.device) s.device->Release();
  s.secondary = nullptr;
  s.primary = nullptr;
  s.device = nullptr;
}

int32_t soundGetPosition() {
  SoundOutState& s = state;
  EnterCriticalSection(&outputLock());
  if (s.secondary) {
    s.secondary->GetCurrentPosition(&s.positionCursor, nullptr);
    int32_t d = static_cast<int32_t>(s.positionCursor) - static_cast<int32_t>(s.writePos);
    if (d < 0) d += static_cast<int32_t>(RING_BYTES);
    if (d >= kPositionLimit) d = addWrapping(s.bytesPlayed, -s.bytesWritten);  // repeat the last answer
    s.bytesPlayed = addWrapping(s.bytesWritten, d);
  }
  const int32_t played = s.bytesPlayed;
  LeaveCriticalSection(&outputLock());
  return played;
}

void soundSetVolume(float v) {
  const float g = v * PCM_FULL_SCALE;
  gain.store(g);
}

void soundWake() {
  if (state.event) SetEvent(state.event);
}

void soundLock() { EnterCriticalSection(&outputLock()); }

void soundUnlock() { LeaveCriticalSection(&outputLock()); }

void convertToPcm16(const float* in, uint32_t count, int16_t* out) {
  pcm16FromFloats(in, count, out, gain.load(std::memory_order_relaxed));
}

}  // namespace ember
