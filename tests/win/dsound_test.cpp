// The DirectSound output against a scripted device: the calls of open and close, the worker's
// passes over the ring (wrap, unchanged cursor, lost buffer) and the 16-bit conversion.
#include <gtest/gtest.h>

#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/soundout.h"
#include "audio/win/dsound_hooks.h"

namespace ember {
namespace {

// Both fake buffers and the fake device append here, so one list shows the order of calls across
// all three objects.
std::vector<std::string> calls;  // what open and close did, in order (under the output lock)

// Serves as either the primary or the secondary buffer. It is a member of FakeDevice, so AddRef
// and Release keep no count and free nothing; Release only leaves a log entry. Methods the tests
// do not script answer E_NOTIMPL.
struct FakeBuffer : IDirectSoundBuffer {
  bool primary = false;
  DSBUFFERDESC desc{};
  WAVEFORMATEX descFormat{};
  // Starts as non-zero bytes, so silence found after the open must have been written by the
  // output.
  std::vector<uint8_t> ring = std::vector<uint8_t>(RING_BYTES, 0xAB);
  DWORD cursor = 0;
  int lostPositions = 0;  // GetCurrentPosition answers DSERR_BUFFERLOST this many times
  // Lock fails with DSERR_BUFFERLOST this many times, after logging the attempt.
  int lostLocks = 0;
  int restores = 0;
  DWORD lastLockOffset = 0, lastLockBytes = 0;
  void log(const std::string& s) { calls.push_back((primary ? "primary." : "secondary.") + s); }

