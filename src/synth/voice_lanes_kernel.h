// The voice chain over W voices in SIMD lanes: oscillators, filters, distortion, DC blocker
// and the ramped mix. Included by voice_lanes_sse2.cpp, voice_lanes_avx2.cpp and
// voice_lanes_avx512.cpp after the vector types of their instruction set (dsp/simd_*.h); all of
// it has internal linkage, so each translation unit keeps its own instruction set and no inline
// function compiled for AVX2 can stand in for the SSE2 one.
//
// The per-sample arithmetic is the units' own (the *_step.h headers), run on lane vectors; what
// is here is the block loops: loading the lanes' state from the voices' records, running the
// block on locals and storing the state back, the case dispatch of the averaged waveforms, and
// the check that every lane runs one mode. Buffers are interleaved by lane: sample i of lane j
// sits at [i * W + j]. A unit whose mode differs between lanes runs each mode's lane code on its
// own lanes and blends; the modes kept scalar (the link-bus oscillators, the bit crusher and the
// sample-and-hold) and a routing that differs between lanes run the scalar unit on each lane's
// column. Lanes past count share one copy of the first voice: they keep the modes uniform, and
// their samples and the state they store are dropped.

#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

#include "dsp/math_step.h"
#include "dsp/mathutil.h"
#include "dsp/osc.h"
#include "dsp/osc_step.h"
#include "dsp/vcf.h"
#include "dsp/vcf_step.h"
#include "fx/dcfilter_step.h"
#include "fx/dist.h"
#include "fx/dist_step.h"
#include "synth/synth.h"
#include "synth/voice_step.h"

