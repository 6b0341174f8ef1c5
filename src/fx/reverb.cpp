// Master reverb: mono in, two networks (one per side) of four damped feedback combs,
// two series all-passes and a one-pole high-pass.
#include "fx/reverb.h"

#include <algorithm>

#include <cstring>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"
#include "fx/finite.h"

// The combs run side by side wherever SSE2 is there; WebAssembly takes them one by one, as its
// flagged products keep their own underflow record, and so do the builds without lane paths
// (the size build among them), where the lanes would cost bytes.
#if defined(__SSE2__) && !defined(__EMSCRIPTEN__) && !defined(EMBER_NO_LANES)
#define EMBER_REVERB_LANES 1
#include <emmintrin.h>

#include "fx/reverb_lanes.h"
#else
#define EMBER_REVERB_LANES 0
#endif

namespace ember {

namespace {

// Base gains: one decay constant raised to each left line's length, so that every line loses
// about the same level per second (undamped, 60 dB in about 6.0 s x ((revSize + 1)/64)^2).
constexpr float kCombBase[4] = {0.9663846f, 0.9581864f, 0.9537839f, 0.9509332f};
constexpr float kAllpassBase[2] = {0.9942601f, 0.9980447f};

constexpr int kLinesPerSide = 6;  // combs 1..4, all-passes 1..2

#if !EMBER_REVERB_LANES
// The running state of one side's network, held in locals for the length of a block.
struct Network {
  float* line[kLinesPerSide];
  int length[kLinesPerSide];
  int pos[kLinesPerSide];
  float lp[4];
  float hp;
};

Network loadNetwork(Reverb& rev, int side) {
  Network net;
  for (int j = 0; j < kLinesPerSide; ++j) {
    int line = side * kLinesPerSide + j;
    net.line[j] = rev.lines + REVERB_LINE_OFFSETS.at[line];
    net.length[j] = REVERB_LINE_LENGTHS[line];
    net.pos[j] = rev.linePos[line];
  }
  for (int j = 0; j < 4; ++j) net.lp[j] = rev.combLp[side * 4 + j];
  net.hp = rev.outHp[side];
  return net;
}

void storeNetwork(Reverb& rev, int side, const Network& net) {
  for (int j = 0; j < kLinesPerSide; ++j) rev.linePos[side * kLinesPerSide + j] = net.pos[j];
  for (int j = 0; j < 4; ++j) rev.combLp[side * 4 + j] = net.lp[j];
  rev.outHp[side] = net.hp;
}

// The coefficients, copied out of the record so the loop never rereads them past the line writes.
struct Coefs {
  float combGain[4];
  float allpassGain[2];
  float dampCoef;
  float outHpCoef;
};

inline void advance(int& pos, int length) {
  pos += 1;
  if (pos == length) pos = 0;
}

// Damped comb: the low-pass sits inside the loop and filters feedback plus input, so
// revBright 0 keeps the comb at 0 and 128 removes the damping. Input sign + or -.
template <bool kNegative>
inline float comb(Network& net, int j, float gain, float damp, float x) {
  float* line = net.line[j];
  float r = line[net.pos[j]];
  float t = fpMulFlagged(gain, r);
  if constexpr (kNegative) {
    t = t - x;
  } else {
    t = t + x;
  }
  float lp = net.lp[j];
  t = t - lp;
  t = fpMulFlagged(damp, t);
  float v = lp + t;
  net.lp[j] = v;
  line[net.pos[j]] = v;
  advance(net.pos[j], net.length[j]);
  return v;
}

inline float allpass(Network& net, int j, float gain, float u) {
  float* line = net.line[j];
  float r = line[net.pos[j]];
  float w = fpMulFlagged(gain, r);
  w = u + w;
  line[net.pos[j]] = w;
  float y = fpMulFlagged(gain, w);
  y = r - y;
  advance(net.pos[j], net.length[j]);
  return y;
}

// The all-passes and the high-pass of one side after its comb sum; returns that side's output.
inline float networkTail(Network& net, const Coefs& k, float s) {
  float y = allpass(net, 4, k.allpassGain[0], s);
  y = allpass(net, 5, k.allpassGain[1], y);
  float d = y - net.hp;
  d = fpMulFlagged(k.outHpCoef, d);
  net.hp = net.hp + d;
  return y - net.hp;
}

// One sample of one side; returns that side's output.
inline float networkStep(Network& net, const Coefs& k, float x) {
  float s = comb<false>(net, 0, k.combGain[0], k.dampCoef, x);
  s = s + comb<true>(net, 1, k.combGain[1], k.dampCoef, x);
  s = s + comb<false>(net, 2, k.combGain[2], k.dampCoef, x);
  s = s + comb<true>(net, 3, k.combGain[3], k.dampCoef, x);
  return networkTail(net, k, s);
}

void renderNetworks(Network& left, Network& right, const Coefs& k, const float* bus, float inGain, float* out, int n) {
  for (int i = 0; i < n; ++i) {
    float x = fpMulFlagged(bus[i], inGain);
    x = x + antiDenormal;
    float yL = networkStep(left, k, x);
    out[2 * i] = out[2 * i] + yL;
    float yR = networkStep(right, k, x);
    out[2 * i + 1] = out[2 * i + 1] + yR;
  }
}
// Both networks' samples, one by one.
void renderSides(Reverb& rev, const float* bus, float* out, int n) {
  Network left = loadNetwork(rev, 0);
  Network right = loadNetwork(rev, 1);
  Coefs k;
  std::memcpy(k.combGain, rev.combGain, sizeof k.combGain);
  std::memcpy(k.allpassGain, rev.allpassGain, sizeof k.allpassGain);
  k.dampCoef = rev.dampCoef;
  k.outHpCoef = rev.outHpCoef;
  renderNetworks(left, right, k, bus, rev.revInGain, out, n);
  storeNetwork(rev, 0, left);
  storeNetwork(rev, 1, right);
}

#else
// The eight combs side by side in two vectors, each lane running its own comb's steps in the
// order of comb: the combs that add the input (left 1, left 3, right 1, right 3) and those
// that subtract it (left 2, left 4, right 2, right 4). All eight lanes are real combs, so the
// underflow flag sees exactly the products the combs one by one would make.
//
// Within a segment in which no comb line wraps, a comb reads and writes slot e at sample e and
// its feedback comes back only a line length later, and so does an all-pass's: four samples of
// a line are loaded at once, the input products taken four samples at a time, and only the
// damping recursion runs sample by sample (the four samples transposed into per-sample vectors
// of the combs and back). The all-passes then run four samples at once, and the high-pass
// one sample at a time, both sides in the two low lanes.
struct Sse2 {
  using V = __m128;
  static constexpr int kWidth = 4;
  static V loadu(const float* p) { return _mm_loadu_ps(p); }
  static void storeu(float* p, V v) { _mm_storeu_ps(p, v); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
  static V sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
};

struct LaneCoefs {
  __m128 gain[8];  // each lane's comb gain in all four lanes: adding lanes, then subtracting
  __m128 combGain[2];  // adding, subtracting: the four lanes' comb gains
  __m128 apGain[2];  // all-pass 1, 2
  __m128 damp, hpCoef, inGain, offset;
};

// The recursions' states: the two comb vectors and the high-pass (left, right, 0, 0).
struct LaneState {
  __m128 lpAdd, lpSub, hp;
};

constexpr int kLaneComb[4] = {0, 2, 0, 2};  // comb of each lane in the adding vector; + 1 subtracting

inline __m128 gatherLanes(float* const* line, int e) {
  return _mm_setr_ps(line[0][e], line[1][e], line[2][e], line[3][e]);
}

inline void scatterLanes(float* const* line, int e, __m128 v) {
  line[0][e] = _mm_cvtss_f32(v);
  line[1][e] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
  line[2][e] = _mm_cvtss_f32(_mm_movehl_ps(v, v));
  line[3][e] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
}

template <bool kNegative>
inline __m128 combInput(const float* line, __m128 gain, __m128 xv) {
  const __m128 t = _mm_mul_ps(gain, _mm_loadu_ps(line));
  return kNegative ? _mm_sub_ps(t, xv) : _mm_add_ps(t, xv);
}

// Four combs of one vector over four samples from slot e: their inputs four samples of a line
// at a time, then the damping steps on the transposed samples, stored back four slots a time.
// v returns the four combs' outputs, four samples each.
template <bool kNegative>
inline void combsFour(const LaneCoefs& k, float* const* line, int e, const __m128* gain, __m128 xv, __m128& lp,
                      __m128* v) {
  __m128 v0 = combInput<kNegative>(line[0] + e, gain[0], xv);
  __m128 v1 = combInput<kNegative>(line[1] + e, gain[1], xv);
  __m128 v2 = combInput<kNegative>(line[2] + e, gain[2], xv);
  __m128 v3 = combInput<kNegative>(line[3] + e, gain[3], xv);
  _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
  v0 = dampLanes<Sse2>(v0, k.damp, lp);
  v1 = dampLanes<Sse2>(v1, k.damp, lp);
  v2 = dampLanes<Sse2>(v2, k.damp, lp);
  v3 = dampLanes<Sse2>(v3, k.damp, lp);
  _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
  _mm_storeu_ps(line[0] + e, v0);
  _mm_storeu_ps(line[1] + e, v1);
  _mm_storeu_ps(line[2] + e, v2);
  _mm_storeu_ps(line[3] + e, v3);
  v[0] = v0;
  v[1] = v1;
  v[2] = v2;
  v[3] = v3;
}

// Both sides' outputs before the high-pass for four samples from slot e of a segment (comb
// lines at the segment's first slot, adding lanes then subtracting): frames 0 and 1 in lo, 2
// and 3 in hi (left, right, left, right).
struct FourFrames {
  __m128 lo, hi;
};

[[gnu::always_inline]] inline FourFrames tankFour(const LaneCoefs& k, float* const* comb, ReverbAllpasses& ap,
                                                  LaneState& st, const float* bus, int e) {
  const __m128 xv = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(bus + e), k.inGain), k.offset);
  __m128 a[4];
  __m128 b[4];
  combsFour<false>(k, comb, e, k.gain, xv, st.lpAdd, a);
  combsFour<true>(k, comb + 4, e, k.gain + 4, xv, st.lpSub, b);
  // ((c1 + c2) + c3) + c4 per side, four samples of one side in each vector.
  __m128 yL = _mm_add_ps(_mm_add_ps(_mm_add_ps(a[0], b[0]), a[1]), b[1]);
  __m128 yR = _mm_add_ps(_mm_add_ps(_mm_add_ps(a[2], b[2]), a[3]), b[3]);
  yL = allpassLanes<Sse2>(ap, 0, k.apGain[0], yL);
  yL = allpassLanes<Sse2>(ap, 1, k.apGain[1], yL);
  yR = allpassLanes<Sse2>(ap, 2, k.apGain[0], yR);
  yR = allpassLanes<Sse2>(ap, 3, k.apGain[1], yR);
  return {_mm_unpacklo_ps(yL, yR), _mm_unpackhi_ps(yL, yR)};
}

// One sample at slot e of a segment (the samples past its last group of four).
inline void stepOne(const LaneCoefs& k, float* const* comb, ReverbAllpasses& ap, LaneState& st, const float* bus,
                    float* out, int e) {
  float x = fpMulFlagged(bus[e], _mm_cvtss_f32(k.inGain));
  x = x + antiDenormal;
  const __m128 xv = _mm_set1_ps(x);
  __m128 t = _mm_add_ps(_mm_mul_ps(k.combGain[0], gatherLanes(comb, e)), xv);
  const __m128 a = dampLanes<Sse2>(t, k.damp, st.lpAdd);
  scatterLanes(comb, e, a);
  t = _mm_sub_ps(_mm_mul_ps(k.combGain[1], gatherLanes(comb + 4, e)), xv);
  const __m128 b = dampLanes<Sse2>(t, k.damp, st.lpSub);
  scatterLanes(comb + 4, e, b);
  // left 1..4 and right 1..4
  sidesOne(ap, k.apGain, k.hpCoef, st.hp, _mm_unpacklo_ps(a, b), _mm_unpackhi_ps(a, b), out + 2 * e);
}

// seg samples of a segment, the recursions' states in registers for its length. The high-pass
// of four frames runs beside the combs of the next four: two chains of recursions in flight.
void renderSegment(const LaneCoefs& k, float* const* comb, ReverbAllpasses& ap, LaneState& state, const float* bus,
                   float* out, int seg) {
  LaneState st = state;
  int e = 0;
  if (seg >= 4) {
    FourFrames y = tankFour(k, comb, ap, st, bus, 0);
    for (e = 4; e + 4 <= seg; e += 4) {
      const FourFrames next = tankFour(k, comb, ap, st, bus, e);
      highpassTwo(y.lo, k.hpCoef, st.hp, out + 2 * e - 8);
      highpassTwo(y.hi, k.hpCoef, st.hp, out + 2 * e - 4);
      y = next;
    }
    highpassTwo(y.lo, k.hpCoef, st.hp, out + 2 * e - 8);
    highpassTwo(y.hi, k.hpCoef, st.hp, out + 2 * e - 4);
  }
  for (; e < seg; ++e) stepOne(k, comb, ap, st, bus, out, e);
  state = st;
}

LaneCoefs laneCoefs(const Reverb& rev) {
  LaneCoefs c;
  for (int v = 0; v < 2; ++v) {
    for (int l = 0; l < 4; ++l) c.gain[4 * v + l] = _mm_set1_ps(rev.combGain[kLaneComb[l] + v]);
    c.combGain[v] = _mm_setr_ps(rev.combGain[kLaneComb[0] + v], rev.combGain[kLaneComb[1] + v],
                                rev.combGain[kLaneComb[2] + v], rev.combGain[kLaneComb[3] + v]);
    c.apGain[v] = _mm_set1_ps(rev.allpassGain[v]);
  }
  c.damp = _mm_set1_ps(rev.dampCoef);
  c.hpCoef = _mm_set1_ps(rev.outHpCoef);
  c.inGain = _mm_set1_ps(rev.revInGain);
  c.offset = _mm_set1_ps(antiDenormal);
  return c;
}

// Comb j (0..3) of side s: its line in the record.
inline int combLine(int s, int j) { return s * kLinesPerSide + j; }

void renderSides(Reverb& rev, const float* bus, float* out, int n) {
  const LaneCoefs coefs = laneCoefs(rev);
  const float* lp = rev.combLp;
  LaneState st;
  st.lpAdd = _mm_setr_ps(lp[0], lp[2], lp[4], lp[6]);
  st.lpSub = _mm_setr_ps(lp[1], lp[3], lp[5], lp[7]);
  st.hp = _mm_setr_ps(rev.outHp[0], rev.outHp[1], 0.0f, 0.0f);
  ReverbAllpasses ap = loadAllpasses(rev);
  int32_t* pos = rev.linePos;
  for (int i = 0; i < n;) {
    // Up to the first comb line's wrap: within it every comb reads and writes its line one
    // slot after another.
    int seg = n - i;
    float* comb[8];
    for (int v = 0; v < 2; ++v) {
      for (int l = 0; l < 4; ++l) {
        const int line = combLine(l / 2, kLaneComb[l] + v);
        seg = std::min(seg, REVERB_LINE_LENGTHS[line] - pos[line]);
        comb[4 * v + l] = rev.lines + REVERB_LINE_OFFSETS.at[line] + pos[line];
      }
    }
    renderSegment(coefs, comb, ap, st, bus + i, out + 2 * i, seg);
    i += seg;
    for (int s = 0; s < 2; ++s) {
      for (int j = 0; j < 4; ++j) {
        const int line = combLine(s, j);
        pos[line] += seg;
        if (pos[line] == REVERB_LINE_LENGTHS[line]) pos[line] = 0;
      }
    }
  }
  storeAllpasses(rev, ap);
  alignas(16) float lanes[2][4];
  _mm_store_ps(lanes[0], st.lpAdd);
  _mm_store_ps(lanes[1], st.lpSub);
  for (int l = 0; l < 4; ++l) {
    rev.combLp[2 * l] = lanes[0][l];
    rev.combLp[2 * l + 1] = lanes[1][l];
  }
  alignas(16) float hp[4];
  _mm_store_ps(hp, st.hp);
  rev.outHp[0] = hp[0];
  rev.outHp[1] = hp[1];
}
#endif

// After a block: the comb and high-pass states must be finite. That covers every line slot the
// block wrote too: a comb writes its state, which once infinite or NaN stays so (its next step
// takes inf - inf or 0 x inf), and whatever is not finite in a comb or all-pass line reaches the
// high-pass in the same sample, whose state then stays so in the same way.
bool reverbStateFinite(const Reverb& rev) { return fxSpanFinite(rev.combLp, 8) && fxSpanFinite(rev.outHp, 2); }

}  // namespace