  STDMETHOD(QueryInterface)(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHOD_(ULONG, AddRef)() override { return 1; }
  STDMETHOD_(ULONG, Release)() override {
    log("Release");
    return 0;
  }
  STDMETHOD(GetCaps)(LPDSBCAPS) override { return E_NOTIMPL; }
  STDMETHOD(GetCurrentPosition)(LPDWORD play, LPDWORD write) override {
    if (write) return E_INVALIDARG;  // the output asks only for the play cursor
    if (lostPositions > 0) {
      --lostPositions;
      return DSERR_BUFFERLOST;
    }
    *play = cursor;
    return DS_OK;
  }
  STDMETHOD(GetFormat)(LPWAVEFORMATEX, DWORD, LPDWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetVolume)(LPLONG) override { return E_NOTIMPL; }
  STDMETHOD(GetPan)(LPLONG) override { return E_NOTIMPL; }
  STDMETHOD(GetFrequency)(LPDWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetStatus)(LPDWORD) override { return E_NOTIMPL; }
  STDMETHOD(Initialize)(LPDIRECTSOUND, LPCDSBUFFERDESC) override { return E_NOTIMPL; }
  // Hands out a span of the ring as DirectSound does, in two regions when it runs past the end.
  // The log keeps the arguments as passed, before the entire-buffer flag replaces them, so the
  // open shows as "Lock 0 0 2".
  STDMETHOD(Lock)(DWORD offset, DWORD bytes, LPVOID* p1, LPDWORD b1, LPVOID* p2, LPDWORD b2, DWORD flags) override {
    log("Lock " + std::to_string(offset) + " " + std::to_string(bytes) + " " + std::to_string(flags));
    // A lost lock returns before lastLockOffset and lastLockBytes are set, so those describe the
    // last lock that succeeded.
    if (lostLocks > 0) {
      --lostLocks;
      return DSERR_BUFFERLOST;
    }
    if (flags & DSBLOCK_ENTIREBUFFER) {
      offset = 0;
      bytes = RING_BYTES;
    }
    lastLockOffset = offset;
    lastLockBytes = bytes;
    // The first region stops at the ring's end and the rest starts at byte 0. For offset 60000 and
    // 9536 bytes that is 5536 bytes, then 4000.
    const DWORD first = std::min<DWORD>(bytes, RING_BYTES - offset);
    *p1 = ring.data() + offset;
    *b1 = first;
    *p2 = bytes > first ? ring.data() : nullptr;
    *b2 = bytes - first;
    return DS_OK;
  }
  STDMETHOD(Play)(DWORD r1, DWORD r2, DWORD flags) override {
    log("Play " + std::to_string(r1) + " " + std::to_string(r2) + " " + std::to_string(flags));
    return DS_OK;
  }
  STDMETHOD(SetCurrentPosition)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(SetFormat)(LPCWAVEFORMATEX f) override {
    log("SetFormat " + std::to_string(f->wFormatTag) + " " + std::to_string(f->nChannels) + " " +
        std::to_string(f->nSamplesPerSec) + " " + std::to_string(f->nAvgBytesPerSec) + " " +
        std::to_string(f->nBlockAlign) + " " + std::to_string(f->wBitsPerSample) + " " + std::to_string(f->cbSize));
    return DSERR_INVALIDCALL;  // ignored by the output
  }
  STDMETHOD(SetVolume)(LONG) override { return E_NOTIMPL; }
  STDMETHOD(SetPan)(LONG) override { return E_NOTIMPL; }
  STDMETHOD(SetFrequency)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Stop)() override {
    log("Stop");
    return DS_OK;
  }
  STDMETHOD(Unlock)(LPVOID, DWORD b1, LPVOID, DWORD b2) override {
    log("Unlock " + std::to_string(b1) + " " + std::to_string(b2));
    return DS_OK;
  }
  // Restores are counted but not logged, so they do not disturb the call list.
  STDMETHOD(Restore)() override {
    ++restores;
    return DS_OK;
  }
};

struct FakeDevice : IDirectSound {
  FakeBuffer primary, secondary;
  HWND window = nullptr;
  STDMETHOD(QueryInterface)(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHOD_(ULONG, AddRef)() override { return 1; }
  STDMETHOD_(ULONG, Release)() override {
    calls.push_back("device.Release");
    return 0;
  }
  STDMETHOD(CreateSoundBuffer)(LPCDSBUFFERDESC d, LPLPDIRECTSOUNDBUFFER out, IUnknown*) override {
    // The flag alone picks the buffer. Its primary member is set before any call on the buffer,
    // because log() takes its prefix from it.
    FakeBuffer& b = (d->dwFlags & DSBCAPS_PRIMARYBUFFER) ? primary : secondary;
    b.primary = &b == &primary;
    // Copies only as many bytes as the caller declares, since the description may be a shorter
    // form of the structure than DSBUFFERDESC here. Reading the full size could run past its end.
    std::memcpy(&b.desc, d, d->dwSize);
    // The format is copied by value because the caller's structure need not outlive this call. A
    // primary description without a format leaves descFormat zeroed.
    if (d->lpwfxFormat) b.descFormat = *d->lpwfxFormat;
    calls.push_back(std::string("device.CreateSoundBuffer ") + (b.primary ? "primary" : "secondary"));
    *out = &b;
    return DS_OK;
  }
  STDMETHOD(GetCaps)(LPDSCAPS) override { return E_NOTIMPL; }
  STDMETHOD(DuplicateSoundBuffer)(LPDIRECTSOUNDBUFFER, LPLPDIRECTSOUNDBUFFER) override { return E_NOTIMPL; }
  STDMETHOD(SetCooperativeLevel)(HWND hwnd, DWORD level) override {
    window = hwnd;
    calls.push_back("device.SetCooperativeLevel " + std::to_string(level));
    return DS_OK;
  }
  STDMETHOD(Compact)() override { return E_NOTIMPL; }
  STDMETHOD(GetSpeakerConfig)(LPDWORD) override { return E_NOTIMPL; }
  STDMETHOD(SetSpeakerConfig)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Initialize)(LPCGUID) override { return E_NOTIMPL; }
};

FakeDevice* fake = nullptr;
bool createFails = false;

// Replaces DirectSoundCreate. Any non-null GUID or outer object changes the log entry, so a plain
// "DirectSoundCreate" in a test also shows that both were null.
HRESULT WINAPI fakeCreate(LPCGUID guid, LPDIRECTSOUND* out, LPUNKNOWN outer) {
  calls.push_back(std::string("DirectSoundCreate") + (guid || outer ? " with arguments" : ""));
  if (createFails) return DSERR_NODRIVER;
  *out = fake;
  return DS_OK;
}

// The callback writes a ramp that continues across calls: sample k of the stream is k / 65536.
std::atomic<uint32_t> renderedFrames{0};
// Counts finished callbacks. The test thread polls it to learn that the worker has rendered.
std::atomic<int> callbacks{0};
uint32_t lastFrames = 0;
// The base is the number of samples already rendered, two per frame, so a sample's value tells its
// place in the stream. At full volume stream sample k becomes k / 2 in 16 bits. The callback count
// goes up last, after lastFrames and renderedFrames are set.
void rampCallback(void*, float* buffer, uint32_t frames) {
  const uint32_t base = renderedFrames.load() * 2;
  for (uint32_t i = 0; i < frames * 2; ++i) buffer[i] = static_cast<float>(base + i) / 65536.0f;
  lastFrames = frames;
  renderedFrames += frames;
  ++callbacks;
}

class DirectSoundOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    fake = new FakeDevice;
    createFails = false;
    renderedFrames = 0;
    callbacks = 0;
    // The replacement must be in place before a test calls soundOpen, which creates the device
    // through it.
    soundUseDirectSoundCreate(fakeCreate);
  }
  void TearDown() override {
    // Closing comes first because the output holds pointers into the fake until then. A test may
    // already have closed, or its open may have failed, so this call can find nothing open.
    soundClose();
    soundUseDirectSoundCreate(nullptr);
    delete fake;
  }
  // Moves the play cursor and waits for the worker's pass that follows.
  void moveCursorAndPass(DWORD cursor) {
    // The cursor and the callback count are handled under one lock, so no pass can fall between
    // them and be missed by the wait below.
    soundLock();
    fake->secondary.cursor = cursor;
    const int before = callbacks.load();
    soundUnlock();
    soundWake();
    // Waits for about a second at most. Running out of time is not an error here: a pass that
    // renders nothing ends the wait this way, and the caller's expectations decide.
    for (int i = 0; i < 500 && callbacks.load() == before; ++i) Sleep(2);
    soundLock();  // the pass has ended once the lock is ours again
    soundUnlock();
  }
  // Takes an offset in bytes, so stream position n within the ring is at 2 * n.
  int16_t sampleAt(DWORD byteOffset) {
    int16_t v;
    std::memcpy(&v, fake->secondary.ring.data() + byteOffset, 2);
    return v;
  }
};

