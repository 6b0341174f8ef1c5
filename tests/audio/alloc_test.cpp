// Nothing is allocated while playing: every malloc and operator new of this test program is
// counted, and the count stays 0 through the sound output's worker passes over the whole
// embedded song (sequencer steps, event processing, engine renders, the fade), on every
// voice path. Under the sanitizers, which bring their own allocator, the hooks are left out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "audio/sound_control.h"
#include "audio/soundout.h"
#include "audio/virtual_device.h"
#include "data/embedded_song.h"
#include "player/player.h"
#include "synth/voice_lanes.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EMBER_ALLOC_HOOKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define EMBER_ALLOC_HOOKS 0
#endif
#endif
#ifndef EMBER_ALLOC_HOOKS
#define EMBER_ALLOC_HOOKS 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
inline void note() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if EMBER_ALLOC_HOOKS
// glibc's own entry points behind malloc: the definitions below take the place of malloc for the
// whole program and count before they forward.
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier): glibc's names, declared as glibc has them
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
// NOLINTEND(bugprone-reserved-identifier)

void* malloc(size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  note();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  note();
  return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
  note();
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  note();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  note();
  *out = __libc_memalign(align, n);
  return *out == nullptr ? 12 : 0;  // ENOMEM
}
void free(void* p) { __libc_free(p); }
}

void* operator new(size_t n) {
  note();
  void* p = __libc_malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  note();
  void* p = __libc_memalign(static_cast<size_t>(a), n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
#endif

namespace ember {
namespace {

// Counts the allocations made while fn runs.
template <class Fn>
long allocationsDuring(Fn fn) {
  allocations.store(0);
  counting.store(true);
  fn();
  counting.store(false);
  return allocations.load();
}

TEST(NoAllocation, TheCountersSeeMallocAndNew) {
  if (!EMBER_ALLOC_HOOKS) GTEST_SKIP() << "the sanitizer's allocator is in place";
  void* (*volatile viaMalloc)(size_t) = std::malloc;
  EXPECT_EQ(allocationsDuring([&] { std::free(viaMalloc(16)); }), 1);
  EXPECT_EQ(allocationsDuring([] {
              int* volatile p = new int(3);
              delete p;
            }),
            1);
}

TEST(NoAllocation, WorkerPassesOverTheWholeSongAllocateNothing) {
  if (!EMBER_ALLOC_HOOKS) GTEST_SKIP() << "the sanitizer's allocator is in place";
  for (int p = 0; p < LANE_PATH_COUNT; ++p) {
    const LanePath path = static_cast<LanePath>(p);
    if (!lanePathRuns(path)) continue;
    lanePathSet(path);
    VirtualRingDevice device(VIRTUAL_CLOCK_STEPPED);
    soundUseDevice(&device, false);
    playerInit(1000);
    ASSERT_EQ(playerLoad(embeddedSong, OUTPUT_RATE), 1);
    ASSERT_EQ(soundOpen(&RenderCallback, nullptr, nullptr), 0xFFFFFFFFu);
    soundLock();
    playerPlay(0);
    soundUnlock();
    uint64_t passes = 0;
    const long counted = allocationsDuring([&] {
      // Quarter rings, as the worker sees them when it runs on time; a fade over the last ten
      // seconds of the loop so the fade path is covered too.
      while (playerIsPlaying() && passes < 100000) {
        device.advance(RING_BYTES / 4);
        soundWorkerPass();
        ++passes;
        if (passes == 1000) playerStop(10000);
      }
    });
    EXPECT_EQ(counted, 0) << lanePathName(path) << " after " << passes << " passes";
    EXPECT_FALSE(playerIsPlaying());
    EXPECT_GT(passes, 100u);
    soundClose();
    soundUseDevice(nullptr, true);
    playerUnload();
  }
  lanePathSet(lanePathBest());
}

}  // namespace
}  // namespace ember
