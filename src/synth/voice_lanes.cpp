// Voice render in SIMD lanes: the choice of path and the grouping of a channel's voices.
#include "synth/voice_lanes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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
#else
  __builtin_cpu_init();  // x86 only: WebAssembly has no such builtin
  return __builtin_cpu_supports("avx2") ? LanePath::Avx2 : LanePath::Sse2;
#endif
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

#if defined(EMBER_NO_LANES)
// Without the lane paths every voice takes the scalar chain, in list order: each buffer then
// receives its voices in list order, as the planned passes keep them.
void voiceRenderGroup(SynthState& state, const int* voices, int count, int n) {
  for (int i = 0; i < count; ++i) voiceRenderInto(state, state.voices[voices[i]], n, state.channelBuf);
  state.laneStats.passes[1] += static_cast<uint64_t>(count);
}

void voiceRenderAcross(SynthState& state, const int* voices, float* const* outs, int count, int n) {
  for (int i = 0; i < count; ++i) voiceRenderInto(state, state.voices[voices[i]], n, outs[i]);
  state.laneStats.passes[1] += static_cast<uint64_t>(count);
}
#else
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
// A pass never reaches past the end of a run (runEnd).
void renderPasses(SynthState& state, LanePath path, const int* order, float* const* outs, const bool* runEnd, int count,
                  int n) {
  int i = 0;
  while (i < count) {
    int left = 1;
    while (!runEnd[i + left - 1]) ++left;
    const int width = path == LanePath::Avx2 && left > 4 ? 8 : 4;
    const int m = path == LanePath::Scalar ? 1 : left < width ? left : width;
    if (m == 1) {
      voiceRenderInto(state, state.voices[order[i]], n, outs[i]);
    } else {
      Voice* group[8];
      for (int j = 0; j < m; ++j) group[j] = &state.voices[order[i + j]];
      if (width == 8) {
        voiceLanesAvx2(state, group, outs + i, m, n);
      } else {
        voiceLanesSse2(state, group, outs + i, m, n);
      }
    }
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

namespace {

// An order of the voices for renderPasses: order[k] renders into outs[k]; a pass never spans
// the end of a run.
struct Plan {
  int order[VOICE_COUNT];
  float* outs[VOICE_COUNT];
  bool runEnd[VOICE_COUNT];
  int placed = 0;

  void add(int voice, float* out) {
    order[placed] = voice;
    outs[placed] = out;
    runEnd[placed] = false;
    ++placed;
  }
  void endRun() {
    if (placed > 0) runEnd[placed - 1] = true;
  }
  // Whether every buffer receives its voices in list order (voices ascending).
  bool keepsOrder() const {
    for (int k = 0; k < placed; ++k) {
      for (int later = k + 1; later < placed; ++later) {
        if (outs[later] == outs[k] && order[later] < order[k]) return false;
      }
    }
    return true;
  }
};

int routingClass(const Voice& v) { return v.filterRouting == 0 ? 0 : v.filterRouting == 2 ? 2 : 1; }

// Runs of one routing class (the stage that a pass cannot split between lanes); within a class
// the voices in list order, or sorted by their unit modes (stable) and cut where the modes
// change, so that every pass runs each unit in one mode (measured faster than passes that
// blend modes).
void planByRouting(const SynthState& state, const int* voices, float* const* outs, int count, bool sorted, Plan& plan) {
  for (int cls : {0, 1, 2}) {
    int members[VOICE_COUNT];
    uint32_t keys[VOICE_COUNT];
    int m = 0;
    for (int i = 0; i < count; ++i) {
      const Voice& v = state.voices[voices[i]];
      if (routingClass(v) != cls) continue;
      members[m] = i;
      keys[m] = unitModes(v);
      ++m;
    }
    if (sorted) {
      for (int a = 1; a < m; ++a) {  // insertion sort: stable, and m is small
        const int mi = members[a];
        const uint32_t ki = keys[a];
        int b = a;
        for (; b > 0 && keys[b - 1] > ki; --b) {
          members[b] = members[b - 1];
          keys[b] = keys[b - 1];
        }
        members[b] = mi;
        keys[b] = ki;
      }
    }
    for (int k = 0; k < m; ++k) {
      if (sorted && k > 0 && keys[k] != keys[k - 1]) plan.endRun();
      plan.add(voices[members[k]], outs[members[k]]);
    }
    plan.endRun();
  }
}

}  // namespace

// Voices in runs of equal unit modes, cut into passes. That order keeps every buffer's voices in
// list order unless the sort interleaves a channel's voices: then the voices of one routing
// class keep list order in runs whose lanes may differ in modes (the stages blend them), and
// failing that the channels render one after the other.
void voiceRenderAcross(SynthState& state, const int* voices, float* const* outs, int count, int n) {
  const LanePath path = lanePathCurrent();
  Plan plan;
  planByRouting(state, voices, outs, count, true, plan);
  if (!plan.keepsOrder()) {
    plan.placed = 0;
    planByRouting(state, voices, outs, count, false, plan);
  }
  if (!plan.keepsOrder()) {
    plan.placed = 0;
    for (int i = 0; i < count; ++i) {
      bool first = true;
      for (int e = 0; e < i && first; ++e) first = outs[e] != outs[i];
      if (!first) continue;
      for (int j = i; j < count; ++j) {
        if (outs[j] == outs[i]) plan.add(voices[j], outs[j]);
      }
      plan.endRun();
    }
  }
  renderPasses(state, path, plan.order, plan.outs, plan.runEnd, count, n);
}

#endif

}  // namespace ember