TEST_F(DirectSoundOutput, OpenMakesTheDeviceCallsInOrderWithTheFixedDescriptions) {
  HWND window = reinterpret_cast<HWND>(0x1234);
  // A successful open returns all ones and a failed one 0. The window handle is made up, and the
  // fake only stores it for the comparison below.
  ASSERT_EQ(soundOpen(rampCallback, nullptr, window), 0xFFFFFFFFu);
  const std::vector<std::string> expected = {"DirectSoundCreate",
                                             "device.SetCooperativeLevel 2",
                                             "device.CreateSoundBuffer primary",
                                             "device.CreateSoundBuffer secondary",
                                             "primary.SetFormat 1 2 44100 176400 4 16 0",
                                             "secondary.Lock 0 0 2",
                                             "secondary.Unlock 65536 0",
                                             "secondary.Play 0 0 1"};
  soundLock();
  // Only the calls made by the open are compared, and the lock keeps the worker from adding to the
  // list during the copy.
  const std::vector<std::string> opened(calls.begin(), calls.begin() + expected.size());
  soundUnlock();
  EXPECT_EQ(opened, expected);
  EXPECT_EQ(fake->window, window);
  // The primary buffer is described without size or format; its format arrives through the
  // SetFormat call listed above.
  const DSBUFFERDESC& p = fake->primary.desc;
  EXPECT_EQ(p.dwSize, 20u);
  EXPECT_EQ(p.dwFlags, 0x1u);
  EXPECT_EQ(p.dwBufferBytes, 0u);
  EXPECT_EQ(p.lpwfxFormat, nullptr);
  const DSBUFFERDESC& s = fake->secondary.desc;
  EXPECT_EQ(s.dwSize, 20u);
  EXPECT_EQ(s.dwFlags, 0x18000u);
  EXPECT_EQ(s.dwBufferBytes, 65536u);
  const WAVEFORMATEX& f = fake->secondary.descFormat;
  EXPECT_EQ(f.wFormatTag, 1);
  EXPECT_EQ(f.nChannels, 2);
  EXPECT_EQ(f.nSamplesPerSec, 44100u);
  EXPECT_EQ(f.nAvgBytesPerSec, 176400u);
  EXPECT_EQ(f.nBlockAlign, 4);
  EXPECT_EQ(f.wBitsPerSample, 16);
  EXPECT_EQ(f.cbSize, 0);
  // The ring plays silence until the first pass writes behind the cursor.
  EXPECT_EQ(fake->secondary.ring, std::vector<uint8_t>(RING_BYTES, 0));
  // Nothing has been handed to the ring yet and the cursor is at 0, so the position is 0 less one
  // ring of 65536 bytes.
  EXPECT_EQ(soundGetPosition(), -65536);
}

