// Master reverb: mono in, two networks (one per side) of four damped feedback combs,
// two series all-passes and a one-pole high-pass.
#include "fx/reverb.h"

#include <algorithm>

#include <cstring>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"
#include "fx/finite.h"

// The combs run side by side wherever SSE2 is there; WebAssembly takes them one by one, as its
// flagged products keep their own underflow record.
#if defined(__SSE2__) && !defined(__EMSCRIPTEN__)
#define EMBER_REVERB_LANES 1
#include <emmintrin.h>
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

constexpr int lineOffset(int line) {
  int offset = 0;
  for (int i = 0; i < line; ++i) offset += REVERB_LINE_LENGTHS[i];
  return offset;
}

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
    net.line[j] = rev.lines + lineOffset(line);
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

// The coefficients, copied out of the record so the loop never rereads them past the line writes.
struct Coefs {
  float combGain[4];
  float allpassGain[2];
  float dampCoef;
  float outHpCoef;
};

// The all-passes and the high-pass of one side after its comb sum; returns that side's output.
inline float networkTail(Network& net, const Coefs& k, float s) {
  float y = allpass(net, 4, k.allpassGain[0], s);
  y = allpass(net, 5, k.allpassGain[1], y);
  float d = y - net.hp;
  d = fpMulFlagged(k.outHpCoef, d);
  net.hp = net.hp + d;
  return y - net.hp;
}