void reverbInit(Reverb& rev) { std::memset(&rev, 0, sizeof rev); }

void reverbClear(Reverb& rev) {
  std::memset(rev.linePos, 0, sizeof rev.linePos);
  std::memset(rev.combLp, 0, sizeof rev.combLp);
  std::memset(rev.outHp, 0, sizeof rev.outHp);
  std::memset(rev.lines, 0, sizeof rev.lines);
}

void reverbSet(Reverb& rev, const float* params) {
  // Decay exponent e = (64/(revSize + 1))^2 x srFactor: 1 at revSize 63 (the base gains), gains
  // near 0 at revSize 0. srFactor keeps the decay per second at other sample rates.
  float size = params[0] + 1.0f;
  size = 64.0f / size;
  float e = size * size;
  e = e * engineConstants.srFactor;
  for (int i = 0; i < 4; ++i) rev.combGain[i] = powXY(kCombBase[i], e);
  for (int j = 0; j < 2; ++j) rev.allpassGain[j] = powXY(kAllpassBase[j], e);

  // The damping low-pass sits inside each comb's loop: a coefficient above 1 (bright settings
  // below 44.1 kHz, or a global byte above 128) makes the loop gain exceed 1 near Nyquist and
  // the reverb explodes on silence. 1.0 is "no damping", the most the loop can take.
  float bright = params[1] * kInv128;
  rev.dampCoef = std::min(bright * engineConstants.srFactor, 1.0f);

  // High-pass coefficient (v/128)^4: the corner rises steeply with revLowCut.
  float cut = params[2] * kInv128;
  float cut4 = cut * cut;
  cut4 = cut4 * cut;
  cut4 = cut4 * cut;
  rev.outHpCoef = std::min(cut4 * engineConstants.srFactor, 1.0f);  // above 1 the high-pass rings

  rev.revInGain = params[3] * kInv128;
}

namespace {

// A block through sides, with its guards.
void renderGuarded(Reverb& rev, const float* bus, float* out, int n,
                   void (*sides)(Reverb&, const float*, float*, int)) {
  // Denormal guard: any result of this block that fell below 2^-126 and lost precision raises
  // the underflow flag; then the tail is cut. The flags are cleared first so that only this
  // block's arithmetic counts.
  fpClearExceptionFlags();
  sides(rev, bus, out, n);
  if (fpUnderflowRaised()) {
    reverbClear(rev);
    return;
  }
  // An infinity or NaN would stay in the combs for good; start the tail afresh instead.
  if (!reverbStateFinite(rev)) reverbClear(rev);
}

}  // namespace

void reverbRender(Reverb& rev, const float* bus, float* out, int n) { renderGuarded(rev, bus, out, n, renderSides); }

#if !defined(EMBER_NO_LANES)
void reverbRenderAvx2(Reverb& rev, const float* bus, float* out, int n) {
  renderGuarded(rev, bus, out, n, reverbNetworksAvx2);
}
#endif

}  // namespace ember