TEST_F(DirectSoundOutput, PassesFillWhatTheCursorFreedAcrossTheRingsEnd) {
  ASSERT_EQ(soundOpen(rampCallback, nullptr, nullptr), 0xFFFFFFFFu);
  moveCursorAndPass(60000 + 17);  // rounded down to 32 bytes: 60000
  EXPECT_EQ(lastFrames, 15000u);
  EXPECT_EQ(fake->secondary.lastLockOffset, 0u);
  EXPECT_EQ(fake->secondary.lastLockBytes, 60000u);
  EXPECT_EQ(sampleAt(0), 0);
  EXPECT_EQ(sampleAt(2 * 1000), 500);  // 1000 / 65536 x 32768, rounded (ties to even)

  // Behind the write position: the span wraps, and the second region continues the stream.
  moveCursorAndPass(4000);
  // 5536 bytes up to the end and 4000 from the start make 9536 bytes, or 2384 frames. The first
  // region takes stream samples 30000 to 32767.
  EXPECT_EQ(lastFrames, (65536u - 60000u + 4000u) / 4);
  EXPECT_EQ(fake->secondary.lastLockOffset, 60000u);
  EXPECT_EQ(sampleAt(60000), 15000);  // stream sample 30000
  EXPECT_EQ(sampleAt(0), 16384);  // stream sample 32768, the first of the second region
  EXPECT_EQ(sampleAt(3998), 17384);  // stream sample 34767: 17383.5, to even

  // The cursor has not moved a whole 32 bytes: no lock, no render.
  const int before = callbacks.load();
  soundLock();
  // 4031 rounds down to 4000, where the last pass ended, so the freed span is empty.
  fake->secondary.cursor = 4000 + 31;
  const size_t callsBefore = calls.size();
  soundUnlock();
  soundWake();
  // No callback is expected, so there is nothing to poll for; the pause gives the worker time to
  // make a wrong call.
  Sleep(60);
  soundLock();
  // Every Lock is logged even when it fails, so an unchanged list shows that none was tried.
  EXPECT_EQ(calls.size(), callsBefore);
  soundUnlock();
  EXPECT_EQ(callbacks.load(), before);
  // Bytes played: handed to the ring so far, less one ring, plus the cursor's lead.
  EXPECT_EQ(soundGetPosition(), 60000 + 9536 - 65536 + 31);
}

