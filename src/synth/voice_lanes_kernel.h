// The voice chain over W voices in SIMD lanes: oscillators, filters, distortion, DC blocker
// and the ramped mix. Included by voice_lanes_sse2.cpp and voice_lanes_avx2.cpp after they
// define W, the vector types VF (floats) and VI (32-bit integers) and their operations; all of
// it has internal linkage, so each translation unit keeps its own instruction set and no
// inline function compiled for AVX2 can stand in for the SSE2 one.
//
// Buffers are interleaved by lane: sample i of lane j sits at [i * W + j]. Each unit render
// loads its lanes' state from the voices' own records, runs the block on locals and stores
// the state back, as the scalar unit does; every lane performs the scalar unit's operations in
// the scalar order (division as division, double-constant products formed in double and
// rounded once), so each lane's samples are bit-identical to the scalar render. A unit whose
// mode differs between lanes, and the modes kept scalar (FmSine and the link-bus oscillators,
// the bit crusher and the sample-and-hold), run the scalar unit on each lane's column.
// Lanes past count carry copies of the first voice: they keep the case selection uniform and
// their results are dropped.

#include <cstdint>
#include <cstring>
#include <limits>

#include "dsp/mathutil.h"
#include "dsp/osc.h"
#include "dsp/vcf.h"
#include "fx/dist.h"
#include "synth/synth.h"