namespace ember {
namespace {

struct LaneVoices {
  Voice* v[W];
  int count;  // lanes that carry a real voice; the rest are padding
};

template <class G>
inline VF gatherF(G get) {
  alignas(kVecAlign) float t[W];
  for (int j = 0; j < W; ++j) t[j] = get(j);
  return vload(t);
}

template <class G>
inline VI gatherI(G get) {
  alignas(kVecAlign) uint32_t t[W];
  for (int j = 0; j < W; ++j) t[j] = get(j);
  return iload(t);
}

// The top 23 bits of each lane as a fraction: v >> 9 fits 23 bits, so the signed conversion is exact.
inline VF unitFromBits(VI x) { return toFloat(x >> 9) * VF(kTwoPowMinus23); }

// Both branches of fastAtan at once, each lane rounded as its own branch (atanBelowOne where
// below, atanFromOne elsewhere) rounds it, with one division and four double steps where the
// two branches take seven. The steps the branches share in place (a x 0.764..) run once; the
// ones they take at the same place run on one widening and narrow once after a blend:
// a x 0.4315.. beside -a - 0.4315.. (the negation is exact in double as in float), a^2 x
// 0.0583.. beside den + 0.0583... Where below, 1 + num is the factor of m and the quotient is
// the result (the denominator lies in [1, 2], never infinite); elsewhere num itself, and the
// quotient plus pi/2.
[[gnu::always_inline]] inline VF atanBothBranches(VF m, VF a, VM below) {
  const VD wa = widen(a);
  const VF n = narrow(select(below, wa * VD(kAtanBelowNum), -(wa + VD(kAtanFromNum))));
  const VF num = m * select(below, VF(1.0f) + n, n);
  const VF d = narrow(wa * VD(kAtanDenA));
  const VF a2 = a * a;
  const VF e = narrow(select(below, widen(a2) * VD(kAtanDenA2), widen(d) + VD(kAtanDenA2)));
  const VF den = select(below, VF(1.0f) + d, e) + select(below, e, a2);
  const VF q = select(isInf(den), VF(-0.0f), num / den);
  return select(below, q, addD(q, kAtanHalfPi));
}

// fastAtan on every lane: the branch that |x| < 1 selects (both when the lanes differ: on four
// lanes one after the other, on more at once), then the sign.
[[gnu::always_inline]] inline VF fastAtan(VF x) {
  const VF m = vabs(x);
  const VF a = m * m;
  const VM below = m < VF(1.0f);
  VF r;
  if (!anyLane(below)) {
    r = atanFromOne(m, a);
  } else if (allLanes(below)) {
    r = atanBelowOne(m, a);
  } else if constexpr (W == 4) {
    r = select(below, atanBelowOne(m, a), atanFromOne(m, a));  // in SSE2 the blends cost more than they save
  } else {
    r = atanBothBranches(m, a, below);
  }
  return vxor(r, signBits(x));
}

// fastSin on every lane. The remainder of x by 2 pi is exact for x in (-2 pi, 8 pi) with at most
// two exact subtractions (x - 4 pi and then - 2 pi each stay within a factor two of what they
// subtract); a sample with a lane outside that range (or NaN) takes the scalar fastSin on every
// lane, out of line: it is rare, and the loops that inline fastSin keep their constants in
// registers.
[[gnu::noinline]] VF fastSinByLane(VF x) {
  alignas(kVecAlign) float t[W];
  vstore(t, x);
  for (float& lane : t) lane = ember::fastSin(lane);
  return vload(t);
}
[[gnu::always_inline]] inline VF fastSin(VF x) {
  const VF twoPi(kTwoPi);
  const VF fourPi = VF(2.0f) * twoPi;  // exact
  const VM inRange = vand(-twoPi < x, x < VF(4.0f) * twoPi);
  if (!allLanes(inRange)) return fastSinByLane(x);
  VF r = select(fourPi <= x, x - fourPi, x);
  r = select(twoPi <= r, r - twoPi, r);
  r = select(r < VF(0.0f), r + twoPi, r);
  return sinOfRemainder(r);
}

// Runs fn on lane j's samples as one contiguous column, then writes them back.
template <class Fn>
void onColumn(float* buf, int n, int j, Fn fn) {
  alignas(kVecAlign) float col[BLOCK_MAX];
  for (int i = 0; i < n; ++i) col[i] = buf[i * W + j];
  fn(col);
  for (int i = 0; i < n; ++i) buf[i * W + j] = col[i];
}

// A stage whose lanes run several modes runs each mode's lane code once, on a view of the
// records in which the other lanes see a spare copy of a record of that mode (so their
// results and state go nowhere), and keeps the results on the mode's own lanes: the
// oscillators through PutMasked as they store, the filters and the shapers by a select as they
// store, the distortion's filter modes into a scratch block that is then blended into the
// output. Lanes are grouped by the key key(j); same[j] says whether lane j
// (a real lane, j < count) has the key of lane `first`.
template <class Rec>
struct LaneView {
  Rec* rec[W];
  Rec spare;
  VF mask;
};

template <class Rec>
void makeView(LaneView<Rec>& view, Rec* const* recs, const bool* in, int first) {
  view.spare = *recs[first];
  alignas(kVecAlign) uint32_t m[W];
  for (int j = 0; j < W; ++j) {
    view.rec[j] = in[j] ? recs[j] : &view.spare;
    m[j] = in[j] ? 0xFFFFFFFFu : 0u;
  }
  view.mask = asF(iload(m));
}

// out = tmp on the mask's lanes.
inline void blendInto(float* out, const float* tmp, VF mask, int n) {
  for (int i = 0; i < n; ++i) vstore(out + i * W, select(mask, vload(tmp + i * W), vload(out + i * W)));
}

// Calls fn(first, in) for each key among the real lanes, in[j] marking the lanes with it.
template <class Key, class Fn>
void forEachKey(int count, Key key, Fn fn) {
  bool done[W] = {};
  for (int first = 0; first < count; ++first) {
    if (done[first]) continue;
    bool in[W] = {};
    for (int j = first; j < count; ++j) {
      if (!done[j] && key(j) == key(first)) {
        in[j] = true;
        done[j] = true;
      }
    }
    fn(first, in);
  }
}

// ---- oscillators ----

inline void storePhases(Osc* const* o, VI phase) {
  alignas(kVecAlign) uint32_t ph[W];
  istore(ph, phase);
  for (int j = 0; j < W; ++j) o[j]->phase = ph[j];
}

struct PhaseLanes {
  VI phase, inc, threshold;
  VF gain;
};

inline PhaseLanes gatherPhases(Osc* const* o) {
  return {gatherI([&](int j) { return o[j]->phase; }), gatherI([&](int j) { return o[j]->phaseInc; }),
          gatherI([&](int j) { return o[j]->colorThreshold; }), gatherF([&](int j) { return o[j]->gain; })};
}

// How an oscillator's samples go into the buffer: into every lane (PutAll), or only into the
// mask's lanes, the others keeping what they held (PutMasked: a stage whose lanes run several
// modes runs each mode's code on all lanes and keeps its results on that mode's lanes alone).
struct PutAll {
  template <Combine C>
  [[gnu::always_inline]] void put(float* out, VF v, VF old) const {
    vstore(out, combine<C>(v, old));
  }
};
struct PutMasked {
  VF mask;
  template <Combine C>
  [[gnu::always_inline]] void put(float* out, VF v, VF old) const {
    vstore(out, select(mask, combine<C>(v, old), old));
  }
};

// The case tables of the period-averaged waveforms. The rows inside a segment (000, 110 falling
// or low; 101, 001 rising or high) are chosen by B alone: inside(b, phase). A step that crossed
// the break or the cycle start is W xor (A and not B); those rare rows, crossing(b, A, W,
// phase) for 100, 011, 010 and 111, are evaluated only when a lane needs one.
struct TriSawRows {
  VF g, f, k, oneMinusK, oneMinusF;
  TriSawRows() = default;
  TriSawRows(VF gain, VI inc, VI threshold)
      : g(gain), f(unitFromBits(inc)), k(unitFromBits(threshold)), oneMinusK(VF(1.0f) - k), oneMinusF(VF(1.0f) - f) {}
  [[gnu::always_inline]] VF inside(VM b, VI phase) const {
    const VF slope = triSawSlope(unitFromBits(phase) - k, f, select(b, k, oneMinusK));
    return triSawInside(g, select(b, slope, -slope));
  }
  VF crossing(VF b, VF below, VF wrapped, VI phase) const {
    const VF d = unitFromBits(phase) - k;
    const VF both = triSawBoth(d, oneMinusF);
    const VF wrappedRows = select(below, triSawPeakTrough(g, both, f, k),  // 111
                                  select(b, triSawTrough(g, d, f, k, oneMinusK),  // 011
                                         triSawTroughPeak(g, both, f, oneMinusK)));  // 010
    return select(wrapped, wrappedRows, triSawPeak(g, d, f, k, oneMinusK));  // 100
  }
};

struct PulseRows {
  VF g, k, gOverF, twoK;
  PulseRows() = default;
  PulseRows(VF gain, VI inc, VI threshold)
      : g(gain), k(unitFromBits(threshold)), gOverF(g / unitFromBits(inc)), twoK(VF(2.0f) * k) {}
  [[gnu::always_inline]] VF inside(VM b, VI) const { return select(b, g, -g); }
  VF crossing(VF b, VF below, VF wrapped, VI phase) const {
    const VF p = unitFromBits(phase);
    const VF wrappedRows = select(below, pulseKThenStart(g, twoK, gOverF),  // 111
                                  select(b, pulseCrossedStart(g, p, gOverF),  // 011
                                         pulseStartThenK(g, twoK, gOverF)));  // 010
    return select(wrapped, wrappedRows, pulseCrossedK(g, p, k, gOverF));  // 100
  }
};

// One sample of an averaged waveform: B is nowBelow, A below, W wrapped (all as lane masks).
template <class Rows>
[[gnu::always_inline]] inline VF averagedStep(const Rows& rows, VI phase, VIM nowBelow, VIM below, VIM wrapped) {
  const VM b = asF(nowBelow);
  const VF v = rows.inside(b, phase);
  const VIM crossed = wrapped ^ iandnot(nowBelow, below);
  if (!anyLane(asF(crossed))) return v;
  return select(asF(crossed), rows.crossing(b, asF(below), asF(wrapped), phase), v);
}

// The block loop of the averaged waveforms across the lanes.
template <Combine C, class Rows, class Put>
void averagedLanes(Osc* const* o, float* buf, int n, const Put& to) {
  const PhaseLanes pl = gatherPhases(o);
  const Rows rows(pl.gain, pl.inc, pl.threshold);
  VI phase = pl.phase;
  VIM below = ult(phase - pl.inc, pl.threshold);
  VIM wrapped = ult(phase, pl.inc);
  for (int i = 0; i < n; ++i) {
    const VIM nowBelow = ult(phase, pl.threshold);
    const VF v = averagedStep(rows, phase, nowBelow, below, wrapped);
    float* out = buf + i * W;
    to.template put<C>(out, v, vload(out));
    const VI next = phase + pl.inc;
    wrapped = ult(next, phase);
    below = nowBelow;
    phase = next;
  }
  storePhases(o, phase);
}

template <Combine C, class Put>
void triSawLanes(Osc* const* o, float* buf, int n, const Put& to) {
  averagedLanes<C, TriSawRows>(o, buf, n, to);
}

template <Combine C, class Put>
void pulseLanes(Osc* const* o, float* buf, int n, const Put& to) {
  averagedLanes<C, PulseRows>(o, buf, n, to);
}

template <Combine C, class Put>
void sineLanes(Osc* const* o, float* buf, int n, const Put& to) {
  const PhaseLanes pl = gatherPhases(o);
  VI phase = pl.phase;
  for (int i = 0; i < n; ++i) {
    float* out = buf + i * W;
    to.template put<C>(out, sineStep(phase, pl.gain), vload(out));
    phase = phase + pl.inc;
  }
  storePhases(o, phase);
}

// The noise of every lane: its state gathered from the records, a step per sample, the state
// stored back (an overflowed filter cleared).
struct NoiseLanes {
  Osc* const* o;
  VI seed;
  VF low, band, freq, damp, g;
  explicit NoiseLanes(Osc* const* recs)
      : o(recs),
        seed(gatherI([&](int j) { return o[j]->noiseSeed; })),
        low(gatherF([&](int j) { return o[j]->noiseLow; })),
        band(gatherF([&](int j) { return o[j]->noiseBand; })),
        freq(gatherF([&](int j) { return o[j]->noiseFreq; })),
        damp(gatherF([&](int j) { return o[j]->noiseDamp; })),
        g(gatherF([&](int j) { return o[j]->gain; })) {}
  [[gnu::always_inline]] VF step() { return noiseStep(seed, low, band, freq, damp, g); }
  void store() const {
    alignas(kVecAlign) uint32_t sd[W];
    alignas(kVecAlign) float lo[W], bd[W];
    istore(sd, seed);
    vstore(lo, low);
    vstore(bd, band);
    for (int j = 0; j < W; ++j) {
      containNoise(lo[j], bd[j]);
      o[j]->noiseSeed = sd[j];
      o[j]->noiseLow = lo[j];
      o[j]->noiseBand = bd[j];
    }
  }
};

template <Combine C, class Put>
void noiseLanes(Osc* const* o, float* buf, int n, const Put& to) {
  NoiseLanes noise(o);
  for (int i = 0; i < n; ++i) {
    float* out = buf + i * W;
    to.template put<C>(out, noise.step(), vload(out));
  }
  noise.store();
}

template <Combine C, class Put>
void fmSineLanes(Osc* const* o, float* buf, int n, const Put& to) {
  const PhaseLanes pl = gatherPhases(o);
  VI phase = pl.phase;
  for (int i = 0; i < n; ++i) {
    float* out = buf + i * W;
    const VF m = vload(out);
    to.template put<C>(out, pl.gain * fastSin(fmArgument(m, phase)), m);
    phase = phase + pl.inc;
  }
  storePhases(o, phase);
}

template <Combine C, class Put>
void oscModeLanes(int mode, Osc* const* o, float* buf, int n, const Put& to) {
  switch (mode) {
    case 1:
      triSawLanes<C>(o, buf, n, to);
      break;
    case 2:
      pulseLanes<C>(o, buf, n, to);
      break;
    case 3:
      sineLanes<C>(o, buf, n, to);
      break;
    default:
      noiseLanes<C>(o, buf, n, to);
      break;
  }
}

// Modes 1..5; FmSine replaces the buffer where the others add (ring modulation multiplies).
template <class Put>
void oscLanes(int mode, int ring, Osc* const* o, float* buf, int n, const Put& to) {
  if (mode == 5) {
    if (ring) {
      fmSineLanes<Combine::Multiply>(o, buf, n, to);
    } else {
      fmSineLanes<Combine::Replace>(o, buf, n, to);
    }
  } else if (ring) {
    oscModeLanes<Combine::Multiply>(mode, o, buf, n, to);
  } else {
    oscModeLanes<Combine::Add>(mode, o, buf, n, to);
  }
}

// ---- oscillators along the samples ----

// The triangle/saw, the pulse, the sine and the FM sine of one voice are functions of its phases
// (and, for the FM sine, of the samples already in its column) alone: phase_i = phase_0 + i inc
// (mod 2^32, as the adds give), the step into sample i wrapped where phase_i < inc and started
// below the break where phase_i - inc < threshold. So one vector can hold W consecutive samples
// of one voice, each element run through the operations the lane loops run (the same bits),
// and a tile of W voices by W samples is transposed into the block (and, for the FM sine, the
// block's old tile into columns first). A stage whose lanes run several of these modes then
// costs about one lane pass, where across the lanes each mode's code runs over every lane. The
// noise, whose filter runs on from sample to sample, runs across the lanes in the same loop: its
// recursion waits where the tiles compute.
struct AlongLane {
  int lane;
  int mode;  // 1 triangle/saw, 2 pulse, 3 sine, 5 FM sine
  VI phase;  // the tile's W phases
  VI step;  // W inc
  VI inc, threshold;
  VF gain;
  TriSawRows triSaw;  // the rows of the lane's mode
  PulseRows pulse;
};

inline AlongLane alongLane(const Osc& o, int lane) {
  AlongLane a;
  a.lane = lane;
  a.mode = o.mode & 7;
  a.inc = VI(o.phaseInc);
  a.phase = VI(o.phase) + laneIndex() * a.inc;
  a.step = VI(o.phaseInc * static_cast<uint32_t>(W));
  a.threshold = VI(o.colorThreshold);
  a.gain = VF(o.gain);
  if (a.mode == 1) a.triSaw = TriSawRows(a.gain, a.inc, a.threshold);
  if (a.mode == 2) a.pulse = PulseRows(a.gain, a.inc, a.threshold);
  return a;
}

template <class Rows>
[[gnu::always_inline]] inline VF averagedAlong(const AlongLane& a, const Rows& rows) {
  return averagedStep(rows, a.phase, ult(a.phase, a.threshold), ult(a.phase - a.inc, a.threshold), ult(a.phase, a.inc));
}

// The W samples from the tile's first of every along lane into tile[lane * W ..] (cols: the
// old samples of each lane's column, read by the FM sine); the other lanes' rows stay.
inline void alongTile(AlongLane* lanes, int count, const VF* cols, float* tile) {
  for (int q = 0; q < count; ++q) {
    AlongLane& a = lanes[q];
    VF v;
    if (a.mode == 1) {
      v = averagedAlong(a, a.triSaw);
    } else if (a.mode == 2) {
      v = averagedAlong(a, a.pulse);
    } else if (a.mode == 3) {
      v = sineStep(a.phase, a.gain);
    } else {
      v = a.gain * fastSin(fmArgument(cols[a.lane], a.phase));
    }
    vstore(tile + a.lane * W, v);
    a.phase = a.phase + a.step;
  }
}

// How the lanes of a stage that runs along the samples meet the block, as lane masks: the along
// value added, multiplied in (ring modulation) or in place of the old sample (the FM sine); the
// noise value added or multiplied in.
struct AlongMasks {
  VF add, mul, replace, noiseAdd, noiseMul;
  bool anyMul, anyReplace, anyNoiseMul;
};

enum : uint8_t { kNone, kAdd, kMul, kReplace, kNoiseAdd, kNoiseMul };

inline AlongMasks alongMasks(const uint8_t* how) {
  auto mask = [&](uint8_t h) { return asF(gatherI([&](int j) { return how[j] == h ? 0xFFFFFFFFu : 0u; })); };
  AlongMasks m{mask(kAdd), mask(kMul), mask(kReplace), mask(kNoiseAdd), mask(kNoiseMul), false, false, false};
  m.anyMul = anyLane(m.mul);
  m.anyReplace = anyLane(m.replace);
  m.anyNoiseMul = anyLane(m.noiseMul);
  return m;
}

// The along lanes and the noise (on the records of noise, null for none) of one stage into the
// block, the lanes marked kNone keeping their samples. A last tile shorter than W computes W
// samples but reads and writes only its own (the noise steps once per sample of the block).
// One tile of alongBlock: rows of its W samples are in the block.
template <bool kNoise, bool kFull>
[[gnu::always_inline]] inline void alongRows(AlongLane* lanes, int count, bool fm, const AlongMasks& m,
                                             NoiseLanes* noise, float* tile, float* out, int rows) {
  VF old[W];
#pragma GCC unroll 16
  for (int t = 0; t < W; ++t) old[t] = kFull || t < rows ? vload(out + t * W) : VF(0.0f);
  VF cols[W];
  if (fm) {
#pragma GCC unroll 16
    for (int t = 0; t < W; ++t) cols[t] = old[t];
    transposeTile(cols);
  }
  alongTile(lanes, count, cols, tile);
  VF r[W];
#pragma GCC unroll 16
  for (int t = 0; t < W; ++t) r[t] = vload(tile + t * W);
  transposeTile(r);
#pragma GCC unroll 16
  for (int t = 0; t < (kFull ? W : rows); ++t) {
    VF v = select(m.add, old[t] + r[t], old[t]);
    if (m.anyMul) v = select(m.mul, r[t] * old[t], v);
    if (m.anyReplace) v = select(m.replace, r[t], v);
    if constexpr (kNoise) {
      const VF x = noise->step();
      v = select(m.noiseAdd, old[t] + x, v);
      if (m.anyNoiseMul) v = select(m.noiseMul, x * old[t], v);
    }
    vstore(out + t * W, v);
  }
}

// The along lanes and the noise (on the records of noise, null for none) of one stage into the
// block, the lanes marked kNone keeping their samples. A last tile shorter than W computes W
// samples but reads and writes only its own (the noise steps once per sample of the block).
template <bool kNoise>
void alongBlock(AlongLane* lanes, int count, bool fm, const AlongMasks& m, NoiseLanes* noise, float* buf, int n) {
  alignas(kVecAlign) float tile[W * W] = {};
  int i = 0;
  for (; i + W <= n; i += W) alongRows<kNoise, true>(lanes, count, fm, m, noise, tile, buf + i * W, W);
  if (i < n) alongRows<kNoise, false>(lanes, count, fm, m, noise, tile, buf + i * W, n - i);
}

// The stage's lanes by how[j] (kNone for the lanes it leaves, among them every lane past
// count) along the samples, its noise lanes across them in the same loop.
inline void oscAlong(Osc* const* o, const uint8_t* how, float* buf, int n) {
  AlongLane lanes[W];
  int count = 0;
  bool fm = false;
  bool in[W] = {};
  int firstNoise = -1;
  for (int j = 0; j < W; ++j) {
    if (how[j] == kNoiseAdd || how[j] == kNoiseMul) {
      in[j] = true;
      if (firstNoise < 0) firstNoise = j;
    } else if (how[j] != kNone) {
      lanes[count++] = alongLane(*o[j], j);
      fm = fm || (o[j]->mode & 7) == 5;
    }
  }
  const AlongMasks m = alongMasks(how);
  if (firstNoise < 0) {
    alongBlock<false>(lanes, count, fm, m, nullptr, buf, n);
  } else {
    LaneView<Osc> view;
    makeView(view, o, in, firstNoise);
    NoiseLanes noise(view.rec);
    alongBlock<true>(lanes, count, fm, m, &noise, buf, n);
    noise.store();
  }
  for (int q = 0; q < count; ++q) {
    Osc& x = *o[lanes[q].lane];
    x.phase = x.phase + x.phaseInc * static_cast<uint32_t>(n);
  }
}

// Whether a stage runs along the samples: where its lanes hold more than one code among the
// triangle/saw, pulse, sine and FM sine (modes and ring settings), each of which across the
// lanes would run over every lane, and on the narrower paths also where one such code shares
// the stage with noise (the noise's wait then hides the tiles' work). A stage of one code runs
// faster across the lanes, however few they are: the transposes cost what the empty lanes do.
inline bool runsAlong(uint32_t alongKeys, bool noise) {
  return (alongKeys & (alongKeys - 1)) != 0 || (W <= 8 && alongKeys != 0 && noise);
}

void oscStage(SynthState& s, const LaneVoices& lv, int index, float* buf, int n) {
  Osc* o[W];
  for (int j = 0; j < W; ++j) o[j] = &lv.v[j]->osc[index];
  auto key = [&](int j) { return (o[j]->mode & 7) << 1 | (o[j]->ringMod & 1); };
  bool same = true;
  for (int j = 1; j < lv.count; ++j) same = same && key(j) == key(0);
  const int mode = o[0]->mode & 7;
  if (same && mode == 0) return;  // Off keeps the buffer in every lane
  uint8_t how[W] = {};
  uint32_t alongKeys = 0;
  bool noise = false;
  for (int j = 0; j < lv.count; ++j) {
    const int m = o[j]->mode & 7;
    const bool ring = (o[j]->ringMod & 1) != 0;
    if (m == 4) {
      how[j] = ring ? kNoiseMul : kNoiseAdd;
      noise = true;
    } else if (m >= 1 && m <= 5) {
      how[j] = ring ? kMul : m == 5 ? kReplace : kAdd;
      alongKeys |= 1u << key(j);
    }
  }
  const bool alongSamples = runsAlong(alongKeys, noise);
  if (same && mode <= 5 && !alongSamples) {
    oscLanes(mode, o[0]->ringMod & 1, o, buf, n, PutAll{});
    return;
  }
  if (alongSamples) oscAlong(o, how, buf, n);
  forEachKey(lv.count, key, [&](int first, const bool* in) {
    const int m = o[first]->mode & 7;
    if (m == 0 || (alongSamples && m <= 5)) return;
    if (m >= 6) {  // the link buses: the scalar unit on each lane's column
      for (int j = 0; j < lv.count; ++j) {
        if (in[j]) onColumn(buf, n, j, [&](float* col) { oscRender(*o[j], col, n, s.linkBusA, s.linkBusB); });
      }
      return;
    }
    LaneView<Osc> view;
    makeView(view, o, in, first);
    oscLanes(m, o[first]->ringMod & 1, view.rec, buf, n, PutMasked{view.mask});
  });
}

// ---- filters ----

// The lanes where pick(j) holds, as a mask.
template <class Pick>
inline VF laneMask(Pick pick) {
  return asF(gatherI([&](int j) { return pick(j) ? 0xFFFFFFFFu : 0u; }));
}

// Each filter code as a step over one lane vector: the coefficients and state gathered from
// the records, step per sample, store to put the state back. The steps are always inlined:
// the fused loop below is large enough that the compiler would otherwise call them.
struct FilterOff {
  explicit FilterOff(Vcf* const*) {}
  [[gnu::always_inline]] VF step(VF x) { return x; }
  void store() {}
};

template <VcfMode kMode>
struct SvfLanes {
  Vcf* const* f;
  VF freq, damp, low, band;
  explicit SvfLanes(Vcf* const* recs)
      : f(recs),
        freq(gatherF([&](int j) { return f[j]->svfFreq; })),
        damp(gatherF([&](int j) { return f[j]->svfDamp; })),
        low(gatherF([&](int j) { return f[j]->svfLow; })),
        band(gatherF([&](int j) { return f[j]->svfBand; })) {}
  [[gnu::always_inline]] VF step(VF x) { return svfStep<kMode>(x, freq, damp, low, band); }
  void store() {
    alignas(kVecAlign) float lo[W], bd[W];
    vstore(lo, low);
    vstore(bd, band);
    for (int j = 0; j < W; ++j) {
      f[j]->svfLow = lo[j];
      f[j]->svfBand = bd[j];
    }
  }
};

// The state-variable responses of lanes whose modes (Low .. Peak) differ: the state runs as
// one (every response shares it) and each lane takes its own response, which is the value its
// uniform mode returns.
struct SvfMixedLanes : SvfLanes<VcfMode::High> {
  VF isBand, isHigh, isNotch, isPeak;
  explicit SvfMixedLanes(Vcf* const* recs)
      : SvfLanes<VcfMode::High>(recs),
        isBand(isMode(VcfMode::Band)),
        isHigh(isMode(VcfMode::High)),
        isNotch(isMode(VcfMode::Notch)),
        isPeak(isMode(VcfMode::Peak)) {}
  VF isMode(VcfMode m) const {
    return laneMask([&](int j) { return (f[j]->mode & 7) == static_cast<int>(m); });
  }
  [[gnu::always_inline]] VF step(VF x) {
    const VF high = SvfLanes<VcfMode::High>::step(x);
    VF y = select(isBand, band, low);
    y = select(isHigh, high, y);
    y = select(isNotch, high + low, y);
    const VF peak = high + band;
    return select(isPeak, peak + low, y);
  }
};

// kMixed: the lanes differ between LadderLow and LadderHigh; the state runs as one and the
// LadderHigh lanes take the input less the last stage, as their uniform mode returns.
template <bool kHigh, bool kMixed = false>
struct LadderLanes {
  Vcf* const* f;
  VF k, p, res, isHigh;
  LadderState<VF> st;
  explicit LadderLanes(Vcf* const* recs)
      : f(recs),
        k(gatherF([&](int j) { return f[j]->ladderK; })),
        p(gatherF([&](int j) { return f[j]->ladderP; })),
        res(gatherF([&](int j) { return f[j]->ladderRes; })),
        isHigh(kMixed ? laneMask([&](int j) { return (f[j]->mode & 7) == static_cast<int>(VcfMode::LadderHigh); })
                      : VF(0.0f)),
        st{gatherF([&](int j) { return f[j]->ladderPrevIn; }), gatherF([&](int j) { return f[j]->ladderY1; }),
           gatherF([&](int j) { return f[j]->ladderY2; }), gatherF([&](int j) { return f[j]->ladderY3; }),
           gatherF([&](int j) { return f[j]->ladderY4; })} {}
  [[gnu::always_inline]] VF step(VF s) {
    if constexpr (kMixed) {
      const VF y4 = ladderStep<false>(s, k, p, res, st);
      return select(isHigh, s - y4, y4);
    } else {
      return ladderStep<kHigh>(s, k, p, res, st);
    }
  }
  void store() {
    alignas(kVecAlign) float t[5][W];
    vstore(t[0], st.prevIn);
    vstore(t[1], st.y1);
    vstore(t[2], st.y2);
    vstore(t[3], st.y3);
    vstore(t[4], st.y4);
    for (int j = 0; j < W; ++j) {
      f[j]->ladderPrevIn = t[0][j];
      f[j]->ladderY1 = t[1][j];
      f[j]->ladderY2 = t[2][j];
      f[j]->ladderY3 = t[3][j];
      f[j]->ladderY4 = t[4][j];
    }
  }
};

// Calls fn with the filter code of mode (0..7; 8 state-variable lanes of differing responses,
// 9 ladder lanes of both) on the records f.
template <class Fn>
void withFilter(int mode, Vcf* const* f, Fn fn) {
  switch (mode) {
    case 0:
      fn(FilterOff(f));
      break;
    case 1:
      fn(SvfLanes<VcfMode::Low>(f));
      break;
    case 2:
      fn(SvfLanes<VcfMode::Band>(f));
      break;
    case 3:
      fn(SvfLanes<VcfMode::High>(f));
      break;
    case 4:
      fn(SvfLanes<VcfMode::Notch>(f));
      break;
    case 5:
      fn(SvfLanes<VcfMode::Peak>(f));
      break;
    case 6:
      fn(LadderLanes<false>(f));
      break;
    case 7:
      fn(LadderLanes<true>(f));
      break;
    case 8:
      fn(SvfMixedLanes(f));
      break;
    default:
      fn(LadderLanes<false, true>(f));
      break;
  }
}

// withFilter's mode for lanes of one kind (vcfKind, not off) whose responses differ.
inline int mixedFilterMode(int kind) { return kind == 1 ? 8 : 9; }

// Calls fn with a filter code that gives every response of the kind (0 off, 1 state-variable,
// 2 ladder) the value its own mode gives: the kind's mixed code, whose extra selects cost
// nothing in a loop that waits on two recursions.
template <class Fn>
void withKindFilter(int kind, Vcf* const* f, Fn fn) {
  if (kind == 0) {
    fn(FilterOff(f));
  } else if (kind == 1) {
    fn(SvfMixedLanes(f));
  } else {
    fn(LadderLanes<false, true>(f));
  }
}

// Two filter kinds' codes as one step, each on every lane of its own view (the other lanes see
// its spare record), each lane keeping the value of its own kind (off lanes, in neither mask,
// the input): the two recursions are independent, so each one's wait is spent on the other,
// where kind by kind each would run alone.
template <class A, class B>
struct KindPair {
  A a;
  VF inA;
  B b;
  VF inB;
  [[gnu::always_inline]] VF step(VF x) {
    const VF ya = a.step(x);
    const VF yb = b.step(x);
    return select(inA, ya, select(inB, yb, x));
  }
  void store() {
    a.store();
    b.store();
  }
};

// Calls fn with one filter code for the lanes f[0..count): their kind's (their own mode, or the
// kind's mixed code where the responses differ), or where the kinds differ a KindPair of each
// kind's code on a view of its own lanes, so a lane's state is stored only by its own kind's code.
template <class Fn>
void withLaneFilters(Vcf* const* f, int count, Fn fn) {
  auto modeOf = [&](int j) { return f[j]->mode & 7; };
  bool lanes[3][W] = {};
  int first[3] = {-1, -1, -1};
  bool modesDiffer = false;
  for (int j = 0; j < count; ++j) {
    const int k = vcfKind(modeOf(j));
    lanes[k][j] = true;
    if (first[k] < 0) first[k] = j;
    modesDiffer = modesDiffer || modeOf(j) != modeOf(first[k]);
  }
  const int k0 = vcfKind(modeOf(0));
  if (first[(k0 + 1) % 3] < 0 && first[(k0 + 2) % 3] < 0) {
    withFilter(modesDiffer ? mixedFilterMode(k0) : modeOf(0), f, fn);
    return;
  }
  LaneView<Vcf> svf;
  LaneView<Vcf> ladder;
  const bool hasSvf = first[1] >= 0;
  const bool hasLadder = first[2] >= 0;
  if (hasSvf) makeView(svf, f, lanes[1], first[1]);
  if (hasLadder) makeView(ladder, f, lanes[2], first[2]);
  using Svf = SvfMixedLanes;
  using Ladder = LadderLanes<false, true>;
  if (hasSvf && hasLadder) {
    fn(KindPair<Svf, Ladder>{Svf(svf.rec), svf.mask, Ladder(ladder.rec), ladder.mask});
  } else if (hasSvf) {
    fn(KindPair<Svf, FilterOff>{Svf(svf.rec), svf.mask, FilterOff(f), VF(0.0f)});
  } else {
    fn(KindPair<Ladder, FilterOff>{Ladder(ladder.rec), ladder.mask, FilterOff(f), VF(0.0f)});
  }
}

// The diverged states of every lane that runs a filter cleared (off neither runs nor checks one).
inline void containLanes(Vcf* const* f) {
  for (int j = 0; j < W; ++j) {
    if (vcfKind(f[j]->mode) != 0) containFilter(*f[j]);
  }
}

// One filter of every lane from in to out (may be the same buffer); stride 1. Lanes of one kind
// run as one whatever their responses, lanes of several kinds every kind's code in one loop.
void vcfStage(Vcf* const* f, int count, float* in, float* out, int n) {
  bool allOff = true;
  for (int j = 0; j < count; ++j) allOff = allOff && vcfKind(f[j]->mode) == 0;
  if (allOff) {
    if (in != out) std::memcpy(out, in, sizeof(float) * static_cast<size_t>(n * W));
    return;  // Off neither runs nor checks a state
  }
  withLaneFilters(f, count, [&](auto code) {
    for (int i = 0; i < n; ++i) vstore(out + i * W, code.step(vload(in + i * W)));
    code.store();
  });
  containLanes(f);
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
        alignas(kVecAlign) float col2[BLOCK_MAX];
        switch (routingClass(v.filterRouting)) {
          case 0:
            vcfRender(v.vcf[0], col, col, n);
            break;
          case 2:
            vcfRender(v.vcf[1], col, col2, n);
            vcfRender(v.vcf[0], col, col, n);
            for (int i = 0; i < n; ++i) col[i] = balanceStep(col[i], col2[i], v.balanceGain1, v.balanceGain2);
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
    for (int i = 0; i < n; ++i) vstore(buf + i * W, balanceStep(vload(buf + i * W), vload(buf2 + i * W), g1, g2));
  } else {
    vcfStage(f1, lv.count, buf, buf, n);
    vcfStage(f2, lv.count, buf, buf, n);
  }
}

// ---- distortion ----

// The shaper of mode kMode (1 overdrive, 2 clip) on the lanes of that mode among [0..count),
// the others keeping y; they see the coefficients of the mode's first lane.
template <int kMode>
struct ShaperLanes {
  VF drive, bias, scale, mask;
  ShaperLanes(Dist* const* d, int count) {
    int first = 0;
    while (first < count && d[first]->modeNum != kMode) ++first;
    if (first == count) first = 0;  // no lane of the mode: the mask is empty
    auto rec = [&](int j) { return j < count && d[j]->modeNum == kMode ? d[j] : d[first]; };
    drive = gatherF([&](int j) { return rec(j)->driveGain; });
    bias = gatherF([&](int j) { return rec(j)->bias; });
    scale = gatherF([&](int j) { return rec(j)->outScale; });
    mask = laneMask([&](int j) { return j < count && d[j]->modeNum == kMode; });
  }
  [[gnu::always_inline]] VF apply(VF x, VF y) const {
    if constexpr (kMode == 1) {
      return select(mask, overdriveStep(x, drive, bias, scale), y);
    } else {
      return select(mask, clipStep(x, drive, bias, scale), y);
    }
  }
};

// The shapers of a pass whose distortion modes are among 0..2 as one step: each lane takes its
// own mode's value (Off lanes the input).
template <bool kOverdrive, bool kClip>
struct ShaperStep {
  ShaperLanes<1> overdrive;
  ShaperLanes<2> clip;
  ShaperStep(Dist* const* d, int count) : overdrive(d, count), clip(d, count) {}
  [[gnu::always_inline]] VF step(VF x) const {
    VF y = x;
    if constexpr (kOverdrive) y = overdrive.apply(x, y);
    if constexpr (kClip) y = clip.apply(x, y);
    return y;
  }
};

// Whether the distortions of lanes [0..count) are all shapers or off (modes 0..2).
inline bool shapersOnly(Dist* const* d, int count) {
  for (int j = 0; j < count; ++j) {
    if (d[j]->modeNum > 2) return false;
  }
  return true;
}

// Calls fn with the ShaperStep of the lanes [0..count) (modes 0..2).
template <class Fn>
void withShapers(Dist* const* d, int count, Fn fn) {
  bool overdrive = false;
  bool clip = false;
  for (int j = 0; j < count; ++j) {
    overdrive = overdrive || d[j]->modeNum == 1;
    clip = clip || d[j]->modeNum == 2;
  }
  if (overdrive && clip) {
    fn(ShaperStep<true, true>(d, count));
  } else if (overdrive) {
    fn(ShaperStep<true, false>(d, count));
  } else if (clip) {
    fn(ShaperStep<false, true>(d, count));
  } else {
    fn(ShaperStep<false, false>(d, count));
  }
}

// The shapers over a block in place, every call inlined (the shaper's own, per sample).
template <class Shaper>
[[gnu::flatten]] void shaperLoop(const Shaper& shaper, float* buf, int n) {
  for (int i = 0; i < n; ++i) vstore(buf + i * W, shaper.step(vload(buf + i * W)));
}

// The filter modes of the distortion of every lane of a view, in place.
void distFilters(Dist* const* d, float* buf, int n) {
  Vcf* f[W];
  for (int j = 0; j < W; ++j) {
    d[j]->filterL.stride = 1;
    f[j] = &d[j]->filterL;
  }
  vcfStage(f, W, buf, buf, n);
}

// scratch: a block of BLOCK_MAX * W floats that the stage may overwrite.
void distStage(const LaneVoices& lv, float* buf, float* scratch, int n) {
  Dist* d[W];
  for (int j = 0; j < W; ++j) d[j] = &lv.v[j]->dist;
  bool off = true;
  for (int j = 0; j < lv.count; ++j) off = off && d[j]->modeNum == 0;
  if (off) return;  // in place: nothing to copy
  if (shapersOnly(d, lv.count)) {  // in place, each lane selecting its own mode's value
    withShapers(d, lv.count, [&](auto shaper) { shaperLoop(shaper, buf, n); });
    return;
  }
  // The filter modes share one key: their responses are told apart by the filter stage.
  auto key = [&](int j) { return d[j]->modeNum >= 5 ? 5 : d[j]->modeNum; };
  bool same = true;
  for (int j = 1; j < lv.count; ++j) same = same && key(j) == key(0);
  if (same && key(0) == 5) {
    distFilters(d, buf, n);
    return;
  }
  forEachKey(lv.count, key, [&](int first, const bool* in) {
    const int mode = key(first);
    if (mode == 0) return;
    if (mode == 3 || mode == 4) {  // the bit crusher and the sample-and-hold: the scalar unit per column
      for (int j = 0; j < lv.count; ++j) {
        if (in[j]) onColumn(buf, n, j, [&](float* col) { distRenderMono(*d[j], col, col, n); });
      }
      return;
    }
    LaneView<Dist> view;
    makeView(view, d, in, first);
    if (mode != 5) {  // a shaper keeps each sample's lane to itself: in place, the others selected back
      const ShaperLanes<1> overdrive(view.rec, W);
      const ShaperLanes<2> clip(view.rec, W);
      for (int i = 0; i < n; ++i) {
        const VF x = vload(buf + i * W);
        const VF y = mode == 1 ? overdrive.apply(x, x) : clip.apply(x, x);
        vstore(buf + i * W, select(view.mask, y, x));
      }
      return;
    }
    std::memcpy(scratch, buf, sizeof(float) * static_cast<size_t>(n * W));
    distFilters(view.rec, scratch, n);
    blendInto(buf, scratch, view.mask, n);
  });
}

// ---- DC blocker and mix ----

struct DcLanes {
  const LaneVoices& lv;
  VF r, x1, y1;
  explicit DcLanes(const LaneVoices& voices)
      : lv(voices),
        r(engineConstants.dcCoef),
        x1(gatherF([&](int j) { return lv.v[j]->dc.x1L; })),
        y1(gatherF([&](int j) { return lv.v[j]->dc.y1L; })) {}
  [[gnu::always_inline]] VF step(VF x) { return dcStep(x, x1, y1, r); }
  void store() {
    alignas(kVecAlign) float xs[W], ys[W];
    vstore(xs, x1);
    vstore(ys, y1);
    for (int j = 0; j < W; ++j) {
      containDcSide(xs[j], ys[j]);
      lv.v[j]->dc.x1L = xs[j];
      lv.v[j]->dc.y1L = ys[j];
    }
  }
};

void dcStage(const LaneVoices& lv, float* buf, int n) {
  DcLanes dc(lv);
  for (int i = 0; i < n; ++i) vstore(buf + i * W, dc.step(vload(buf + i * W)));
  dc.store();
}

// The withFilter mode that runs filter 1 of every lane in filterDcPair's loop, or -1 where the
// lanes need filterDcFused or the stages one by one (another routing, a distortion, filter
// kinds that differ).
int fusedFilterMode(const LaneVoices& lv) {
  const int mode0 = lv.v[0]->vcf[0].mode & 7;
  const int kind = vcfKind(mode0);
  bool mixed = false;
  for (int j = 0; j < lv.count; ++j) {
    const Voice& v = *lv.v[j];
    if (v.filterRouting != 0 || v.dist.modeNum != 0 || vcfKind(v.vcf[0].mode) != kind) return -1;
    mixed = mixed || (v.vcf[0].mode & 7) != mode0;
  }
  return mixed ? mixedFilterMode(kind) : mode0;
}

// The loop of filterDcFused, every call in it inlined: a call would spill the recursions' state.
template <class Filter, class Shaper>
[[gnu::flatten]] void fusedLoop(Filter& filter, const Shaper& shaper, DcLanes& dc, float* buf, int n) {
  for (int i = 0; i < n; ++i) vstore(buf + i * W, dc.step(shaper.step(filter.step(vload(buf + i * W)))));
}

// Filter 1, the shapers and the DC blocker of every lane in one loop over the samples, for
// lanes that all take filter 1 alone and a distortion of mode 0..2 (their filter kinds and
// shapers may differ): the filters' and the blocker's recursions are independent, so each
// one's wait is spent on the others and on the shapers, where stage by stage each runs alone.
// Each value is the one the stages give one after the other. Returns whether it ran.
bool filterDcFused(const LaneVoices& lv, float* buf, int n) {
  Dist* d[W];
  Vcf* f[W];
  for (int j = 0; j < W; ++j) {
    d[j] = &lv.v[j]->dist;
    f[j] = &lv.v[j]->vcf[0];
  }
  for (int j = 0; j < lv.count; ++j) {
    if (lv.v[j]->filterRouting != 0) return false;
  }
  if (!shapersOnly(d, lv.count)) return false;
  withLaneFilters(f, lv.count, [&](auto filter) {
    withShapers(d, lv.count, [&](auto shaper) {
      DcLanes dc(lv);
      fusedLoop(filter, shaper, dc, buf, n);
      filter.store();
      dc.store();
    });
  });
  containLanes(f);
  return true;
}

// Lane j of samples i .. i + 3 of a lane-interleaved block into cols[j], for every lane.
inline void columnsOf(const float* buf, int i, __m128* cols) {
  for (int h = 0; h < W; h += 4) {
    __m128 r0 = _mm_load_ps(buf + (i + 0) * W + h);
    __m128 r1 = _mm_load_ps(buf + (i + 1) * W + h);
    __m128 r2 = _mm_load_ps(buf + (i + 2) * W + h);
    __m128 r3 = _mm_load_ps(buf + (i + 3) * W + h);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    cols[h + 0] = r0;
    cols[h + 1] = r1;
    cols[h + 2] = r2;
    cols[h + 3] = r3;
  }
}

// Samples i .. i + W - 1 of the lanes' left (buf) and right (buf2) blocks added into each
// lane's stereo buffer, a lane's W samples side by side (a tile transposed): see addToOuts.
inline void addTileToOuts(const LaneVoices& lv, float* const* outs, const float* buf, const float* buf2, int i) {
  VF colL[W];
  VF colR[W];
  for (int k = 0; k < W; ++k) colL[k] = vload(buf + (i + k) * W);
  transposeTile(colL);
  for (int k = 0; k < W; ++k) colR[k] = vload(buf2 + (i + k) * W);
  transposeTile(colR);
  for (int first = 0; first < lv.count;) {
    float* out = outs[first] + 2 * i;
    VF l;
    VF r;
    splitStereo(vloadu(out), vloadu(out + W), l, r);
    int j = first;
    for (; j < lv.count && outs[j] == outs[first]; ++j) {
      l = l + colL[j];
      r = r + colR[j];
    }
    VF a;
    VF b;
    joinStereo(l, r, a, b);
    vstoreu(out, a);
    vstoreu(out + W, b);
    first = j;
  }
}

// The lanes' left (buf) and right (buf2) samples added into each lane's stereo buffer (its
// channel's), in runs of lanes that share one: each sample of a buffer takes its lanes in lane
// order, which is the order of its voices one by one. Sixteen lanes take W samples at a time
// side by side (on eight lanes the four-sample form measures faster), then four (the adds of
// one sample stay in that order), the rest one by one.
void addToOuts(const LaneVoices& lv, float* const* outs, const float* buf, const float* buf2, int n) {
  int i = 0;
  if constexpr (W == 16) {
    for (; i + W <= n; i += W) addTileToOuts(lv, outs, buf, buf2, i);
  }
  for (; i + 4 <= n; i += 4) {
    __m128 colL[W];
    __m128 colR[W];
    columnsOf(buf, i, colL);
    columnsOf(buf2, i, colR);
    for (int first = 0; first < lv.count;) {
      float* out = outs[first] + 2 * i;
      const __m128 o0 = _mm_loadu_ps(out);  // l0 r0 l1 r1
      const __m128 o1 = _mm_loadu_ps(out + 4);  // l2 r2 l3 r3
      __m128 l = _mm_shuffle_ps(o0, o1, _MM_SHUFFLE(2, 0, 2, 0));
      __m128 r = _mm_shuffle_ps(o0, o1, _MM_SHUFFLE(3, 1, 3, 1));
      int j = first;
      for (; j < lv.count && outs[j] == outs[first]; ++j) {
        l = _mm_add_ps(l, colL[j]);
        r = _mm_add_ps(r, colR[j]);
      }
      _mm_storeu_ps(out, _mm_unpacklo_ps(l, r));
      _mm_storeu_ps(out + 4, _mm_unpackhi_ps(l, r));
      first = j;
    }
  }
  for (; i < n; ++i) {
    for (int first = 0; first < lv.count;) {
      float* out = outs[first];
      float l = out[2 * i];
      float r = out[2 * i + 1];
      int j = first;
      for (; j < lv.count && outs[j] == outs[first]; ++j) {
        l = l + buf[i * W + j];
        r = r + buf2[i * W + j];
      }
      out[2 * i] = l;
      out[2 * i + 1] = r;
      first = j;
    }
  }
}

// Ramped amplitude and pan per lane into buf (left) and buf2 (right), then the sums into each
// lane's stereo buffer.
void mixStage(const LaneVoices& lv, float* const* outs, float* buf, float* buf2, int n) {
  VF amp = gatherF([&](int j) { return lv.v[j]->amp; });
  const VF step = gatherF([&](int j) { return lv.v[j]->ampStep; });
  const VF gainL = gatherF([&](int j) { return lv.v[j]->panGainL; });
  const VF gainR = gatherF([&](int j) { return lv.v[j]->panGainR; });
  for (int i = 0; i < n; ++i) {
    VF l;
    VF r;
    mixStep(vload(buf + i * W), amp, step, gainL, gainR, l, r);
    vstore(buf + i * W, l);
    vstore(buf2 + i * W, r);
  }
  alignas(kVecAlign) float a[W];
  vstore(a, amp);
  for (int j = 0; j < lv.count; ++j) lv.v[j]->amp = a[j];
  addToOuts(lv, outs, buf, buf2, n);
}

// filterDcFused for two passes in one loop: the four recursions (each pass's filter and DC
// blocker) are independent, so each one's wait is spent on the others. Both passes must be
// able to take filterDcFused's loop (fusedFilterMode not -1).
void filterDcPair(const LaneVoices& a, float* bufA, const LaneVoices& b, float* bufB, int n) {
  Vcf* fa[W];
  Vcf* fb[W];
  for (int j = 0; j < W; ++j) {
    fa[j] = &a.v[j]->vcf[0];
    fb[j] = &b.v[j]->vcf[0];
  }
  const int kindA = vcfKind(fa[0]->mode);
  const int kindB = vcfKind(fb[0]->mode);
  withKindFilter(kindA, fa, [&](auto filterA) {
    withKindFilter(kindB, fb, [&](auto filterB) {
      DcLanes dcA(a);
      DcLanes dcB(b);
      for (int i = 0; i < n; ++i) {
        vstore(bufA + i * W, dcA.step(filterA.step(vload(bufA + i * W))));
        vstore(bufB + i * W, dcB.step(filterB.step(vload(bufB + i * W))));
      }
      filterA.store();
      filterB.store();
      dcA.store();
      dcB.store();
    });
  });
  for (int j = 0; j < W; ++j) {
    if (kindA != 0) containFilter(*fa[j]);
    if (kindB != 0) containFilter(*fb[j]);
  }
}

// The lanes of a pass over count voices: lanes past count point at pad, a copy of the first.
void laneVoicesOf(LaneVoices& lv, Voice* const* voices, int count, Voice& pad) {
  lv.count = count;
  if (count < W) std::memcpy(static_cast<void*>(&pad), voices[0], sizeof(Voice));
  for (int j = 0; j < W; ++j) lv.v[j] = j < count ? voices[j] : &pad;
}

// The chain of one pass after its oscillators, into its buffers' mix.
void afterOscillators(const LaneVoices& lv, float* const* outs, float* buf, float* buf2, int n) {
  if (!filterDcFused(lv, buf, n)) {
    filterStage(lv, buf, buf2, n);
    distStage(lv, buf, buf2, n);
    dcStage(lv, buf, n);
  }
  mixStage(lv, outs, buf, buf2, n);
}

// Two passes (a first, then b) as lanesRender runs them one after the other, with the filter
// and DC loops of both in one where both can take it. Each pass's voices add into their
// buffers after the first pass's: every buffer receives its voices in the passes' order. The
// sixteen-lane file has no pairs.
[[maybe_unused]] void lanesRenderPair(SynthState& s, Voice* const* voicesA, float* const* outsA, int countA,
                                      Voice* const* voicesB, float* const* outsB, int countB, int n) {
  LaneVoices a;
  LaneVoices b;
  Voice padA;
  Voice padB;
  laneVoicesOf(a, voicesA, countA, padA);
  laneVoicesOf(b, voicesB, countB, padB);
  // The passes take buf2 one after the other, after their oscillators.
  alignas(kVecAlign) float bufA[BLOCK_MAX * W];
  alignas(kVecAlign) float bufB[BLOCK_MAX * W];
  alignas(kVecAlign) float buf2[BLOCK_MAX * W];
  std::memset(bufA, 0, sizeof(float) * static_cast<size_t>(n * W));
  std::memset(bufB, 0, sizeof(float) * static_cast<size_t>(n * W));
  for (int o = 0; o < 3; ++o) oscStage(s, a, o, bufA, n);
  for (int o = 0; o < 3; ++o) oscStage(s, b, o, bufB, n);
  if (fusedFilterMode(a) >= 0 && fusedFilterMode(b) >= 0) {
    filterDcPair(a, bufA, b, bufB, n);
    mixStage(a, outsA, bufA, buf2, n);
    mixStage(b, outsB, bufB, buf2, n);
    return;
  }
  afterOscillators(a, outsA, bufA, buf2, n);
  afterOscillators(b, outsB, bufB, buf2, n);
}

void lanesRender(SynthState& s, Voice* const* voices, float* const* outs, int count, int n) {
  LaneVoices lv;
  Voice pad;
  laneVoicesOf(lv, voices, count, pad);
  // buf2 is the distortion's scratch where its lanes blend filter codes (the filters before it may
  // use buf2 for the parallel routing), and the right side of the mix after it.
  alignas(kVecAlign) float buf[BLOCK_MAX * W];
  alignas(kVecAlign) float buf2[BLOCK_MAX * W];
  std::memset(buf, 0, sizeof(float) * static_cast<size_t>(n * W));
  for (int o = 0; o < 3; ++o) oscStage(s, lv, o, buf, n);
  afterOscillators(lv, outs, buf, buf2, n);
}

}  // namespace
}  // namespace ember

