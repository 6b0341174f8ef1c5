// Voice render in SIMD lanes: the choice of path and the grouping of a channel's voices.
#include "synth/voice_lanes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "dsp/vcf.h"
#include "synth/voice.h"

namespace ember {

namespace {

constexpr int32_t kUnset = -1;
std::atomic<int32_t> currentPath{kUnset};  // LanePath, or kUnset until the first render

LanePath pathFromEnvironment() {
  const char* name = std::getenv("EMBER_SIMD");
  if (name == nullptr) return lanePathBest();
  for (int p = 0; p < LANE_PATH_COUNT; ++p) {
    if (std::strcmp(name, lanePathName(static_cast<LanePath>(p))) == 0) return static_cast<LanePath>(p);
  }
  return lanePathBest();
}

}  // namespace

const char* lanePathName(LanePath path) {
  switch (path) {
    case LanePath::Scalar:
      return "scalar";
    case LanePath::Sse2:
      return "sse2";
    case LanePath::Avx2:
      return "avx2";
    default:
      return "avx512";
  }
}

bool lanePathRuns(LanePath path) {
#if defined(EMBER_NO_LANES)
  // A build without the lane translation units (the size-optimised player, the web build).
  return path == LanePath::Scalar;
#elif defined(_WIN32)
  // MinGW does not realign the stack for 32-byte vector spills: the AVX paths stay off.
  return path == LanePath::Scalar || path == LanePath::Sse2;
#else
  __builtin_cpu_init();  // x86 only: WebAssembly has no such builtin
  switch (path) {
    case LanePath::Scalar:
    case LanePath::Sse2:
      return true;
    case LanePath::Avx2:
      return __builtin_cpu_supports("avx2");
    default:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl");
  }
#endif
}

LanePath lanePathBest() {
  for (LanePath p : {LanePath::Avx512, LanePath::Avx2, LanePath::Sse2}) {
    if (lanePathRuns(p)) return p;
  }
  return LanePath::Scalar;
}

void lanePathSet(LanePath path) {
  if (!lanePathRuns(path)) path = lanePathBest();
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

// What the planner knows of a voice: the lane code each stage runs (0 for none) and its
// routing class. Stages: the three oscillators, the two filters' kinds (the responses of one
// kind share a lane pass at almost no cost), the distortion.
constexpr int kStages = 6;
struct StageKeys {
  uint8_t key[kStages];
  uint8_t routing;  // 0 filter 1 alone, 1 serial, 2 parallel
};

int routingClass(const Voice& v) { return v.filterRouting == 0 ? 0 : v.filterRouting == 2 ? 2 : 1; }

StageKeys stageKeys(const Voice& v) {
  StageKeys k{};
  for (int o = 0; o < 3; ++o) k.key[o] = static_cast<uint8_t>((v.osc[o].mode & 7) << 1 | (v.osc[o].ringMod & 1));
  k.routing = static_cast<uint8_t>(routingClass(v));
  k.key[3] = static_cast<uint8_t>(vcfKind(v.vcf[0].mode));
  k.key[4] = static_cast<uint8_t>(k.routing == 0 ? 0 : vcfKind(v.vcf[1].mode));
  const int32_t d = v.dist.modeNum & 15;
  // The shapers 1 and 2, the per-column modes 3 and 4, the filter modes by their filter's kind.
  k.key[5] = static_cast<uint8_t>(d < 5 ? d : 4 + vcfKind(v.dist.filterL.mode));
  return k;
}

// The order voices are planned in: routing class first, then the distortion's lane code (the
// shapers run over every lane of a pass that holds one, so voices of one shaper lie together),
// then the filters' kinds, the exact distortion mode, the oscillators, the exact responses;
// voices of equal order keep list order.
uint32_t planOrder(const Voice& v, const StageKeys& k) {
  uint32_t key = k.routing;
  key = key << 3 | k.key[5];
  key = key << 2 | k.key[3];
  key = key << 2 | k.key[4];
  key = key << 4 | static_cast<uint32_t>(v.dist.modeNum & 15);
  for (int o = 0; o < 3; ++o) key = key << 4 | k.key[o];
  key = key << 3 | static_cast<uint32_t>(v.vcf[0].mode & 7);
  return key << 3 | (k.routing == 0 ? 0u : static_cast<uint32_t>(v.vcf[1].mode & 7));
}

// Rough costs of one lane pass of a stage's code, in tenths of a nanosecond per sample (from
// the unit timings): a pass runs each distinct code of a stage once, and every code past the
// first also copies and blends the block.
constexpr int kOscCost[8] = {0, 40, 30, 20, 30, 60, 80, 80};  // by mode; the link buses per column
constexpr int kFilterCost[3] = {0, 90, 300};
constexpr int kDistCost[8] = {0, 40, 15, 30, 30, 90, 300, 300};
constexpr int kBlendCost = 20;
// An oscillator stage whose lanes hold several of the triangle/saw, pulse, sine and FM sine
// codes runs them along the samples, in about one pass whatever their number: each code past
// the first costs this, and no blend.
constexpr int kAlongCost = 10;
constexpr int kPassCost = 80;  // clearing, the DC blocker, the ramped mix, the gathers
constexpr int kParallelCost = 10;

// The oscillator keys (mode << 1 | ring) that run along the samples: modes 1, 2, 3 and 5.
constexpr uint32_t kAlongKeys = 0x3Fu << 2 | 0x3u << 10;

// The cost of one key of a stage (0 runs nothing).
int keyCost(int stage, int key) {
  if (stage < 3) return kOscCost[key >> 1];
  return stage < 5 ? kFilterCost[key] : kDistCost[key];
}

// A pass being planned: which codes each stage runs, as bit sets, its routing classes, and
// its cost before the width factor, kept up to date as voices join: cost as the four- and
// eight-lane passes run it, alongCost with several along codes of a stage costing kAlongCost
// each past the first (on the narrower paths the tiles' transposes eat most of that gain).
struct PassKeys {
  uint32_t stage[kStages] = {};
  uint32_t routings = 0;
  int cost = kPassCost;
  int alongCost = kPassCost;

  void add(const StageKeys& k) {
    for (int s = 0; s < kStages; ++s) {
      const uint32_t bit = 1u << k.key[s];
      if (k.key[s] == 0 || (stage[s] & bit) != 0) continue;
      const int c = keyCost(s, k.key[s]) + ((stage[s] & ~1u) != 0 ? kBlendCost : 0);
      cost += c;
      alongCost += s < 3 && (bit & kAlongKeys) != 0 && (stage[s] & kAlongKeys) != 0 ? kAlongCost : c;
      stage[s] |= bit;
    }
    if (k.routing == 2 && (routings & 4u) == 0) {
      cost += kParallelCost;
      alongCost += kParallelCost;
    }
    routings |= 1u << k.routing;
  }
};

// A pass of m voices: the scalar chain for one (0.7 times a four-lane pass), a four-lane pass up
// to four, an eight-lane one up to eight at the four-lane cost (where the vector units are 256
// bits wide or more, two passes of four take about twice the time of one of eight), a
// sixteen-lane one beyond at 1.4 times; each factor was the fastest on the embedded song, on its
// own path and on the others. Routing classes that differ between lanes run every lane's
// filters on its own column, which no plan wants.
int passCost(const PassKeys& p, int m) {
  if ((p.routings & (p.routings - 1)) != 0) return 1 << 24;
  if (m == 1) return p.cost * 7 / 10;
  return m <= 8 ? p.cost : p.alongCost * 14 / 10;
}

// Cuts the voices order[0..count) into passes of at most maxWidth voices (in that order) at the
// least total cost; returns the number of passes, their sizes in size.
int cutPasses(const StageKeys* keys, int count, int maxWidth, int* size) {
  // Voices that all run the same code (one patch on a channel, as a rule) need no search: full
  // passes, and what is left in one more, which is what the search would choose.
  bool uniform = true;
  for (int i = 1; i < count && uniform; ++i) uniform = std::memcmp(&keys[i], &keys[0], sizeof(StageKeys)) == 0;
  if (uniform) {
    int passes = 0;
    for (int left = count; left > 0; left -= maxWidth) size[passes++] = left < maxWidth ? left : maxWidth;
    return passes;
  }
  int best[VOICE_COUNT + 1];
  int last[VOICE_COUNT + 1];
  best[0] = 0;
  for (int i = 1; i <= count; ++i) {
    PassKeys p;
    best[i] = 1 << 30;
    last[i] = 1;
    for (int m = 1; m <= maxWidth && m <= i; ++m) {
      p.add(keys[i - m]);
      const int c = best[i - m] + passCost(p, m);
      if (c < best[i]) {
        best[i] = c;
        last[i] = m;
      }
    }
  }
  int passes = 0;
  for (int i = count; i > 0; i -= last[i]) size[passes++] = last[i];
  std::reverse(size, size + passes);
  return passes;
}

// The lane width a pass of m voices runs in (1: the scalar chain, which a lane pass would not
// beat).
int widthOf(int m) { return m == 1 ? 1 : m <= 4 ? 4 : m <= 8 ? 8 : 16; }

// Runs the voices order[0..count) in the planned passes, each in the narrowest lanes that hold
// it; two passes in a row of four or of eight lanes run as a pair.
void renderPasses(SynthState& state, const int* order, float* const* outs, const int* size, int passes, int n) {
  int i = 0;
  for (int p = 0; p < passes; ++p) {
    const int m = size[p];
    const int width = widthOf(m);
    if (width == 1) {
      voiceRenderInto(state, state.voices[order[i]], n, outs[i]);
      state.laneStats.passes[1] += 1;
      i += 1;
      continue;
    }
    const bool paired = p + 1 < passes && width < 16 && widthOf(size[p + 1]) == width;
    const int voices = paired ? m + size[p + 1] : m;
    Voice* group[VOICE_COUNT];
    for (int j = 0; j < voices; ++j) group[j] = &state.voices[order[i + j]];
    if (paired && width == 8) {
      voiceLanesAvx2Pair(state, group, outs + i, m, size[p + 1], n);
    } else if (paired) {
      voiceLanesSse2Pair(state, group, outs + i, m, size[p + 1], n);
    } else if (width == 16) {
      voiceLanesAvx512(state, group, outs + i, m, n);
    } else if (width == 8) {
      voiceLanesAvx2(state, group, outs + i, m, n);
    } else {
      voiceLanesSse2(state, group, outs + i, m, n);
    }
    state.laneStats.passes[m] += 1;
    if (paired) {
      state.laneStats.passes[size[p + 1]] += 1;
      ++p;
    }
    i += voices;
  }
}

int maxWidthOf(LanePath path) {
  constexpr int kWidth[LANE_PATH_COUNT] = {1, 4, 8, 16};
  return kWidth[static_cast<int>(path)];
}

// An order of the voices: order[k] renders into outs[k].
struct Plan {
  int order[VOICE_COUNT];
  float* outs[VOICE_COUNT];
  StageKeys keys[VOICE_COUNT];
  int placed = 0;

  void add(const SynthState& state, int voice, float* out) {
    order[placed] = voice;
    outs[placed] = out;
    keys[placed] = stageKeys(state.voices[voice]);
    ++placed;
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

// The voices sorted by planOrder (stable: insertion sort, count is small).
void planSorted(const SynthState& state, const int* voices, float* const* outs, int count, Plan& plan) {
  int members[VOICE_COUNT];
  uint32_t keys[VOICE_COUNT];
  for (int i = 0; i < count; ++i) {
    const Voice& v = state.voices[voices[i]];
    const uint32_t ki = planOrder(v, stageKeys(v));
    int b = i;
    for (; b > 0 && keys[b - 1] > ki; --b) {
      members[b] = members[b - 1];
      keys[b] = keys[b - 1];
    }
    members[b] = i;
    keys[b] = ki;
  }
  for (int k = 0; k < count; ++k) plan.add(state, voices[members[k]], outs[members[k]]);
}

}  // namespace

void voiceRenderGroup(SynthState& state, const int* voices, int count, int n) {
  Plan plan;
  for (int i = 0; i < count; ++i) plan.add(state, voices[i], state.channelBuf);
  int size[VOICE_COUNT];
  const LanePath path = lanePathCurrent();
  const int passes = cutPasses(plan.keys, count, maxWidthOf(path), size);
  renderPasses(state, plan.order, plan.outs, size, passes, n);
}

namespace {

// Everything a plan reads of a voice: its oscillators' modes and ring bits, its routing class,
// its filters' and its distortion's modes.
uint32_t planModes(const Voice& v) {
  uint32_t key = 0;
  for (const Osc& o : v.osc) key = key << 4 | static_cast<uint32_t>((o.mode & 7) << 1 | (o.ringMod & 1));
  key = key << 2 | static_cast<uint32_t>(routingClass(v));
  key = key << 3 | static_cast<uint32_t>(v.vcf[0].mode & 7);
  key = key << 3 | static_cast<uint32_t>(v.vcf[1].mode & 7);
  key = key << 4 | static_cast<uint32_t>(v.dist.modeNum & 15);
  return key << 3 | static_cast<uint32_t>(v.dist.filterL.mode & 7);
}

// Voices sorted so that those whose units run the same code lie together, cut into passes at
// the least estimated cost (a pass may blend codes where that beats another pass). That order
// keeps every buffer's voices in list order unless the sort interleaves a channel's voices:
// then list order, and failing that the channels one after the other.
void planAcross(const SynthState& state, const int* voices, float* const* outs, int count, Plan& plan) {
  planSorted(state, voices, outs, count, plan);
  if (!plan.keepsOrder()) {
    plan.placed = 0;
    for (int i = 0; i < count; ++i) plan.add(state, voices[i], outs[i]);
  }
  if (!plan.keepsOrder()) {
    plan.placed = 0;
    for (int i = 0; i < count; ++i) {
      bool first = true;
      for (int e = 0; e < i && first; ++e) first = outs[e] != outs[i];
      if (!first) continue;
      for (int j = i; j < count; ++j) {
        if (outs[j] == outs[i]) plan.add(state, voices[j], outs[j]);
      }
    }
  }
}

// Whether the kept plan is for these voices, buffers and modes on this path.
bool planHolds(const LanePlan& kept, LanePath path, const int* voices, float* const* outs, const uint32_t* modes,
               int count) {
  if (kept.count != count || kept.path != static_cast<int32_t>(path)) return false;
  for (int i = 0; i < count; ++i) {
    if (kept.voices[i] != voices[i] || kept.outs[i] != outs[i] || kept.modes[i] != modes[i]) return false;
  }
  return true;
}

}  // namespace

void voiceRenderAcross(SynthState& state, const int* voices, float* const* outs, int count, int n) {
  const LanePath path = lanePathCurrent();
  LanePlan& kept = state.lanePlan;
  uint32_t modes[VOICE_COUNT];
  for (int i = 0; i < count; ++i) modes[i] = planModes(state.voices[voices[i]]);
  if (!planHolds(kept, path, voices, outs, modes, count)) {
    Plan plan;
    planAcross(state, voices, outs, count, plan);
    kept.count = count;
    kept.path = static_cast<int32_t>(path);
    for (int i = 0; i < count; ++i) {
      kept.voices[i] = voices[i];
      kept.outs[i] = outs[i];
      kept.modes[i] = modes[i];
      kept.order[i] = plan.order[i];
      kept.orderOuts[i] = plan.outs[i];
    }
    kept.passCount = cutPasses(plan.keys, plan.placed, maxWidthOf(path), kept.passSize);
  }
  renderPasses(state, kept.order, kept.orderOuts, kept.passSize, kept.passCount, n);
}

#endif

}  // namespace ember