namespace ember {
namespace {

constexpr float kD = 3.814697265625e-06f;          // 2^-18, the engine's anti-denormal offset
constexpr float kUnit = 1.1920928955078125e-07f;   // 2^-23: top 23 phase bits to [0, 1)
constexpr float kSixth = 0.1666666716337204f;      // 1/6 of the ladder's cubic clipper
constexpr float kPiF = 3.1415927410125732f;
constexpr float kThreeHalfPiF = 4.71238899230957f;

struct LaneVoices {
  Voice* v[W];
  int count;  // lanes that carry a real voice; the rest are padding
};

template <class G>
inline VF gatherF(G get) {
  alignas(32) float t[W];
  for (int j = 0; j < W; ++j) t[j] = get(j);
  return vload(t);
}

template <class G>
inline VI gatherI(G get) {
  alignas(32) uint32_t t[W];
  for (int j = 0; j < W; ++j) t[j] = get(j);
  return iload(t);
}

inline void spill(VF x, float* t) { vstore(t, x); }
inline void spillI(VI x, uint32_t* t) { istore(t, x); }

// The top 23 bits of each lane as a fraction: v >> 9 fits 23 bits, so the signed conversion is exact.
inline VF unitFromBitsV(VI x) { return cvtI2F(srli<9>(x)) * vset1(kUnit); }

inline bool finiteF(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return (b & 0x7F800000u) != 0x7F800000u;
}

// Runs fn on lane j's samples as one contiguous column, then writes them back.
template <class Fn>
void onColumn(float* buf, int n, int j, Fn fn) {
  alignas(32) float col[BLOCK_MAX];
  for (int i = 0; i < n; ++i) col[i] = buf[i * W + j];
  fn(col);
  for (int i = 0; i < n; ++i) buf[i * W + j] = col[i];
}

// ---- oscillators ----

enum class Comb { Add, Multiply };

template <Comb C>
inline VF combine(VF v, VF old) {
  if constexpr (C == Comb::Add) {
    return old + v;
  } else {
    return v * old;
  }
}

// Case table of the period-averaged waveforms. The rows inside a segment (000, 110 falling or
// low; 101, 001 rising or high) are chosen by B alone; a step that crossed the break or the
// cycle start is W xor (A and not B). Those rare rows are evaluated only when a lane needs one.
template <Comb C>
void triSawLanes(Osc* const* o, float* buf, int n) {
  VI phase = gatherI([&](int j) { return o[j]->phase; });
  const VI inc = gatherI([&](int j) { return o[j]->phaseInc; });
  const VI thr = gatherI([&](int j) { return o[j]->colorThreshold; });
  const VF g = gatherF([&](int j) { return o[j]->gain; });
  const VF one = vset1(1.0f);
  const VF two = vset1(2.0f);
  const VF f = unitFromBitsV(inc);
  const VF k = unitFromBitsV(thr);
  const VF oneMinusK = one - k;
  const VF oneMinusF = one - f;
  VI below = ult(isub(phase, inc), thr);
  VI wrapped = ult(phase, inc);
  for (int i = 0; i < n; ++i) {
    const VI nowBelow = ult(phase, thr);
    const VF b = asF(nowBelow);
    const VF q = unitFromBitsV(phase);
    const VF d = q - k;
    // Inside a segment: g (1 - (2d - f)/(1 - k)) falling, g (1 + (2d - f)/k) rising; 1 - t is
    // 1 + (-t) exactly.
    VF t = two * d;
    t = t - f;
    t = t / blend(b, k, oneMinusK);
    t = blend(b, t, neg(t));
    t = one + t;
    VF v = g * t;
    const VI crossed = ixor(wrapped, iandnot(nowBelow, below));
    if (anyLane(asF(crossed))) {
      // 100: crossed the peak at k
      VF a1 = d * d;
      a1 = a1 / oneMinusK;
      VF e1 = d - f;
      e1 = e1 * e1;
      e1 = e1 / k;
      VF t1 = a1 + e1;
      t1 = t1 / f;
      t1 = one - t1;
      // 011: crossed the trough at the cycle start
      VF e2 = one + d;
      e2 = e2 - f;
      e2 = e2 * e2;
      e2 = e2 / oneMinusK;
      VF b2 = d * d;
      b2 = b2 / k;
      VF t2 = e2 + b2;
      t2 = t2 - one;
      t2 = t2 / f;
      t2 = one + t2;
      // 010 and 111 share (1 - f)(1 - f + 2d)
      VF e3 = two * d;
      e3 = oneMinusF + e3;
      const VF p3 = oneMinusF * e3;
      VF t3 = p3 / oneMinusK;
      t3 = t3 - one;
      t3 = t3 / f;
      t3 = one + t3;
      VF t4 = p3 / k;
      t4 = t4 + one;
      t4 = t4 / f;
      t4 = one - t4;
      const VF wrappedRows = blend(asF(below), t4, blend(b, t2, t3));  // 111; 011; 010
      const VF rows = blend(asF(wrapped), wrappedRows, t1);
      v = blend(asF(crossed), g * rows, v);
    }
    float* p = buf + i * W;
    vstore(p, combine<C>(v, vload(p)));
    const VI next = iadd(phase, inc);
    wrapped = ult(next, phase);
    below = nowBelow;
    phase = next;
  }
  alignas(32) uint32_t ph[W];
  spillI(phase, ph);
  for (int j = 0; j < W; ++j) o[j]->phase = ph[j];
}

template <Comb C>
void pulseLanes(Osc* const* o, float* buf, int n) {
  VI phase = gatherI([&](int j) { return o[j]->phase; });
  const VI inc = gatherI([&](int j) { return o[j]->phaseInc; });
  const VI thr = gatherI([&](int j) { return o[j]->colorThreshold; });
  const VF g = gatherF([&](int j) { return o[j]->gain; });
  const VF two = vset1(2.0f);
  const VF f = unitFromBitsV(inc);
  const VF k = unitFromBitsV(thr);
  const VF gOverF = g / f;
  const VF twoK = two * k;
  VI below = ult(isub(phase, inc), thr);
  VI wrapped = ult(phase, inc);
  for (int i = 0; i < n; ++i) {
    const VI nowBelow = ult(phase, thr);
    const VF b = asF(nowBelow);
    VF v = blend(b, g, neg(g));
    const VI crossed = ixor(wrapped, iandnot(nowBelow, below));
    if (anyLane(asF(crossed))) {
      const VF p = unitFromBitsV(phase);
      VF t1 = k - p;  // 100: crossed k
      t1 = two * t1;
      t1 = t1 * gOverF;
      t1 = g + t1;
      VF t2 = two * p;  // 011: crossed the cycle start
      t2 = t2 * gOverF;
      t2 = t2 - g;
      VF t3 = twoK * gOverF;  // 010: crossed the start, then k
      t3 = t3 - g;
      VF t4 = twoK - two;  // 111: crossed k, then the start
      t4 = t4 * gOverF;
      t4 = t4 + g;
      const VF wrappedRows = blend(asF(below), t4, blend(b, t2, t3));
      const VF rows = blend(asF(wrapped), wrappedRows, t1);
      v = blend(asF(crossed), rows, v);
    }
    float* out = buf + i * W;
    vstore(out, combine<C>(v, vload(out)));
    const VI next = iadd(phase, inc);
    wrapped = ult(next, phase);
    below = nowBelow;
    phase = next;
  }
  alignas(32) uint32_t ph[W];
  spillI(phase, ph);
  for (int j = 0; j < W; ++j) o[j]->phase = ph[j];
}

template <Comb C>
void sineLanes(Osc* const* o, float* buf, int n) {
  VI phase = gatherI([&](int j) { return o[j]->phase; });
  const VI inc = gatherI([&](int j) { return o[j]->phaseInc; });
  const VF g = gatherF([&](int j) { return o[j]->gain; });
  const VF one = vset1(1.0f);
  const VI quarter = iset1(0x40000000u);
  for (int i = 0; i < n; ++i) {
    VI folded = iadd(phase, quarter);
    folded = ixor(folded, srai31(folded));  // complement from 2^31 up
    const VF t = cvtI2F(srli<8>(folded)) * vset1(kUnit);
    VF x = one + t;
    x = x * vset1(kPiF);
    x = x - vset1(kThreeHalfPiF);
    const VF u = x * x;
    VF p = mulD(u, -0.00018542);
    p = addD(p, 0.0083143);
    p = p * u;
    p = addD(p, -0.16666);
    p = p * u;
    p = one + p;
    const VF v = g * (x * p);
    float* out = buf + i * W;
    vstore(out, combine<C>(v, vload(out)));
    phase = iadd(phase, inc);
  }
  alignas(32) uint32_t ph[W];
  spillI(phase, ph);
  for (int j = 0; j < W; ++j) o[j]->phase = ph[j];
}

template <Comb C>
void noiseLanes(Osc* const* o, float* buf, int n) {
  VI seed = gatherI([&](int j) { return o[j]->noiseSeed; });
  VF low = gatherF([&](int j) { return o[j]->noiseLow; });
  VF band = gatherF([&](int j) { return o[j]->noiseBand; });
  const VF freq = gatherF([&](int j) { return o[j]->noiseFreq; });
  const VF damp = gatherF([&](int j) { return o[j]->noiseDamp; });
  const VF g = gatherF([&](int j) { return o[j]->gain; });
  const VF one = vset1(1.0f);
  const VF two = vset1(2.0f);
  const VI mul = iset1(0x0BB38435u);
  const VI add = iset1(0x3619636Bu);
  for (int i = 0; i < n; ++i) {
    seed = iadd(mullo(seed, mul), add);
    VF nz = two * unitFromBitsV(seed);
    nz = nz - one;
    low = low + freq * band;
    VF h = nz - damp * band;
    h = h - low;
    band = band + freq * h;
    VF v = h + low;
    v = v * damp;
    v = v + band;
    v = g * v;
    float* out = buf + i * W;
    vstore(out, combine<C>(v, vload(out)));
  }
  alignas(32) uint32_t sd[W];
  alignas(32) float lo[W], bd[W];
  spillI(seed, sd);
  spill(low, lo);
  spill(band, bd);
  for (int j = 0; j < W; ++j) {
    if (!(finiteF(lo[j]) && finiteF(bd[j]))) {  // as the scalar render: an overflowed filter restarts
      lo[j] = 0.0f;
      bd[j] = 0.0f;
    }
    o[j]->noiseSeed = sd[j];
    o[j]->noiseLow = lo[j];
    o[j]->noiseBand = bd[j];
  }
}

template <Comb C>
void oscModeLanes(int mode, Osc* const* o, float* buf, int n) {
  switch (mode) {
    case 1: triSawLanes<C>(o, buf, n); break;
    case 2: pulseLanes<C>(o, buf, n); break;
    case 3: sineLanes<C>(o, buf, n); break;
    default: noiseLanes<C>(o, buf, n); break;
  }
}

void oscStage(SynthState& s, const LaneVoices& lv, int index, float* buf, int n) {
  Osc* o[W];
  for (int j = 0; j < W; ++j) o[j] = &lv.v[j]->osc[index];
  const int32_t mode = o[0]->mode & 7;
  const int32_t ring = o[0]->ringMod & 1;
  bool same = true;
  for (int j = 1; j < lv.count; ++j) same = same && (o[j]->mode & 7) == mode && (o[j]->ringMod & 1) == ring;
  if (same && mode == 0) return;  // Off keeps the buffer in every lane
  if (same && mode <= 4) {
    if (ring) {
      oscModeLanes<Comb::Multiply>(mode, o, buf, n);
    } else {
      oscModeLanes<Comb::Add>(mode, o, buf, n);
    }
    return;
  }
  for (int j = 0; j < lv.count; ++j) {
    onColumn(buf, n, j, [&](float* col) { oscRender(*o[j], col, n, s.linkBusA, s.linkBusB); });
  }
}

// ---- filters ----

template <int kMode>  // 1 Low, 2 Band, 3 High, 4 Notch, 5 Peak
void svfLanes(Vcf* const* f, const float* in, float* out, int n) {
  const VF freq = gatherF([&](int j) { return f[j]->svfFreq; });
  const VF damp = gatherF([&](int j) { return f[j]->svfDamp; });
  VF low = gatherF([&](int j) { return f[j]->svfLow; });
  VF band = gatherF([&](int j) { return f[j]->svfBand; });
  const VF d = vset1(kD);
  for (int i = 0; i < n; ++i) {
    const VF s = vload(in + i * W) + d;
    VF fb = freq * band;
    fb = fb - d;
    low = low + fb;
    VF high = s - damp * band;
    high = high - low;
    band = band + freq * high;

    low = low + freq * band;
    high = s - damp * band;
    high = high - low;
    band = band + freq * high;

    VF y;
    if constexpr (kMode == 1) {
      y = low;
    } else if constexpr (kMode == 2) {
      y = band;
    } else if constexpr (kMode == 3) {
      y = high;
    } else if constexpr (kMode == 4) {
      y = high + low;
    } else {
      y = high + band;
      y = y + low;
    }
    vstore(out + i * W, y);
  }
  alignas(32) float lo[W], bd[W];
  spill(low, lo);
  spill(band, bd);
  for (int j = 0; j < W; ++j) {
    f[j]->svfLow = lo[j];
    f[j]->svfBand = bd[j];
  }
}

template <bool kHigh>
void ladderLanes(Vcf* const* f, const float* in, float* out, int n) {
  const VF k = gatherF([&](int j) { return f[j]->ladderK; });
  const VF p = gatherF([&](int j) { return f[j]->ladderP; });
  const VF res = gatherF([&](int j) { return f[j]->ladderRes; });
  VF prevIn = gatherF([&](int j) { return f[j]->ladderPrevIn; });
  VF y1 = gatherF([&](int j) { return f[j]->ladderY1; });
  VF y2 = gatherF([&](int j) { return f[j]->ladderY2; });
  VF y3 = gatherF([&](int j) { return f[j]->ladderY3; });
  VF y4 = gatherF([&](int j) { return f[j]->ladderY4; });
  const VF d = vset1(kD);
  const VF sixth = vset1(kSixth);
  for (int i = 0; i < n; ++i) {
    const VF s = vload(in + i * W);
    for (int pass = 0; pass < 2; ++pass) {
      VF x = s + d;
      x = x - res * y4;
      VF n1 = x + prevIn;
      n1 = y1 * k + n1 * p;
      VF n2 = y1 + n1;
      n2 = y2 * k + n2 * p;
      VF n3 = y2 + n2;
      n3 = y3 * k + n3 * p;
      VF n4 = y3 + n3;
      n4 = y4 * k + n4 * p;
      VF cube = n4 * n4;
      cube = cube * n4;
      n4 = n4 - cube * sixth;
      n4 = n4 - d;
      y1 = n1;
      y2 = n2;
      y3 = n3;
      y4 = n4;
      prevIn = s;
    }
    if constexpr (kHigh) {
      vstore(out + i * W, s - y4);
    } else {
      vstore(out + i * W, y4);
    }
  }
  alignas(32) float t[5][W];
  spill(prevIn, t[0]);
  spill(y1, t[1]);
  spill(y2, t[2]);
  spill(y3, t[3]);
  spill(y4, t[4]);
  for (int j = 0; j < W; ++j) {
    f[j]->ladderPrevIn = t[0][j];
    f[j]->ladderY1 = t[1][j];
    f[j]->ladderY2 = t[2][j];
    f[j]->ladderY3 = t[3][j];
    f[j]->ladderY4 = t[4][j];
  }
}

// A diverged filter restarts from a cleared state, as the scalar render does after each block.
void containFilter(Vcf& f) {
  if (!(finiteF(f.svfLow) && finiteF(f.svfBand) && finiteF(f.ladderPrevIn) && finiteF(f.ladderY1) &&
        finiteF(f.ladderY2) && finiteF(f.ladderY3) && finiteF(f.ladderY4))) {
    f.svfLow = 0.0f;
    f.svfBand = 0.0f;
    f.ladderPrevIn = 0.0f;
    f.ladderY1 = 0.0f;
    f.ladderY2 = 0.0f;
    f.ladderY3 = 0.0f;
    f.ladderY4 = 0.0f;
  }
}

// One filter of every lane from in to out (may be the same buffer); stride 1.
void vcfStage(Vcf* const* f, int count, float* in, float* out, int n) {
  const int32_t mode = f[0]->mode & 7;
  bool same = true;
  for (int j = 1; j < count; ++j) same = same && (f[j]->mode & 7) == mode;
  if (!same) {
    for (int j = 0; j < count; ++j) {
      alignas(32) float colIn[BLOCK_MAX];
      alignas(32) float colOut[BLOCK_MAX];
      for (int i = 0; i < n; ++i) colIn[i] = in[i * W + j];
      float* dst = in == out ? colIn : colOut;
      vcfRender(*f[j], colIn, dst, n);
      for (int i = 0; i < n; ++i) out[i * W + j] = dst[i];
    }
    return;
  }
  switch (mode) {
    case 0:
      if (in != out) std::memcpy(out, in, sizeof(float) * static_cast<size_t>(n * W));
      return;  // Off neither runs nor checks a state
    case 1: svfLanes<1>(f, in, out, n); break;
    case 2: svfLanes<2>(f, in, out, n); break;
    case 3: svfLanes<3>(f, in, out, n); break;
    case 4: svfLanes<4>(f, in, out, n); break;
    case 5: svfLanes<5>(f, in, out, n); break;
    case 6: ladderLanes<false>(f, in, out, n); break;
    default: ladderLanes<true>(f, in, out, n); break;
  }
  for (int j = 0; j < W; ++j) containFilter(*f[j]);
}

// The routings: 0 filter 1 alone, 2 parallel, any other value serial.
int routingClass(int32_t routing) { return routing == 0 ? 0 : routing == 2 ? 2 : 1; }

void filterStage(const LaneVoices& lv, float* buf, float* buf2, int n) {
  const int cls = routingClass(lv.v[0]->filterRouting);
  bool same = true;
  for (int j = 1; j < lv.count; ++j) same = same && routingClass(lv.v[j]->filterRouting) == cls;
  if (!same) {
    for (int j = 0; j < lv.count; ++j) {
      Voice& v = *lv.v[j];
      onColumn(buf, n, j, [&](float* col) {
        alignas(32) float col2[BLOCK_MAX];
        switch (routingClass(v.filterRouting)) {
          case 0:
            vcfRender(v.vcf[0], col, col, n);
            break;
          case 2:
            vcfRender(v.vcf[1], col, col2, n);
            vcfRender(v.vcf[0], col, col, n);
            for (int i = 0; i < n; ++i) {
              float a = col[i] * v.balanceGain1;
              float b = col2[i] * v.balanceGain2;
              col[i] = a + b;
            }
            break;
          default:
            vcfRender(v.vcf[0], col, col, n);
            vcfRender(v.vcf[1], col, col, n);
            break;
        }
      });
    }
    return;
  }
  Vcf* f1[W];
  Vcf* f2[W];
  for (int j = 0; j < W; ++j) {
    f1[j] = &lv.v[j]->vcf[0];
    f2[j] = &lv.v[j]->vcf[1];
  }
  if (cls == 0) {
    vcfStage(f1, lv.count, buf, buf, n);
  } else if (cls == 2) {
    vcfStage(f2, lv.count, buf, buf2, n);
    vcfStage(f1, lv.count, buf, buf, n);
    const VF g1 = gatherF([&](int j) { return lv.v[j]->balanceGain1; });
    const VF g2 = gatherF([&](int j) { return lv.v[j]->balanceGain2; });
    for (int i = 0; i < n; ++i) {
      const VF a = vload(buf + i * W) * g1;
      const VF b = vload(buf2 + i * W) * g2;
      vstore(buf + i * W, a + b);
    }
  } else {
    vcfStage(f1, lv.count, buf, buf, n);
    vcfStage(f2, lv.count, buf, buf, n);
  }
}

// ---- distortion ----

// fastAtan on every lane: both branches, then the one that |x| < 1 selects, then the sign.
inline VF fastAtanV(VF x) {
  const VF sign = signBits(x);
  const VF m = vabs(x);
  const VF a = m * m;
  const VF one = vset1(1.0f);
  VF num = mulD(a, 0.43157974);
  num = one + num;
  num = m * num;
  VF den = mulD(a, 0.76443945);
  den = one + den;
  const VF a2 = a * a;
  den = den + mulD(a2, 0.05831938);
  const VF small = num / den;
  VF numL = addD(neg(a), -0.431597974);
  numL = m * numL;
  VF denL = mulD(a, 0.76443945);
  denL = addD(denL, 0.05831938);
  denL = denL + a * a;
  // An infinite denominator makes the quotient -0, as in the scalar form.
  const VF infinite = cmpeq(denL, vset1(std::numeric_limits<float>::infinity()));
  const VF quot = blend(infinite, vset1(-0.0f), numL / denL);
  const VF large = addD(quot, 1.5707963267948966);
  const VF r = blend(cmplt(m, one), small, large);
  return vxor(r, sign);
}

void distStage(const LaneVoices& lv, float* buf, int n) {
  const int32_t mode = lv.v[0]->dist.modeNum;
  bool same = true;
  for (int j = 1; j < lv.count; ++j) same = same && lv.v[j]->dist.modeNum == mode;
  if (same && mode == 0) return;  // in place: nothing to copy
  if (same && (mode == 1 || mode == 2)) {
    const VF drive = gatherF([&](int j) { return lv.v[j]->dist.driveGain; });
    const VF bias = gatherF([&](int j) { return lv.v[j]->dist.bias; });
    const VF scale = gatherF([&](int j) { return lv.v[j]->dist.outScale; });
    if (mode == 1) {
      for (int i = 0; i < n; ++i) {
        VF v = vload(buf + i * W) * drive;
        v = v + bias;
        vstore(buf + i * W, scale * fastAtanV(v));
      }
    } else {
      const VF lo = vset1(-1.0f);
      const VF hi = vset1(1.0f);
      for (int i = 0; i < n; ++i) {
        VF v = vload(buf + i * W) * drive;
        v = v + bias;
        v = blend(cmplt(v, lo), lo, v);
        v = blend(cmplt(hi, v), hi, v);
        vstore(buf + i * W, scale * v);
      }
    }
    return;
  }
  if (same && mode >= 5) {
    Vcf* f[W];
    for (int j = 0; j < W; ++j) {
      lv.v[j]->dist.filterL.stride = 1;
      f[j] = &lv.v[j]->dist.filterL;
    }
    vcfStage(f, lv.count, buf, buf, n);
    return;
  }
  for (int j = 0; j < lv.count; ++j) {
    onColumn(buf, n, j, [&](float* col) { distRenderMono(lv.v[j]->dist, col, col, n); });
  }
}

// ---- DC blocker and mix ----

void dcStage(const LaneVoices& lv, float* buf, int n) {
  const VF r = vset1(engineConstants.dcCoef);
  const VF d = vset1(kD);
  VF x1 = gatherF([&](int j) { return lv.v[j]->dc.x1L; });
  VF y1 = gatherF([&](int j) { return lv.v[j]->dc.y1L; });
  for (int i = 0; i < n; ++i) {
    const VF x = vload(buf + i * W);
    VF t = r * y1;
    t = t - x1;
    VF y = x + t;
    y = y + d;
    y = y - d;
    x1 = x;
    y1 = y;
    vstore(buf + i * W, y);
  }
  alignas(32) float xs[W], ys[W];
  spill(x1, xs);
  spill(y1, ys);
  for (int j = 0; j < W; ++j) {
    if (!(finiteF(xs[j]) && finiteF(ys[j]))) {
      xs[j] = 0.0f;
      ys[j] = 0.0f;
    }
    lv.v[j]->dc.x1L = xs[j];
    lv.v[j]->dc.y1L = ys[j];
  }
}

// Ramped amplitude and pan per lane into buf (left) and buf2 (right), then the sums into the
// channel buffer lane after lane, which is the order of the voices one by one.
void mixStage(SynthState& s, const LaneVoices& lv, float* buf, float* buf2, int n) {
  VF amp = gatherF([&](int j) { return lv.v[j]->amp; });
  const VF step = gatherF([&](int j) { return lv.v[j]->ampStep; });
  const VF gainL = gatherF([&](int j) { return lv.v[j]->panGainL; });
  const VF gainR = gatherF([&](int j) { return lv.v[j]->panGainR; });
  const VF d = vset1(kD);
  for (int i = 0; i < n; ++i) {
    const VF y = vload(buf + i * W) * amp;
    amp = amp + step;
    VF l = y * gainL;
    l = l + d;
    VF r = y * gainR;
    r = r + d;
    vstore(buf + i * W, l);
    vstore(buf2 + i * W, r);
  }
  alignas(32) float a[W];
  spill(amp, a);
  for (int j = 0; j < lv.count; ++j) lv.v[j]->amp = a[j];
  float* out = s.channelBuf;
  const int count = lv.count;
  for (int i = 0; i < n; ++i) {
    float l = out[2 * i];
    float r = out[2 * i + 1];
    for (int j = 0; j < count; ++j) {
      l = l + buf[i * W + j];
      r = r + buf2[i * W + j];
    }
    out[2 * i] = l;
    out[2 * i + 1] = r;
  }
}

void lanesRender(SynthState& s, Voice* const* voices, int count, int n) {
  LaneVoices lv;
  lv.count = count;
  Voice pad[W - 1];
  for (int j = 0; j < W; ++j) {
    if (j < count) {
      lv.v[j] = voices[j];
    } else {
      std::memcpy(static_cast<void*>(&pad[j - count]), voices[0], sizeof(Voice));
      lv.v[j] = &pad[j - count];
    }
  }
  alignas(32) float buf[BLOCK_MAX * W];
  alignas(32) float buf2[BLOCK_MAX * W];
  std::memset(buf, 0, sizeof(float) * static_cast<size_t>(n * W));
  for (int o = 0; o < 3; ++o) oscStage(s, lv, o, buf, n);
  filterStage(lv, buf, buf2, n);
  distStage(lv, buf, n);
  dcStage(lv, buf, n);
  mixStage(s, lv, buf, buf2, n);
}

}  // namespace
}  // namespace ember
