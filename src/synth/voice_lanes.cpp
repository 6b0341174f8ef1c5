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

namespace {

// The modes that decide which code a voice's units run: the oscillators' modes and ring bits,
// the routing class, the filters' responses and the distortion mode.
uint32_t unitModes(const Voice& v) {
  uint32_t key = 0;
  for (const Osc& o : v.osc) key = key << 4 | static_cast<uint32_t>((o.mode & 7) << 1 | (o.ringMod & 1));
  const uint32_t routing = v.filterRouting == 0 ? 0u : v.filterRouting == 2 ? 2u : 1u;
  key = key << 2 | routing;
  key = key << 3 | static_cast<uint32_t>(v.vcf[0].mode & 7);
  key = key << 3 | (routing == 0 ? 0u : static_cast<uint32_t>(v.vcf[1].mode & 7));
  return key << 4 | static_cast<uint32_t>(v.dist.modeNum & 15);
}

// Runs the voices order[0..count) in passes: eight on AVX2 while more than four are left, then
// up to four; a voice left alone takes the scalar chain, which a lane pass would not beat.
// A run of voices is cut into passes only where cut[] allows (the end of one mode's run).
void renderPasses(SynthState& state, LanePath path, const int* order, float* const* outs, const bool* runEnd,
                  int count, int n) {
  int i = 0;
  while (i < count) {
    int left = 1;
    while (!runEnd[i + left - 1]) ++left;
    const int width = path == LanePath::Avx2 && left > 4 ? 8 : 4;
    const int m = path == LanePath::Scalar ? 1 : left < width ? left : width;
    if (m == 1) {
      voiceRenderInto(state, state.voices[order[i]], n, outs[i]);
    }
#if !defined(EMBER_NO_LANES)
    else {
      Voice* group[8];
      for (int j = 0; j < m; ++j) group[j] = &state.voices[order[i + j]];
      if (width == 8) {
        voiceLanesAvx2(state, group, outs + i, m, n);
      } else {
        voiceLanesSse2(state, group, outs + i, m, n);
      }
    }
#endif
    state.laneStats.passes[m] += 1;
    i += m;
  }
}

}  // namespace

void voiceRenderGroup(SynthState& state, const int* voices, int count, int n) {
  float* outs[VOICE_COUNT];
  bool runEnd[VOICE_COUNT];
  for (int i = 0; i < count; ++i) {
    outs[i] = state.channelBuf;
    runEnd[i] = i + 1 == count;
  }
  renderPasses(state, lanePathCurrent(), voices, outs, runEnd, count, n);
}

// Voices sorted into runs of equal unit modes, the runs in the order of their first voice and
// each in list order. That order keeps every buffer's voices in list order unless a channel
// has voices in two runs that interleave; then the channels render one after the other.
void voiceRenderAcross(SynthState& state, const int* voices, float* const* outs, int count, int n) {
  const LanePath path = lanePathCurrent();
  uint32_t keys[VOICE_COUNT];
  int runOf[VOICE_COUNT];
  int runs = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t key = unitModes(state.voices[voices[i]]);
    int r = 0;
    while (r < runs && keys[r] != key) ++r;
    if (r == runs) keys[runs++] = key;
    runOf[i] = r;
  }
  int order[VOICE_COUNT];
  float* orderOuts[VOICE_COUNT];
  bool runEnd[VOICE_COUNT];
  int position[VOICE_COUNT];
  int placed = 0;
  for (int r = 0; r < runs; ++r) {
    for (int i = 0; i < count; ++i) {
      if (runOf[i] != r) continue;
      position[i] = placed;
      order[placed] = voices[i];
      orderOuts[placed] = outs[i];
      runEnd[placed] = false;
      ++placed;
    }
    runEnd[placed - 1] = true;
  }
  bool ordered = true;
  for (int i = 0; i < count && ordered; ++i) {
    for (int later = i + 1; later < count; ++later) {
      if (outs[later] == outs[i]) {
        ordered = position[later] > position[i];
        break;
      }
    }
  }
  if (!ordered) {
    // By channel: each buffer's voices as one run, in list order.
    placed = 0;
    for (int i = 0; i < count; ++i) {
      bool first = true;
      for (int e = 0; e < i && first; ++e) first = outs[e] != outs[i];
      if (!first) continue;
      for (int j = i; j < count; ++j) {
        if (outs[j] != outs[i]) continue;
        order[placed] = voices[j];
        orderOuts[placed] = outs[j];
        runEnd[placed] = false;
        ++placed;
      }
      runEnd[placed - 1] = true;
    }
  }
  renderPasses(state, path, order, orderOuts, runEnd, count, n);
}

}  // namespace ember