#if !EMBER_REVERB_LANES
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
#else
// The eight combs side by side in two vectors, each lane running its own comb's steps in the
// order of comb: the combs that add the input (left 1, left 3, right 1, right 3) and those
// that subtract it (left 2, left 4, right 2, right 4). All eight lanes are real combs, so the
// underflow flag sees exactly the products the combs one by one would make.
struct CombLanes {
  __m128 gain[2];  // adding, subtracting
  __m128 lp[2];
  float* line[2][4];  // at the segment's first position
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

// Four combs' step at slot e of their lines, each lane as comb<kNegative> takes it.
template <bool kNegative>
inline __m128 combVector(float* const* line, int e, __m128 gain, __m128 damp, __m128 x, __m128 lp) {
  __m128 t = _mm_mul_ps(gain, gatherLanes(line, e));
  t = kNegative ? _mm_sub_ps(t, x) : _mm_add_ps(t, x);
  t = _mm_sub_ps(t, lp);
  t = _mm_mul_ps(damp, t);
  const __m128 v = _mm_add_ps(lp, t);
  scatterLanes(line, e, v);
  return v;
}

// Samples up to the first comb line's wrap (at most n): within them every comb reads and
// writes its line one slot after another.
int combSegment(const Network* const* side, int n) {
  int seg = n;
  for (int s = 0; s < 2; ++s) {
    for (int j = 0; j < 4; ++j) seg = std::min(seg, side[s]->length[j] - side[s]->pos[j]);
  }
  return seg;
}

// Both sides' comb sums for seg samples of bus, ((c1 + c2) + c3) + c4 per side as one by one.
void combLanes(CombLanes& c, const __m128& damp, const float* bus, float inGain, int seg, float* sums) {
  float* const* add = c.line[0];
  float* const* sub = c.line[1];
  for (int e = 0; e < seg; ++e) {
    float x = fpMulFlagged(bus[e], inGain);
    x = x + antiDenormal;
    const __m128 xv = _mm_set1_ps(x);
    c.lp[0] = combVector<false>(add, e, c.gain[0], damp, xv, c.lp[0]);
    c.lp[1] = combVector<true>(sub, e, c.gain[1], damp, xv, c.lp[1]);
    // Lanes 0 and 2 take the left and right sums; lanes 1 and 3 add what no one reads.
    __m128 s = _mm_add_ps(c.lp[0], c.lp[1]);
    s = _mm_add_ps(s, _mm_shuffle_ps(c.lp[0], c.lp[0], _MM_SHUFFLE(3, 3, 1, 1)));
    s = _mm_add_ps(s, _mm_shuffle_ps(c.lp[1], c.lp[1], _MM_SHUFFLE(3, 3, 1, 1)));
    sums[2 * e] = _mm_cvtss_f32(s);
    sums[2 * e + 1] = _mm_cvtss_f32(_mm_movehl_ps(s, s));
  }
}

void renderNetworks(Network& left, Network& right, const Coefs& k, const float* bus, float inGain, float* out, int n) {
  Network* side[2] = {&left, &right};
  CombLanes c;
  for (int v = 0; v < 2; ++v) {
    c.gain[v] = _mm_setr_ps(k.combGain[kLaneComb[0] + v], k.combGain[kLaneComb[1] + v], k.combGain[kLaneComb[2] + v],
                            k.combGain[kLaneComb[3] + v]);
    c.lp[v] = _mm_setr_ps(left.lp[v], left.lp[2 + v], right.lp[v], right.lp[2 + v]);
  }
  const __m128 damp = _mm_set1_ps(k.dampCoef);
  constexpr int kSegMax = 128;
  float sums[2 * kSegMax];
  for (int i = 0; i < n;) {
    const int seg = std::min(combSegment(side, n - i), kSegMax);
    for (int v = 0; v < 2; ++v) {
      for (int l = 0; l < 4; ++l) {
        Network& net = *side[l / 2];
        const int j = kLaneComb[l] + v;
        c.line[v][l] = net.line[j] + net.pos[j];
      }
    }
    combLanes(c, damp, bus + i, inGain, seg, sums);
    for (int e = 0; e < seg; ++e, ++i) {
      float yL = networkTail(left, k, sums[2 * e]);
      out[2 * i] = out[2 * i] + yL;
      float yR = networkTail(right, k, sums[2 * e + 1]);
      out[2 * i + 1] = out[2 * i + 1] + yR;
    }
    for (Network* net : side) {
      for (int j = 0; j < 4; ++j) {
        net->pos[j] += seg;
        if (net->pos[j] == net->length[j]) net->pos[j] = 0;
      }
    }
  }
  for (int v = 0; v < 2; ++v) {
    alignas(16) float lp[4];
    _mm_store_ps(lp, c.lp[v]);
    left.lp[v] = lp[0];
    left.lp[2 + v] = lp[1];
    right.lp[v] = lp[2];
    right.lp[2 + v] = lp[3];
  }
}
#endif

// After a block: the comb and high-pass states and every line slot written must be finite.
bool reverbStateFinite(const Reverb& rev, const int32_t* startPos, int n) {
  if (!fxSpanFinite(rev.combLp, 8) || !fxSpanFinite(rev.outHp, 2)) return false;
  for (int line = 0; line < REVERB_LINE_COUNT; ++line) {
    if (!fxRingFinite(rev.lines + lineOffset(line), REVERB_LINE_LENGTHS[line], startPos[line], n)) {
      return false;
    }
  }
  return true;
}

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

void reverbRender(Reverb& rev, const float* bus, float* out, int n) {
  // Denormal guard: any result of this block that fell below 2^-126 and lost precision raises
  // the underflow flag; then the tail is cut. The flags are cleared first so that only this
  // block's arithmetic counts.
  fpClearExceptionFlags();
  int32_t startPos[REVERB_LINE_COUNT];
  std::memcpy(startPos, rev.linePos, sizeof startPos);
  Network left = loadNetwork(rev, 0);
  Network right = loadNetwork(rev, 1);
  const float inGain = rev.revInGain;
  Coefs k;
  std::memcpy(k.combGain, rev.combGain, sizeof k.combGain);
  std::memcpy(k.allpassGain, rev.allpassGain, sizeof k.allpassGain);
  k.dampCoef = rev.dampCoef;
  k.outHpCoef = rev.outHpCoef;
  renderNetworks(left, right, k, bus, inGain, out, n);
  storeNetwork(rev, 0, left);
  storeNetwork(rev, 1, right);
  if (fpUnderflowRaised()) {
    reverbClear(rev);
    return;
  }
  // An infinity or NaN would stay in the combs for good; start the tail afresh instead.
  if (!reverbStateFinite(rev, startPos, n)) reverbClear(rev);
}

}  // namespace ember