TEST_F(DirectSoundOutput, ALostBufferIsRestoredAndThePassStartsOver) {
  ASSERT_EQ(soundOpen(rampCallback, nullptr, nullptr), 0xFFFFFFFFu);
  soundLock();
  // Two failed cursor queries and one failed lock each lead to a Restore, which gives the 3
  // expected below. Setting both counters under the lock lets the worker see them together.
  fake->secondary.lostPositions = 2;
  fake->secondary.lostLocks = 1;
  soundUnlock();
  // No callback follows this move, so the helper waits out its full limit, and the passes use up
  // the scripted losses meanwhile.
  moveCursorAndPass(3200);
  // The first lock (bytes 0..3200) was lost: that span is skipped, and the next pass, at the same
  // cursor, finds nothing to do. Only the restores show.
  EXPECT_EQ(fake->secondary.restores, 3);
  EXPECT_EQ(callbacks.load(), 0);
  moveCursorAndPass(6400);
  // Writing goes on at 3200 rather than 0, so the lost span counts as done. The 3200 bytes up to
  // the new cursor are 800 frames.
  EXPECT_EQ(fake->secondary.lastLockOffset, 3200u);
  EXPECT_EQ(lastFrames, 800u);
}

TEST_F(DirectSoundOutput, CloseReleasesSecondaryPrimaryDeviceWithoutStopping) {
  ASSERT_EQ(soundOpen(rampCallback, nullptr, nullptr), 0xFFFFFFFFu);
  soundClose();
  // The three releases must be the last entries, with the device after the buffers it created.
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"secondary.Release", "primary.Release", "device.Release"}));
  // The whole list is searched, so a Stop at any point since the open would fail.
  for (const std::string& c : calls) EXPECT_NE(c, "secondary.Stop");
}

TEST_F(DirectSoundOutput, NoDeviceFailsTheOpenAndTheLockStillWorks) {
  createFails = true;
  EXPECT_EQ(soundOpen(rampCallback, nullptr, nullptr), 0u);
  // After the failed creation no cooperative level is set and no buffer is created.
  EXPECT_EQ(calls, std::vector<std::string>{"DirectSoundCreate"});
  // The main flow plays inside the lock after an open that failed.
  soundLock();
  // The second lock on the same thread must succeed at once: the lock is re-entrant, and one that
  // was not would hang here.
  soundLock();
  soundUnlock();
  soundUnlock();
  // Without a device the position is 0, not the minus one ring reported right after a successful
  // open.
  EXPECT_EQ(soundGetPosition(), 0);
}

// Needs no device, only the conversion and the volume. The volume is shared by the whole program,
// so it is set first and put back to 1 at the end.
TEST(DirectSoundConversion, RoundsToNearestEvenAndClampsTo32600) {
  soundSetVolume(1.0f);
  const float in[] = {
      1.0f, 0.5f, -1.0f, 0.99f, 2.0f, -3.0e9f, 1.0e30f, NAN, 0.5f / 32768.0f, 1.5f / 32768.0f, -0.5f / 32768.0f};
  // Inputs are scaled by 32768 and then limited: 0.99 gives 32440.32 and so 32440, while 1.0 gives
  // 32768 and is cut to 32600. NaN becomes 0. The last three are the ties 0.5, 1.5 and -0.5, which
  // go to 0, 2 and 0.
  const int16_t expected[] = {32600, 16384, -32600, 32440, 32600, -32600, 32600, 0, 0, 2, 0};
  int16_t out[11];
  convertToPcm16(in, 11, out);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(out[i], expected[i]) << "input " << in[i];
  // The volume applies before the limit: 1.0 x 0.5 x 32768 is 16384, whereas limiting first would
  // give 16300.
  soundSetVolume(0.5f);
  convertToPcm16(in, 1, out);
  EXPECT_EQ(out[0], 16384);
  soundSetVolume(1.0f);
}

}  // namespace
}  // namespace ember
