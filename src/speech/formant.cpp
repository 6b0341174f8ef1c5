// Formant generator: the channel's own sound as voiced source plus two noise sources, seven
// parallel two-pole resonators summed with alternating signs, a bypass path, two DC blockers
// and a fixed output resonator. Coefficients glide to the frame's target sample by sample.
#include <cmath>
#include <cstring>

#include "dsp/mathutil.h"
#include "speech/speech.h"
#include "speech/speech_shared.h"

namespace ember {

namespace {

constexpr int COEF_COUNT = 25;  // 7 resonator triples, then voicing, aspiration, frication, bypass
static_assert(sizeof(SpeechCoefs) == COEF_COUNT * sizeof(float));

// Set by speechInit from the sample rate and shared by the whole process (every state runs at
// that rate); everything else lives in the SpeechSynth or on the stack.
uint32_t gSampleRate;
float gFreqK;  // 2 pi / sampleRate: radians per sample of 1 Hz
float gBandK;  // -pi / sampleRate: pole radius exponent per Hz of bandwidth
ResonatorCoefs gOutputCoefs;

constexpr float kDcPole = 0.012f;  // DC blockers' low-pass step per sample

float lerp(float p, float q, float t) {
  float d = q - p;
  d = d * t;
  return d + p;
}

// The 25 coefficients as plain floats, in their record order.
void loadCoefs(const SpeechCoefs& c, float* out) { std::memcpy(out, &c, sizeof(SpeechCoefs)); }
void storeCoefs(const float* in, SpeechCoefs& c) { std::memcpy(&c, in, sizeof(SpeechCoefs)); }

bool allFinite(const float* v, int count) {
  for (int i = 0; i < count; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

// One resonator step on local coefficients and state: y = kc y2 + kb y1 + ka x.
inline float tick(const float* k, float& y1, float& y2, float x) {
  float y = k[2] * y2;
  y = y + k[1] * y1;
  y = y + k[0] * x;
  y2 = y1;
  y1 = y;
  return y;
}

// White noise in [-1, 1) through a one-pole low-pass, scaled by 1/4. Both noise sources of
// the generator draw consecutive values from this one state.
inline float noiseStep(uint32_t& seed, float& state) {
  nextRandom(seed);
  float white = 2.0f * unitFromBits(seed);
  white = white - 1.0f;
  float lowpassed = 0.75f * state;
  lowpassed = white + lowpassed;
  state = lowpassed;
  return 0.25f * lowpassed;
}

// Clears the recursive state of the generator as a reset leaves it, when a non-finite value
// (an infinite or NaN source from upstream) got into it. Text position and target stay.
void containNonFinite(SpeechSynth& s) {
  float state[2 * 8 + 4];
  for (int i = 0; i < 7; ++i) {
    state[2 * i] = s.resonators[i].y1;
    state[2 * i + 1] = s.resonators[i].y2;
  }
  state[14] = s.outputResonator.y1;
  state[15] = s.outputResonator.y2;
  state[16] = s.dcState1;
  state[17] = s.dcState2;
  state[18] = s.noiseState;
  state[19] = s.prevSource;
  float coefs[COEF_COUNT];
  loadCoefs(s.current, coefs);
  if (allFinite(state, 20) && allFinite(coefs, COEF_COUNT)) return;
  for (int i = 0; i < 7; ++i) {
    s.resonators[i].y1 = 0.0f;
    s.resonators[i].y2 = 0.0f;
  }
  s.outputResonator.y1 = 0.0f;
  s.outputResonator.y2 = 0.0f;
  s.dcState1 = 0.0f;
  s.dcState2 = 0.0f;
  s.noiseState = 0.0f;
  s.prevSource = 0.0f;
  speechBuildCoefs(s, PAUSE_ELEMENT, PAUSE_ELEMENT, 0.0f, s.current);
}

}  // namespace

const ResonatorCoefs* speechOutputCoefs() { return &gOutputCoefs; }

void speechResetGenerator(SpeechSynth& s) {
  s.prevSource = 0.0f;
  // Not affected by formantScale.
  ResonatorCoefs output{};
  resonatorSet(output, 12000.0f, 4000.0f, 2.0f);
  storeIfChanged(gOutputCoefs, output);
}

void speechInit(SpeechSynth& s, uint32_t sampleRate) {
  (void)s;  // only the shared constants change
  storeIfChanged(gSampleRate, sampleRate);
  float twoPi = fatan(1.0f);
  twoPi = 4.0f * 2.0f * twoPi;  // 4 x 2 x atan(1): exact power-of-two scalings of pi/4
  const float freqK = twoPi / static_cast<float>(sampleRate);
  storeIfChanged(gFreqK, freqK);
  storeIfChanged(gBandK, freqK * -0.5f);
}

void resonatorSet(ResonatorCoefs& c, float f, float bw, float gain) {
  float r = gBandK * bw;
  r = fexp(r);  // pole radius
  float kc = -r;
  kc = kc * r;
  float kb = 2.0f * r;
  float w = gFreqK * f;
  kb = kb * fcos(w);
  float ka = 1.0f - kb;
  ka = ka - kc;
  ka = ka * gain;  // unit gain at 0 Hz times gain
  c.ka = ka;
  c.kb = kb;
  c.kc = kc;
}

float resonatorTick(Resonator& r, float x) {
  const ResonatorCoefs& k = *r.coefs;
  float y = k.kc * r.y2;
  y = y + k.kb * r.y1;
  y = y + k.ka * x;
  r.y2 = r.y1;
  r.y1 = y;
  return y;
}

float levelToGain(float p, float q, float t) {
  float level = lerp(p, q, t);
  level = level - 70.0f;
  level = level * 0.16666667f;  // 6 level units per doubling, 70 = gain 1
  return pow2(level);
}

float speechNoise(SpeechSynth& s) { return noiseStep(s.noiseSeed, s.noiseState); }

void speechBuildCoefs(SpeechSynth& s, uint32_t elementA, uint32_t elementB, float t, SpeechCoefs& dst) {
  const SpeechElement* table = speechElements();
  // Copies of the two elements being blended, on the stack: two engine states may build their
  // coefficients on two threads at once (two plugin instances in one host).
  const SpeechElement a = table[elementA];
  const SpeechElement b = table[elementB];
  const float scale = s.formantScale;
  struct Assign {
    float fa, fb, bwa, bwb, la, lb;
  };
  // Nasal, three moving formants, then the fixed 3200, 4000 and 6000 Hz resonators.
  const Assign assign[7] = {
      {a.fn, b.fn, 100.0f, 100.0f, a.an, b.an},
      {a.f1, b.f1, a.b1, b.b1, a.a1, b.a1},
      {a.f2, b.f2, a.b2, b.b2, a.a2, b.a2},
      {a.f3, b.f3, a.b3, b.b3, a.a3, b.a3},
      {3200.0f, 3200.0f, 200.0f, 200.0f, a.a4, b.a4},
      {4000.0f, 4000.0f, 500.0f, 500.0f, a.a56, b.a56},
      {6000.0f, 6000.0f, 800.0f, 800.0f, a.a56, b.a56},
  };
  for (int i = 0; i < 7; ++i) {
    const Assign& r = assign[i];
    const float gain = levelToGain(r.la, r.lb, t);
    const float bw = lerp(r.bwa, r.bwb, t);
    float f = lerp(r.fa, r.fb, t);
    f = f * scale;
    resonatorSet(dst.res[i], f, bw, gain);
  }
  dst.voicing = levelToGain(a.av, b.av, t);
  dst.aspiration = levelToGain(a.ah, b.ah, t);
  dst.frication = levelToGain(a.af, b.af, t);
  dst.bypass = levelToGain(a.ab, b.ab, t);
}

void speechRender(SpeechSynth& s, float* buf, int n) {
  if (n <= 0) return;  // a 0-frame block would compute infinite steps that are never applied
  float cur[COEF_COUNT];
  float target[COEF_COUNT];
  loadCoefs(s.current, cur);
  loadCoefs(s.target, target);
  const float blockInv = 1.0f / static_cast<float>(static_cast<uint32_t>(n));
  float inc[COEF_COUNT];  // per-sample coefficient steps of this block
  for (int j = 0; j < COEF_COUNT; ++j) {
    float d = target[j] - cur[j];
    inc[j] = d * blockInv;
  }

  float y1[7], y2[7];
  for (int k = 0; k < 7; ++k) {
    y1[k] = s.resonators[k].y1;
    y2[k] = s.resonators[k].y2;
  }
  float out1 = s.outputResonator.y1;
  float out2 = s.outputResonator.y2;
  const ResonatorCoefs& outCoefs = *s.outputResonator.coefs;
  const float outK[3] = {outCoefs.ka, outCoefs.kb, outCoefs.kc};
  uint32_t noiseSeed = s.noiseSeed;
  float noiseState = s.noiseState;
  float prevSource = s.prevSource;
  float dc1 = s.dcState1;
  float dc2 = s.dcState2;
  float* res = cur;  // triples 0..6 at res + 3 k
  float& voicing = cur[21];
  float& aspiration = cur[22];
  float& frication = cur[23];
  float& bypass = cur[24];

  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < COEF_COUNT; ++j) cur[j] = cur[j] + inc[j];
    const float x = buf[2 * i];
    float voiced = voicing * x;
    voiced = voiced + aspiration * noiseStep(noiseSeed, noiseState);
    float acc = tick(res + 3, y1[1], y2[1], voiced);
    acc = acc + tick(res + 0, y1[0], y2[0], voiced);
    float fricated = frication * noiseStep(noiseSeed, noiseState);
    fricated = fricated + voiced;
    fricated = fricated - prevSource;  // differentiated source
    prevSource = voiced;
    // r6 - r5 + r4 - r3 + r2 - r1 - r0
    for (int k = 2; k < 7; ++k) acc = tick(res + 3 * k, y1[k], y2[k], fricated) - acc;
    float v = bypass * fricated;
    v = v - acc;
    v = v - dc1;
    dc1 = dc1 + kDcPole * v;
    float w = v - dc2;
    dc2 = dc2 + kDcPole * w;
    float out = tick(outK, out1, out2, w) - w;
    buf[2 * i] = out;
    buf[2 * i + 1] = out;
  }

  storeCoefs(cur, s.current);
  for (int k = 0; k < 7; ++k) {
    s.resonators[k].y1 = y1[k];
    s.resonators[k].y2 = y2[k];
  }
  s.outputResonator.y1 = out1;
  s.outputResonator.y2 = out2;
  s.noiseSeed = noiseSeed;
  s.noiseState = noiseState;
  s.prevSource = prevSource;
  s.dcState1 = dc1;
  s.dcState2 = dc2;
  containNonFinite(s);
}

}  // namespace ember