// The entry points of voice_lanes.h for the instruction set of the including translation unit,
// named by its suffix (voiceLanesSse2, fastAtanLanesSse2, fastSinLanesSse2), and the paired
// passes of the four- and eight-lane sets (voiceLanesSse2Pair: a sixteen-lane pair would need
// about 90 KB of stack).
#define EMBER_LANE_ENTRY_POINTS(suffix)                                                                    \
  namespace ember {                                                                                        \
  void voiceLanes##suffix(SynthState& state, Voice* const* voices, float* const* outs, int count, int n) { \
    lanesRender(state, voices, outs, count, n);                                                            \
  }                                                                                                        \
  void fastAtanLanes##suffix(const float* in, float* out, int count) {                                     \
    for (int i = 0; i + W <= count; i += W) vstore(out + i, fastAtan(vload(in + i)));                      \
  }                                                                                                        \
  void fastSinLanes##suffix(const float* in, float* out, int count) {                                      \
    for (int i = 0; i + W <= count; i += W) vstore(out + i, fastSin(vload(in + i)));                       \
  }                                                                                                        \
  }
#define EMBER_LANE_PAIR_ENTRY_POINT(suffix)                                                                          \
  namespace ember {                                                                                                  \
  void voiceLanes##suffix##Pair(SynthState& state, Voice* const* voices, float* const* outs, int countA, int countB, \
                                int n) {                                                                             \
    lanesRenderPair(state, voices, outs, countA, voices + countA, outs + countA, countB, n);                         \
  }                                                                                                                  \
  }
