// Oscillator: pitch and colour conversion, the period-averaged waveforms against the exact mean
// of the ideal wave, sine, noise, FM, link buses, combining into the buffer, block continuity.
#include "dsp/osc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/mathutil.h"
#include "support/hash.h"

namespace ember {
namespace {

constexpr double kTau = 6.283185307179586;

struct OscParams {
  float mode = 1.0f;
  float ring = 0.0f;
  float transpose = 64.0f;
  float detune = 64.0f;
  float color = 64.0f;
  float gain = 128.0f;
};

Osc makeOsc(const OscParams& p, float note, int index = 0) {
  Osc o{};
  oscInit(o, index);
  o.note = note;
  const float params[OSC_PARAM_COUNT] = {p.mode, p.ring, p.transpose, p.detune, p.color, p.gain};
  oscSet(o, params);
  return o;
}

// Renders n samples in blocks of at most 128 into a buffer that starts as `fill`.
std::vector<float> render(Osc& o, int n, float fill = 0.0f) {
  std::vector<float> buf(n, fill);
  for (int done = 0; done < n; done += 128) {
    const int count = n - done < 128 ? n - done : 128;
    oscRender(o, buf.data() + done, count, nullptr, nullptr);
  }
  return buf;
}

// Integral over [0, x) of one cycle of the ideal waves, x in [0, 1); used in double precision.
double triSawIntegral(double x, double k) {
  if (x < k) return -x + x * x / k;
  const double e = x - k;
  return e - e * e / (1.0 - k);
}
double pulseIntegral(double x, double k) { return x < k ? x : 2.0 * k - x; }

// Means of the ideal waves over [q - f, q], the interval wrapping around the cycle start.
double triSawMean(double q, double f, double k) {
  // The triangle's integral over a whole cycle is 0, so the wrap needs no correction.
  double a = q - f;
  if (a < 0.0) a += 1.0;
  return (triSawIntegral(q, k) - triSawIntegral(a, k)) / f;
}

double pulseMean(double q, double f, double k) {
  const double a = q - f;
  if (a >= 0.0) return (pulseIntegral(q, k) - pulseIntegral(a, k)) / f;
  const double cycle = 2.0 * k - 1.0;  // integral over a whole cycle
  return (pulseIntegral(q, k) + cycle - pulseIntegral(a + 1.0, k)) / f;
}

class OscTest : public ::testing::Test {
 protected:
  void SetUp() override { setSampleRate(44100); }
  void TearDown() override { setSampleRate(44100); }
};

TEST_F(OscTest, PitchFollowsNoteTransposeAndDetune) {
  struct Case {
    float note, transpose, detune;
    uint32_t phaseInc;
  };
  const Case cases[] = {
      {60.0f, 64.0f, 64.0f, 12740060u},  // 130.81 Hz
      {72.0f, 64.0f, 64.0f, 25480120u},  // an octave up
      {60.0f, 76.0f, 64.0f, 25480120u},  // the same octave from the transpose
      {200.0f, 64.0f, 64.0f, 0x80000000u},  // past 2^31: half a cycle per sample
  };
  for (const Case& c : cases) {
    OscParams p;
    p.transpose = c.transpose;
    p.detune = c.detune;
    Osc o = makeOsc(p, c.note);
    EXPECT_EQ(o.phaseInc, c.phaseInc) << "note " << c.note << " transpose " << c.transpose;
  }

  OscParams p;
  p.transpose = 65.0f;
  p.detune = 32.0f;
  Osc o = makeOsc(p, 60.0f);
  EXPECT_EQ(o.pitchOffset, 0.75f);  // +1 semitone, -32/128
  // The noise filter tunes from transpose and detune only: 2^(10 ((64 + 0.75)/128 - 1)).
  EXPECT_EQ(o.noiseFreq, calcFreq(64.75f / 128.0f));
  OscParams centre;
  EXPECT_EQ(makeOsc(centre, 30.0f).noiseFreq, 0.03125f);
  EXPECT_EQ(makeOsc(centre, 90.0f).noiseFreq, 0.03125f);

  // oscSet keeps the running state and the note.
  o.phase = 12345u;
  o.noiseLow = 0.25f;
  o.noiseBand = -0.5f;
  o.noiseSeed = 77u;
  const float params[OSC_PARAM_COUNT] = {3.0f, 0.0f, 70.0f, 10.0f, 90.0f, 50.0f};
  oscSet(o, params);
  EXPECT_EQ(o.phase, 12345u);
  EXPECT_EQ(o.noiseLow, 0.25f);
  EXPECT_EQ(o.noiseBand, -0.5f);
  EXPECT_EQ(o.noiseSeed, 77u);
  EXPECT_EQ(o.note, 60.0f);
}

TEST_F(OscTest, ColorSetsThresholdAndNoiseDamping) {
  struct Case {
    float color;
    uint32_t threshold;
    float damp;
  };
  const Case cases[] = {
      {0.0f, 0u, 1.0f},
      {32.0f, 0x40000000u, 0.5f},
      {64.0f, 0x80000000u, 1.0f - std::sqrt(0.5f)},
      {127.0f, 0xFE000000u, 1.0f - std::sqrt(0.9921875f)},
      {128.0f, 0u, 0.0f},  // k x 2^31 overflows to 0x80000000, the shift leaves 0
  };
  for (const Case& c : cases) {
    OscParams p;
    p.color = c.color;
    Osc o = makeOsc(p, 60.0f);
    EXPECT_EQ(o.colorThreshold, c.threshold) << "color " << c.color;
    EXPECT_EQ(o.noiseDamp, c.damp) << "color " << c.color;
  }
}

// With k = 0 or 1/2, an increment of 1/64 cycle and phases half a step off the edges, every
// row's arithmetic is exact, so the output must equal the exact mean bit for bit. The sweep
// crosses the peak, the trough and both pulse edges in the middle of a step.
TEST_F(OscTest, TriSawAndPulseAreTheExactMeanOfTheIdealWave) {
  for (float mode : {1.0f, 2.0f}) {
    for (float color : {0.0f, 64.0f}) {
      OscParams p;
      p.mode = mode;
      p.color = color;
      p.gain = 64.0f;  // g = 1/2
      Osc o = makeOsc(p, 60.0f);
      o.phaseInc = 1u << 26;
      o.phase = 1u << 25;
      const std::vector<float> out = render(o, 300);
      const double f = 1.0 / 64.0;
      const double k = color / 128.0;
      uint32_t phase = 1u << 25;
      for (int i = 0; i < 300; ++i, phase += 1u << 26) {
        const double q = phase / 4294967296.0;
        const double mean = mode == 1.0f ? triSawMean(q, f, k) : pulseMean(q, f, k);
        ASSERT_EQ(out[i], static_cast<float>(0.5 * mean)) << "mode " << mode << " color " << color << " i " << i;
      }
    }
  }
}

// Any colour and large steps (up to 0.37 cycle), so that one step can cross both the trough and
// the peak: every reachable row against the exact mean, to float rounding.
TEST_F(OscTest, TriSawAndPulseFollowTheIdealWaveAtAnyColor) {
  for (float mode : {1.0f, 2.0f}) {
    for (float color : {5.0f, 23.0f, 64.0f, 101.0f, 124.0f}) {
      for (float note : {110.0f, 127.0f, 142.0f}) {
        OscParams p;
        p.mode = mode;
        p.color = color;
        p.detune = 71.0f;
        Osc o = makeOsc(p, note);
        o.phase = 0x12345678u;
        const uint32_t inc = o.phaseInc;
        const std::vector<float> out = render(o, 700);
        const double f = unitFromBits(inc);
        const double k = unitFromBits(o.colorThreshold);
        uint32_t phase = 0x12345678u;
        for (int i = 0; i < 700; ++i, phase += inc) {
          const double q = unitFromBits(phase);
          const double mean = mode == 1.0f ? triSawMean(q, f, k) : pulseMean(q, f, k);
          ASSERT_NEAR(out[i], mean, 2e-5) << "mode " << mode << " color " << color << " note " << note << " i " << i;
        }
      }
    }
  }
}

TEST_F(OscTest, ColorZeroIsAFallingSawOrAConstantPulse) {
  OscParams p;
  p.color = 0.0f;
  p.gain = 96.0f;
  Osc saw = makeOsc(p, 100.0f);  // wraps every 21 samples
  const float f = unitFromBits(saw.phaseInc);
  uint32_t phase = saw.phase;
  const std::vector<float> sawOut = render(saw, 500);
  for (int i = 0; i < 500; ++i, phase += saw.phaseInc) {
    const double q = unitFromBits(phase);
    // mean of 1 - 2x over [q - f, q] is 1 - 2q + f; the wrap has its own row
    if (q >= f) {
      ASSERT_NEAR(sawOut[i], 0.75 * (1.0 - 2.0 * q + f), 1e-6) << i;
    }
  }

  p.mode = 2.0f;
  Osc pulse = makeOsc(p, 100.0f);
  for (float v : render(pulse, 500)) ASSERT_EQ(v, -0.75f);
}

TEST_F(OscTest, Color128BehavesAsColorZero) {
  for (float mode : {1.0f, 2.0f}) {
    OscParams p;
    p.mode = mode;
    p.color = 0.0f;
    Osc zero = makeOsc(p, 97.0f);
    p.color = 128.0f;
    Osc full = makeOsc(p, 97.0f);
    EXPECT_EQ(full.noiseDamp, 0.0f);
    EXPECT_EQ(render(full, 400), render(zero, 400)) << "mode " << mode;
  }
}

TEST_F(OscTest, SineFollowsThePhase) {
  OscParams p;
  p.mode = 3.0f;
  p.gain = 100.0f;
  Osc o = makeOsc(p, 73.0f);
  const uint32_t inc = o.phaseInc;
  const std::vector<float> out = render(o, 2000);
  EXPECT_EQ(out[0], 0.0f);  // the fold puts phase 0 exactly at x = 0
  uint32_t phase = 0;
  for (int i = 0; i < 2000; ++i, phase += inc) {
    const double expected = 100.0 / 128.0 * std::sin(kTau * (phase / 4294967296.0));
    ASSERT_NEAR(out[i], expected, 1e-5) << i;
  }
}

TEST_F(OscTest, NoiseIsAFilteredGeneratorSeededByIndex) {
  const uint32_t seeds[3] = {0xDEADBEEFu, 0xBAADF00Du, 0xD3ADC0DEu};
  for (int index = 0; index < 3; ++index) {
    OscParams p;
    p.mode = 4.0f;
    p.color = 96.0f;
    p.transpose = 80.0f;
    p.gain = 80.0f;
    Osc o = makeOsc(p, 60.0f, index);
    EXPECT_EQ(o.noiseSeed, seeds[index]);
    const double freq = o.noiseFreq;
    const double damp = o.noiseDamp;
    const std::vector<float> out = render(o, 512);
    EXPECT_EQ(o.phase, 0u);  // noise leaves the phase alone

    // The filter in double: low first, then the high part from the old band and the new low.
    uint32_t seed = seeds[index];
    double low = 0.0;
    double band = 0.0;
    for (int i = 0; i < 512; ++i) {
      const double n = 2.0 * unitFromBits(nextRandom(seed)) - 1.0;
      low += freq * band;
      const double h = n - damp * band - low;
      band += freq * h;
      const double v = 80.0 / 128.0 * ((h + low) * damp + band);
      ASSERT_NEAR(out[i], v, 1e-5) << "index " << index << " i " << i;
    }
    EXPECT_EQ(o.noiseSeed, seed);
  }
}

TEST_F(OscTest, FmSineIsPhaseShiftedByTwiceTheBuffer) {
  OscParams p;
  p.mode = 5.0f;
  Osc plain = makeOsc(p, 64.0f);
  Osc shifted = plain;
  const uint32_t inc = plain.phaseInc;
  const std::vector<float> sine = render(plain, 600);
  const std::vector<float> cosine = render(shifted, 600, 0.125f);  // a quarter cycle ahead
  uint32_t phase = 0;
  for (int i = 0; i < 600; ++i, phase += inc) {
    const double x = kTau * (phase / 4294967296.0);
    ASSERT_NEAR(sine[i], std::sin(x), 1e-5) << i;  // a cleared buffer: a plain sine
    ASSERT_NEAR(cosine[i], std::cos(x), 1e-5) << i;
  }
}

// How each mode meets the buffer: 1..4 add, 5..7 replace, ring modulation multiplies, Off
// leaves it; and which modes advance the phase.
TEST_F(OscTest, ModesCombineIntoTheBuffer) {
  constexpr int n = 64;
  float linkA[2 * n];
  float linkB[2 * n];
  for (int i = 0; i < 2 * n; ++i) {
    linkA[i] = 0.01f * static_cast<float>(i % 37) - 0.2f;
    linkB[i] = -0.013f * static_cast<float>(i % 29) + 0.1f;
  }
  struct Case {
    float mode;
    bool advances;
  };
  const Case cases[] = {{0.0f, false}, {1.0f, true},  {2.0f, true},  {3.0f, true},
                        {4.0f, false}, {6.0f, false}, {7.0f, false}, {9.0f, true}};
  for (const Case& c : cases) {
    const int mode = static_cast<int>(c.mode) & 7;
    OscParams p;
    p.mode = c.mode;
    p.color = 40.0f;
    p.gain = 90.0f;
    const Osc start = makeOsc(p, 67.0f, 1);

    // The mode's own signal v, from a fresh copy on a cleared buffer.
    Osc alone = start;
    float v[n] = {};
    oscRender(alone, v, n, linkA, linkB);
    if (mode == 6 || mode == 7) {
      const float* link = mode == 6 ? linkA : linkB;
      for (int i = 0; i < n; ++i) {
        float e = link[2 * i] + link[2 * i + 1];
        e = e * (90.0f / 128.0f);
        ASSERT_EQ(v[i], e * 0.6f) << "mode " << mode << " i " << i;
      }
    }

    Osc plain = start;
    Osc ring = start;
    ring.ringMod = 3;  // only bit 0 counts
    float mixed[n];
    float ringed[n];
    for (int i = 0; i < n; ++i) mixed[i] = ringed[i] = 0.3f - 0.01f * static_cast<float>(i);
    oscRender(plain, mixed, n, linkA, linkB);
    oscRender(ring, ringed, n, linkA, linkB);
    for (int i = 0; i < n; ++i) {
      const float old = 0.3f - 0.01f * static_cast<float>(i);
      const float expectPlain = mode == 0 ? old : mode >= 5 ? v[i] : old + v[i];
      const float expectRing = mode == 0 ? old : v[i] * old;
      ASSERT_EQ(mixed[i], expectPlain) << "mode " << c.mode << " i " << i;
      ASSERT_EQ(ringed[i], expectRing) << "mode " << c.mode << " i " << i;
    }
    const uint32_t expectPhase = c.advances ? start.phase + n * start.phaseInc : start.phase;
    EXPECT_EQ(plain.phase, expectPhase) << "mode " << c.mode;
  }
}

TEST_F(OscTest, LaterOscillatorsReplacingWithGainZeroSilenceTheEarlierOnes) {
  float link[256] = {};
  link[10] = 0.5f;
  for (float mode : {5.0f, 6.0f, 7.0f}) {
    OscParams p;
    p.mode = mode;
    p.gain = 0.0f;
    Osc o = makeOsc(p, 60.0f, 1);
    float buf[128];
    for (int i = 0; i < 128; ++i) buf[i] = 0.25f;
    oscRender(o, buf, 128, link, link);
    for (float v : buf) ASSERT_EQ(v, 0.0f) << "mode " << mode;
  }
  // Ring modulation of a cleared buffer stays silent, even for the replacing modes.
  for (float mode : {1.0f, 3.0f, 5.0f}) {
    OscParams p;
    p.mode = mode;
    p.ring = 1.0f;
    Osc o = makeOsc(p, 60.0f);
    for (float v : render(o, 256)) ASSERT_EQ(v, 0.0f) << "mode " << mode;
  }
}

// A block may end anywhere: the first sample of a block takes its flags from the phase and the
// increment alone, so two short blocks equal one long one in every mode.
TEST_F(OscTest, BlocksSplitAnywhereGiveTheSameSignal) {
  constexpr int n = 200;
  float link[2 * n];
  for (int i = 0; i < 2 * n; ++i) link[i] = 0.003f * static_cast<float>((i * 7) % 101) - 0.15f;
  for (int mode = 1; mode <= 7; ++mode) {
    for (int split : {1, 77, 128}) {
      OscParams p;
      p.mode = static_cast<float>(mode);
      p.color = 29.0f;
      p.gain = 70.0f;
      Osc whole = makeOsc(p, 131.0f, 2);  // about 0.18 cycle per step
      Osc parts = whole;
      float a[n];
      float b[n];
      for (int i = 0; i < n; ++i) a[i] = b[i] = 0.002f * static_cast<float>(i % 50);
      oscRender(whole, a, n, link, link);
      oscRender(parts, b, split, link, link);
      oscRender(parts, b + split, n - split, link + 2 * split, link + 2 * split);
      for (int i = 0; i < n; ++i) ASSERT_EQ(a[i], b[i]) << "mode " << mode << " split " << split << " i " << i;
      EXPECT_EQ(whole.phase, parts.phase);
      EXPECT_EQ(whole.noiseSeed, parts.noiseSeed);
      EXPECT_EQ(whole.noiseLow, parts.noiseLow);
      EXPECT_EQ(whole.noiseBand, parts.noiseBand);
    }
  }
}

TEST_F(OscTest, SineResumesFromItsPhaseAfterNoise) {
  OscParams p;
  p.mode = 3.0f;
  Osc switched = makeOsc(p, 70.0f);
  Osc steady = switched;
  float a[128] = {};
  float b[128] = {};
  oscRender(switched, a, 64, nullptr, nullptr);
  oscRender(steady, b, 64, nullptr, nullptr);
  switched.mode = 4;
  float noise[64] = {};
  oscRender(switched, noise, 64, nullptr, nullptr);
  switched.mode = 3;
  oscRender(switched, a + 64, 64, nullptr, nullptr);
  oscRender(steady, b + 64, 64, nullptr, nullptr);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(a[i], b[i]) << i;
}

// At 22.05 kHz the rate factor would carry the noise filter's coefficient past 2 at the top of
// its transposition, where it diverges; it is held at 1.2, above the 44.1 kHz top. A state that
// overflowed all the same is cleared after the block, and the next block runs as from a cleared
// filter.
TEST_F(OscTest, NoiseFilterIsHeldAndRecoversFromOverflow) {
  setSampleRate(22050);
  OscParams p;
  p.mode = 4.0f;
  p.color = 128.0f;
  p.transpose = 128.0f;
  p.detune = 128.0f;
  Osc o = makeOsc(p, 60.0f);
  EXPECT_EQ(o.noiseFreq, 1.2f);
  float buf[128];
  for (int block = 0; block < 2000; ++block) {
    for (float& v : buf) v = 0.0f;
    oscRender(o, buf, 128, nullptr, nullptr);
    for (float v : buf) ASSERT_TRUE(std::isfinite(v)) << "block " << block;
  }
  setSampleRate(44100);
  EXPECT_GT(makeOsc(p, 60.0f).noiseFreq, 1.027f);  // not held at 44.1 kHz: below the hold

  Osc planted = makeOsc(p, 60.0f);
  planted.noiseBand = std::nanf("");
  float junk[128] = {};
  oscRender(planted, junk, 128, nullptr, nullptr);
  EXPECT_EQ(planted.noiseLow, 0.0f);
  EXPECT_EQ(planted.noiseBand, 0.0f);

  // Both go on as a cleared filter with the same generator state.
  Osc fresh = makeOsc(p, 60.0f);
  fresh.noiseSeed = planted.noiseSeed;
  float got[128] = {};
  float want[128] = {};
  oscRender(planted, got, 128, nullptr, nullptr);
  oscRender(fresh, want, 128, nullptr, nullptr);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(got[i], want[i]) << i;
}

#if !defined(EMBER_NO_LANES)
// The set cache's oscSetAgain, block after block, against a full oscSet of each block: every
// coefficient the oscillator's mode reads has the same bits (the noise tuning in noise mode).
// The chain leaves noise mode, changes the detune, and comes back to it at that detune.
TEST_F(OscTest, SetAgainMatchesAFullSetWhereTheModeReads) {
  const float blocks[][OSC_PARAM_COUNT] = {
      {1.0f, 0.0f, 64.0f, 70.0f, 40.0f, 100.0f},  // saw
      {1.0f, 0.0f, 64.0f, 70.0f, 40.0f, 90.0f},  // gain only
      {1.0f, 0.0f, 64.0f, 71.5f, 44.0f, 90.0f},  // detune and colour
      {4.0f, 0.0f, 64.0f, 71.5f, 44.0f, 90.0f},  // into noise, same detune
      {4.0f, 1.0f, 66.0f, 30.25f, 44.0f, 90.0f},  // noise, new transpose and detune
      {2.0f, 1.0f, 66.0f, 30.25f, 12.0f, 90.0f},  // out of noise
      {2.0f, 1.0f, 66.0f, 99.0f, 12.0f, 90.0f},  // detune while not noise
      {4.3f, 1.0f, 66.0f, 99.0f, 12.0f, 90.0f},  // back to noise at that detune
      {4.3f, 1.0f, 66.0f, 99.0f, 12.0f, 90.0f},  // repeat
  };
  Osc again{};
  oscInit(again, 0);
  again.note = 57.0f;
  const float* previous = nullptr;
  for (const auto& block : blocks) {
    Osc full = again;
    oscSet(full, block);
    const uint32_t changed = previous == nullptr ? ~0u
                                                 : static_cast<uint32_t>(changedBits(block, previous, OSC_PARAM_COUNT));
    oscSetAgain(again, block, changed);
    previous = block;
    EXPECT_EQ(again.mode, full.mode);
    EXPECT_EQ(again.ringMod, full.ringMod);
    EXPECT_EQ(again.gain, full.gain);
    EXPECT_EQ(again.colorThreshold, full.colorThreshold);
    EXPECT_EQ(again.noiseDamp, full.noiseDamp);
    EXPECT_EQ(again.pitchOffset, full.pitchOffset);
    EXPECT_EQ(again.phaseInc, full.phaseInc);
    if ((full.mode & 7) == 4) {
      EXPECT_EQ(again.noiseFreq, full.noiseFreq) << "mode " << block[0] << " detune " << block[3];
    }
  }
}
#endif

// Regression guard on the rounding of every mode: a hash of the output bits of a sweep over
// colours and pitches. The triangle/saw rows divide as they are written and the pulse divides
// g by f once per block; folding any of those divisions into a product moves this hash.
TEST_F(OscTest, SeededRenderKeepsItsBits) {
  testsupport::FloatWordHash hash;
  float link[256];
  for (int i = 0; i < 256; ++i) link[i] = 0.004f * static_cast<float>((i * 13) % 97) - 0.19f;
  for (int mode = 1; mode <= 7; ++mode) {
    for (float color : {0.0f, 9.0f, 37.0f, 64.0f, 88.0f, 121.0f}) {
      for (float note : {31.0f, 66.0f, 101.0f, 118.0f, 139.0f}) {
        OscParams p;
        p.mode = static_cast<float>(mode);
        p.color = color;
        p.detune = 57.0f;
        p.gain = note > 100.0f ? 101.0f : 77.0f;
        Osc o = makeOsc(p, note, mode % 3);
        float buf[128];
        for (int block = 0; block < 8; ++block) {
          for (int i = 0; i < 128; ++i) buf[i] = 0.01f * static_cast<float>((i + block) % 23) - 0.1f;
          oscRender(o, buf, 128, link, link);
          hash.add(buf, 128);
        }
      }
    }
  }
  EXPECT_EQ(hash.value(), 14177659018157027641ull);
}

}  // namespace
}  // namespace ember
