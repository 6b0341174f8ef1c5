// Voice render in SIMD lanes: the choice of path and the grouping of a channel's voices.
#include "synth/voice_lanes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "synth/voice.h"

namespace ember {

namespace {

constexpr int32_t kUnset = -1;
std::atomic<int32_t> currentPath{kUnset};  // LanePath, or kUnset until the first render

LanePath pathFromEnvironment() {
  const char* name = std::getenv("EMBER_SIMD");
  if (name == nullptr) return lanePathBest();
  if (std::strcmp(name, "scalar") == 0) return LanePath::Scalar;
  if (std::strcmp(name, "sse2") == 0) return LanePath::Sse2;
  return lanePathBest();
}

}  // namespace

LanePath lanePathBest() {
#if defined(EMBER_NO_LANES)
  // A build without the lane translation units (the size-optimised player, the web build).
  return LanePath::Scalar;
#elif defined(_WIN32)
  // MinGW does not realign the stack for 32-byte vector spills: the eight-lane path stays off.
  return LanePath::Sse2;
#endif
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? LanePath::Avx2 : LanePath::Sse2;
}

void lanePathSet(LanePath path) {
  if (path == LanePath::Avx2 || lanePathBest() == LanePath::Scalar) path = lanePathBest();
  currentPath.store(static_cast<int32_t>(path), std::memory_order_relaxed);
}

LanePath lanePathCurrent() {
  int32_t path = currentPath.load(std::memory_order_relaxed);
  if (path == kUnset) {
    lanePathSet(pathFromEnvironment());
    path = currentPath.load(std::memory_order_relaxed);
  }
  return static_cast<LanePath>(path);
}

// Groups of eight on AVX2 while more than four voices are left, then groups of up to four; a
// voice left alone takes the scalar chain, which a lane pass would not beat.
void voiceRenderGroup(SynthState& state, const int* voices, int count, int n) {
  const LanePath path = lanePathCurrent();
  int i = 0;
  while (i < count) {
    const int left = count - i;
    [[maybe_unused]] Voice* group[8];  // used by the lane passes only
    if (path == LanePath::Scalar || left == 1) {
      voiceRender(state, state.voices[voices[i]], n);
      i += 1;
    }
#if !defined(EMBER_NO_LANES)
    else if (path == LanePath::Avx2 && left > 4) {
      const int m = left < 8 ? left : 8;
      for (int j = 0; j < m; ++j) group[j] = &state.voices[voices[i + j]];
      voiceLanesAvx2(state, group, m, n);
      i += m;
    } else {
      const int m = left < 4 ? left : 4;
      for (int j = 0; j < m; ++j) group[j] = &state.voices[voices[i + j]];
      voiceLanesSse2(state, group, m, n);
      i += m;
    }
#endif
  }
}

}  // namespace ember
